// The waker-polled channel: messages of concurrent senders all arrive, in each sender's order,
// with no wake-up lost between an empty take and the next send; the last sender's departure and
// a closed receiver end it.
#include "quic/runtime/runtime/channel.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quic/runtime/support.h"

namespace runtime_channel_test {

namespace rt = quic::runtime::runtime;
using Message = std::pair<int, int>;  // sender, sequence

TEST(UnboundedChannel, ConcurrentSendersReachAWaitingReceiver) {
  auto [tx, rx] = rt::unbounded_channel<Message>();
  constexpr int kSenders = 4;
  constexpr int kEach = 5000;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([s, tx = tx]() mutable {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(tx.send({s, i}));
        if (i % 500 == 0) std::this_thread::yield();
      }
    });
  }
  { auto gone = std::move(tx); }
  // The receiver parks on its waker whenever the channel is empty.
  rt::WakeSignal signal;
  std::vector<int> next(kSenders, 0);
  int received = 0;
  for (;;) {
    auto armed = signal.arm();
    std::optional<Message> message;
    const auto got = rx.poll_recv(signal.waker(), message);
    if (got == rt::Received::Closed) break;
    if (got == rt::Received::Pending) {
      // No task here: wait for the wake by polling its record.
      for (int spins = 0; !armed.notified(); ++spins) {
        ASSERT_LT(spins, 5'000'000) << "a wake-up was lost";
        std::this_thread::yield();
      }
      continue;
    }
    ASSERT_EQ(message->second, next[message->first]++);
    ++received;
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(received, kSenders * kEach);
}

TEST(UnboundedChannel, AClosedReceiverRefusesAndDropsWhatIsQueued) {
  auto [tx, rx] = rt::unbounded_channel<std::shared_ptr<int>>();
  auto kept = std::make_shared<int>(1);
  ASSERT_TRUE(tx.send(kept));
  rx.close();
  EXPECT_EQ(kept.use_count(), 1);  // the queued copy went with the close
  EXPECT_FALSE(tx.send(kept));
  rt::WakeSignal signal;
  std::optional<std::shared_ptr<int>> message;
  EXPECT_EQ(rx.poll_recv(signal.waker(), message), rt::Received::Closed);
}

}  // namespace runtime_channel_test
