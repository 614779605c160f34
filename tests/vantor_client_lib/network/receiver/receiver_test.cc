// The receiver of a joined relay connection, driven by what the test relay sends on it: direct
// blocks pushed on unidirectional streams reach the application (or are refused with one line
// each), and the connection's end reaches the manager.
#include "vantor_client_lib/network/receiver/receiver.h"

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include "application_payload_generated.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/schema/envelope.h"
#include "relay_lib/schema/wire_envelope.h"
#include "vantor_client_lib/network/join_fixture.h"

namespace receiver_test {

using namespace join_fixture;
namespace envelope = relay_lib::schema::envelope;
namespace wire_envelope = relay_lib::schema::wire_envelope;
using Bytes = std::vector<std::uint8_t>;

// Records the messages too: "message:<payload> from <sender>".
class MessageHandler final : public Handler {
 public:
  void on_message(const events::Message& m) override {
    add("message:" + std::string(m.payload.begin(), m.payload.end()) + " from " + m.sender);
  }
};

// An application data packet around `bytes`.
Bytes data_packet(const Bytes& bytes) {
  using T = relay_lib::schema::generated::DataPacket;
  flatbuffers::FlatBufferBuilder fbb;
  auto data = fbb.CreateVector(bytes);
  auto start = fbb.StartTable();
  fbb.AddOffset(T::VT_DATA, data);
  fbb.Finish(flatbuffers::Offset<T>(fbb.EndTable(start)));
  return Bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

// The envelope with its fields rewritten by `change` (the signature covers only `data`).
Bytes rewritten(const Bytes& bytes, const std::function<void(envelope::Fields&)>& change) {
  auto v = wire_envelope::decode_block(bytes).value();
  envelope::Fields f{.pub_key = v.pub_key, .sig = v.sig, .data = v.data, .target = v.target, .cmd = v.cmd,
                     .csig = v.csig, .cpub = v.cpub, .ttl = v.ttl, .circuit_hop = v.circuit_hop,
                     .circuit_proof = v.circuit_proof};
  change(f);
  return envelope::write_envelope(f);
}

// One identity joined to one test relay, and a peer that writes to it through the relay.
struct ReceiveBench {
  JoinBench bench;
  Relay relay = bench.relay();
  std::shared_ptr<const asymmetric::LocalSigningKey> key = manager_fixture::new_identity();
  std::shared_ptr<MessageHandler> handler = std::make_shared<MessageHandler>();
  std::string id = bench.manager->register_identity(key, handler);
  std::shared_ptr<const asymmetric::LocalSigningKey> peer = asymmetric::generate_signing_key().first;
  std::string peer_id = asymmetric::encode_identity(peer->identity());
  std::size_t seen = 0;
  int marks = 0;

  ReceiveBench() {
    EXPECT_TRUE(bench.connect(relay.key()));
    (void)new_diagnostics();
  }
  Bytes sealed(const std::string& text) {
    return *asymmetric::encrypt_to_recipient(key->identity(), Bytes(text.begin(), text.end()));
  }
  // A direct block of the peer's carrying `data` for the identity, as the relay hands it on.
  Bytes direct(Bytes data, std::chrono::nanoseconds age = {}) {
    return relay.side->command_frame(22, std::move(data), {.target = id, .signer = peer, .age = age});
  }
  // Every diagnostic queued before this call has reached the handler when it returns; those
  // since the last call.
  std::vector<std::string> new_diagnostics() {
    const std::string mark = "mark " + std::to_string(++marks);
    bench.manager->emit_diagnostic(mark);
    EXPECT_TRUE(handler->wait_for("diag:" + mark));
    std::vector<std::string> all;
    for (auto& line : handler->with("diag:"))
      if (!line.starts_with("diag:mark ")) all.push_back(line.substr(5));
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
    return fresh;
  }
  // Pushes the frames, each on a stream of its own, and waits until the relay has sent them.
  void push(std::initializer_list<Bytes> frames) {
    for (const auto& f : frames) relay.side->push(f);
  }
};

TEST(Receiver, ADataPacketThePeerSentThroughTheRelayReachesTheTargetsMessages) {
  ReceiveBench r;
  r.push({r.direct(data_packet(r.sealed("hello")))});
  ASSERT_TRUE(r.handler->wait_for("message:hello from " + r.peer_id));
  const auto lines = r.new_diagnostics();
  ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("RX: from=" + r.peer_id.substr(0, 8) + " target=" + r.id.substr(0, 8) +
                                   " cmd=Some(22) data_len="))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" route_entries=0")) << lines[0];
  // The peer is now known to be reachable through this relay.
  EXPECT_EQ(lines[1], "RX GOSSIP LEARN: " + r.peer_id.substr(0, 8) + " now routable via relay " + r.relay.identity().substr(0, 8));
}

TEST(Receiver, DirectBlocksThatAreRefusedReachNoHandler) {
  ReceiveBench r;
  const Bytes packet = data_packet(r.sealed("never"));
  struct Case {
    std::string name;
    Bytes frame;
    std::string line;
  };
  const Case cases[] = {
      {"no command and no time to live",
       rewritten(r.direct(packet),
                 [](envelope::Fields& f) {
                   f.cmd = 0;
                   f.csig.reset();
                   f.cpub.reset();
                 }),
       "SECURITY: unsigned-session live envelope is required"},
      {"signed 9 s ago", r.direct(packet, std::chrono::seconds(9)),
       "RX DROP: Signed packet timestamp is stale or too far in the future"},
      {"signed 10 s ahead", r.direct(packet, -std::chrono::seconds(10)),
       "RX DROP: Signed packet timestamp is stale or too far in the future"},
  };
  for (const auto& c : cases) {
    const auto before = r.handler->with("diag:" + c.line).size();
    r.push({c.frame});
    ASSERT_TRUE(eventually([&] { return r.handler->with("diag:" + c.line).size() > before; })) << c.name;
    EXPECT_EQ(r.new_diagnostics(), std::vector<std::string>{c.line}) << c.name;
  }
  EXPECT_TRUE(r.handler->with("message:").empty());
}

TEST(Receiver, TheRelaysCloseEndsTheReceiverAndTheManagerForgetsTheRelay) {
  ReceiveBench r;
  ASSERT_EQ(r.bench.manager->connected_relay_count(), 1u);
  r.relay.relay->close_all(7, "going away");
  ASSERT_TRUE(eventually([&] { return r.bench.manager->connected_relay_count() == 0; }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(r.bench.manager->relay_tasks.mutex);
    return r.bench.manager->relay_tasks.set->try_join_next().has_value();
  }));
}

}  // namespace receiver_test
