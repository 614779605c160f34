#include "relay_lib/pow/producer.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/rt/deadline.h"
#include "relay_lib/pow/hashing.h"
#include "relay_lib/schema/fixtures.h"
#include "relay_lib/schema/envelope.h"
#include "support/test_clock.h"

namespace pow_producer_test {
namespace asio = boost::asio;
namespace rt = common::rt;
namespace producer = relay_lib::pow::producer;
namespace envelope = relay_lib::schema::envelope;
using namespace std::chrono_literals;
using fixtures::BlockRecord;
using fixtures::Difficulty;
using Kind = producer::PowProducerError::Kind;

const fixtures::Identity& author() {
  static fixtures::Identity id = fixtures::identity();
  return id;
}

// Express with 32 bits: billions of hashes, so a job mines until it is abandoned.
const Difficulty kEndless = fixtures::express(32);
const Difficulty kQuick = fixtures::express(1);

class Producer : public ::testing::Test {
 protected:
  Producer() : runtime_(rt::Runtime::create({.name = "pow-test", .worker_threads = 2, .blocking_threads = 8}).value()) {}

  // A packet signed `age` before the producer's wall time, which stands still, so its deadline
  // is exactly 9 s minus `age` after the clock's now.
  BlockRecord packet(Difficulty difficulty, std::chrono::nanoseconds age = 0ns) const {
    auto r = fixtures::record(author().text, {});
    r.difficulty = difficulty;
    auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(wall_.time_since_epoch());
    r.timestamp = static_cast<std::uint64_t>((now - age).count());
    return r;
  }

  producer::ProducerContext context(std::shared_ptr<rt::Clock> clock = nullptr) {
    return {.runtime = runtime_.get(),
            .permits = &permits_,
            .metrics = &metrics_,
            .clock = clock ? std::move(clock) : std::shared_ptr<rt::Clock>(clock_),
            .wall = [wall = wall_] { return wall; }};
  }

  std::future<producer::Result> start(producer::ProofRequest request) { return start(std::move(request), context()); }
  std::future<producer::Result> start(producer::ProofRequest request, producer::ProducerContext with) {
    if (!request.signer) request.signer = author().key;
    return asio::co_spawn(runtime_->executor(), producer::produce_proof(std::move(request), std::move(with)),
                          asio::use_future);
  }
  producer::Result produce(producer::ProofRequest request) { return start(std::move(request)).get(); }

  static bool ready(std::future<producer::Result>& f, std::chrono::milliseconds within = 5s) {
    return f.wait_for(within) == std::future_status::ready;
  }
  bool permits_back() {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (permits_.available() != producer::kMiningPermits) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  std::unique_ptr<rt::Runtime> runtime_;
  rt::Semaphore permits_{producer::kMiningPermits};
  relay_lib::metrics::SendPhaseMetrics metrics_;
  std::shared_ptr<support::TestClock> clock_ = std::make_shared<support::TestClock>();
  const std::chrono::system_clock::time_point wall_ = std::chrono::system_clock::now();
};

// One request's deadline clock: the test's, noting in a shared log each wait the request begins.
// A request's first wait is for a permit; its second, for its job, begins once it holds one.
class NotingClock final : public rt::Clock {
 public:
  NotingClock(std::shared_ptr<rt::Clock> inner, int id, std::mutex& mutex, std::vector<int>& log)
      : inner_(std::move(inner)), id_(id), mutex_(mutex), log_(log) {}
  Instant now() const override { return inner_->now(); }
  asio::awaitable<void> sleep_until(Instant until) override {
    {
      std::lock_guard lock(mutex_);
      log_.push_back(id_);
    }
    return inner_->sleep_until(until);
  }

 private:
  std::shared_ptr<rt::Clock> inner_;
  int id_;
  std::mutex& mutex_;
  std::vector<int>& log_;
};

TEST_F(Producer, MinesAndSignsAnEnvelopeTheReceiverAccepts) {
  auto other = fixtures::identity();
  auto bytes = produce({.packet = packet(kQuick), .target = other.text, .command = 36});
  ASSERT_TRUE(bytes) << bytes.error().text();
  auto verified = envelope::verify_signed(*bytes);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->kind, envelope::Kind::Command);
  EXPECT_EQ(verified->envelope.cmd, 36);
  EXPECT_EQ(verified->envelope.target, other.text);
  EXPECT_EQ(verified->envelope.pub_key, author().text);
  EXPECT_TRUE(permits_back());
  EXPECT_TRUE(metrics_.samples().empty()) << "only command 1 is timed";

  ASSERT_TRUE(produce({.packet = packet(kQuick), .command = 1}));
  ASSERT_TRUE(produce({.packet = packet(kQuick)}));
  EXPECT_EQ(metrics_.samples().size(), 1u);

  EXPECT_EQ(&producer::mining_permits(), &producer::mining_permits());
  EXPECT_EQ(&producer::work_permits(), &producer::mining_permits());
  EXPECT_EQ(producer::mining_permits().available(), producer::kMiningPermits);
}

TEST_F(Producer, FailuresAndTheirTexts) {
  const std::string prefix = "proof-of-work packet packaging failed: ";
  const auto capped = Difficulty{.t_cost = 33, .m_cost = 32'768, .p_cost = 1, .n_bits = 1, .hash_len_chars = 32};
  auto stranger = fixtures::identity();
  struct Case {
    const char* name;
    producer::ProofRequest request;
    std::string text;
  };
  Case cases[] = {
      {"stale", {.packet = packet(kQuick, 9s)}, prefix + "Signed packet timestamp is stale or too far in the future"},
      {"far ahead", {.packet = packet(kQuick, -10s)}, prefix + "Signed packet timestamp is stale or too far in the future"},
      {"invalid difficulty", {.packet = packet(fixtures::express(0))}, prefix + "difficulty n_bits is outside the supported range"},
      {"above the mining limit", {.packet = packet(capped)}, prefix + "proof-of-work difficulty exceeds the host's mining limit"},
      {"another signer", {.packet = packet(kQuick), .signer = stranger.key}, prefix + "block author does not match envelope signer"},
  };
  const auto evaluations = relay_lib::pow::hashing::argon2_evaluations();
  for (auto& c : cases) {
    auto r = produce(std::move(c.request));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, Kind::Packaging) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
  }
  EXPECT_EQ(relay_lib::pow::hashing::argon2_evaluations(), evaluations);
  EXPECT_TRUE(permits_back());

  // The limit is inclusive: 32 passes of 32 MiB are mined, and the receiver's ceiling checks them.
  auto at_limit = capped;
  at_limit.t_cost = 32;
  auto mined = produce({.packet = packet(at_limit)});
  ASSERT_TRUE(mined) << mined.error().text();
  EXPECT_TRUE(envelope::verify_signed(*mined));

  permits_.close();
  auto closed = produce({.packet = packet(kQuick)});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "proof-of-work producer budget closed");
}

// Four jobs mine at once; waiters are served in arrival order; a deadline ends a waiting and a
// mining request alike, and a job keeps its permit until it has stopped.
TEST_F(Producer, FourPermitsInArrivalOrderUnderSignedDeadlines) {
  std::vector<std::future<producer::Result>> mining;
  for (int i = 0; i < 4; ++i) mining.push_back(start({.packet = packet(kEndless, std::chrono::seconds(8 - i))}));  // 1..4 s
  auto end = std::chrono::steady_clock::now() + 10s;
  while (permits_.available() != 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(permits_.available(), 0u);
  ASSERT_TRUE(clock_->wait_for_sleepers(4));  // each miner waits on its deadline
  // The waits the waiters begin, in order. Only one permit is free at a time, and the next grant
  // comes only once the job of the last has given its permit back: the waiters' second waits
  // come in the order of the grants, however their coroutines are scheduled afterwards.
  std::mutex mutex;
  std::vector<int> waits;
  std::size_t arrived = 0;
  auto arrive = [&](int id, BlockRecord p) {
    auto clock = std::make_shared<NotingClock>(clock_, id, mutex, waits);
    auto f = start({.packet = std::move(p)}, context(std::move(clock)));
    // Each waits (a request sleeps on one deadline at a time) before the next arrives.
    EXPECT_TRUE(clock_->wait_for_sleepers(4 + ++arrived)) << id;
    return f;
  };
  auto grants = [&] {
    std::lock_guard lock(mutex);
    std::vector<int> granted;
    for (std::size_t i = 0; i < waits.size(); ++i)
      if (std::count(waits.begin(), waits.begin() + static_cast<std::ptrdiff_t>(i), waits[i]) == 1) granted.push_back(waits[i]);
    return granted;
  };
  auto first = arrive(1, packet(kQuick));
  auto short_lived = arrive(2, packet(kQuick, 8500ms));  // its deadline comes while it waits
  auto second = arrive(3, packet(kQuick));
  EXPECT_FALSE(ready(first, 100ms) || ready(short_lived, 0ms) || ready(second, 0ms));

  clock_->advance(600ms);
  ASSERT_TRUE(ready(short_lived));
  EXPECT_EQ(short_lived.get().error().text(), "proof-of-work packet packaging failed: proof-of-work mining was abandoned");
  EXPECT_FALSE(ready(first, 100ms));

  // The first miner's deadline: it stops; its permit goes to the first waiter, whose quick job
  // hands it on to the second.
  clock_->advance(500ms);
  ASSERT_TRUE(ready(mining[0]));
  EXPECT_EQ(mining[0].get().error().text(), "proof-of-work packet packaging failed: proof-of-work mining was abandoned");
  ASSERT_TRUE(ready(first) && ready(second));
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(grants(), (std::vector<int>{1, 3}));
  EXPECT_FALSE(ready(mining[1], 0ms));

  clock_->advance(3s);
  for (int i = 1; i < 4; ++i) {
    ASSERT_TRUE(ready(mining[i])) << i;
    EXPECT_FALSE(mining[i].get());
  }
  EXPECT_TRUE(permits_back());
}

// A requester that goes away stops its job, whose permit then comes back.
TEST_F(Producer, DroppedRequesterStopsItsJob) {
  auto dropped = asio::co_spawn(
      runtime_->executor(),
      [this]() -> asio::awaitable<bool> {
        auto request = producer::produce_proof({.packet = packet(kEndless), .signer = author().key}, context());
        co_return (co_await rt::with_deadline(std::move(request), 100ms)).has_value();
      },
      asio::use_future);
  ASSERT_EQ(dropped.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(dropped.get());
  EXPECT_TRUE(permits_back());
}

}  // namespace pow_producer_test
