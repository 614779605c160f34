// Peer-session controls on receipt, as frames a peer would send: the access policy, the routing
// rules, the block's signer, route and time, the claimed proof of work against command 37's rule
// and against its own nonce, the payload; and the delayed envelope check of the send side.
#include "vantor_client_lib/network/peer_sessions/open_control.h"

#include <chrono>

#include <gtest/gtest.h>

#include <flatbuffers/flatbuffers.h>

#include "common/random.h"
#include "common/result.h"
#include "relay_block_generated.h"
#include "relay_lib/crypto/payload_encryption.h"
#include "relay_lib/pow/controller.h"
#include "relay_lib/pow/pow.h"
#include "relay_lib/schema/block_record.h"
#include "relay_lib/schema/envelope.h"
#include "relay_lib/schema/peer_session.h"
#include "relay_lib/schema/wire_envelope.h"
#include "vantor_client_lib/client/delayed_envelope.h"
#include "vantor_client_lib/network/peer_sessions/peer_sessions.h"

namespace peer_sessions_open_control_test {

namespace ps = vantor_client_lib::network::peer_sessions;
namespace asym = relay_lib::crypto::asymmetric;
namespace frames = relay_lib::schema::peer_session;
namespace policy = relay_lib::pow::policy;
using relay_lib::pow::difficulty::Difficulty;
using relay_lib::schema::block_record::BlockRecord;
using relay_lib::schema::wire_envelope::EnvelopeView;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

Difficulty express(std::uint8_t bits) {
  Difficulty d = relay_lib::pow::controller::default_difficulty();
  d.n_bits = bits;
  return d;
}
const Difficulty kArgon2{.express = false, .t_cost = 1, .m_cost = 8, .p_cost = 1, .n_bits = 1, .hash_len_chars = 32};

std::shared_ptr<const policy::PowPolicy> rules(Difficulty for_37) {
  policy::DifficultyPresets presets{.relay_handshake = express(1), .client_handshake = express(1),
                                    .cmd_difficulty = std::map<std::string, policy::DifficultyRule>{
                                        {"37", {.kind = policy::DifficultyRule::Kind::Fixed, .fixed = for_37}}}};
  return std::make_shared<const policy::PowPolicy>(policy::PowPolicy::build(presets).value());
}

relay_lib::access_control::AccessControl access(bool allow, std::vector<std::string> allowed, bool deny = false,
                                                std::vector<std::string> denied = {}) {
  relay_lib::config::AccessControlConfig config;
  config.pub_key_whitelist_enabled = allow;
  config.pub_key_blacklist_enabled = deny;
  config.pub_key_whitelist = std::move(allowed);
  config.pub_key_blacklist = std::move(denied);
  return relay_lib::access_control::AccessControl::create(config);
}

struct Side {
  std::pair<std::shared_ptr<const asym::LocalSigningKey>, asym::IdentityKey> keys = asym::generate_signing_key();
  std::string text = keys.second.text();
};

// A control from `sender` to `receiver` as the terminal relay delivers it, with the parts a test
// spoils before the frame is made.
struct Control {
  Side sender, receiver;
  std::shared_ptr<ps::PeerSessionEndpoint> endpoint = ps::PeerSessionEndpoint::create(receiver.keys.first).value();
  ps::ReceivingEndpoint to{.identity = receiver.text, .signing = receiver.keys.first, .difficulty = rules(express(4)),
                           .peer_sessions = endpoint};
  relay_lib::access_control::AccessControl policy = access(false, {});

  Bytes payload = asym::encrypt_to_recipient(receiver.keys.second, frames::encode(common::random::bytes<32>(), frames::Open{})).value();
  std::vector<Bytes> route{Bytes(48, 5)};
  std::optional<Bytes> data = payload;
  std::string author = sender.text;
  std::chrono::system_clock::duration age{};
  Difficulty mined_at = express(4);
  std::optional<Difficulty> claimed;  // written over the mined difficulty, the nonce kept

  std::string frame_sender = sender.text;
  std::optional<std::string> target = receiver.text;
  bool has_cmd = true;
  std::uint16_t cmd = 37;
  std::int32_t ttl = 0;
  std::optional<Bytes> circuit_hop, circuit_proof;

  Bytes block_bytes() {
    BlockRecord r;
    r.prev_hash = Bytes(32, 0);
    r.route = route;
    r.data = data.value_or(Bytes{});
    r.pub_key = author;
    r.difficulty = mined_at;
    r.timestamp = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>((std::chrono::system_clock::now() - age).time_since_epoch()).count());
    std::atomic<bool> abandon{false};
    EXPECT_TRUE(relay_lib::pow::mine_block(r, abandon));
    if (claimed) r.difficulty = *claimed;
    auto bytes = r.serialize().value();
    if (!data) bytes = strip_data(r);
    return bytes;
  }
  // The same block without `data` (the record always writes it).
  static Bytes strip_data(BlockRecord r);

  common::Result<std::optional<Bytes>, common::Error> open() {
    const Bytes block = block_bytes();
    EnvelopeView v{.has_ttl = ttl != 0, .ttl = ttl, .pub_key = frame_sender, .sig = {}, .data = block,
                   .target = target ? std::optional<std::string_view>(*target) : std::nullopt, .csig = {}, .cpub = {},
                   .circuit_hop = {}, .circuit_proof = {}, .has_cmd = has_cmd, .cmd = cmd};
    if (circuit_hop) v.circuit_hop = std::span<const std::uint8_t>(*circuit_hop);
    if (circuit_proof) v.circuit_proof = std::span<const std::uint8_t>(*circuit_proof);
    return ps::open_control(to, v, policy);
  }
  std::string refusal() {
    auto r = open();
    return r ? "(accepted)" : r.error().full_text();
  }
};

Bytes Control::strip_data(BlockRecord r) {
  namespace gen = relay_lib::schema::generated;
  flatbuffers::FlatBufferBuilder fbb;
  std::vector<flatbuffers::Offset<gen::RouteEntry>> entries;
  for (const auto& e : r.route) entries.push_back(gen::CreateRouteEntry(fbb, fbb.CreateVector(e)));
  auto route = fbb.CreateVector(entries);
  auto key = fbb.CreateString(r.pub_key);
  auto diff_bytes = r.difficulty.wire_bytes();
  auto diff = fbb.CreateVector(diff_bytes.data(), diff_bytes.size());
  auto prev = fbb.CreateVector(r.prev_hash);
  fbb.Finish(gen::CreateBlock(fbb, route, key, r.index, diff, prev, r.nonce.value_or(0),
                              static_cast<std::int64_t>(r.timestamp), /*data=*/0, /*signature=*/0,
                              r.difficulty.express ? 1 : 0));
  return Bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

TEST(OpenControl, AnAcceptedOpeningRequestIsAnsweredWithAChallenge) {
  Control c;
  auto answer = c.open();
  ASSERT_TRUE(answer) << answer.error().full_text();
  ASSERT_TRUE(*answer);
  EXPECT_EQ(frames::decode(**answer)->phase(), frames::Phase::Challenge);
}

TEST(OpenControl, TheAccessPolicyComesFirst) {
  struct Row {
    const char* name;
    std::function<relay_lib::access_control::AccessControl(const Control&)> policy;
    bool admitted;
  };
  const Row rows[] = {
      {"both modes off", [](const Control&) { return access(false, {}); }, true},
      {"allow mode with an empty set", [](const Control&) { return access(true, {}); }, false},
      {"allowed", [](const Control& c) { return access(true, {c.sender.text}); }, true},
      {"allowed but denied", [](const Control& c) { return access(true, {c.sender.text}, true, {c.sender.text}); }, false},
      {"denied alone", [](const Control& c) { return access(false, {}, true, {c.sender.text}); }, false},
      {"another denied", [](const Control& c) { return access(false, {}, true, {c.receiver.text}); }, true},
  };
  for (const auto& r : rows) {
    Control c;
    c.policy = r.policy(c);
    c.cmd = 99;  // an admitted sender meets the frame checks, a refused one never does
    EXPECT_EQ(c.refusal(), r.admitted ? "peer session control routing or identity is invalid"
                                      : "peer session control owner is denied by access policy")
        << r.name;
  }
}

TEST(OpenControl, FramesRoutedOrAddressedElsewhereAndBadBlocksAreRoutingOrIdentityFailures) {
  struct Row {
    const char* name;
    std::function<void(Control&)> spoil;
  };
  const Row rows[] = {
      {"another target", [](Control& c) { c.target = Side{}.text; }},
      {"no target", [](Control& c) { c.target.reset(); }},
      {"no command", [](Control& c) { c.has_cmd = false; }},
      {"another command", [](Control& c) { c.cmd = 36; }},
      {"a time to live", [](Control& c) { c.ttl = 30; }},
      {"a circuit hop", [](Control& c) { c.circuit_hop = Bytes(32, 1); }},
      {"a circuit proof", [](Control& c) { c.circuit_proof = Bytes{}; }},
      {"a block by another author", [](Control& c) { c.author = Side{}.text; }},
      {"two route entries", [](Control& c) { c.route.push_back(Bytes(8, 1)); }},
      {"one empty route entry", [](Control& c) { c.route = {Bytes{}}; }},
      {"no route", [](Control& c) { c.route.clear(); }},
      {"10 s in the past", [](Control& c) { c.age = 10s; }},
      {"10 s in the future", [](Control& c) { c.age = -10s; }},
  };
  for (const auto& r : rows) {
    Control c;
    r.spoil(c);
    EXPECT_EQ(c.refusal(), "peer session control routing or identity is invalid") << r.name;
  }
  Control within;
  within.age = 8s;
  EXPECT_TRUE(within.open()) << "8 s old";
}

TEST(OpenControl, TheClaimMustMeetTheRuleAndTheNonceTheClaim) {
  struct Row {
    const char* name;
    std::function<void(Control&)> spoil;
    std::string refusal;
  };
  const Row rows[] = {
      {"a claim below command 37's need", [](Control& c) { c.mined_at = express(2); },
       "claimed proof-of-work 4 is below required 16"},
      {"a claim in the other mode", [](Control& c) { c.mined_at = kArgon2; },
       "proof-of-work mode differs from the required policy"},
      // The nonce mined at 4 bits, 24 bits claimed: the claim passes, the proof does not.
      {"a claim its nonce misses", [](Control& c) { c.claimed = express(24); },
       "peer session control proof of work is invalid"},
      {"rules that could not be built", [](Control& c) { c.to.difficulty = std::string("invalid configured proof-of-work policy: x"); },
       "invalid configured proof-of-work policy: x"},
  };
  for (const auto& r : rows) {
    Control c;
    r.spoil(c);
    EXPECT_EQ(c.refusal(), r.refusal) << r.name;
  }
  Control low;
  low.mined_at = express(2);
  auto refused = low.open();
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().find<policy::PowClaimError>());
  EXPECT_EQ(refused.error().find<policy::PowClaimError>()->kind, policy::PowClaimError::Kind::WorkBelowMinimum);
}

TEST(OpenControl, AClaimAboveTheCeilingIsRefusedUnhashed) {
  Control c;
  c.to.difficulty = rules(kArgon2);
  c.mined_at = kArgon2;
  // 100 passes over 32 MiB each: hashing it would take seconds; the claim is refused before.
  c.claimed = Difficulty{.express = false, .t_cost = 100, .m_cost = 32'768, .p_cost = 1, .n_bits = 1, .hash_len_chars = 32};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.refusal(), "claimed proof-of-work cost 3276800 is above the ceiling 1048576");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  Control fine;
  fine.to.difficulty = rules(kArgon2);
  fine.mined_at = kArgon2;
  EXPECT_TRUE(fine.open()) << "an Argon2 control at the rule";
}

TEST(OpenControl, ThePayloadMustDecryptWithTheReceiversKey) {
  Control wrong_key;
  wrong_key.data = asym::encrypt_to_recipient(Side{}.keys.second, Bytes{1, 2, 3}).value();
  auto refused = wrong_key.open();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "peer session control decryption failed");
  ASSERT_TRUE(refused.error().cause());
  EXPECT_EQ(refused.error().full_text().rfind("peer session control decryption failed: Decrypt: ", 0), 0u);

  Control empty;
  empty.data = Bytes{};
  EXPECT_EQ(empty.open().error().message(), "peer session control decryption failed");
  Control missing;  // a block without data (its proof mined over an empty one)
  missing.data.reset();
  EXPECT_EQ(missing.refusal(), "peer session control payload is missing");

  Control garbage;  // decrypts, but is no peer-session frame: the endpoint's own error
  garbage.data = asym::encrypt_to_recipient(garbage.receiver.keys.second, Bytes(40, 9)).value();
  auto malformed = garbage.open();
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().full_text(), "Malformed peer session control");
  EXPECT_TRUE(malformed.error().find<ps::PeerSessionError>());
}

TEST(DelayedEnvelope, TheReceiveLimitAndTheNineSecondDeadline) {
  using vantor_client_lib::client::check_delayed_envelope;
  const auto wall_now = std::chrono::system_clock::now();
  const common::Instant mono_now = common::Instant::now();
  relay_lib::signed_timestamp::Clocks clocks{.monotonic = [=] { return mono_now; }, .wall = [=] { return wall_now; }};
  auto unix_ns = [&](std::chrono::system_clock::duration ago) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>((wall_now - ago).time_since_epoch()).count();
  };
  EXPECT_TRUE(check_delayed_envelope(Bytes(1'049'088, 0), true, unix_ns(0s), clocks));
  EXPECT_EQ(check_delayed_envelope(Bytes(1'049'089, 0), true, unix_ns(0s), clocks).error(),
            "delayed managed envelope exceeds the receive limit");

  auto deadline = check_delayed_envelope({}, true, unix_ns(8s), clocks);
  ASSERT_TRUE(deadline) << deadline.error();
  EXPECT_EQ(deadline->saturating_duration_since(mono_now), common::Duration::from_secs(1));
  const std::string stale = "Signed packet timestamp is stale or too far in the future";
  EXPECT_EQ(check_delayed_envelope({}, true, unix_ns(9s), clocks).error(), stale);
  EXPECT_EQ(check_delayed_envelope({}, true, unix_ns(-10s), clocks).error(), stale);

  // Unknown, the timestamp is read from the envelope's verified block.
  auto [key, id] = asym::generate_signing_key();
  BlockRecord r;
  r.prev_hash = Bytes(32, 0);
  r.pub_key = id.text();
  r.difficulty = express(1);
  r.timestamp = static_cast<std::uint64_t>(unix_ns(8s));
  std::atomic<bool> abandon{false};
  ASSERT_TRUE(relay_lib::pow::mine_block(r, abandon));
  auto envelope = relay_lib::schema::envelope::build_signed({.signer = key.get(), .record = &r});
  ASSERT_TRUE(envelope) << envelope.error();
  auto read = check_delayed_envelope(*envelope, false, 0, clocks);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->saturating_duration_since(mono_now), common::Duration::from_secs(1));
  EXPECT_EQ(check_delayed_envelope(Bytes{1, 2, 3}, false, 0, clocks).error().rfind("FlatBuffer envelope error: ", 0), 0u);
}

}  // namespace peer_sessions_open_control_test
