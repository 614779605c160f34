// A ping cycle's staggered batch of circuit probes, on a hand-moved clock.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/rt/runtime.h"
#include "support/test_clock.h"
#include "vantor_client_lib/network/circuits.h"

namespace network_circuits_test {

namespace asio = boost::asio;
namespace circuits = vantor_client_lib::network::circuits;
using circuits::ProbeOutcome;
using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;

// The probes' doubles: when each started, and what each does.
struct Probes {
  std::shared_ptr<support::TestClock> clock = std::make_shared<support::TestClock>();
  std::mutex mutex;
  std::vector<std::pair<std::string, Instant>> started;
  std::optional<Instant> slow_until;  // "slow" sleeps until then

  std::vector<std::pair<std::string, Instant>> starts() {
    std::lock_guard lock(mutex);
    return started;
  }
};

asio::awaitable<ProbeOutcome> probe(std::shared_ptr<Probes> p, std::string id) {
  {
    std::lock_guard lock(p->mutex);
    p->started.emplace_back(id, p->clock->now());
  }
  if (id == "throws") throw std::runtime_error("probe broke");
  if (id == "slow" && p->slow_until) co_await p->clock->sleep_until(*p->slow_until);
  if (id == "fails") co_return ProbeOutcome::Failed;
  co_return id == "verified" ? ProbeOutcome::Verified : ProbeOutcome::NotRun;
}

struct BatchBench {
  std::unique_ptr<common::rt::Runtime> runtime =
      common::rt::Runtime::create({.name = "batch-test", .worker_threads = 2, .blocking_threads = 1}).value();
  std::shared_ptr<Probes> probes = std::make_shared<Probes>();
  std::shared_ptr<std::atomic<std::uint64_t>> failures = std::make_shared<std::atomic<std::uint64_t>>(0);
  const Instant start = probes->clock->now();

  std::future<void> run(std::vector<std::string> ids) {
    circuits::ProbeContext context{.verify = [p = probes](std::string id) { return probe(p, std::move(id)); },
                                   .clock = probes->clock,
                                   .failures = failures};
    return asio::co_spawn(runtime->executor(), circuits::maintenance_task(std::move(ids), std::move(context)),
                          asio::use_future);
  }
  // Moves the clock to `start + since` once the batch sleeps until then.
  void advance_to(std::chrono::milliseconds since) {
    ASSERT_TRUE(probes->clock->wait_for_sleeper(start + since));
    probes->clock->advance(start + since - probes->clock->now());
  }
};

TEST(MaintenanceBatch, ProbesStartOneStaggerApartAndTheBatchEndsWithTheSlowest) {
  BatchBench b;
  b.probes->slow_until = b.start + 1s;
  auto ended = b.run({"verified", "throws", "slow"});
  b.advance_to(100ms);
  b.advance_to(200ms);
  // The third started although the second threw; the batch waits for it.
  ASSERT_TRUE(b.probes->clock->wait_for_sleeper(b.start + 1s));
  EXPECT_EQ(b.probes->starts(), (std::vector<std::pair<std::string, Instant>>{
                                    {"verified", b.start}, {"throws", b.start + 100ms}, {"slow", b.start + 200ms}}));
  EXPECT_NE(ended.wait_for(0s), std::future_status::ready);
  b.advance_to(1000ms);
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  // The probe that threw counts one failure; the verified and the not-run ones none.
  EXPECT_EQ(b.failures->load(), 1u);
}

TEST(MaintenanceBatch, AFailedVerificationCountsAndAnEmptyBatchEndsAtOnce) {
  BatchBench b;
  auto ended = b.run({"fails", "not-run"});
  b.advance_to(100ms);
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(b.failures->load(), 1u);
  auto empty = b.run({});
  ASSERT_EQ(empty.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(b.probes->starts().size(), 2u);
}

}  // namespace network_circuits_test
