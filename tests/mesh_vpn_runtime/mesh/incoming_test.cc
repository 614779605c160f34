#include "mesh_vpn/mesh/incoming.h"

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "relay_lib/metrics/send_phase_metrics.h"

namespace mesh_vpn::mesh {
namespace mesh_incoming_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using engine::MeshIncomingMessage;

MeshIncomingMessage message(std::uint64_t sequence) {
  MeshIncomingMessage m;
  m.sender = {'d'};
  m.sequence = sequence;
  return m;
}

struct Lanes {
  Lanes() {
    auto [c_tx, c_rx] = common::rt::bounded_channel<MeshIncomingMessage>(256);
    auto [d_tx, d_rx] = common::rt::bounded_channel<MeshIncomingMessage>(256);
    control.emplace(std::move(c_tx));
    packets.emplace(std::move(d_tx));
    block.emplace(IncomingBlock{.control = std::move(c_rx), .default_lane = std::move(d_rx)});
  }
  std::optional<common::rt::BoundedSender<MeshIncomingMessage>> control;
  std::optional<common::rt::BoundedSender<MeshIncomingMessage>> packets;
  std::optional<IncomingBlock> block;
  asio::io_context io;

  // Starts one call; it runs as far as it can.
  std::future<std::optional<MeshIncomingMessage>> call(bool hint) {
    auto f = asio::co_spawn(io, next_incoming(*block, hint), asio::use_future);
    poll();
    return f;
  }
  void poll() {
    io.restart();
    io.poll();
  }
  // The sequence number the next call hands out at once (none: it waits or the lanes ended).
  std::optional<std::uint64_t> next(bool hint) {
    auto f = call(hint);
    EXPECT_EQ(f.wait_for(0s), std::future_status::ready) << "the call should not wait";
    auto m = f.get();
    return m ? std::optional<std::uint64_t>(m->sequence) : std::nullopt;
  }
};

TEST(NextIncoming, TheChoiceOverBothSlots) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> control, packet;
    bool hint;
    std::uint64_t streak;
    std::optional<std::uint64_t> handed_out;
    std::uint64_t streak_after;
  };
  const Case cases[] = {
      {"a later control message overtakes an earlier batch", 5, 3, true, 0, 5, 1},
      {"the ninth time the earlier batch goes first", 5, 3, true, 8, 3, 0},
      {"an earlier control message goes first whatever the streak", 3, 5, true, 20, 3, 21},
      {"a control message alone", 3, std::nullopt, true, 4, 3, 0},
      {"hint false: the batch only", 3, 5, false, 2, 5, 0},
      {"hint false, a control message only: nothing", 3, std::nullopt, false, 2, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    Lanes lanes;
    auto& block = *lanes.block;
    if (c.control) block.control_slot = message(*c.control);
    if (c.packet) block.default_slot = message(*c.packet);
    block.control_streak = c.streak;
    auto chosen = choose_incoming(block, c.hint);
    EXPECT_EQ(chosen ? std::optional<std::uint64_t>(chosen->sequence) : std::nullopt, c.handed_out) << c.name;
    EXPECT_EQ(block.control_streak, c.streak_after) << c.name;
  }
}

TEST(NextIncoming, TwentyControlMessagesBehindOneOlderBatch) {
  Lanes lanes;
  ASSERT_TRUE(lanes.packets->try_send(message(0)));
  for (std::uint64_t s = 1; s <= 20; ++s) ASSERT_TRUE(lanes.control->try_send(message(s)));
  std::vector<std::uint64_t> order;
  for (int i = 0; i < 21; ++i) order.push_back(*lanes.next(true));
  EXPECT_EQ(order[8], 0u) << "the batch comes out ninth";
  for (int i = 0; i < 21; ++i) {
    if (i != 8) {
      EXPECT_EQ(order[i], static_cast<std::uint64_t>(i < 8 ? i + 1 : i)) << i;
    }
  }
}

TEST(NextIncoming, WithoutTheHintControlMessagesStayInTheirLane) {
  Lanes lanes;
  ASSERT_TRUE(lanes.control->try_send(message(0)));
  auto waiting = lanes.call(false);
  EXPECT_NE(waiting.wait_for(0s), std::future_status::ready) << "waits on the default lane alone";
  ASSERT_TRUE(lanes.packets->try_send(message(1)));
  lanes.poll();
  ASSERT_EQ(waiting.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(waiting.get()->sequence, 1u);
  EXPECT_EQ(*lanes.next(true), 0u) << "the control message was neither taken nor lost";
}

TEST(NextIncoming, AControlMessageArrivingDuringTheWaitIsChosenWithTheDefaultLaneToppedUp) {
  Lanes lanes;
  auto waiting = lanes.call(true);
  EXPECT_NE(waiting.wait_for(0s), std::future_status::ready);
  // Both arrive before the call runs again: the batch came first, but one overtake is allowed.
  ASSERT_TRUE(lanes.packets->try_send(message(7)));
  ASSERT_TRUE(lanes.control->try_send(message(8)));
  lanes.poll();
  ASSERT_EQ(waiting.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(waiting.get()->sequence, 8u);
  EXPECT_EQ(lanes.block->control_streak, 1u);
  EXPECT_EQ(*lanes.next(true), 7u);
}

TEST(NextIncoming, AClosedLaneEndsTheCall) {
  Lanes lanes;
  ASSERT_TRUE(lanes.control->try_send(message(0)));
  lanes.packets.reset();  // the default lane closes
  EXPECT_EQ(lanes.next(false), std::nullopt) << "even while the control lane holds a message";

  Lanes other;
  other.control.reset();
  ASSERT_TRUE(other.packets->try_send(message(3)));
  EXPECT_EQ(*other.next(true), 3u) << "a queued message goes out before the closed lane is seen";
  EXPECT_EQ(other.next(true), std::nullopt);
}

// A call abandoned while it waits (its context never runs it again) has taken nothing.
TEST(NextIncoming, AnAbandonedWaitTakesNothing) {
  Lanes lanes;
  auto abandoned = lanes.call(true);
  ASSERT_TRUE(lanes.control->try_send(message(4)));
  // A context of its own stands for the host loop's next iteration.
  asio::io_context again;
  auto f = asio::co_spawn(again, next_incoming(*lanes.block, true), asio::use_future);
  again.poll();
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(f.get()->sequence, 4u);
}

// A message's time in its lane ends when it is handed out (a success; it leaves without its
// timer) or when the block goes with it still in a slot (cancelled).
TEST(NextIncoming, TheLaneTimerEndsWhereTheMessageLeaves) {
  relay_lib::metrics::SendPhaseMetrics metrics;
  constexpr std::size_t kPhase = 2;  // the data queue's residence
  auto timed = [&](std::uint64_t sequence) {
    auto m = message(sequence);
    m.receive_phase.emplace(relay_lib::metrics::receive_phases::start_phase(metrics, kPhase));
    return m;
  };
  auto counts = [&] { return relay_lib::metrics::receive_phases::snapshot(metrics).at(kPhase); };
  {
    Lanes lanes;
    ASSERT_TRUE(lanes.packets->try_send(timed(0)));
    ASSERT_TRUE(lanes.packets->try_send(timed(1)));
    auto first = lanes.call(true);
    ASSERT_EQ(first.wait_for(0s), std::future_status::ready);
    EXPECT_FALSE(first.get()->receive_phase) << "handed out without its timer";
    EXPECT_EQ(counts().succeeded, 1u);
    EXPECT_EQ(counts().cancelled, 0u);
    // A later control message overtakes the second batch, which stays in the default slot.
    ASSERT_TRUE(lanes.control->try_send(timed(2)));
    EXPECT_EQ(*lanes.next(true), 2u);
    ASSERT_TRUE(lanes.block->default_slot);
    EXPECT_EQ(counts().succeeded, 2u);
  }
  EXPECT_EQ(counts().succeeded, 2u);
  EXPECT_EQ(counts().cancelled, 1u) << "the one left in its slot";
}

}  // namespace mesh_incoming_test
}  // namespace mesh_vpn::mesh
