// The receiver of a joined relay connection, driven by what the test relay sends on it: direct
// blocks pushed on unidirectional streams reach the application (or are refused with one line
// each), and the connection's end reaches the manager.
#include "vantor_client_lib/network/receiver/receiver.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <set>
#include <mutex>
#include <thread>
#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include "application_payload_generated.h"
#include "stream_batch_generated.h"
#include "common/hex.h"
#include "common/log.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/metrics/send_phase_metrics.h"
#include "relay_lib/schema/application_payload.h"
#include "relay_lib/schema/envelope.h"
#include "relay_lib/schema/stream_batch.h"
#include "relay_lib/schema/wire_envelope.h"
#include "relay_lib/telemetry/packet_path.h"
#include "vantor_client_lib/chat.h"
#include "vantor_client_lib/download_pacing.h"
#include "vantor_client_lib/network/join_fixture.h"
#include "vantor_client_lib/network/receiver/mailbox.h"
#include "vantor_client_lib/network/receiver/live_fixture.h"

namespace receiver_test {

using namespace join_fixture;
namespace envelope = relay_lib::schema::envelope;
namespace wire_envelope = relay_lib::schema::wire_envelope;
namespace stream_batch = relay_lib::schema::stream_batch;
using Bytes = std::vector<std::uint8_t>;

// Records the messages too: "message:<payload> from <sender>".
class MessageHandler final : public Handler {
 public:
  void on_message(const events::Message& m) override {
    add("message:" + std::string(m.payload.begin(), m.payload.end()) + " from " + m.sender);
  }
};

using live_fixture::data_packet;

// The envelope with its fields rewritten by `change` (the signature covers only `data`).
Bytes rewritten(const Bytes& bytes, const std::function<void(envelope::Fields&)>& change) {
  auto v = wire_envelope::decode_block(bytes).value();
  envelope::Fields f{.pub_key = v.pub_key, .sig = v.sig, .data = v.data, .target = v.target, .cmd = v.cmd,
                     .csig = v.csig, .cpub = v.cpub, .ttl = v.ttl, .circuit_hop = v.circuit_hop,
                     .circuit_proof = v.circuit_proof};
  change(f);
  return envelope::write_envelope(f);
}

// What the log writes while it lives, under `filter` (by default the relay client's warnings).
struct LogCapture {
  std::shared_ptr<common::log::CaptureSink> sink = std::make_shared<common::log::CaptureSink>();
  explicit LogCapture(std::string_view filter = "off,vantor_client_lib=warn") {
    common::log::install(*common::log::Filter::parse(filter), {sink});
  }
  ~LogCapture() { common::log::install(*common::log::Filter::parse("off"), {}); }
  // Every record with its fields, one a line, for a failure's message.
  std::string dump() const {
    std::string out;
    for (const auto& r : sink->records()) {
      out += r.target + ": " + r.message;
      for (const auto& f : r.fields) out += " " + f.name + "=" + f.value;
      out += "\n";
    }
    return out;
  }
};

// One identity joined to one test relay, and a peer that writes to it through the relay.
struct ReceiveBench {
  bool relay_paced = false;
  JoinBench bench;
  std::shared_ptr<const asymmetric::LocalSigningKey> relay_key = asymmetric::generate_signing_key().first;
  Relay relay;
  std::shared_ptr<const asymmetric::LocalSigningKey> key = manager_fixture::new_identity();
  std::shared_ptr<MessageHandler> handler = std::make_shared<MessageHandler>();
  std::string id = bench.manager->register_identity(key, handler);
  std::shared_ptr<const asymmetric::LocalSigningKey> peer = asymmetric::generate_signing_key().first;
  std::string peer_id = asymmetric::encode_identity(peer->identity());
  std::size_t seen = 0;
  int marks = 0;

  // `paced`: the identity's download budget is the running host's, paced by the relay.
  explicit ReceiveBench(std::string protocol = "vantorlink-session-v2", bool paced = false)
      : relay_paced(paced), bench{{}, cheap_config(), std::nullopt, relay_paced} {
    relay.side = std::make_shared<support::RelayHandshake>(relay_key, cheap_config()->difficulty.client_handshake);
    relay.relay = std::make_unique<support::TestRelay>(support::TestRelayOptions{.protocol = protocol, .handshake = relay.side});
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

// How many measurements of the receive phase ended so (succeeded; failed or cancelled).
std::uint64_t phase_count(std::size_t index, bool ended_early) {
  for (const auto& p : relay_lib::metrics::receive_phases::snapshot(relay_lib::metrics::SendPhaseMetrics::global()))
    if (p.index == index) return ended_early ? p.failed + p.cancelled : p.succeeded;
  return 0;
}

// Twenty streams the relay holds open for 3 s: sixteen are read at once and time out at 2 s; only
// then are the last four taken, and those end within their own reads.
TEST(Receiver, OfTwentyStreamsAtOnceSixteenAreReadTogether) {
  ReceiveBench r;
  for (int i = 0; i < 20; ++i)
    r.relay.side->push_stream({.bytes = r.direct(data_packet(r.sealed("s" + std::to_string(i)))), .hold = std::chrono::seconds(3)});
  const std::string timed_out = "diag:Incoming stream rejected: stream read timed out";
  ASSERT_TRUE(eventually([&] { return r.handler->with("message:").size() + r.handler->with(timed_out).size() >= 20; },
                         std::chrono::seconds(20)));
  EXPECT_EQ(r.handler->with(timed_out).size(), 16u);
  EXPECT_EQ(r.handler->with("message:").size(), 4u);
}

// Five readers wait on streams the relay holds open; its close ends them all (their reads fail
// with the connection or they are aborted with the receiver), and counts as the relay's failure.
TEST(Receiver, AClosedConnectionEndsItsReadersAndCountsAsARelayFailure) {
  ReceiveBench r;
  using network::receiver::diagnostics::kAcceptedStreamToFrameComplete;
  using network::receiver::diagnostics::kAcceptedStreamToReaderStart;
  const auto started = phase_count(kAcceptedStreamToReaderStart, false);
  const auto ended = phase_count(kAcceptedStreamToFrameComplete, true);
  const auto read = phase_count(kAcceptedStreamToFrameComplete, false);
  for (int i = 0; i < 5; ++i)
    r.relay.side->push_stream({.bytes = r.direct(data_packet(r.sealed("held"))), .hold = std::chrono::seconds(30)});
  ASSERT_TRUE(eventually([&] { return phase_count(kAcceptedStreamToReaderStart, false) >= started + 5; }));
  r.relay.relay->close_all(7, "going away");
  ASSERT_TRUE(eventually([&] { return phase_count(kAcceptedStreamToFrameComplete, true) >= ended + 5; }));
  EXPECT_EQ(phase_count(kAcceptedStreamToFrameComplete, false), read) << "no stream was read";
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(r.bench.manager->relay_tasks.mutex);
    return r.bench.manager->relay_tasks.set->try_join_next().has_value();
  })) << "the receiver ended";
  EXPECT_EQ(r.bench.manager->connected_relay_count(), 0u);
  const auto failure = r.bench.manager->relay_backoff->get(r.relay.key());
  ASSERT_TRUE(failure) << "a close by the relay with a code other than 0 is not an orderly end";
  EXPECT_GE(failure->failures, 1u);
  EXPECT_TRUE(r.handler->with("message:").empty());
}

// A receiver that ends while its connection still lives (the manager is stopping) logs the
// transport's closing with its statistics and closes the connection with code 0 "closed"; the
// manager forgets the relay, and as this side ended it, no failure is counted.
TEST(Receiver, AReceiverEndedByTheManagerClosesItsConnectionInOrder) {
  LogCapture log("off,relay_lib::transport::quic_client=info");
  ReceiveBench r;
  ASSERT_EQ(r.bench.manager->connected_relay_count(), 1u);
  r.bench.manager->stopping->store(true);
  ASSERT_TRUE(eventually([&] {
    auto connections = r.relay.relay->connections();
    return !connections.empty() && connections.back().close_code.has_value();
  }));
  const auto connection = r.relay.relay->connections().back();
  EXPECT_EQ(connection.close_code, 0u);
  EXPECT_EQ(connection.close_reason, "closed");
  ASSERT_TRUE(eventually([&] { return r.bench.manager->connected_relay_count() == 0; }));
  std::size_t closing = 0;
  for (const auto& record : log.sink->records())
    if (record.message == "QUIC transport closing" && record.field("sent_packets")) ++closing;
  EXPECT_EQ(closing, 1u);
  EXPECT_FALSE(r.bench.manager->relay_backoff->get(r.relay.key())) << "an orderly end counts no failure";
}

TEST(Receiver, AStreamIsReadUpToItsLimitAndWithinItsDeadlineAndItsSlotIsFreeAgain) {
  ReceiveBench r;
  const auto waits_for = [&](const std::string& line) {
    return eventually([&] { return !r.handler->with("diag:" + line).empty(); }, std::chrono::seconds(20));
  };
  r.push({Bytes(1'049'089, 0)});
  ASSERT_TRUE(waits_for("Incoming stream rejected: stream framing or size limit failed"));
  r.push({Bytes(1'049'088, 0)});
  ASSERT_TRUE(waits_for("SECURITY: Unpack failed (len=1049088): ")) << "read whole, then refused as an envelope";
  EXPECT_EQ(r.handler->with("diag:Incoming stream rejected: ").size(), 1u);

  r.relay.side->push_stream({.bytes = r.direct(data_packet(r.sealed("late"))), .hold = std::chrono::seconds(3)});
  ASSERT_TRUE(waits_for("Incoming stream rejected: stream read timed out"));
  r.push({r.direct(data_packet(r.sealed("next")))});
  ASSERT_TRUE(r.handler->wait_for("message:next from " + r.peer_id));
  EXPECT_TRUE(r.handler->with("message:late").empty());
}

TEST(Receiver, ABadBatchMemberCostsOnlyItselfAndABatchMustComeOnAUnidirectionalStream) {
  ReceiveBench r("vantorlink-session-batch-v1");
  const auto first = r.direct(data_packet(r.sealed("first")));
  const Bytes broken(40, 7);
  const auto third = r.direct(data_packet(r.sealed("third")));
  const std::vector<std::span<const std::uint8_t>> members{first, broken, third};
  const Bytes batch = stream_batch::encode(members).value();

  r.relay.side->push_stream({.bytes = batch, .bidirectional = true});
  ASSERT_TRUE(eventually([&] { return !r.handler->with("diag:Incoming stream batch requires unidirectional delivery").empty(); }));
  r.push({batch});
  ASSERT_TRUE(r.handler->wait_for("message:third from " + r.peer_id));
  EXPECT_EQ(r.handler->with("message:"),
            (std::vector<std::string>{"message:first from " + r.peer_id, "message:third from " + r.peer_id}));
  // Diagnostics run in their own lane, after the events that wait: the broken member's may come
  // after the third's message.
  ASSERT_TRUE(eventually([&] { return !r.handler->with("diag:SESSION DROP: ").empty(); }));
  EXPECT_EQ(r.handler->with("diag:SESSION DROP: ").size(), 1u);
}

std::array<std::uint8_t, 32> message_id(std::uint8_t n) {
  std::array<std::uint8_t, 32> id{};
  id.fill(n);
  return id;
}

// Delivers `frame` on a bidirectional stream of the relay's and waits for the client's answer.
support::StreamAnswer deliver(ReceiveBench& r, Bytes frame) {
  const auto before = r.relay.side->answers().size();
  r.relay.side->push_stream({.bytes = std::move(frame), .bidirectional = true});
  EXPECT_TRUE(eventually([&] { return r.relay.side->answers().size() > before; }));
  auto all = r.relay.side->answers();
  return all.size() > before ? all.back() : support::StreamAnswer{.error = "no answer"};
}

TEST(MailboxDeliveries, AStoredMessageTheApplicationKeptIsAnsweredWithTheTargetsSignedReceipt) {
  ReceiveBench r;
  const auto stored = support::stored_message(*r.peer, data_packet(r.sealed("kept")), r.id);
  const auto answer = deliver(r, r.relay.side->mailbox_frame(r.id, stored, message_id(7)));
  ASSERT_FALSE(answer.error) << *answer.error;
  EXPECT_EQ(support::check_receipt(answer.bytes, r.id, message_id(7)), std::nullopt);
  EXPECT_NE(support::check_receipt(answer.bytes, r.id, message_id(8)), std::nullopt) << "the receipt names its message";
  ASSERT_TRUE(r.handler->wait_for("message:kept from " + r.peer_id));
  ASSERT_TRUE(eventually([&] { return !r.handler->with("diag:MAILBOX: signed delivery receipt sent").empty(); }));
}

// Refused deliveries finish their stream without an answer, so the relay keeps the message and
// delivers it again; a later good copy is receipted.
TEST(MailboxDeliveries, RefusedStoredMessagesAreLeftForRedelivery) {
  ReceiveBench r;
  const auto other = asymmetric::encode_identity(asymmetric::generate_signing_key().first->identity());
  const auto good = support::stored_message(*r.peer, data_packet(r.sealed("at last")), r.id);
  // The relay claims the peer wrote it, but signed it itself.
  const auto forged = rewritten(support::stored_message(*r.relay_key, data_packet(r.sealed("forged")), r.id),
                                [&](envelope::Fields& f) { f.pub_key = r.peer_id; });
  struct Case {
    std::string name;
    Bytes stored;
    std::string line;
  };
  const Case cases[] = {
      {"addressed to another identity", support::stored_message(*r.peer, data_packet(r.sealed("x")), other),
       "MAILBOX DROP: invalid stored message envelope"},
      {"forged by the relay", forged, "MAILBOX DROP: invalid stored message envelope"},
      {"a media packet nobody keeps", support::stored_message(*r.peer, data_packet({1, 2}, 1), r.id),
       "MAILBOX DROP: stored message was not persisted by application; left for redelivery"},
  };
  for (const auto& c : cases) {
    const auto answer = deliver(r, r.relay.side->mailbox_frame(r.id, c.stored, message_id(1)));
    EXPECT_FALSE(answer.error) << c.name;
    EXPECT_TRUE(answer.bytes.empty()) << c.name << ": finished without a receipt";
    ASSERT_TRUE(eventually([&] { return !r.handler->with("diag:" + c.line).empty(); })) << c.name;
    EXPECT_EQ(r.new_diagnostics(), std::vector<std::string>{c.line}) << c.name;
  }
  EXPECT_TRUE(r.handler->with("message:").empty()) << "the forged and the misaddressed reached no handler";
  const auto answer = deliver(r, r.relay.side->mailbox_frame(r.id, good, message_id(1)));
  EXPECT_EQ(support::check_receipt(answer.bytes, r.id, message_id(1)), std::nullopt);
  ASSERT_TRUE(r.handler->wait_for("message:at last from " + r.peer_id));
}

TEST(MailboxDeliveries, OnlyTheConnectedRelayDeliversAndOnlyOnABidirectionalStream) {
  ReceiveBench r;
  const auto stored = support::stored_message(*r.peer, data_packet(r.sealed("m")), r.id);
  const auto other = asymmetric::generate_signing_key().first;
  auto answer = deliver(r, r.relay.side->mailbox_frame(r.id, stored, message_id(2), {.signer = other}));
  EXPECT_TRUE(answer.bytes.empty());
  ASSERT_TRUE(eventually([&] { return !r.handler->with("diag:MAILBOX DROP: delivery signer is not connected relay").empty(); }));
  r.relay.side->push(r.relay.side->mailbox_frame(r.id, stored, message_id(3)));
  ASSERT_TRUE(eventually([&] { return !r.handler->with("diag:MAILBOX DROP: delivery requires bidirectional stream").empty(); }));
  EXPECT_TRUE(r.handler->with("message:").empty());
}

// The identity's download budget is the one the running host makes, and the relay's bandwidth
// update paces it: a stored message larger than the bucket's burst waits on the hand-moved clock
// and is receipted once the credit has accrued; one whose credit would come after the receipt's
// deadline is given up at the deadline and left for redelivery.
TEST(MailboxDeliveries, TheRelaysDownloadRatePacesTheAcceptance) {
  ReceiveBench r("vantorlink-session-v2", true);
  auto entry = r.bench.manager->identities.get(r.id);
  ASSERT_TRUE(entry);
  auto budget = std::dynamic_pointer_cast<vantor_client_lib::download_pacing::DownloadBudget>(entry->download_pacing);
  ASSERT_TRUE(budget) << "the running host's budget";
  auto rate = [&](std::uint64_t bytes_per_second, std::uint64_t generation) {
    auto a = assignment();
    a.download_bytes_per_second = bytes_per_second;
    a.total_bytes_per_second = a.upload_bytes_per_second + bytes_per_second;
    a.generation = generation;
    r.push({r.relay.side->update_frame(r.id, a)});
    ASSERT_TRUE(eventually([&] { return budget->policy().first.bytes_per_second == bytes_per_second; }))
        << testing::PrintToString(r.new_diagnostics());
  };
  rate(2'000, 6);  // a burst of 2,000 bytes
  const std::string text(3'000, 'p');
  const auto stored = support::stored_message(*r.peer, data_packet(r.sealed(text)), r.id);
  const auto before = r.relay.side->answers().size();
  r.relay.side->push_stream({.bytes = r.relay.side->mailbox_frame(r.id, stored, message_id(4)), .bidirectional = true});
  ASSERT_TRUE(eventually([&] { return budget->deadlines().waiters() == 1; })) << "waits for credit";
  EXPECT_EQ(r.relay.side->answers().size(), before);
  EXPECT_TRUE(r.handler->with("message:").empty());
  r.bench.clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return r.relay.side->answers().size() > before; }));
  EXPECT_EQ(support::check_receipt(r.relay.side->answers().back().bytes, r.id, message_id(4)), std::nullopt);
  ASSERT_TRUE(r.handler->wait_for("message:" + text + " from " + r.peer_id));

  rate(1, 7);  // the next message's credit would take minutes
  const auto sleeping = r.bench.clock->sleepers();
  const auto answered = r.relay.side->answers().size();
  const auto second = support::stored_message(*r.peer, data_packet(r.sealed("later")), r.id);
  r.relay.side->push_stream({.bytes = r.relay.side->mailbox_frame(r.id, second, message_id(5)), .bidirectional = true});
  ASSERT_TRUE(eventually([&] { return budget->deadlines().waiters() == 1; })) << "waits for credit";
  ASSERT_TRUE(r.bench.clock->wait_for_sleepers(sleeping + 2)) << "and for the receipt's deadline";
  r.bench.clock->advance(network::receiver::mailbox::kReceiptDeadline + 1s);
  ASSERT_TRUE(eventually([&] { return r.relay.side->answers().size() > answered; }));
  EXPECT_TRUE(r.relay.side->answers().back().bytes.empty()) << "finished without a receipt";
  ASSERT_TRUE(eventually(
      [&] { return !r.handler->with("diag:MAILBOX DROP: mailbox download pacing exceeded receipt deadline").empty(); }));
  EXPECT_TRUE(r.handler->with("message:later").empty());
}

// Keeps every payload it is given, in order.
class PayloadSink final : public vantor_client_lib::LiveReceiveSink {
 public:
  bool deliver(vantor_client_lib::ReceivedPayload item) override {
    std::lock_guard lock(mutex_);
    payloads_.push_back(std::move(item.payload));
    return true;
  }
  std::vector<Bytes> payloads() const {
    std::lock_guard lock(mutex_);
    return payloads_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Bytes> payloads_;
};

// An identity with a live sink on a relay of the given protocol, and an owner with a peer session
// to it; the owner's packets reach the identity as the last relay hands them on.
struct LiveBench {
  explicit LiveBench(std::string protocol) {
    relay.side = std::make_shared<support::RelayHandshake>(nullptr, cheap_config()->difficulty.client_handshake);
    relay.relay = std::make_unique<support::TestRelay>(support::TestRelayOptions{.protocol = protocol, .handshake = relay.side});
    id = bench.manager->register_identity(manager_fixture::new_identity(), handler);
    EXPECT_TRUE(bench.manager->set_live_sink(id, sink, nullptr));
    EXPECT_TRUE(bench.connect(relay.key()));
    auto entry = bench.manager->identities.get(id).value();
    auto controls = std::make_shared<live_fixture::DirectControls>(owner, entry.peer_sessions, entry.identity->identity());
    auto task = [](std::shared_ptr<live_fixture::ps::PeerSessionManager> m, std::string peer,
                   std::shared_ptr<live_fixture::DirectControls> c) -> boost::asio::awaitable<live_fixture::pa::Result> {
      co_return co_await live_fixture::pa::establish(std::move(m), std::move(peer), *c);
    };
    auto established = bench.run(task(owner.endpoint->manager(), id, controls));
    EXPECT_TRUE(established);
    session = established.value_or(nullptr);
  }
  // A stream batch of `count` session packets, packet i carrying the bytes {i, i + 1, ...}.
  std::pair<Bytes, std::vector<Bytes>> batch(std::size_t count) {
    std::vector<Bytes> packets, payloads;
    for (std::size_t i = 0; i < count; ++i) {
      Bytes payload(100 + i);
      for (std::size_t j = 0; j < payload.size(); ++j) payload[j] = static_cast<std::uint8_t>(i + j);
      payloads.push_back(payload);
      packets.push_back(live_fixture::direct_send_packet(owner, session, id, payload));
    }
    std::vector<std::span<const std::uint8_t>> spans(packets.begin(), packets.end());
    return {stream_batch::encode(spans).value(), payloads};
  }

  // A peer session of another owner's with the identity.
  std::shared_ptr<live_fixture::sa::LiveSession> establish(live_fixture::Owner& other) {
    auto entry = bench.manager->identities.get(id).value();
    auto controls = std::make_shared<live_fixture::DirectControls>(other, entry.peer_sessions, entry.identity->identity());
    auto task = [](std::shared_ptr<live_fixture::ps::PeerSessionManager> m, std::string peer,
                   std::shared_ptr<live_fixture::DirectControls> c) -> boost::asio::awaitable<live_fixture::pa::Result> {
      co_return co_await live_fixture::pa::establish(std::move(m), std::move(peer), *c);
    };
    auto established = bench.run(task(other.endpoint->manager(), id, controls));
    EXPECT_TRUE(established);
    return established.value_or(nullptr);
  }

  JoinBench bench{{}, cheap_config(), std::chrono::steady_clock::now()};
  Relay relay;
  std::shared_ptr<MessageHandler> handler = std::make_shared<MessageHandler>();
  std::shared_ptr<PayloadSink> sink = std::make_shared<PayloadSink>();
  std::string id;
  live_fixture::Owner owner;
  std::shared_ptr<live_fixture::sa::LiveSession> session;
};



TEST(Receiver, ABatchOfThirtyTwoSessionPacketsReachesTheLiveSinkInOrderByteExact) {
  LogCapture warnings;
  LiveBench b("vantorlink-session-batch-v1");
  ASSERT_TRUE(b.session);
  auto [frame, payloads] = b.batch(32);
  b.relay.side->push(frame);
  ASSERT_TRUE(eventually([&] { return b.sink->payloads().size() >= 32; }))
      << testing::PrintToString(b.handler->lines()) << warnings.dump();
  EXPECT_EQ(b.sink->payloads(), payloads);
}

// Keeps every payload with its sender, its place among all and, when it came, what `probe` said.
class ProbedSink final : public vantor_client_lib::LiveReceiveSink {
 public:
  struct Item {
    std::string sender;
    Bytes payload;
    std::size_t place = 0;
    std::size_t probed = 0;
  };
  explicit ProbedSink(std::function<std::size_t()> probe) : probe_(std::move(probe)) {}
  bool deliver(vantor_client_lib::ReceivedPayload item) override {
    const std::size_t probed = probe_();
    std::lock_guard lock(mutex_);
    items_.push_back({std::move(item.sender), std::move(item.payload), items_.size(), probed});
    return true;
  }
  std::vector<Item> from(const std::string& sender) const {
    std::lock_guard lock(mutex_);
    std::vector<Item> out;
    for (const auto& i : items_)
      if (i.sender == sender) out.push_back(i);
    return out;
  }

 private:
  std::function<std::size_t()> probe_;
  mutable std::mutex mutex_;
  std::vector<Item> items_;
};

// One peer sends 32 packets whose claims cost the most a check may (t 32 x m 32,768: most of a
// second of hashing each), each on a stream of its own, and after them a batch of a packet with a
// light Argon2 proof and an express one. Its proofs are checked off the receiving task, one after
// another: another peer's live frames on their own streams through the same connection are all
// delivered while the first peer's checks are still going on, and the first peer's two good
// packets come after them, in their order, once its 32 costly ones were decided.
TEST(Receiver, APeersCostlyProofsHoldUpOnlyItsOwnFrames) {
  LiveBench b("vantorlink-session-batch-v1");
  ASSERT_TRUE(b.session);
  live_fixture::Owner attacker;
  auto attacking = b.establish(attacker);
  ASSERT_TRUE(attacking);
  // The diagnostics lag behind the refusals, so a count taken at a delivery is never too high.
  const auto decided = [&] { return b.handler->with("diag:SESSION DROP: ").size(); };
  auto sink = std::make_shared<ProbedSink>(decided);
  ASSERT_TRUE(b.bench.manager->set_live_sink(b.id, sink, nullptr));

  using network::receiver::diagnostics::kFrameCompleteToClassified;
  const auto classified = phase_count(kFrameCompleteToClassified, false);
  // n_bits 16: nonce 0 meets it once in 65,536 tries, so nearly every check ends in a refusal; the
  // rare one that meets it is delivered, and its payload tells it apart from the trailing two.
  const live_fixture::Difficulty ceiling{.t_cost = 32, .m_cost = 32'768, .p_cost = 1, .n_bits = 16, .hash_len_chars = 32};
  const Bytes costly_payload{0xC0};
  for (int i = 0; i < 32; ++i)
    b.relay.side->push(
        live_fixture::make_packet(attacker, attacking, b.id, {.payload = costly_payload, .difficulty = ceiling, .mine = false}));
  ASSERT_TRUE(eventually([&] { return phase_count(kFrameCompleteToClassified, false) >= classified + 32; }, 30s))
      << "all 32 streams were read and sorted";
  // Signed 8 s ahead, they stay fresh for 17 s: past the costly ones' 9 s, after which those still
  // waiting are refused unhashed.
  const live_fixture::Difficulty light{.t_cost = 1, .m_cost = 8, .p_cost = 1, .n_bits = 1, .hash_len_chars = 32};
  const std::vector<Bytes> trailing{
      live_fixture::make_packet(attacker, attacking, b.id, {.payload = {0xA1}, .difficulty = light, .signed_ahead = 8s}),
      live_fixture::make_packet(attacker, attacking, b.id, {.payload = {0xE2}, .signed_ahead = 8s})};
  b.relay.side->push(stream_batch::encode(std::vector<std::span<const std::uint8_t>>(trailing.begin(), trailing.end())).value());
  ASSERT_TRUE(eventually([&] { return decided() >= 1; }, 30s)) << "the first costly check ended";

  std::vector<Bytes> sent;
  for (std::uint8_t n = 0; n < 20; ++n) {
    sent.push_back(Bytes{n, n, n});
    b.relay.side->push(live_fixture::direct_send_packet(b.owner, b.session, b.id, sent.back()));
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(eventually([&] { return sink->from(b.owner.text()).size() >= sent.size(); }, 30s))
      << testing::PrintToString(b.handler->lines());
  auto honest = sink->from(b.owner.text());
  std::vector<Bytes> got;
  for (const auto& item : honest) got.push_back(item.payload);
  std::sort(got.begin(), got.end());  // their streams may be read in any order
  EXPECT_EQ(got, sent);
  EXPECT_LT(honest.back().probed, 32u) << "the other peer's frames waited for none of the costly checks";

  const auto attackers = [&](bool costly) {
    std::vector<ProbedSink::Item> out;
    for (auto& item : sink->from(attacker.text()))
      if ((item.payload == costly_payload) == costly) out.push_back(std::move(item));
    return out;
  };
  ASSERT_TRUE(eventually([&] { return attackers(false).size() >= 2; }, 60s)) << testing::PrintToString(b.handler->lines());
  const auto own = attackers(false);
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own[0].payload, Bytes{0xA1});
  EXPECT_EQ(own[1].payload, Bytes{0xE2});
  EXPECT_GT(own[0].place, honest.back().place) << "sent before the other peer's frames, it waited behind its own";
  ASSERT_TRUE(eventually([&] { return decided() + attackers(true).size() >= 32; }));
  const std::size_t lucky = attackers(true).size();
  EXPECT_LE(lucky, 1u) << "nonce 0 met the costly difficulty more often than chance allows";
  for (const auto& line : b.handler->with("diag:SESSION DROP: "))
    EXPECT_TRUE(line == "diag:SESSION DROP: session packet proof of work is invalid" ||
                line == "diag:SESSION DROP: session packet timestamp is outside tolerance")
        << line;
  EXPECT_EQ(decided() + lucky, 32u);
}

// A sender's proof lane holds 64 packets besides the one being checked: of 70 costly packets in
// three batches (handed to the lane faster than one check ends) five or six are refused at once.
TEST(Receiver, ASendersProofLaneIsBounded) {
  LiveBench b("vantorlink-session-batch-v1");
  ASSERT_TRUE(b.session);
  const live_fixture::Difficulty ceiling{.t_cost = 32, .m_cost = 32'768, .p_cost = 1, .n_bits = 16, .hash_len_chars = 32};
  std::vector<Bytes> packets;
  for (int i = 0; i < 70; ++i)
    packets.push_back(live_fixture::make_packet(b.owner, b.session, b.id, {.difficulty = ceiling, .mine = false}));
  for (std::size_t first = 0; first < packets.size(); first += stream_batch::kMaxMessages) {
    const auto end = packets.begin() + static_cast<std::ptrdiff_t>(std::min(packets.size(), first + stream_batch::kMaxMessages));
    b.relay.side->push(stream_batch::encode(std::vector<std::span<const std::uint8_t>>(packets.begin() + static_cast<std::ptrdiff_t>(first), end)).value());
  }
  const std::string full = "diag:SESSION DROP: session packet proof queue is full";
  ASSERT_TRUE(eventually([&] { return b.handler->with(full).size() >= 5; }, 30s)) << testing::PrintToString(b.handler->lines());
  // Each check takes most of a second, so the count has settled long before the first one ends.
  ASSERT_TRUE(b.handler->wait_for("diag:SESSION DROP: session packet proof of work is invalid", 30s));
  const auto refused = b.handler->with(full).size();
  EXPECT_TRUE(refused == 5 || refused == 6) << refused;
}

// With packet-path tracing on, each sampled member of a batch is followed through the receiver:
// its stream's three stages, its parsing, its decryption and its commit, all naming its block
// digest (and the first four its index in the batch); a member that is not sampled leaves no
// record.
TEST(Receiver, TracedBatchMembersGiveTheirStreamStagesParsingDecryptionAndCommit) {
  LogCapture log("off,vantorlink::packet_path=trace");
  const auto& capture = log.sink;
  namespace packet_path = relay_lib::telemetry::packet_path;
  packet_path::testing::set_record_counter(0);
  LiveBench b("vantorlink-session-batch-v1");
  ASSERT_TRUE(b.session);
  // Packets in sequence until two are sampled (one in sixteen is); the others but two are skipped.
  struct Member {
    Bytes packet;
    std::string digest;
    bool sampled;
  };
  std::vector<Member> members;
  std::size_t sampled = 0, plain = 0;
  for (int n = 0; sampled < 2 && n < 2'000; ++n) {
    auto packet = live_fixture::direct_send_packet(b.owner, b.session, b.id, Bytes{static_cast<std::uint8_t>(n)});
    const auto digest = wire_envelope::decode(packet).value().value().block_digest;
    const bool is_sampled = packet_path::is_sampled(digest);
    if (!is_sampled && plain == 2) continue;
    (is_sampled ? sampled : plain) += 1;
    members.push_back({std::move(packet), common::hex::encode(digest), is_sampled});
  }
  ASSERT_EQ(sampled, 2u);
  std::vector<std::span<const std::uint8_t>> spans;
  for (const auto& m : members) spans.emplace_back(m.packet);
  const std::size_t built = capture->records().size();  // the sender's own records
  b.relay.side->push(stream_batch::encode(spans).value());
  ASSERT_TRUE(eventually([&] { return b.sink->payloads().size() >= members.size(); }));
  const auto commits = [&] {
    std::size_t n = 0;
    for (const auto& r : capture->records())
      if (const auto* stage = r.field("stage"); stage && *stage == "endpoint_commit_returned") ++n;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return commits() >= 2; }));

  // Per digest, its records' stages (with the member index where there is one), as emitted.
  std::map<std::string, std::vector<std::string>> seen;
  std::set<std::string> streams;
  const auto records = capture->records();
  for (std::size_t k = built; k < records.size(); ++k) {
    const auto& r = records[k];
    ASSERT_EQ(r.target, "vantorlink::packet_path");
    const auto* digest = r.field("block_digest");
    const auto* stage = r.field("stage");
    ASSERT_TRUE(digest && stage && r.field("trace_sequence"));
    std::string shown = *stage;
    if (const auto* index = r.field("member_index")) shown += " " + *index;
    if (*stage == "endpoint_commit_returned") shown += " " + *r.field("successful");
    if (const auto* stream = r.field("stream_id")) streams.insert(*stream);
    seen[*digest].push_back(shown);
  }
  EXPECT_EQ(streams.size(), 1u) << "one stream carried the batch";
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& m = members[i];
    const auto& stages = seen[m.digest];
    if (!m.sampled) {
      EXPECT_TRUE(stages.empty()) << "member " << i << ": " << testing::PrintToString(stages);
      continue;
    }
    const std::string index = " " + std::to_string(i);
    EXPECT_EQ(stages, (std::vector<std::string>{"endpoint_stream_accepted" + index, "endpoint_stream_read_started" + index,
                                                "endpoint_stream_read_completed" + index, "endpoint_envelope_parsed" + index,
                                                "endpoint_decrypted", "endpoint_commit_returned true"}))
        << "member " << i;
  }
}

// Batches the relay got wrong cost only a line each, and the connection goes on serving: one cut
// short and one whose member count reads 2^32 - 1 are refused whole; one whose two members share
// one offset is the same packet twice, which reaches the sink once.
TEST(Receiver, BrokenBatchesGiveOnlyDiagnosticsAndTheConnectionGoesOn) {
  LiveBench b("vantorlink-session-batch-v1");
  ASSERT_TRUE(b.session);
  auto [good, good_payloads] = b.batch(3);
  Bytes cut(good.begin(), good.end() - 9);
  Bytes counted = good;
  {
    const auto* messages = relay_lib::schema::generated::GetStreamBatch(counted.data())->messages();
    const auto at = static_cast<std::size_t>(reinterpret_cast<const std::uint8_t*>(messages) - counted.data());
    for (std::size_t k = 0; k < 4; ++k) counted[at + k] = 0xFF;
  }
  const Bytes twice_payload{9, 9, 9};
  const Bytes packet = live_fixture::direct_send_packet(b.owner, b.session, b.id, twice_payload);
  Bytes shared;
  {
    flatbuffers::FlatBufferBuilder fbb;
    auto payload = fbb.CreateVector(packet);
    auto start = fbb.StartTable();
    fbb.AddOffset(relay_lib::schema::generated::StreamMessage::VT_PAYLOAD, payload);
    const flatbuffers::Offset<relay_lib::schema::generated::StreamMessage> member(fbb.EndTable(start));
    auto vector = fbb.CreateVector(std::vector<flatbuffers::Offset<relay_lib::schema::generated::StreamMessage>>{member, member});
    auto root = fbb.StartTable();
    fbb.AddElement<std::uint16_t>(relay_lib::schema::generated::StreamBatch::VT_VERSION, 1, 0xffff);
    fbb.AddOffset(relay_lib::schema::generated::StreamBatch::VT_MESSAGES, vector);
    fbb.Finish(flatbuffers::Offset<relay_lib::schema::generated::StreamBatch>(fbb.EndTable(root)), "VLSB");
    shared.assign(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
  }
  b.relay.side->push(cut);
  b.relay.side->push(counted);
  b.relay.side->push(shared);
  ASSERT_TRUE(eventually([&] { return b.handler->with("diag:Incoming stream batch rejected: ").size() >= 2; }))
      << testing::PrintToString(b.handler->lines());
  ASSERT_TRUE(eventually([&] { return !b.sink->payloads().empty(); })) << testing::PrintToString(b.handler->lines());
  // The next good batch is served whole, after which every line of the broken ones is in.
  auto [next, next_payloads] = b.batch(2);
  b.relay.side->push(next);
  ASSERT_TRUE(eventually([&] { return b.sink->payloads().size() >= 3; })) << testing::PrintToString(b.handler->lines());
  std::vector<Bytes> expected{twice_payload};
  expected.insert(expected.end(), next_payloads.begin(), next_payloads.end());
  EXPECT_EQ(b.sink->payloads(), expected);
  // Every line but the connection's own (which may come late).
  std::vector<std::string> lines;
  for (const auto& line : b.handler->with("diag:"))
    if (!line.starts_with("diag:QUIC connected to relay ") && !line.starts_with("diag:Relay ")) lines.push_back(line);
  EXPECT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
  for (const auto& line : lines) EXPECT_TRUE(line.starts_with("diag:Incoming stream batch rejected: stream batch is malformed: ")) << line;
}

// Takes every notification: "notify:<content> from <sender>".
class NotifyHandler final : public Handler {
 public:
  bool on_notify(const events::Notification& n) override {
    add("notify:" + std::get<std::string>(n.content) + " from " + n.sender);
    return true;
  }
};

// A relay floods 20,000 batch members that do not decode, each refused with a diagnostic, and
// after each thousand a peer's call signal comes, while the application is held in a callback.
// The diagnostics beyond their lane are dropped and their count is logged; every notification is
// delivered.
TEST(Receiver, AFloodOfRefusedMembersCostsNoNotificationAndItsDropsAreLogged) {
  LogCapture log("off,vantor_client_lib::events=warn");
  JoinBench bench;
  Relay relay;
  relay.side = std::make_shared<support::RelayHandshake>(asymmetric::generate_signing_key().first,
                                                         cheap_config()->difficulty.client_handshake);
  relay.relay = std::make_unique<support::TestRelay>(
      support::TestRelayOptions{.protocol = "vantorlink-session-batch-v1", .handshake = relay.side});
  auto handler = std::make_shared<NotifyHandler>();
  const std::string id = bench.manager->register_identity(manager_fixture::new_identity(), handler);
  ASSERT_TRUE(bench.connect(relay.key()));
  auto peer = asymmetric::generate_signing_key().first;
  const std::string from = asymmetric::encode_identity(peer->identity());

  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<bool> holding{false};
  ASSERT_TRUE(bench.manager->queue([opened, &holding] {
    holding = true;
    opened.wait();
  }));
  ASSERT_TRUE(eventually([&] { return holding.load(); }));

  const Bytes undecodable(40, 0xEE);
  const std::vector<std::span<const std::uint8_t>> members(25, std::span<const std::uint8_t>(undecodable));
  const Bytes flood = stream_batch::encode(members).value();
  constexpr int kRounds = 20, kBatches = 40;  // 20 x 40 x 25 = 20,000 members
  for (int round = 0; round < kRounds; ++round) {
    for (int b = 0; b < kBatches; ++b) relay.side->push(flood);
    // Stamped 8 s ahead, as far as the receiver takes: valid for 17 s on a slow machine.
    relay.side->push(relay.side->command_frame(22, live_fixture::data_packet({}, 2),
                                               {.target = id, .signer = peer, .age = -std::chrono::seconds(8)}));
  }
  const auto dropped = [&] { return bench.manager->listener_counters()->diagnostics_dropped.load(); };
  // The signals hold the 16 stream slots while they wait for the application, so the first 16
  // rounds are read while it is held: all of their lines but a lane's worth are dropped.
  ASSERT_TRUE(eventually([&] { return dropped() >= 16 * kBatches * 25 - events::kDiagnosticsCapacity; }, 30s))
      << dropped();
  gate.set_value();

  const std::string signal = R"(notify:SIGNAL:{"Request":{"video":false}} from )" + from;
  ASSERT_TRUE(eventually([&] { return handler->count(signal) == std::size_t{kRounds}; }, 30s)) << handler->count(signal);
  // Each member refused is told to the application or counted as dropped, and the drops are
  // logged, in full, once the flood has ended.
  ASSERT_TRUE(eventually(
      [&] { return handler->count("diag:SESSION DROP: ") + dropped() >= std::uint64_t{kRounds} * kBatches * 25; }, 30s));
  const auto logged = [&] {
    std::uint64_t sum = 0;
    for (const auto& r : log.sink->records())
      if (r.message == "Diagnostics dropped: their lane was full") sum += std::stoull(*r.field("dropped"));
    return sum;
  };
  ASSERT_TRUE(eventually([&] { return logged() == dropped(); })) << logged() << " of " << dropped() << "\n" << log.dump();
  EXPECT_EQ(handler->count(signal), std::size_t{kRounds});
  EXPECT_EQ(bench.manager->listener_counters()->discarded.load(), 0u);
}

TEST(Receiver, UnderALegacyProtocolTheSameBytesAreOneEnvelopeAndOneSessionDrop) {
  LiveBench b("vantorlink-session-v2");
  ASSERT_TRUE(b.session);
  auto [frame, payloads] = b.batch(32);
  b.relay.side->push(frame);
  ASSERT_TRUE(b.handler->wait_for("diag:SESSION DROP: "));
  EXPECT_EQ(b.handler->with("diag:SESSION DROP: ").size(), 1u);
  EXPECT_TRUE(b.sink->payloads().empty());
}


// A device's sessions with the host end when the relay tells that the device reconnected: its
// next packet no longer opens.
TEST(Receiver, APeerReconnectedNoticeEndsTheSessionsThePeerEstablishedHere) {
  LiveBench b("vantorlink-session-batch-v1");
  ASSERT_TRUE(b.session);
  auto [first, first_payloads] = b.batch(2);
  b.relay.side->push(first);
  ASSERT_TRUE(eventually([&] { return b.sink->payloads().size() == 2; }));

  b.relay.side->push(b.relay.side->notice_frame(27, {.pub_key = b.owner.text()}));
  const auto registry = b.bench.manager->identities.get(b.id).value().peer_sessions;
  ASSERT_TRUE(eventually([&] { return registry->sessions().counts().established == 0; }));
  auto [second, second_payloads] = b.batch(2);
  b.relay.side->push(second);
  ASSERT_TRUE(eventually([&] { return b.handler->with("diag:SESSION DROP: ").size() == 2; }));
  EXPECT_EQ(b.sink->payloads(), first_payloads);
}

// Answers notifications as told, and while held keeps the application busy inside one (10 s at
// most): "notify:<content> from <sender>".
class ChatHandler final : public Handler {
 public:
  bool on_notify(const events::Notification& n) override {
    add("notify:" + std::get<std::string>(n.content) + " from " + n.sender);
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait_for(lock, hold_limit_, [&] { return !held_; });
    return answer_;
  }
  void on_message(const events::Message&) override {}
  // Held, each notification keeps the application busy for `limit` at most.
  void hold(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::lock_guard lock(mutex_);
    held_ = true;
    hold_limit_ = limit;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  void answer(bool a) {
    std::lock_guard lock(mutex_);
    answer_ = a;
  }
  bool wait_entered(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false, answer_ = true;
  std::chrono::milliseconds hold_limit_{10'000};
  int entered_ = 0;
};

// A chat application's identity (messaging profile) joined to a test relay.
struct ChatBench {
  static network::NetworkManagerConfig messaging() {
    network::NetworkManagerConfig config;
    config.profile = vantor_client_lib::EngineProfile::Messaging;
    return config;
  }
  ChatBench() {
    relay.side = std::make_shared<support::RelayHandshake>(nullptr, cheap_config()->difficulty.client_handshake);
    relay.relay = std::make_unique<support::TestRelay>(
        support::TestRelayOptions{.protocol = "vantorlink-session-v2", .handshake = relay.side});
    id = bench.manager->register_identity(key, handler);
    EXPECT_TRUE(bench.connect(relay.key()));
  }
  // The peer's chat message with `message_id` and `content`, sealed to the identity.
  Bytes sealed_chat(const std::string& message_id, const std::string& content) {
    const auto chat = vantor_client_lib::chat::chat_message_to_bytes({.id = message_id, .sender = peer_id, .body = content});
    const auto payload = relay_lib::schema::application_payload::encode_payload_messages(
        std::optional<std::span<const std::uint8_t>>(chat), false, std::nullopt);
    return asymmetric::encrypt_to_recipient(key->identity(), payload).value();
  }
  // A stored chat message of the peer's, as the relay delivers it.
  Bytes delivery(const std::string& message_id, const std::string& content, std::uint8_t kept_as) {
    return relay.side->mailbox_frame(id, support::stored_message(*peer, sealed_chat(message_id, content), id),
                                     receipt_id(kept_as));
  }
  static std::array<std::uint8_t, 32> receipt_id(std::uint8_t n) {
    std::array<std::uint8_t, 32> out{};
    out.fill(n);
    return out;
  }
  std::vector<support::StreamAnswer> answers_after(std::size_t n) {
    EXPECT_TRUE(eventually([&] { return relay.side->answers().size() >= n; }));
    return relay.side->answers();
  }

  JoinBench bench{messaging()};
  Relay relay;
  std::shared_ptr<const asymmetric::LocalSigningKey> key = manager_fixture::new_identity();
  std::shared_ptr<ChatHandler> handler = std::make_shared<ChatHandler>();
  std::string id;
  std::shared_ptr<const asymmetric::LocalSigningKey> peer = asymmetric::generate_signing_key().first;
  std::string peer_id = asymmetric::encode_identity(peer->identity());
};

TEST(MailboxDeliveries, AChatMessageIsReceiptedOnceKeptAgainAsADuplicateAndNotWhenTheApplicationSaysNo) {
  ChatBench c;
  c.relay.side->push_stream({.bytes = c.delivery("m-1", "hello", 1), .bidirectional = true});
  auto answers = c.answers_after(1);
  EXPECT_EQ(support::check_receipt(answers[0].bytes, c.id, ChatBench::receipt_id(1)), std::nullopt);
  ASSERT_TRUE(c.handler->wait_for("notify:hello from " + c.peer_id));

  c.relay.side->push_stream({.bytes = c.delivery("m-1", "hello", 2), .bidirectional = true});
  answers = c.answers_after(2);
  EXPECT_EQ(support::check_receipt(answers[1].bytes, c.id, ChatBench::receipt_id(2)), std::nullopt) << "a duplicate";
  EXPECT_EQ(c.handler->with("notify:").size(), 1u) << "offered once";

  c.handler->answer(false);
  c.relay.side->push_stream({.bytes = c.delivery("m-2", "not now", 3), .bidirectional = true});
  answers = c.answers_after(3);
  EXPECT_TRUE(answers[2].bytes.empty());
  ASSERT_TRUE(c.handler->wait_for("diag:MAILBOX DROP: stored message was not persisted by application; left for redelivery"));
}

// One identity's lane holds one delivery in its worker and one queued; a third is refused. The
// first is in the application before the others come, so the lane's queue of one is empty then:
// of the two that follow, whichever comes first is queued and the other refused.
TEST(MailboxDeliveries, AThirdDeliveryForOneIdentityWhileTwoAreInItsLaneIsRefused) {
  ChatBench c;
  c.handler->hold();
  const auto push = [&](std::uint8_t i) {
    c.relay.side->push_stream({.bytes = c.delivery("q-" + std::to_string(i), "queued " + std::to_string(i), i), .bidirectional = true});
  };
  push(1);
  ASSERT_TRUE(c.handler->wait_entered(1));
  push(2);
  push(3);
  auto refused = c.answers_after(1);
  EXPECT_TRUE(refused[0].bytes.empty()) << "finished without a receipt";
  c.handler->release();
  auto answers = c.answers_after(3);
  std::size_t receipts = 0;
  for (const auto& a : answers) receipts += a.bytes.empty() ? 0 : 1;
  EXPECT_EQ(receipts, 2u);
  ASSERT_TRUE(c.handler->wait_for("diag:MAILBOX DROP: delivery queue saturated"));
  EXPECT_EQ(c.handler->with("diag:MAILBOX DROP: ").size(), 1u);
}

// A direct chat message signed 7 s ago has 2 s left; the application keeps it 4 s.
TEST(Receiver, AHandlerStillBusyAtThePacketsDeadlineIsAbandoned) {
  ChatBench c;
  c.handler->hold(std::chrono::seconds(4));
  c.relay.side->push(c.relay.side->command_frame(22, c.sealed_chat("d-1", "slow"),
                                                 {.target = c.id, .signer = c.peer, .age = std::chrono::seconds(7)}));
  ASSERT_TRUE(c.handler->wait_entered(1));
  ASSERT_TRUE(c.handler->wait_for("diag:RX DROP: signed application deadline expired", std::chrono::seconds(15)));
  EXPECT_TRUE(c.handler->with("diag:RX DROP: Signed packet").empty());
}

TEST(MailboxLanes, SixteenIdentitiesHaveLanesTheSeventeenthIsRefusedAndAStaleRegistrationToo) {
  JoinBench bench;
  auto handler = std::make_shared<Handler>();
  std::vector<std::string> ids;
  std::vector<std::shared_ptr<const asymmetric::LocalSigningKey>> keys;
  for (int i = 0; i < 17; ++i) {
    keys.push_back(manager_fixture::new_identity());
    ids.push_back(bench.manager->register_identity(keys.back(), handler));
  }
  const auto stop = std::make_shared<common::rt::Watch<bool>>(false);
  network::receiver::mailbox::Lanes lanes(stop);
  const auto handle = [&](const std::string& id) { return bench.manager->identities.get(id).value().active; };
  std::lock_guard lock(lanes.mutex);
  for (int i = 0; i < 16; ++i)
    EXPECT_TRUE(network::receiver::mailbox::dispatch_lanes(lanes, bench.manager, ids[i], handle(ids[i]))) << i;
  EXPECT_TRUE(network::receiver::mailbox::dispatch_lanes(lanes, bench.manager, ids[3], handle(ids[3])))
      << "a lane that exists is reused";
  auto seventeenth = network::receiver::mailbox::dispatch_lanes(lanes, bench.manager, ids[16], handle(ids[16]));
  ASSERT_FALSE(seventeenth);
  EXPECT_EQ(seventeenth.error(), "mailbox identity lane capacity exhausted");
  EXPECT_EQ(lanes.generation, 16u);

  network::receiver::mailbox::Lanes fresh(stop);
  std::lock_guard fresh_lock(fresh.mutex);
  const auto stale = handle(ids[0]);
  bench.manager->unregister_identity(ids[0]);
  EXPECT_EQ(network::receiver::mailbox::dispatch_lanes(fresh, bench.manager, ids[0], stale).error(),
            "delivery targets unknown identity");
  const auto old = handle(ids[1]);
  EXPECT_EQ(bench.manager->register_identity(keys[1], handler), ids[1]);
  EXPECT_EQ(network::receiver::mailbox::dispatch_lanes(fresh, bench.manager, ids[1], old).error(),
            "delivery target identity changed before mailbox dispatch");
  EXPECT_TRUE(network::receiver::mailbox::dispatch_lanes(fresh, bench.manager, ids[1], handle(ids[1])));
  stop->store(true);
}

}  // namespace receiver_test
