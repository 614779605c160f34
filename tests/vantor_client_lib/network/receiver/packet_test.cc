// Decoded application packets routed over a manager with one registered identity: what reaches
// its handler, what its stream state keeps, and the false answers.
#include "vantor_client_lib/network/receiver/packet.h"

#include "relay_lib/crypto/payload_encryption.h"
#include "vantor_client_lib/network/manager_fixture.h"
#include "vantor_client_lib/network/stream_state.h"

namespace receiver_packet_test {

using namespace manager_fixture;
namespace packet = vantor_client_lib::network::receiver::packet;
namespace application_payload = relay_lib::schema::application_payload;
namespace asymmetric = relay_lib::crypto::asymmetric;
using Bytes = std::vector<std::uint8_t>;
using Kind = application_payload::CallSignal::Kind;

// Records what each notification and message carried.
class ContentHandler final : public RecordingHandler {
 public:
  // For a signal, the value returned here becomes the result of deliver_packet, so a test sets
  // answer to choose between acceptance and refusal. std::get throws if the content is not a
  // string.
  bool on_notify(const events::Notification& n) override {
    add("notify:" + std::get<std::string>(n.content) + " from " + n.sender);
    return answer;
  }
  void on_message(const events::Message& m) override {
    add("message:" + std::string(m.payload.begin(), m.payload.end()) + " from " + m.sender + " " + std::to_string(m.value));
  }
};

// Fixture with one registered identity as the default target. Tests build a packet, pass it
// through deliver, and then read the handler's lines or the stream store.
class PacketTest : public ::testing::Test {
 protected:
  PacketTest() {
    handler_->answer = true;
    target_ = bench_.manager->register_identity(key_, handler_);
  }
  // Runs one packet to completion and returns its result. The sender is fixed as "peer" and the
  // value as 5, which is why recorded messages end in "from peer 5". Only an absent target falls
  // back to target_; an empty string is passed on as it is.
  bool deliver(application_payload::DataPacket p, bool sealed = false, std::optional<std::string> target = std::nullopt) {
    packet::PacketContext context{.manager = bench_.manager, .target = target.value_or(target_), .sender = "peer", .value = 5};
    auto f = sealed ? bench_.start(packet::deliver_sealed_packet(std::move(p), std::move(context)))
                    : bench_.start(packet::deliver_packet(std::move(p), std::move(context)));
    return ManagerBench::got(f);
  }
  // Encrypts to the registered identity's own key, so only that target can open the result. The
  // encryption result is dereferenced unchecked.
  Bytes seal(const Bytes& plain) { return *asymmetric::encrypt_to_recipient(key_->identity(), plain); }
  network::StreamState& store() { return *bench_.manager->stream_state; }

  // Members initialise in declaration order before the constructor body, so the manager, key and
  // handler exist when the identity is registered. target_ is empty until then.
  ManagerBench bench_;
  std::shared_ptr<const asymmetric::LocalSigningKey> key_ = new_identity();
  std::shared_ptr<ContentHandler> handler_ = std::make_shared<ContentHandler>();
  std::string target_;
};

TEST_F(PacketTest, SignalsAreNotifiedAsCompactJsonBehindTheirPrefix) {
  EXPECT_TRUE(deliver(application_payload::CallSignal{.kind = Kind::Request, .video = true}));
  EXPECT_TRUE(deliver(application_payload::CallSignal{.kind = Kind::Accept}, true));  // signals are never sealed
  EXPECT_TRUE(deliver(application_payload::CallSignal{.kind = Kind::End}));
  ASSERT_TRUE(handler_->wait_for(3));
  EXPECT_EQ(handler_->lines(), (std::vector<std::string>{R"(notify:SIGNAL:{"Request":{"video":true}} from peer)",
                                                         R"(notify:SIGNAL:"Accept" from peer)",
                                                         R"(notify:SIGNAL:"End" from peer)"}));
  // With the handler now declining, a signal that reaches it must come back false.
  handler_->answer = false;
  EXPECT_FALSE(deliver(application_payload::CallSignal{.kind = Kind::Reject}));
  EXPECT_FALSE(deliver(application_payload::CallSignal{.kind = Kind::Reject}, false, "not-registered"));
}

TEST_F(PacketTest, DataReachesTheTargetsMessagesOpenedWhenSealed) {
  EXPECT_TRUE(deliver(application_payload::Data{Bytes{'a'}}));
  EXPECT_TRUE(deliver(application_payload::Data{seal(Bytes{'b'})}, true));
  EXPECT_FALSE(deliver(application_payload::Data{Bytes{'c'}}, true)) << "not sealed: dropped silently";
  EXPECT_FALSE(deliver(application_payload::Data{seal(Bytes{'d'})}, true, "not-registered"));
  EXPECT_FALSE(deliver(application_payload::Data{seal(Bytes{'e'})}, true, ""));
  EXPECT_FALSE(deliver(application_payload::Data{Bytes{'f'}}, false, "not-registered"));
  // Two messages and one diagnostic make three lines. The diagnostic belongs to 'f', the plain
  // packet for an unknown target, whose name is cut to eight characters; 'c', 'd' and 'e' leave no
  // line.
  ASSERT_TRUE(handler_->wait_for(3));
  EXPECT_EQ(handler_->lines(), (std::vector<std::string>{"message:a from peer 5", "message:b from peer 5",
                                                         "diag:RX: data callback dropped for target not-regi"}));
}

TEST_F(PacketTest, MediaGoesNowhere) {
  EXPECT_FALSE(deliver(application_payload::Media{.kind = 1, .bytes = Bytes{1}}));
  EXPECT_FALSE(deliver(application_payload::Media{.kind = 0, .bytes = seal(Bytes{1})}, true));
}

TEST_F(PacketTest, NamedRecordsAreKeptUnderTheirNameOnlyWhenWellFormed) {
  // The first byte is the length of the name. Zero means no name, so the record is kept under
  // "default", and an empty record still counts as one.
  EXPECT_TRUE(deliver(application_payload::StreamData{Bytes{0}}));
  EXPECT_EQ(store().payloads(target_, "peer", "default"), 1u);
  // Length 2 takes "hi" as the name and leaves "xy" as the record.
  EXPECT_TRUE(deliver(application_payload::StreamData{seal(Bytes{2, 'h', 'i', 'x', 'y'})}, true));
  EXPECT_EQ(store().payloads(target_, "peer", "hi"), 1u);

  // Taken after the two good records, so the final comparison shows that no refused one changed
  // what is stored.
  const auto kept = store().kept(target_);
  struct Case {
    std::string name;
    Bytes payload;
  };
  // The second case promises five name bytes but has four. In the third, 0xC3 opens a two-byte
  // sequence that 0x28 cannot continue.
  const Case refused[] = {
      {"empty", {}},
      {"a name cut short", {5, 'a', 'b', 'c', 'd'}},
      {"a name that is not UTF-8", {2, 0xC3, 0x28, 'r'}},
      {"a record over the stream's 4 MiB", [] {
         // 4 MiB is 4,194,304 bytes, so this record is one byte over. The extra leading byte is
         // the zero name length.
         Bytes b(1 + 4'194'305, 'r');
         b[0] = 0;
         return b;
       }()},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(deliver(application_payload::StreamData{c.payload})) << c.name;
    EXPECT_FALSE(deliver(application_payload::StreamData{seal(c.payload)}, true)) << c.name;
  }
  // This payload is well formed, with name "n" and record "r", so the refusals come from the
  // unknown target and the missing seal.
  EXPECT_FALSE(deliver(application_payload::StreamData{Bytes{1, 'n', 'r'}}, false, "not-registered"));
  EXPECT_FALSE(deliver(application_payload::StreamData{Bytes{1, 'n', 'r'}}, true)) << "not sealed";
  EXPECT_EQ(store().kept(target_), kept);
}

}  // namespace receiver_packet_test
