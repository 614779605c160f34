// A relay's RELAY_ERROR notice: who may send it, what a well-formed one holds, and the circuits
// from the signing relay straight to the unreachable peer that it quarantines.
#include "relay_lib/circuit/relay_error.h"

#include <chrono>

#include "relay_lib/circuit/health.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/schema/block_record.h"
#include "relay_lib/circuit/pool_fixture.h"

namespace circuit_relay_error_test {

using namespace pool_fixture;
using circuit::RelayErrorRefusal;

std::string key_text() { return asymmetric::encode_identity(asymmetric::generate_signing_key().second); }

struct Notice {
  std::string author;
  std::vector<std::uint8_t> data;
  std::chrono::system_clock::duration age{};
  std::vector<std::uint8_t> bytes() const {
    relay_lib::schema::block_record::BlockRecord r;
    r.pub_key = author;
    r.data = data;
    r.difficulty = {.express = true, .t_cost = 1, .m_cost = 8, .p_cost = 1, .n_bits = 1, .hash_len_chars = 32};
    r.timestamp = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>((std::chrono::system_clock::now() - age).time_since_epoch()).count());
    return r.serialize().value();
  }
};

std::vector<std::uint8_t> text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(RelayError, RefusalsInOrder) {
  Pool p;
  const std::string relay = key_text(), peer = key_text();
  const auto good = Notice{relay, text_bytes(peer)}.bytes();
  const circuit::SenderContext direct{.signer = relay, .connection_relay = relay, .routed = false};
  struct Case {
    const char* name;
    circuit::SenderContext sender;
    std::vector<std::uint8_t> payload;
    RelayErrorRefusal expected;
  };
  const Case cases[] = {
      {"routed", {.signer = relay, .connection_relay = relay, .routed = true}, good, RelayErrorRefusal::Routed},
      {"relay unknown", {.signer = relay, .connection_relay = std::nullopt}, good, RelayErrorRefusal::NotFromRelay},
      {"another signer", {.signer = peer, .connection_relay = relay}, Notice{peer, text_bytes(relay)}.bytes(),
       RelayErrorRefusal::NotFromRelay},
      {"not a block", direct, text_bytes("garbage"), RelayErrorRefusal::Malformed},
      {"cut short", direct, std::vector<std::uint8_t>(good.begin(), good.begin() + good.size() / 2), RelayErrorRefusal::Malformed},
      {"block of another author", direct, Notice{peer, text_bytes(peer)}.bytes(), RelayErrorRefusal::Malformed},
      {"stale", direct, Notice{relay, text_bytes(peer), std::chrono::seconds(10)}.bytes(), RelayErrorRefusal::StaleTimestamp},
      {"from the future", direct, Notice{relay, text_bytes(peer), -std::chrono::seconds(10)}.bytes(), RelayErrorRefusal::StaleTimestamp},
      {"no peer", direct, Notice{relay, {}}.bytes(), RelayErrorRefusal::Malformed},
      {"the signer itself", direct, Notice{relay, text_bytes(relay)}.bytes(), RelayErrorRefusal::Malformed},
      {"no key", direct, Notice{relay, text_bytes("not-a-key")}.bytes(), RelayErrorRefusal::Malformed},
      {"not UTF-8", direct, Notice{relay, {0xff, 0xfe, 0x41}}.bytes(), RelayErrorRefusal::Malformed},
  };
  for (const auto& c : cases) {
    auto outcome = circuit::apply_relay_error(*p.manager, c.sender, c.payload);
    ASSERT_TRUE(std::holds_alternative<RelayErrorRefusal>(outcome)) << c.name;
    EXPECT_EQ(std::get<RelayErrorRefusal>(outcome), c.expected) << c.name;
  }
}

TEST(RelayError, QuarantinesTheCircuitsFromTheRelayToThePeer) {
  Pool p;
  const std::string relay = key_text(), peer = key_text();
  auto via = p.insert({"owner", relay, peer});
  auto other = p.insert({"owner", "relay-b"});
  p.verify(via);
  p.verify(other);  // a verified way out, so the quarantine is taken
  auto outcome = circuit::apply_relay_error(*p.manager, {.signer = relay, .connection_relay = relay},
                                            Notice{relay, text_bytes(peer)}.bytes());
  ASSERT_TRUE(std::holds_alternative<circuit::RelayErrorApplied>(outcome));
  EXPECT_EQ(std::get<circuit::RelayErrorApplied>(outcome).peer, peer);
  EXPECT_EQ(std::get<circuit::RelayErrorApplied>(outcome).quarantined, 1u);
  EXPECT_TRUE(p.manager->health->get(std::string_view(via))->retry_at.has_value());
}

}  // namespace circuit_relay_error_test
