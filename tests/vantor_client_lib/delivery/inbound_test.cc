// Received application messages over a messaging manager on the hand-moved clock: chat messages
// sealed to a registered identity, their deduplication and acknowledgement (to a recording
// queue), and acknowledgements that settle pending deliveries.
#include "vantor_client_lib/delivery/inbound.h"

#include <atomic>
#include <latch>
#include <thread>

#include "common/rt/deadline.h"
#include "common/uuid.h"
#include "relay_lib/circuit/manager.h"
#include "relay_lib/circuit/storage.h"
#include "relay_lib/crypto/payload_encryption.h"
#include "relay_lib/schema/application_payload.h"
#include "vantor_client_lib/chat.h"
#include "vantor_client_lib/network/application_messages.h"
#include "vantor_client_lib/network/manager_fixture.h"

namespace delivery_inbound_test {

using namespace manager_fixture;
namespace inbound = vantor_client_lib::delivery::inbound;
namespace pending = vantor_client_lib::delivery::pending;
namespace chat = vantor_client_lib::chat;
namespace asymmetric = relay_lib::crypto::asymmetric;
namespace application_payload = relay_lib::schema::application_payload;
using Bytes = std::vector<std::uint8_t>;

// Stands in for the acknowledgement sender and keeps one line per request. The mutex is there
// because requests come from the bench's tasks while the test thread reads; tests that read calls
// directly do so after the run's result has arrived.
class RecordingAcks final : public network::AckQueue {
 public:
  common::Result<void, std::string> queue_ack(const std::shared_ptr<network::NetworkManager>&, std::string_view sender, std::string_view message_id,
                                              std::string_view local_identity, const network::AckToken& token) override {
    std::lock_guard lock(mutex);
    // The request is recorded before the refusal is looked at, so a refused one counts as well.
    // The line holds the full id and identities, unlike the diagnostics, which cut them to eight
    // characters.
    calls.push_back(std::string(message_id) + " to " + std::string(sender) + " from " + std::string(local_identity) + " " +
                    common::uuid::to_string(token));
    if (refusal) return std::unexpected(*refusal);
    return {};
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
  std::mutex mutex;
  std::vector<std::string> calls;
  std::optional<std::string> refusal;
};

// A handler whose notifications wait until the test opens the gate.
class GatedHandler final : public RecordingHandler {
 public:
  bool on_notify(const events::Notification& n) override {
    entered.count_down();
    // A latch stays open once it has reached zero, so after the test opens the gate later
    // notifications pass straight through. The line for a notification is recorded after this
    // wait, not when the call comes in.
    gate.wait();
    return RecordingHandler::on_notify(n);
  }
  std::latch entered{1};
  std::latch gate{1};
};

// Chat needs this profile: a manager with the default configuration refuses it as live-only, which
// one of the tests below relies on.
network::NetworkManagerConfig messaging() {
  network::NetworkManagerConfig config;
  config.profile = vantor_client_lib::EngineProfile::Messaging;
  return config;
}

// Must be valid UUID text, because the receive path parses it and the acknowledgement tests use
// its parsed form as the receipt token.
const std::string kToken = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
// Diagnostics show the first eight characters of an identity, so this one appears as "peer-ide" in
// the expected lines.
const std::string kPeer = "peer-identity-text-of-a-sender";

class InboundTest : public ::testing::Test {
 protected:
  // By default the application reports that it kept the message; tests about a message that was
  // not kept turn this off.
  InboundTest() { handler_->answer = true; }

  void SetUp() override { target_ = register_with(handler_); }

  // Keys are kept in the order of registration, and seal() takes the first. A test that wants to
  // seal to a later identity has to remove the earlier keys.
  std::string register_with(std::shared_ptr<RecordingHandler> handler) {
    auto key = new_identity();
    keys_.push_back(key);
    return m().register_identity(key, std::move(handler));
  }
  network::NetworkManager& m() { return *bench_.manager; }

  static Bytes chat_bytes(std::string id, std::string content) {
    return chat::chat_message_to_bytes({.id = std::move(id), .sender = kPeer, .body = std::move(content)});
  }
  // The three parts are set independently, so tests can build combinations that the receive path
  // must refuse, such as a token without a request. The view points into the msg parameter, which
  // lives until the encoding is done.
  static Bytes payload(std::optional<Bytes> msg, bool rack, std::optional<std::string> ack) {
    std::optional<std::span<const std::uint8_t>> view;
    if (msg) view = *msg;
    return application_payload::encode_payload_messages(view, rack, ack);
  }
  // A failed sealing is recorded as a test failure and gives empty bytes, so the test goes on
  // without reading a missing value.
  Bytes seal(const Bytes& plaintext) {
    auto sealed = asymmetric::encrypt_to_recipient(keys_.front()->identity(), plaintext);
    EXPECT_TRUE(sealed);
    return sealed.value_or(Bytes{});
  }
  // Runs one message to its verdict. Leaving target out means the fixture's identity, whereas an
  // empty string is passed on as it is, so a test can also send a message without a target. The
  // sender given here is separate from the one written inside the chat message.
  inbound::Persistence run(Bytes ciphertext, bool mailbox = false, std::optional<std::string> target = std::nullopt,
                           std::string sender = kPeer) {
    auto f = bench_.start(inbound::handle_chat_message(bench_.manager, acks_,
                                                       {.ciphertext = std::move(ciphertext),
                                                        .sender = std::move(sender),
                                                        .target = target.value_or(target_),
                                                        .mailbox = mailbox,
                                                        .value = 77}));
    return ManagerBench::got(f);
  }
  // Waits for the diagnostic that starts with `prefix`, then gives every diagnostic so far.
  std::vector<std::string> diagnostics_after(std::string_view prefix) {
    // Diagnostics may reach the handler after the run has returned its verdict. Waiting for the
    // last line a test expects makes the list complete before it is compared.
    EXPECT_TRUE(handler_->wait_for("diag:" + std::string(prefix))) << prefix;
    return handler_->with("diag:");
  }

  ManagerBench bench_{messaging()};
  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
  std::shared_ptr<RecordingAcks> acks_ = std::make_shared<RecordingAcks>();
  std::vector<std::shared_ptr<const asymmetric::LocalSigningKey>> keys_;
  std::string target_;
};

TEST_F(InboundTest, AnAcknowledgedChatIsOfferedOnceAndAcknowledgedEveryTimeItComesBack) {
  // The same sealed bytes go in twice, then other content under the same id. The first run is
  // offered and acknowledged. The second is recognised as seen: it is not offered again but is
  // acknowledged again, in case the first acknowledgement was lost. The third is neither offered
  // nor acknowledged, since an id stands for one content.
  const Bytes sealed = seal(payload(chat_bytes("message-0001", "hello"), true, kToken));
  EXPECT_EQ(run(sealed), inbound::Persistence::Persisted);
  EXPECT_EQ(run(sealed), inbound::Persistence::Persisted);
  EXPECT_EQ(run(seal(payload(chat_bytes("message-0001", "other"), true, kToken))), inbound::Persistence::NotPersisted);

  EXPECT_EQ(diagnostics_after("CHAT DROP: message ID"),
            (std::vector<std::string>{"diag:RX: ACK requested for msg message- from peer-ide",
                                      "diag:RX DEDUP: already seen msg message- from peer-ide",
                                      "diag:CHAT DROP: message ID message- reused with different content by peer-ide"}));
  EXPECT_EQ(handler_->count("notify:"), 1u);
  // The acknowledgement queue gets the whole id and the whole identities, whereas the diagnostics
  // above show "message-" and "peer-ide".
  const std::string ack = "message-0001 to " + kPeer + " from " + target_ + " " + kToken;
  EXPECT_EQ(acks_->calls, (std::vector<std::string>{ack, ack}));
}

TEST_F(InboundTest, AMessageTheApplicationDidNotKeepIsOfferedAgainAndOnlyThenAcknowledged) {
  handler_->answer = false;
  const Bytes sealed = seal(payload(chat_bytes("message-0002", "hello"), true, kToken));
  // The application answers false, so the id must not be remembered as delivered. Otherwise the
  // second copy would be dropped as a duplicate and acknowledged, although nothing had kept it.
  EXPECT_EQ(run(sealed, true), inbound::Persistence::NotPersisted);
  EXPECT_EQ(acks_->count(), 0u);
  handler_->answer = true;
  EXPECT_EQ(run(sealed, true), inbound::Persistence::Persisted);
  EXPECT_EQ(diagnostics_after("RX: ACK"),
            (std::vector<std::string>{"diag:RX HOLD: application did not persist msg message- from peer-ide; awaiting redelivery",
                                      "diag:RX: ACK requested for msg message- from peer-ide"}));
  // Two offers but one acknowledgement: the message was acknowledged for the copy that the
  // application kept.
  EXPECT_EQ(handler_->count("notify:"), 2u);
  EXPECT_EQ(acks_->count(), 1u);
}

TEST_F(InboundTest, ADirectChatWithoutAcknowledgementIsNotDeduplicatedAndTellsNothing) {
  const Bytes sealed = seal(payload(chat_bytes("message-0003", "hello"), false, std::nullopt));
  EXPECT_EQ(run(sealed), inbound::Persistence::Persisted);
  EXPECT_EQ(run(sealed), inbound::Persistence::Persisted);
  ASSERT_TRUE(handler_->wait_for(2));
  // The whole list is compared, so this also shows that no diagnostic was written for either copy.
  EXPECT_EQ(handler_->lines(), (std::vector<std::string>{"notify:" + kPeer, "notify:" + kPeer}));
  EXPECT_EQ(acks_->count(), 0u);
}

TEST_F(InboundTest, ANotificationCarriesTheContentTheIdAndTheValue) {
  struct Keeping final : RecordingHandler {
    bool on_notify(const events::Notification& n) override {
      // The notification is stored before the base class records its line. A test that has waited
      // for the line can therefore read kept.
      kept = n;
      return RecordingHandler::on_notify(n);
    }
    events::Notification kept;
  };
  auto keeping = std::make_shared<Keeping>();
  keeping->answer = true;
  const std::string other = register_with(keeping);
  keys_.erase(keys_.begin());  // seal to the second identity
  // This body is bytes rather than text, and one of them, 255, cannot occur in UTF-8. The
  // notification must carry it as the byte alternative of the variant, and must carry the message
  // id as bytes in data.
  Bytes bytes_body = chat::chat_message_to_bytes({.id = "raw-1", .sender = kPeer, .body = Bytes{0, 1, 255}});
  EXPECT_EQ(run(seal(payload(bytes_body, false, std::nullopt)), false, other), inbound::Persistence::Persisted);
  ASSERT_TRUE(keeping->wait_for("notify:"));
  EXPECT_EQ(keeping->kept.content, (std::variant<std::string, Bytes>(Bytes{0, 1, 255})));
  EXPECT_EQ(keeping->kept.data, (Bytes{'r', 'a', 'w', '-', '1'}));
  EXPECT_EQ(keeping->kept.target, other);
  EXPECT_EQ(keeping->kept.value, 77u);
}

TEST_F(InboundTest, RefusedPayloadsEndWithOneLineAndTheirVerdict) {
  Bytes long_id = chat_bytes(std::string(129, 'i'), "hello");
  Bytes whole = payload(chat_bytes("message-0004", "hello"), true, kToken);
  // The payload is cut before it is sealed, so decryption succeeds and the failure comes from
  // parsing. Cutting the ciphertext would test decryption instead.
  Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2));
  struct Case {
    std::string name;
    Bytes ciphertext;
    std::optional<std::string> target;
    std::string line;
    inbound::Persistence verdict;
  };
  // Persisted does not mean here that the application has the message: three cases return it
  // although nothing is notified. They are the malformed id, the cut payload and the message
  // sealed to another key, whose bytes would fail in the same way if they came again. The token
  // faults and the missing keys give NotPersisted.
  const std::vector<Case> cases = {
      {"token without a request", seal(payload(chat_bytes("m-1", "hi"), false, kToken)), std::nullopt,
       "CHAT DROP: unrequested acknowledgement token", inbound::Persistence::NotPersisted},
      {"a token that is no UUID", seal(payload(chat_bytes("m-2", "hi"), true, "x")), std::nullopt,
       "CHAT DROP: acknowledgement token is missing or invalid", inbound::Persistence::NotPersisted},
      {"a request without a token", seal(payload(chat_bytes("m-3", "hi"), true, std::nullopt)), std::nullopt,
       "CHAT DROP: acknowledgement token is missing or invalid", inbound::Persistence::NotPersisted},
      {"an id of 129 bytes", seal(payload(long_id, false, std::nullopt)), std::nullopt,
       "CHAT DROP: malformed chat message from=peer-ide: ChatMessage id length 129 exceeds 128 bytes",
       inbound::Persistence::Persisted},
      {"a cut payload", seal(cut), std::nullopt, "CHAT DROP: MessagePayload parse failed from=peer-ide: ",
       inbound::Persistence::Persisted},
      {"no target", seal(whole), std::string(), "CHAT DROP: no decrypt key for target= from=peer-ide",
       inbound::Persistence::NotPersisted},
      {"an unregistered target", seal(whole), std::string("not-registered"),
       "CHAT DROP: no decrypt key for target=not-regi from=peer-ide", inbound::Persistence::NotPersisted},
      {"sealed to someone else", *asymmetric::encrypt_to_recipient(new_identity()->identity(), whole), std::nullopt,
       "CHAT DROP: E2E decrypt failed for target=", inbound::Persistence::Persisted},
  };
  for (const auto& c : cases) {
    // No case notifies the application, so the number of diagnostics is also the number of lines
    // so far. Waiting for one more and then checking the exact count shows that each refusal
    // writes a single line.
    const std::size_t before = handler_->count("diag:");
    EXPECT_EQ(run(c.ciphertext, true, c.target), c.verdict) << c.name;
    ASSERT_TRUE(handler_->wait_for(before + 1)) << c.name;
    const auto lines = handler_->with("diag:");
    ASSERT_EQ(lines.size(), before + 1) << c.name;
    // Compared as a prefix, because some lines go on with text that is not fixed here, such as the
    // parser's own error.
    EXPECT_TRUE(lines.back().starts_with("diag:" + c.line)) << c.name << ": " << lines.back();
  }
  EXPECT_EQ(handler_->count("notify:"), 0u);
  EXPECT_EQ(acks_->count(), 0u);
}

TEST_F(InboundTest, ALiveOnlyEngineTakesNoChat) {
  ManagerBench live;  // the default profile
  auto handler = std::make_shared<RecordingHandler>();
  auto key = new_identity();
  const std::string target = live.manager->register_identity(key, handler);
  // The message is well formed and sealed to a registered key, so the engine's profile is what
  // remains as the reason for the refusal.
  auto sealed = asymmetric::encrypt_to_recipient(key->identity(), payload(chat_bytes("m", "hi"), false, std::nullopt));
  auto f = live.start(inbound::handle_chat_message(live.manager, acks_, {.ciphertext = *sealed, .sender = kPeer, .target = target}));
  EXPECT_EQ(ManagerBench::got(f), inbound::Persistence::NotPersisted);
  ASSERT_TRUE(handler->wait_for(1));
  EXPECT_EQ(handler->lines(), (std::vector<std::string>{"diag:CHAT DROP: live-only engine does not accept chat from=peer-ide"}));
}

TEST_F(InboundTest, NetworkTextIsShownEscapedBeforeItIsCut) {
  ASSERT_EQ(run(seal(payload(chat_bytes("\x1b[2Jabcdef", "hi"), true, kToken))), inbound::Persistence::Persisted);
  EXPECT_EQ(diagnostics_after("RX: ACK").back(), "diag:RX: ACK requested for msg \\u{1b}[2 from peer-ide");
  // An id that is not UTF-8 is refused by the table's verifier before any line names it.
  Bytes bad = chat_bytes("ab\xff", "hi");
  // The sender is escaped in the same way: "s" takes one character and \x{ff} six, so one is left,
  // and the next escape is cut after its backslash.
  ASSERT_EQ(run(seal(payload(bad, false, std::nullopt)), false, std::nullopt, "s\xff\x1b"), inbound::Persistence::Persisted);
  auto lines = diagnostics_after("CHAT DROP: malformed chat message from=s\\x{ff}\\: ");
  EXPECT_NE(lines.back().find("Utf8 error"), std::string::npos) << lines.back();
  // A backslash in the text is doubled, so it cannot be mistaken for the start of an escape. Here
  // "a", two backslashes and "b" take four characters, and the escape for 0xff is cut after its
  // first four.
  EXPECT_EQ(vantor_client_lib::short_shown("a\\b\xff\x1b"), "a\\\\b\\x{f");
}

TEST_F(InboundTest, TwoCopiesAtOnceAreOfferedOnceAndTheSecondIsNotAcknowledged) {
  auto gated = std::make_shared<GatedHandler>();
  gated->answer = true;
  ManagerBench bench{messaging()};
  auto key = new_identity();
  const std::string target = bench.manager->register_identity(key, gated);
  const Bytes sealed = *asymmetric::encrypt_to_recipient(key->identity(), payload(chat_bytes("m-5", "hi"), true, kToken));
  auto start = [&] {
    return bench.start(inbound::handle_chat_message(bench.manager, acks_,
                                                    {.ciphertext = sealed, .sender = kPeer, .target = target}));
  };
  auto first = start();
  // Once the first copy is inside the handler, its id is reserved but not yet settled. The second
  // copy must start in exactly this state to be a copy at the same time and not a later duplicate.
  gated->entered.wait();  // the first copy is with the application
  std::future<inbound::Persistence> second;
  std::thread other([&] { second = start(); });
  other.join();
  // The verdict is read while the gate is still closed, so the second copy must not wait for the
  // first. It is not acknowledged, because the application may still fail to keep the message, and
  // the sender would then stop sending it.
  EXPECT_EQ(ManagerBench::got(second), inbound::Persistence::NotPersisted);
  gated->gate.count_down();
  EXPECT_EQ(ManagerBench::got(first), inbound::Persistence::Persisted);
  ASSERT_TRUE(gated->wait_for("diag:RX: ACK"));
  // The notify line is recorded when the gate opens, yet it is expected ahead of the dedup line,
  // which was caused earlier. The handler's events reach it one after another, so the blocked
  // notification holds up the diagnostic behind it.
  EXPECT_EQ(gated->lines(), (std::vector<std::string>{
                                "notify:" + kPeer, "diag:RX DEDUP: msg m-5 from peer-ide is still being delivered; not acknowledged",
                                "diag:RX: ACK requested for msg m-5 from peer-ide"}));
  EXPECT_EQ(acks_->count(), 1u);
}

TEST_F(InboundTest, ARunAbandonedWhileTheApplicationNeverAnswersLetsTheNextCopyThrough) {
  auto gated = std::make_shared<GatedHandler>();
  gated->answer = true;
  ManagerBench bench{messaging()};
  auto key = new_identity();
  const std::string target = bench.manager->register_identity(key, gated);
  const Bytes sealed = *asymmetric::encrypt_to_recipient(key->identity(), payload(chat_bytes("m-7", "hi"), true, kToken));
  auto input = [&] { return inbound::ChatInput{.ciphertext = sealed, .sender = kPeer, .target = target}; };
  // The direct road bounds the run by its packet deadline; the application is stuck past it.
  auto bounded = [&]() -> boost::asio::awaitable<bool> {
    // The 50 ms run out while the handler is still blocked at the gate. The run is then abandoned
    // and the result is empty, so bounded gives false.
    auto run = co_await common::rt::with_deadline(inbound::handle_chat_message(bench.manager, acks_, input()), 50ms);
    co_return run.has_value();
  };
  auto first = bench.start(bounded());
  gated->entered.wait();
  EXPECT_FALSE(ManagerBench::got(first)) << "abandoned at its deadline";
  // The gate is still closed here, so the application has not answered the first copy. If the
  // abandoned run had kept its reservation, this copy would be treated as one still being
  // delivered and end as NotPersisted.
  auto second = bench.start(inbound::handle_chat_message(bench.manager, acks_, input()));
  gated->gate.count_down();
  EXPECT_EQ(ManagerBench::got(second), inbound::Persistence::Persisted) << "the abandoned reservation was released";
  ASSERT_TRUE(gated->wait_for("diag:RX: ACK"));
  EXPECT_EQ(gated->with("diag:"), (std::vector<std::string>{"diag:RX: ACK requested for msg m-7 from peer-ide"}));
  // Both calls into the application run to their end once the gate opens, so there are two
  // notifications. The abandoned run does not get as far as its acknowledgement, which leaves one.
  EXPECT_EQ(gated->count("notify:"), 2u);
  EXPECT_EQ(acks_->count(), 1u);
}

TEST_F(InboundTest, AnAcknowledgementThatCannotBeQueuedIsDeferredToTheSender) {
  acks_->refusal = "sender already has its maximum of in-flight acknowledgements";
  // The verdict follows what the application did, not the acknowledgement: the message was kept,
  // so it is Persisted even though the queue refused. When the sender tries again, the copy is
  // recognised as seen and a new acknowledgement is requested without a second offer.
  EXPECT_EQ(run(seal(payload(chat_bytes("message-0006", "hi"), true, kToken))), inbound::Persistence::Persisted);
  EXPECT_EQ(diagnostics_after("ACK deferred").back(),
            "diag:ACK deferred for message- to peer-ide: sender already has its maximum of in-flight acknowledgements; "
            "sender will retry");
}

// ---- acknowledgements of what the local identity sent ----

class AckTest : public InboundTest {
 protected:
  pending::ReceiptToken token_ = *common::uuid::parse(kToken);
  // Sets up a delivery as the sending side would have left it: `to` is the peer that has to
  // acknowledge, and `from` is the local identity that sent the message. An acknowledgement has to
  // match both as well as the token.
  void pend(std::string key, std::string to, std::string from, pending::ReceiptToken token) {
    m().pending_deliveries.insert(std::move(key), {.target = std::move(to), .local_identity = std::move(from),
                                                   .first_queued = m().now(), .receipt_token = token, .in_progress = true});
  }
  // An acknowledgement travels in the same sealed payload as a chat, but without a message and
  // without a request. The sender argument is the identity it comes from, which a test can set to
  // a peer other than the one the message went to.
  inbound::Persistence ack(std::optional<std::string> token, std::string sender = kPeer) {
    return run(seal(payload(std::nullopt, false, std::move(token))), false, std::nullopt, std::move(sender));
  }
};

TEST_F(AckTest, AnAcknowledgementCompletesItsDeliveryOnceAndCreditsItsCircuit) {
  namespace circuit = relay_lib::circuit;
  circuit::Path path{relay_lib::dht::routing::new_entry(target_, "0.0.0.0", 0, 0),
                     relay_lib::dht::routing::new_entry("relay-1", "203.0.113.9", 443, 1)};
  const auto circuit_id = circuit::CircuitStorage::insert_circuit(*m().circuits, std::move(path), circuit::InsertMode::Add);
  ASSERT_TRUE(circuit_id);
  pend("message-key-1", kPeer, target_, token_);
  // The attempt and the pending delivery share the token and the message key. The attempt also
  // names its circuit, which is how an acknowledgement finds the circuit to credit.
  ASSERT_TRUE(m().attempt_ledger.track(token_, {.circuit_key = *circuit_id, .local_identity = target_, .target = kPeer,
                                                .message_key = "message-key-1", .first_queued = m().now(),
                                                .sent_at = m().now(), .first_attempt = true}));
  EXPECT_EQ(ack(kToken), inbound::Persistence::Persisted);
  // The first acknowledgement removed both the delivery and the attempt, so the second finds
  // nothing under the token. It counts as late and changes nothing, so there is one status line
  // and one acknowledged block.
  EXPECT_EQ(ack(kToken), inbound::Persistence::Persisted);
  EXPECT_EQ(diagnostics_after("Ignoring late ACK"),
            (std::vector<std::string>{"diag:ACK received for msg message- from peer-ide",
                                      "diag:Ignoring late ACK from peer-ide; no attempt is pending"}));
  EXPECT_EQ(handler_->with("status:"), (std::vector<std::string>{"status:message-key-1:2"}));
  EXPECT_EQ(m().pending_deliveries.size(), 0u);
  EXPECT_EQ(m().attempt_ledger.size(), 0u);
  auto record = m().circuits->circuits->get(*circuit_id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->acknowledged_blocks, 1u);
  EXPECT_TRUE(record->verified_identities->contains(kPeer));
}

TEST_F(AckTest, AnotherPeerCannotSettleADeliveryWithItsToken) {
  pend("message-to-b", "identity-b", target_, token_);
  // The token is the right one, but the delivery went to identity-b. Knowing the token is not
  // enough: the delivery stays pending and in progress for the real recipient, and no status is
  // told.
  EXPECT_EQ(ack(kToken, "identity-c"), inbound::Persistence::Persisted);
  // The word at the end is the first eight characters of "identity-c"; "identity-b" would be shown
  // the same, so the remaining checks look at the stored delivery itself.
  EXPECT_EQ(diagnostics_after("Ignoring ACK").back(), "diag:Ignoring ACK from unexpected identity identity");
  auto left = m().pending_deliveries.snapshot();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].second.target, "identity-b");
  EXPECT_TRUE(left[0].second.in_progress);
  EXPECT_EQ(handler_->count("status:"), 0u);
}

TEST_F(AckTest, AnAcknowledgementSettlesOnlyALiveMessageOfItsOwnIdentity) {
  // The token and the peer match, but the message was sent by another local identity than the one
  // this acknowledgement was sealed to, so it is treated as if no attempt were pending.
  pend("of-another-identity", kPeer, "another-local-identity", token_);
  EXPECT_EQ(ack(kToken), inbound::Persistence::Persisted);
  m().pending_deliveries.insert("expired", {.target = kPeer, .local_identity = target_,
                                            .first_queued = m().now(), .receipt_token = token_});
  // The clock moves after the second delivery was queued, so its token, peer and local identity
  // all match and its age alone rules it out.
  bench_.clock->advance(std::chrono::seconds(120));
  EXPECT_EQ(ack(kToken), inbound::Persistence::Persisted);
  // Text that is no UUID and a missing token end with the same line. Both are Persisted like the
  // late ones.
  EXPECT_EQ(ack("not a token"), inbound::Persistence::Persisted);
  EXPECT_EQ(ack(std::nullopt), inbound::Persistence::Persisted);
  ASSERT_TRUE(handler_->wait_for(4));
  EXPECT_EQ(handler_->lines(), (std::vector<std::string>{"diag:Ignoring late ACK from peer-ide; no attempt is pending",
                                                         "diag:Ignoring late ACK from peer-ide; no attempt is pending",
                                                         "diag:ACK DROP: receipt token is missing or invalid",
                                                         "diag:ACK DROP: receipt token is missing or invalid"}));
  // Both deliveries are still stored: an acknowledgement that settles nothing also removes
  // nothing, not even the expired entry.
  EXPECT_EQ(m().pending_deliveries.size(), 2u);
}

}  // namespace delivery_inbound_test
