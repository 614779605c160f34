/*
 * Checks how incoming mesh messages are queued: the fixed capacity of each lane, the peer filter
 * shared by both ends, and the sink that picks a lane from a four-letter identifier inside the
 * payload. A test pushes messages into the sink and then empties the receiving ends itself, so
 * without a consumer running alongside, a lane fills to exactly its capacity. Each message takes
 * the next sequence number on arrival, even if it is then dropped. Drops are read from the
 * runtime's dropped_packets count, which the tests balance against what the lanes hold.
 */
#include "mesh_vpn/mesh/engine.h"

#include <algorithm>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/log.h"
#include "mesh_vpn/status.h"

namespace mesh_vpn::mesh::engine {
namespace mesh_engine_test {

// The braces choose the iterator-pair constructor, since two iterators cannot be converted to byte
// values.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(MeshEngineChannels, TheLanesHoldSixteenAndOneHundredTwentyEightEntries) {
  auto lanes = MeshEngine::new_channels();
  for (std::size_t i = 0; i < 16; ++i) {
    ASSERT_TRUE(lanes.home_directory_sender.try_send({.sender = "host", .payload = {}, .receive_phase = {}, .sequence = i}));
  }
  // The 17th message. A full lane refuses it at once, and the error says that it is full.
  auto full = lanes.home_directory_sender.try_send({});
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().full());
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(lanes.file_transfer_sender.try_send({}));
  EXPECT_TRUE(lanes.file_transfer_sender.try_send({}).error().full());

  auto first = lanes.home_directory_receiver.try_receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sequence, 0u);  // in order
  EXPECT_EQ(first->sender, "host");
}

TEST(MeshEngineChannels, ThePeerFilterIsSharedAndSetOnce) {
  auto lanes = MeshEngine::new_channels();
  // Both ends hold the same filter object, so a peer set on the receiving side takes effect on the
  // sending side without being passed on.
  EXPECT_EQ(lanes.peer_filter, lanes.receivers_peer_filter);
  EXPECT_TRUE(lanes.peer_filter->admits("anyone"));  // unset: every sender

  EXPECT_TRUE(lanes.receivers_peer_filter->set(bytes("host")));
  EXPECT_TRUE(lanes.peer_filter->admits("host"));
  EXPECT_FALSE(lanes.peer_filter->admits("hostile"));  // same prefix, longer
  EXPECT_FALSE(lanes.peer_filter->admits("hos"));
  EXPECT_FALSE(lanes.peer_filter->admits({}));

  // A second set returns false and leaves the first peer in force.
  EXPECT_FALSE(lanes.receivers_peer_filter->set(bytes("other")));  // never changed again
  EXPECT_TRUE(lanes.peer_filter->admits("host"));
  EXPECT_FALSE(lanes.peer_filter->admits("other"));
}

}  // namespace mesh_engine_test

namespace mesh_engine_lanes_test {

using mesh_engine_test::bytes;

// The sink's recipient: the text of an identity of its own (the sink never reads it).
relay_lib::crypto::asymmetric::IdentityText vpn() {
  // The static makes the key once and hands out copies of its text afterwards. Its initialisation
  // is thread-safe, which the test with two delivering threads relies on.
  static const relay_lib::crypto::asymmetric::IdentityText text(relay_lib::crypto::asymmetric::generate_signing_key().second);
  return text;
}

// Builds a zeroed payload with the identifier in bytes 4 to 7. The size is applied last: 8 keeps
// the identifier whole, 7 cuts off its last letter, and anything above 16 is filled with zeros.
std::vector<std::uint8_t> framed(std::string_view identifier, std::size_t size = 16) {
  std::vector<std::uint8_t> p(16, 0);
  std::copy(identifier.begin(), identifier.end(), p.begin() + 4);
  p.resize(size);  // a short one is cut through its identifier
  return p;
}

// The receivers are moved out before the senders go into the sink, and the members are declared in
// the order this needs. Holding each receiver here lets a test destroy a single one to close its
// lane.
struct Sink {
  MeshIncomingLanes lanes = MeshEngine::new_lanes();
  LaneReceivers receivers = std::move(lanes.receivers);
  std::shared_ptr<status::VpnRuntimeState> runtime = status::VpnRuntimeState::create();
  MeshIncomingSink sink{std::move(lanes.senders), runtime};
  std::uint64_t counted() const { return runtime->snapshot().dropped_packets; }
};

TEST(MeshIncomingSink, SortsPayloadsByFileIdentifierIntoTheFiveLanes) {
  Sink s;
  EXPECT_TRUE(s.sink.route_incoming(std::string("a"), framed("VLVM")));
  EXPECT_TRUE(s.sink.route_incoming(std::string("a"), framed("VLVC")));
  EXPECT_TRUE(s.sink.route_incoming(std::string("a"), framed("VLHD")));
  EXPECT_TRUE(s.sink.route_incoming(std::string("a"), framed("VLFT")));
  EXPECT_TRUE(s.sink.route_incoming(std::string("a"), framed("VLVP")));
  EXPECT_TRUE(s.sink.route_incoming(std::string("a"), framed("VLHP")));   // no consumer: counted
  EXPECT_TRUE(s.sink.route_incoming(std::string("a"), framed("VLVC", 7)));  // too short for an identifier
  EXPECT_EQ(s.counted(), 1u);
  EXPECT_EQ(s.receivers.management.try_receive()->sequence, 0u);
  EXPECT_EQ(s.receivers.control.try_receive()->sequence, 1u);
  EXPECT_EQ(s.receivers.home_directory.try_receive()->sequence, 2u);
  EXPECT_EQ(s.receivers.file_transfer.try_receive()->sender, "a");
  auto batch = s.receivers.default_lane.try_receive();
  ASSERT_TRUE(batch);
  // The numbers follow arrival, not lanes: this was the fifth message and has number 4. The
  // counted VLHP message used up number 5, so the seven-byte one below has number 6.
  EXPECT_EQ(batch->sequence, 4u);
  EXPECT_TRUE(batch->receive_phase.has_value());  // only default-lane messages carry the timer
  auto seven = s.receivers.default_lane.try_receive();
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->payload.size(), 7u);
  EXPECT_EQ(seven->sequence, 6u);
  // The VLVC payload cut to seven bytes did not end up here: the control lane held one message,
  // already taken.
  EXPECT_FALSE(s.receivers.control.try_receive());
  EXPECT_EQ(s.sink.received(), 7u);
}

TEST(MeshIncomingSink, AFullLaneDropsAndCountsWithoutWaiting) {
  Sink s;
  // The management lane holds 8, so the ninth message is dropped and counted. Routing still
  // returns true, as a full lane is no failure for the caller.
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(s.sink.route_incoming(std::string("a"), framed("VLVM")));
  EXPECT_EQ(s.counted(), 1u);
  int queued = 0;
  while (s.receivers.management.try_receive()) ++queued;
  EXPECT_EQ(queued, 8);

  auto& cell = relay_lib::metrics::SendPhaseMetrics::global().receive_cell(2);
  // The metrics object is global and other tests add to it, so the check uses the difference and
  // not an absolute count.
  auto failed = cell.base.failed.load();
  for (std::size_t i = 0; i < kDefaultLaneCapacity + 1; ++i) EXPECT_TRUE(s.sink.route_incoming(std::string("a"), framed("VLVP")));
  // One drop from the management lane above and one from the default lane, which was sent a single
  // message more than it holds.
  EXPECT_EQ(s.counted(), 2u);
  EXPECT_EQ(cell.base.failed.load(), failed + 1);  // the refused message's timer
}

TEST(MeshIncomingSink, ThePeerFilterRefusesOtherSendersButNotFileTransfers) {
  Sink s;
  ASSERT_TRUE(s.receivers.peer_filter->set(bytes("host")));
  // Far more messages than the control lane could hold. The lane is empty afterwards, so the
  // filter refuses them before they take up any room, and "hostile" does not pass for "host".
  for (int i = 0; i < 100'000; ++i) ASSERT_TRUE(s.sink.route_incoming(std::string("hostile"), framed("VLVC")));
  EXPECT_FALSE(s.receivers.control.try_receive());
  EXPECT_EQ(s.counted(), 100'000u);
  EXPECT_TRUE(s.sink.route_incoming(std::string("host"), framed("VLVC")));
  auto control = s.receivers.control.try_receive();
  ASSERT_TRUE(control);
  EXPECT_EQ(control->sender, "host");

  EXPECT_TRUE(s.sink.route_incoming(std::string("stranger"), framed("VLFT")));
  EXPECT_EQ(s.receivers.file_transfer.try_receive()->sender, "stranger");
  EXPECT_TRUE(s.sink.route_incoming(std::string("host"), framed("VLHP")));  // counted even from the host
  EXPECT_EQ(s.counted(), 100'001u);
}

TEST(MeshIncomingSink, AClosedLaneDropsWithoutCountingAndTellsOnlyForControlAndDefault) {
  auto capture = std::make_shared<common::log::CaptureSink>();
  // The message about a closed queue is logged at debug level, so a stricter filter would hide it
  // from the capture.
  common::log::install(*common::log::Filter::parse("debug"), {capture});
  Sink s;
  { auto gone = std::move(s.receivers.management); }
  { auto gone = std::move(s.receivers.control); }
  { auto gone = std::move(s.receivers.default_lane); }
  // Moving a receiver into a block that ends at once destroys it and closes its lane. For the
  // management lane the loss is silent: routing returns true and nothing is logged.
  EXPECT_TRUE(s.sink.route_incoming(std::string("a"), framed("VLVM")));
  EXPECT_FALSE(capture->contains("VPN incoming queue closed"));
  // On a closed control lane routing itself returns false and logs nothing. Delivery turns that
  // into the debug message and still returns true, so the two deliveries below account for both
  // records.
  EXPECT_FALSE(s.sink.route_incoming(std::string("a"), framed("VLVC")));
  EXPECT_TRUE(s.sink.deliver({.sender = "a", .recipient = vpn(), .payload = framed("VLVP")}));
  EXPECT_TRUE(s.sink.deliver({.sender = "a", .recipient = vpn(), .payload = framed("VLVC")}));
  auto records = capture->records();
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const auto& r) {
                            return r.message == "VPN incoming queue closed" && r.target == "mesh_vpn::mesh::engine" &&
                                   r.level == common::log::Level::Debug;
                          }),
            2);
  EXPECT_EQ(s.counted(), 0u);
  // Detaches the capture so that later tests do not log into it.
  common::log::install(*common::log::Filter::parse("off"), {});
}

TEST(MeshIncomingSink, ReadsTheIdentifierOnlyAtItsOffsetAndOnlyWhenWhole) {
  struct Case {
    std::vector<std::uint8_t> payload;
    IncomingKind kind;
  };
  // Twelve zero bytes with the letters at offset 0: long enough to hold an identifier, but with
  // zeros in bytes 4 to 7.
  auto at_start = framed("", 12);
  std::ranges::copy(std::string_view("VLVC"), at_start.begin());
  const Case cases[] = {
      {framed("VLVC", 8), IncomingKind::Control},  // just long enough
      {framed("VLVC", 7), IncomingKind::Data},     // cut through its identifier
      {framed("VLPA"), IncomingKind::Pairing},
      {framed("VLHD"), IncomingKind::HomeDirectory},
      {framed("VLVM"), IncomingKind::Management},
      {framed("VLVP"), IncomingKind::Data},
      {framed("VLVc"), IncomingKind::Data},  // one byte off
      {at_start, IncomingKind::Data},        // the right letters at the wrong offset
      {{}, IncomingKind::Data},
  };
  for (const auto& c : cases) EXPECT_EQ(incoming_kind(c.payload), c.kind) << c.payload.size();

  // The sink sorts by the same reading: the short and misplaced ones go to the default lane.
  Sink s;
  EXPECT_TRUE(s.sink.route_incoming(std::string("a"), framed("VLFT", 7)));
  EXPECT_TRUE(s.sink.route_incoming(std::string("a"), framed("VLHP", 7)));
  EXPECT_TRUE(s.sink.route_incoming(std::string("a"), at_start));
  EXPECT_TRUE(s.sink.route_incoming(std::string("a"), framed("VLFT", 8)));
  int defaults = 0;
  while (s.receivers.default_lane.try_receive()) ++defaults;
  // The two payloads of seven bytes and the misplaced one. The short VLHP is queued as data and
  // not counted, because its identifier cannot be read; the VLFT of eight bytes goes to its own
  // lane.
  EXPECT_EQ(defaults, 3);
  EXPECT_TRUE(s.receivers.file_transfer.try_receive());
  EXPECT_EQ(s.counted(), 0u);
}

TEST(MeshIncomingSink, AHugePayloadReachesItsLaneInItsOwnBuffer) {
  Sink s;
  for (const char* id : {"VLVP", "VLVC", "VLFT"}) {
    auto payload = framed(id, 4 << 20);
    payload.back() = 0x5a;
    // The address is taken before the move. Moving a vector hands over its buffer, so the same
    // address at the far end shows that no step on the way copied the 4 MiB.
    const auto* data = payload.data();
    ASSERT_TRUE(s.sink.deliver({.sender = "a", .recipient = vpn(), .payload = std::move(payload)}));
    std::vector<std::uint8_t> got;
    // The file transfer lane carries a message type of its own, so it cannot share the expression
    // that picks between the other two lanes.
    if (std::string_view(id) == "VLFT") {
      auto taken = s.receivers.file_transfer.try_receive();
      ASSERT_TRUE(taken) << id;
      got = std::move(taken->payload);
    } else {
      auto taken = (std::string_view(id) == "VLVC" ? s.receivers.control : s.receivers.default_lane).try_receive();
      ASSERT_TRUE(taken) << id;
      got = std::move(taken->payload);
    }
    EXPECT_EQ(got.data(), data) << id;  // moved through, never copied
    ASSERT_EQ(got.size(), std::size_t{4} << 20);
    EXPECT_EQ(got.back(), 0x5a);
  }
  EXPECT_EQ(s.counted(), 0u);
}

TEST(MeshIncomingSink, TwoThreadsDeliveringAtOnceLoseNothingUncountedAndShareNoSequence) {
  Sink s;
  // Two threads with 300 messages of two kinds make 1,200. The control lane is offered 600 and
  // keeps 256, so 344 of them must appear in the drop count.
  constexpr int kEach = 300;  // per kind and thread: the control lane (256) overflows, counted
  auto deliver = [&] {
    for (int i = 0; i < kEach; ++i) {
      ASSERT_TRUE(s.sink.deliver({.sender = "a", .recipient = vpn(), .payload = framed("VLVC")}));
      ASSERT_TRUE(s.sink.deliver({.sender = "a", .recipient = vpn(), .payload = framed("VLVP")}));
    }
  };
  std::thread other(deliver);
  deliver();
  // The lanes are emptied only after both threads are done. A consumer running alongside would
  // free places, and the exact capacities checked below would no longer hold.
  other.join();
  std::vector<std::uint64_t> sequences;
  std::size_t control = 0, data = 0;
  while (auto m = s.receivers.control.try_receive()) {
    EXPECT_EQ(m->kind, IncomingKind::Control);
    sequences.push_back(m->sequence), ++control;
  }
  while (auto m = s.receivers.default_lane.try_receive()) {
    EXPECT_EQ(m->kind, IncomingKind::Data);
    sequences.push_back(m->sequence), ++data;
  }
  EXPECT_EQ(control, kControlLaneCapacity);
  EXPECT_EQ(data, kDefaultLaneCapacity);
  EXPECT_EQ(s.sink.received(), 4u * kEach);
  // Each message is either queued or counted as dropped; a lost or doubly counted one would break
  // the sum of 1,200.
  EXPECT_EQ(control + data + s.counted(), 4u * kEach);
  std::ranges::sort(sequences);
  // Sorting puts equal numbers side by side, so finding no equal neighbours proves that the two
  // threads never got the same one. Dropped messages take numbers as well, so the queued ones may
  // have gaps but stay below 1,200.
  EXPECT_EQ(std::ranges::adjacent_find(sequences), sequences.end());
  EXPECT_LT(sequences.back(), 4u * kEach);
}

}  // namespace mesh_engine_lanes_test
}  // namespace mesh_vpn::mesh::engine
