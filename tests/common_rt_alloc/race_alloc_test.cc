// A race over callback arms, once its records are warm, allocates nothing: no coroutine per arm,
// no shared operation, no abort signal record, and no frame or race memory even with many arms.
// Counted with the replaced global operator new (this executable alone) and, under the address
// sanitizer, every allocation of the thread (Asio's frames and handlers bypass operator new).
#include <atomic>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/rt/cancellation.h"
#include "common/rt/channel.h"
#include "common/rt/clock.h"
#include "common/rt/deadline.h"
#include "common/rt/notify.h"
#include "common/rt/select.h"
#include "support/allocation_counter.h"

namespace common_rt_alloc_race_alloc_test {

namespace asio = boost::asio;
namespace rt = common::rt;
namespace arm = common::rt::arm;
using namespace std::chrono_literals;

enum class Form { FirstOf, ManyArms, Deadline, Token, ManualTimer, SocketLoses };

struct Case {
  const char* name;
  Form form;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class RaceAllocations : public testing::TestWithParam<Case> {};

// One thread (an io_context made for one): the racing task suspends with every arm registered,
// then a second task sends the item that wins, so each race registers, wakes and lets go of its
// losers. The count covers both tasks.
TEST_P(RaceAllocations, ARaceOverCallbackArmsAllocatesNothingOnceWarm) {
  constexpr int kWarmUp = 1'000, kCounted = 10'000;
  asio::io_context io(1);
  auto [tx, rx] = rt::bounded_channel<int>(1);
  rt::CancellationToken token;
  rt::Notify never;
  auto clock = std::make_shared<rt::ManualClock>();
  asio::ip::udp::socket quiet(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::uint64_t before = 0, after = 0;
  std::atomic<std::uint64_t> tally{0}, every{0};
  std::uint64_t every_before = 0, every_after = 0;
  support::count_thread_into(&tally, &every);
  rt::CancellationToken stop;
  int received = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kWarmUp + kCounted; ++i) {
      if (i == kWarmUp) {
        before = support::allocations();
        every_before = every.load();
      }
      bool got = false;
      switch (GetParam().form) {
        case Form::ManyArms: {
          // As many arms as the authorization guard's watch waits on, and a timer of each kind.
          auto w = never.waiter();
          auto first = co_await rt::first_of(rt::Race::Fixed, arm::cancelled(token), arm::receive(rx),
                                             arm::when([&never] { return never.waiter(); }, [] { return false; }),
                                             arm::notified(w), arm::timer(*clock, clock->now() + 1h),
                                             arm::sleep_for(1h), arm::cancelled(stop));
          got = first.index() == 1 && std::get<1>(first).has_value();
          break;
        }
        case Form::FirstOf: {
          auto w = never.waiter();
          auto first = co_await rt::first_of(rt::Race::Fixed, arm::cancelled(token), arm::receive(rx), arm::notified(w),
                                             arm::sleep_for(1h));
          got = first.index() == 1 && std::get<1>(first).has_value();
          break;
        }
        case Form::Deadline: {
          auto r = co_await rt::with_deadline(arm::receive(rx), 1h);
          got = r && r->has_value();
          break;
        }
        case Form::Token: {
          auto r = co_await rt::until_cancelled(arm::receive(rx), token);
          got = r && r->has_value();
          break;
        }
        case Form::SocketLoses: {
          // A readiness wait registered with the reactor, then cancelled through its own slot.
          auto first = co_await rt::first_of(rt::Race::Fixed, arm::socket_ready(quiet, asio::ip::udp::socket::wait_read),
                                             arm::receive(rx));
          got = first.index() == 1 && std::get<1>(first).has_value();
          break;
        }
        case Form::ManualTimer: {
          auto r = co_await rt::with_timer(arm::receive(rx), arm::timer(*clock, clock->now() + 1h));
          got = r && r->has_value();
          break;
        }
      }
      received += got ? 1 : 0;
    }
    after = support::allocations();
    every_after = every.load();
  }, asio::detached);
  asio::co_spawn(io, [&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
    for (int i = 0; i < kWarmUp + kCounted; ++i) {
      co_await asio::post(io, asio::use_awaitable);  // the racing task suspends first
      (void)co_await tx.send(i);
    }
  }, asio::detached);
  io.run();
  EXPECT_EQ(received, kWarmUp + kCounted);
  support::count_thread_into(nullptr);
  EXPECT_EQ(after - before, 0u) << (after - before) / static_cast<double>(kCounted) << " per race";
  // Counting Asio's memory too, a rare growth of a context's own tables may fall in the count;
  // a race that allocates at all does so every time.
  if (support::counts_every_allocation()) {
    EXPECT_LT(every_after - every_before, kCounted / 100)
        << (every_after - every_before) / static_cast<double>(kCounted) << " per race, counting Asio's memory";
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, RaceAllocations,
                         testing::Values(Case{"first_of", Form::FirstOf}, Case{"many_arms", Form::ManyArms},
                                         Case{"deadline", Form::Deadline},
                                         Case{"token", Form::Token}, Case{"manual_timer", Form::ManualTimer},
                                         Case{"socket_loses", Form::SocketLoses}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace common_rt_alloc_race_alloc_test
