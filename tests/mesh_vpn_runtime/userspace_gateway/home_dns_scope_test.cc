// The waits of a device's Home DNS queries under one scope, on a hand-moved clock and a
// four-thread loop: each wait on a loopback socket of its own watched by the scope, on a strand
// of its own, as the device's queries run. The scope ends each at its own deadline, all of them (and every later
// one) when the authorization ends or the forwarding is cancelled, and an answered wait leaves
// nothing behind.
#include "mesh_vpn/userspace_gateway/home_dns/query_scope.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "mesh_vpn_runtime/userspace_gateway/home_dns_fixture.h"
#include "support/test_clock.h"

namespace mesh_vpn::userspace_gateway::home_dns {
namespace home_dns_scope_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using home_dns_fixture::Device;
using Ended = QueryScope::Ended;

struct Pool {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  Pool() {
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Pool() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  template <typename T>
  std::future<T> start(asio::awaitable<T> task) {
    return asio::co_spawn(asio::make_strand(io), std::move(task), asio::use_future);
  }
};

// A query's wait as the scoped exchange runs it: its own non-blocking socket watched by the
// scope, the reason looked at before each wait, a wake without readiness read as the reason.
// "answered" when a datagram came first.
struct Waiting {
  asio::ip::udp::endpoint address;
  std::future<std::string> outcome;
};

asio::awaitable<std::string> wait_on(QueryScope& scope, std::shared_ptr<common::rt::Clock> clock,
                                     std::promise<asio::ip::udp::endpoint> bound) {
  const auto executor = co_await asio::this_coro::executor;
  common::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in local{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  socklen_t length = sizeof local;
  if (!socket || ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    bound.set_value({});
    co_return "error: no socket";
  }
  auto wait = scope.enter(executor, socket.get(), clock->now() + 5s);
  bound.set_value({asio::ip::make_address("127.0.0.1"), ntohs(local.sin_port)});
  if (!wait) co_return "error: " + wait.error().text();
  std::array<std::uint8_t, 16> buffer{};
  for (;;) {
    if ((*wait)->ended() == Ended::Deadline) co_return "deadline";
    if ((*wait)->ended() == Ended::Stopped) co_return "stopped";
    const bool readable = co_await (*wait)->ready();
    if (!readable) continue;
    if (::recv(socket.get(), buffer.data(), buffer.size(), MSG_DONTWAIT) >= 0) co_return "answered";
    if (errno != EAGAIN) co_return "error: " + std::to_string(errno);
  }
}

Waiting start_wait(Pool& pool, QueryScope& scope, const std::shared_ptr<common::rt::Clock>& clock) {
  std::promise<asio::ip::udp::endpoint> bound;
  auto address = bound.get_future();
  auto outcome = pool.start(wait_on(scope, clock, std::move(bound)));
  return {address.get(), std::move(outcome)};
}

void answer(const asio::ip::udp::endpoint& to) {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::v4());
  s.send_to(asio::buffer(std::string("answer")), to);
}

bool ends_within(std::future<std::string>& f, std::chrono::seconds limit = 10s) {
  return f.wait_for(limit) == std::future_status::ready;
}

// A device's scope, running, on a hand-moved clock.
struct Scoped {
  Pool pool;
  std::shared_ptr<support::TestClock> clock = std::make_shared<support::TestClock>();
  Device device{clock};
  common::rt::CancellationToken cancel;
  std::shared_ptr<QueryScope> scope = std::make_shared<QueryScope>(device.handle, cancel);
  std::future<void> running = pool.start(scope->run());

  Waiting wait() { return start_wait(pool, *scope, clock); }
  void revoke() {
    std::promise<void> revoked;
    asio::co_spawn(pool.io, device.inner->revoke(), [&](std::exception_ptr) { revoked.set_value(); });
    revoked.get_future().wait();
  }
};

TEST(HomeDnsQueryScope, EachWaitEndsAtItsOwnDeadlineAndAnAnsweredOneHoldsNothing) {
  Scoped s;
  const auto start = s.clock->now();

  auto first = s.wait();
  ASSERT_TRUE(s.clock->wait_for_sleeper(start + 5s));  // the sweep sleeps until the first deadline
  s.clock->advance(2s);
  auto second = s.wait();    // until start + 7 s
  auto answered = s.wait();  // until start + 7 s, answered at once
  answer(answered.address);
  ASSERT_TRUE(ends_within(answered.outcome));
  EXPECT_EQ(answered.outcome.get(), "answered");

  s.clock->advance(3s);
  ASSERT_TRUE(ends_within(first.outcome));
  EXPECT_EQ(first.outcome.get(), "deadline");
  // The second is still waiting, on its own deadline.
  ASSERT_TRUE(s.clock->wait_for_sleeper(start + 7s));
  EXPECT_EQ(second.outcome.wait_for(0s), std::future_status::timeout);
  s.clock->advance(2s);
  ASSERT_TRUE(ends_within(second.outcome));
  EXPECT_EQ(second.outcome.get(), "deadline");
  EXPECT_FALSE(s.scope->stopped());

  // With nothing pending the sweep waits for the next wait, whose deadline is again 5 s on.
  auto later = s.wait();
  ASSERT_TRUE(s.clock->wait_for_sleeper(s.clock->now() + 5s));
  s.cancel.cancel();
  ASSERT_TRUE(ends_within(later.outcome));
  EXPECT_EQ(later.outcome.get(), "stopped");
  ASSERT_EQ(s.running.wait_for(10s), std::future_status::ready);
  s.running.get();
  ASSERT_TRUE(s.scope->stopped());
  EXPECT_EQ(s.scope->stopped()->text(), "service state error: Home DNS forwarding was cancelled");
}

TEST(HomeDnsQueryScope, TheAuthorizationsEndStopsEveryWaitAndEveryLaterOne) {
  Scoped s;
  std::vector<Waiting> waits;
  for (int i = 0; i < 16; ++i) waits.push_back(s.wait());
  ASSERT_TRUE(s.clock->wait_for_sleeper(s.clock->now() + 5s));
  s.revoke();
  for (auto& w : waits) {
    ASSERT_TRUE(ends_within(w.outcome));
    EXPECT_EQ(w.outcome.get(), "stopped");
  }
  ASSERT_EQ(s.running.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(s.scope->stopped());
  EXPECT_EQ(s.scope->stopped()->text(), "Home authorization needs to be renewed");
  auto after = s.wait();
  ASSERT_TRUE(ends_within(after.outcome));
  EXPECT_EQ(after.outcome.get(), "stopped");
}

TEST(HomeDnsQueryScope, AScopeDroppedUnrunStopsItsWaits) {
  Pool pool;
  auto clock = std::make_shared<support::TestClock>();
  Device device(clock);
  auto scope = std::make_shared<QueryScope>(device.handle, common::rt::CancellationToken());
  auto waiting = start_wait(pool, *scope, clock);
  EXPECT_EQ(waiting.outcome.wait_for(100ms), std::future_status::timeout);
  // The waits hold the scope's state, not the scope.
  scope.reset();
  ASSERT_TRUE(ends_within(waiting.outcome));
  EXPECT_EQ(waiting.outcome.get(), "stopped");
}

// Waits entered, answered and ended from four threads while the sweep ends others at their
// deadlines and the authorization then ends the rest: each ends once, with one reason.
TEST(HomeDnsQueryScope, WaitsOfManyThreadsAtOnceEachEndOnce) {
  Scoped s;
  std::vector<Waiting> waits;
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 24; ++i) waits.push_back(s.wait());
    for (std::size_t i = waits.size() - 24; i < waits.size(); i += 3) answer(waits[i].address);
    for (std::size_t i = waits.size() - 24; i < waits.size(); i += 3) ASSERT_TRUE(ends_within(waits[i].outcome));
    // Time moves once the sweep sleeps (on the oldest pending deadline, whichever that is).
    ASSERT_TRUE(s.clock->wait_for_sleepers(1));
    s.clock->advance(2s);
  }
  s.revoke();
  std::size_t answered = 0, deadline = 0, stopped = 0;
  for (auto& w : waits) {
    ASSERT_TRUE(ends_within(w.outcome));
    const auto got = w.outcome.get();
    answered += got == "answered";
    deadline += got == "deadline";
    stopped += got == "stopped";
  }
  EXPECT_EQ(answered, 32u);
  EXPECT_EQ(answered + deadline + stopped, waits.size());
  ASSERT_EQ(s.running.wait_for(10s), std::future_status::ready);
}

// A reader as a query record is one: its own loopback socket, its outcome once, and a leave at
// that moment. It counts calls that overlap (all must come on the scope's strand, one at a time)
// and any call after its outcome.
struct Heard : QueryScope::Reader {
  common::UniqueFd socket{::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  asio::ip::udp::endpoint address;
  QueryScope::ReaderPlace place;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> late{0};
  bool finished = false;
  std::promise<std::string> outcome;

  Heard() {
    sockaddr_in local{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    socklen_t length = sizeof local;
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) == 0) {
      address = {asio::ip::make_address("127.0.0.1"), ntohs(local.sin_port)};
    }
  }
  void readable() override {
    call([this] {
      std::array<std::uint8_t, 16> buffer{};
      if (::recv(socket.get(), buffer.data(), buffer.size(), MSG_DONTWAIT) >= 0) finish("answered");
    });
  }
  void ended(Ended why, const VpnError& stopped) override {
    call([&] { finish(why == Ended::Deadline ? "deadline" : "stopped: " + stopped.text()); });
  }
  template <typename F>
  void call(F f) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    if (finished) {
      ++late;
    } else {
      f();
    }
    inside.fetch_sub(1);
  }
  void finish(std::string what) {
    finished = true;
    place.leave();
    outcome.set_value(std::move(what));
  }
};

// Readers entered from four threads at once while others are answered, the sweep ends some at
// their deadlines and the authorization's end stops the rest: each hears one outcome, on one
// thread at a time, nothing after it, and the scope keeps none of them once it is given.
TEST(HomeDnsQueryScope, ReadersEnteredFromManyThreadsAtOnceEachHearOneOutcome) {
  Scoped s;
  // The scope drives readers once its run has made its strand.
  for (int i = 0; i < 1000 && !s.scope->drives_readers(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(s.scope->drives_readers());
  std::vector<std::shared_ptr<Heard>> readers;
  std::vector<std::future<std::string>> outcomes;
  std::mutex entering;
  for (int round = 0; round < 3; ++round) {
    const std::size_t first = readers.size();
    for (int i = 0; i < 96; ++i) {
      readers.push_back(std::make_shared<Heard>());
      ASSERT_NE(readers.back()->address.port(), 0);
      outcomes.push_back(readers.back()->outcome.get_future());
    }
    std::vector<std::thread> threads;
    std::atomic<int> refused{0};
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t i = first + static_cast<std::size_t>(t); i < readers.size(); i += 4) {
          auto& r = *readers[i];
          if (s.scope->enter_reader(r.socket.get(), s.clock->now() + 5s, readers[i], r.place)) ++refused;
        }
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(refused.load(), 0);
    for (std::size_t i = first; i < readers.size(); i += 3) answer(readers[i]->address);
    for (std::size_t i = first; i < readers.size(); i += 3) {
      ASSERT_EQ(outcomes[i].wait_for(10s), std::future_status::ready);
    }
    ASSERT_TRUE(s.clock->wait_for_sleepers(1));
    s.clock->advance(2s);
  }
  s.revoke();
  std::map<std::string, std::size_t> heard;
  std::string stopped;
  for (auto& o : outcomes) {
    ASSERT_EQ(o.wait_for(10s), std::future_status::ready);
    const auto got = o.get();
    if (got.starts_with("stopped: ")) stopped = got;
    ++heard[got.substr(0, 8)];
  }
  EXPECT_EQ(heard["answered"], 96u);
  EXPECT_EQ(heard["deadline"], 64u) << "the first round's at 6 s, the second's at 4 s not yet";
  EXPECT_EQ(heard["stopped:"], 128u);
  ASSERT_EQ(s.running.wait_for(10s), std::future_status::ready);
  // A stopped scope refuses a reader with its reason, and calls nothing.
  auto refused = std::make_shared<Heard>();
  auto why = s.scope->enter_reader(refused->socket.get(), s.clock->now() + 5s, refused, refused->place);
  ASSERT_TRUE(why);
  EXPECT_EQ("stopped: " + why->text(), stopped);
  EXPECT_EQ(refused.use_count(), 1);
  for (auto& r : readers) {
    EXPECT_FALSE(r->overlapped.load());
    EXPECT_EQ(r->late.load(), 0);
    // The callback that gave the outcome lets go of its reader as it returns.
    for (int i = 0; i < 1000 && r.use_count() > 1; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(r.use_count(), 1);
  }
}

}  // namespace home_dns_scope_test
}  // namespace mesh_vpn::userspace_gateway::home_dns
