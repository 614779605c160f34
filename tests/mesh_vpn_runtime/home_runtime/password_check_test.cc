/*
 * Tests the argon2 password check as a plain job, on a runtime's blocking pool, and through the
 * full offer path with its limits. A job takes a password, a shared verifier string and a
 * semaphore permit; the tests follow the permit count and the verifier's use count to see that
 * both come back after a run, a drop or a repeated call. An observer then records which threads
 * verify and how many run together, and one client is driven into its failure limit. The last test
 * checks that the string a password came from is wiped.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>

#include <gtest/gtest.h>

#include "common/result.h"
#include "common/rt/runtime.h"
#include "common/rt/semaphore.h"
#include "mesh_vpn/admission/password_access.h"
#include "mesh_vpn/home_runtime/password_access.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <set>

namespace home_runtime_password_check_test {
namespace asio = boost::asio;
namespace password_access = mesh_vpn::home_runtime::password_access;
using password_access::CandidatePassword;
using namespace std::chrono_literals;

// Made by Debian's argon2 tool: printf 'correct horse' | argon2 saltsaltsalt16b -<variant> -t 2 -m 10 -p 1 -e
// (the last with -id -t 1 -m 8 -p 2 -v 10: version 16).
constexpr const char* kVerifiers[] = {
    "$argon2d$v=19$m=1024,t=2,p=1$c2FsdHNhbHRzYWx0MTZi$O4Aw02bB5Nm/yUb2A3dBklbKaK2jKpQ0th4pmQkzLQk",
    "$argon2i$v=19$m=1024,t=2,p=1$c2FsdHNhbHRzYWx0MTZi$lhghN/WI5PEHwr987/vqVgyXUTpmKYOGI/GOFJ7T+YU",
    "$argon2id$v=19$m=1024,t=2,p=1$c2FsdHNhbHRzYWx0MTZi$6+Z5/BvqPLj5NXKsHeQazFQS0+fzH1nP/eWBsq6+zQ0",
    "$argon2id$v=16$m=256,t=1,p=2$c2FsdHNhbHRzYWx0MTZi$/6KdydUkcn8mvGJMDO6MZuGKNH3WtCbxiiarkpjGAv0",
};

// Runs one job on the calling thread. The gate must come with two permits, both free, since the
// count is compared with 2 afterwards; one is taken here and moved into the job.
common::Result<bool, mesh_vpn::VpnError> check(common::rt::Semaphore& gate, std::string password,
                                              std::string verifier) {
  auto permit = gate.try_acquire();
  EXPECT_TRUE(permit);
  auto job = password_access::password_check(CandidatePassword(std::move(password)),
                                             std::make_shared<const std::string>(std::move(verifier)),
                                             std::move(*permit));
  // The job object still exists when the count is read, so a full gate shows that the run gave the
  // permit up, not the job's destructor.
  auto result = job();
  EXPECT_EQ(gate.available(), 2u) << "the permit is back before the job returns";
  return result;
}

TEST(PasswordCheck, RealVerifiersOfEachVariant) {
  common::rt::Semaphore gate(2);
  for (const char* verifier : kVerifiers) {
    SCOPED_TRACE(verifier);
    EXPECT_EQ(check(gate, "correct horse", verifier), true);
    EXPECT_EQ(check(gate, "correct horsf", verifier), false);
    EXPECT_EQ(check(gate, "", verifier), false);
    EXPECT_EQ(check(gate, std::string(100000, 'x'), verifier), false);
  }
  // The variant named by the string counts: the argon2id digest read as argon2i does not match.
  std::string relabelled = kVerifiers[2];
  // "$argon2id$" is 10 characters and "$argon2i$" is 9, so the string shrinks by one while costs,
  // salt and digest stay as they were.
  relabelled.replace(0, 10, "$argon2i$");
  EXPECT_EQ(check(gate, "correct horse", relabelled), false);
}

TEST(PasswordCheck, VerifiersThatDoNotRead) {
  common::rt::Semaphore gate(2);
  const std::string good = kVerifiers[2];
  // The cut of 44 takes the last '$' and the 43 characters after it. The NUL goes in through
  // std::string(1, '\0') because a literal would end there; code that read the verifier as a C
  // string would stop at it and see the good one.
  const std::string cases[] = {
      "",
      "correct horse",
      "$argon2x$v=19$m=1024,t=2,p=1$c2FsdHNhbHRzYWx0MTZi$6+Z5/BvqPLj5NXKsHeQazFQS0+fzH1nP/eWBsq6+zQ0",
      "$argon2id$",
      good.substr(0, good.size() - 44),                  // no digest
      good + "$",                                        // a part too many
      std::string(good).replace(good.find("m=1024"), 6, "m=x"),
      std::string(good).replace(good.find("t=2"), 3, "t=0"),  // a cost the algorithm refuses
      good + std::string(1, '\0') + "tail",
      "$scrypt$ln=16,r=8,p=1$aM15713r3Xsvxbi31lqr1Q$nFNh2CVHVjNldFVKDHDlm4CbdRSCdEBsjjJxD+iCs5E",
  };
  for (const auto& verifier : cases) {
    SCOPED_TRACE(verifier);
    // The password is the right one, so the failure comes from the verifier: an unreadable one is
    // an error, not a mismatch.
    auto result = check(gate, "correct horse", verifier);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), mesh_vpn::VpnError::Kind::State);
    EXPECT_EQ(result.error().detail(), "Home access password verifier is invalid");
  }
}

TEST(PasswordCheck, OnTheBlockingPoolAndWhenDroppedUnrun) {
  auto created = common::rt::Runtime::create({.name = "pw-check", .worker_threads = 2, .blocking_threads = 1});
  ASSERT_TRUE(created);
  auto& runtime = *created;
  common::rt::Semaphore gate(2);
  auto verifier = std::make_shared<const std::string>(kVerifiers[2]);

  // The closure stays in a local because the coroutine reaches the gate, the runtime and the
  // verifier through it for as long as it runs.
  auto task = [&]() -> asio::awaitable<common::Result<bool, mesh_vpn::VpnError>> {
    auto permit = co_await gate.acquire();
    if (!permit) co_return std::unexpected(mesh_vpn::VpnError::state("closed"));
    auto job = password_access::password_check(CandidatePassword("correct horse"), verifier, std::move(*permit));
    auto done = co_await runtime->spawn_blocking(job);
    if (!done) co_return std::unexpected(mesh_vpn::VpnError::state("dropped"));
    co_return std::move(*done);
  };
  auto result = asio::co_spawn(runtime->executor(), task(), asio::use_future);
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(result.get(), true);
  EXPECT_EQ(gate.available(), 2u);
  EXPECT_EQ(verifier.use_count(), 1) << "the job let go of the verifier";

  // A job that the pool drops without running it (the runtime went down) gives everything back.
  ASSERT_TRUE(runtime->shutdown(5s));
  // The runtime is down and cannot be relied on to resume a coroutine, so the wait for the dropped
  // job runs on a context that this thread drives.
  asio::io_context caller;
  auto permit = gate.try_acquire();
  ASSERT_TRUE(permit);
  auto dropped = asio::co_spawn(caller,
                                runtime->spawn_blocking(password_access::password_check(
                                    CandidatePassword("correct horse"), verifier, std::move(*permit))),
                                asio::use_future);
  caller.run_for(2s);
  ASSERT_EQ(dropped.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(dropped.get());
  EXPECT_EQ(gate.available(), 2u);
  EXPECT_EQ(verifier.use_count(), 1);

  // Copies share their inputs: the second run finds them gone.
  auto job = password_access::password_check(CandidatePassword("x"), verifier, *gate.try_acquire());
  std::function<common::Result<bool, mesh_vpn::VpnError>()> copy = job;
  EXPECT_EQ(job(), false);
  // A Result tests true when it holds a value, whatever the value is: the run above ended with the
  // value false, while the copy must hold an error.
  EXPECT_FALSE(copy());
  EXPECT_EQ(gate.available(), 2u);
}

// Which threads verify, and how many at once.
class Watching final : public password_access::VerificationObserver {
 public:
  // Called with true when a verification starts and false when it ends. The interface makes it
  // const, hence the mutable members.
  void verifying(bool begun) const override {
    if (!begun) {
      --running_;
      return;
    }
    const int now = ++running_;
    // Raises the maximum without a lock. With now 2 and seen 1 it stores 2; if another thread got
    // there first, the failed exchange reloads seen as 2 and the loop ends.
    for (int seen = most_.load(); now > seen && !most_.compare_exchange_weak(seen, now);) {
    }
    // Linux thread names take at most 16 bytes with the NUL, so the buffer holds a whole name.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(mutex_);
    names_.insert(name);
    ++runs_;
  }
  int most() const { return most_; }
  int runs() const {
    std::lock_guard lock(mutex_);
    return runs_;
  }
  std::set<std::string> names() const {
    std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  mutable std::atomic<int> running_{0}, most_{0};
  mutable std::mutex mutex_;
  mutable std::set<std::string> names_;
  mutable int runs_ = 0;
};

TEST(VerifyOfferedPassword, TenAtOnceRunTwoAtATimeOnTheBlockingPoolAndFailuresCount) {
  // The VPN runtime's shape: "mesh-vpn" workers, a blocking pool beside them.
  auto runtime = common::rt::Runtime::create({.name = "mesh-vpn", .worker_threads = 2, .blocking_threads = 6}).value();
  mesh_vpn::admission::password_access::PasswordAccess access;
  auto verifier = std::make_shared<const std::string>(kVerifiers[2]);
  auto watching = std::make_shared<Watching>();
  using password_access::PasswordVerdict;
  // The lambda itself goes to co_spawn, which keeps it alive while the coroutine runs; client and
  // password are therefore copied into it and outlast this call. It is mutable so that the
  // password can be moved out.
  auto offer = [&](std::string client, std::string password) {
    return asio::co_spawn(runtime->executor(),
                          [&, client, password]() mutable -> asio::awaitable<std::optional<common::Result<PasswordVerdict, mesh_vpn::VpnError>>> {
                            co_return co_await password_access::verify_offered_password(
                                access, *runtime, client, verifier, CandidatePassword(std::move(password)), watching);
                          },
                          asio::use_future);
  };
  std::vector<std::future<std::optional<common::Result<PasswordVerdict, mesh_vpn::VpnError>>>> offers;
  // A client name for each offer keeps the five wrong passwords from adding up against one client.
  for (int i = 0; i < 10; ++i) offers.push_back(offer("device-" + std::to_string(i), i % 2 == 0 ? "correct horse" : "wrong"));
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(offers[i].wait_for(60s), std::future_status::ready);
    auto verdict = *offers[i].get();
    ASSERT_TRUE(verdict) << verdict.error().text();
    EXPECT_EQ(*verdict, i % 2 == 0 ? PasswordVerdict::Matched : PasswordVerdict::Mismatched) << i;
  }
  EXPECT_EQ(watching->runs(), 10);
  // An upper bound, as the runs need not overlap on a slow machine. The pool has six threads, so
  // the limit of two has to come from the gate, not from the pool.
  EXPECT_LE(watching->most(), 2);
  EXPECT_EQ(watching->names(), std::set<std::string>{"mesh-vpn-blk"}) << "never on a worker";
  EXPECT_EQ(access.gate()->available(), 2u);

  // One client's wrong passwords: the fifth failure limits it, and the limited offer runs nothing.
  for (int i = 0; i < 5; ++i) {
    // Waiting for each verdict before the next offer puts the failures in order, so exactly five
    // are counted when the right password is offered.
    auto wrong = offer("guesser", "wrong");
    EXPECT_EQ(**wrong.get(), PasswordVerdict::Mismatched);
  }
  auto right = offer("guesser", "correct horse");
  EXPECT_EQ(**right.get(), PasswordVerdict::Limited);
  // Ten from the first round and five wrong guesses; the limited offer adds none.
  EXPECT_EQ(watching->runs(), 15);
  runtime->shutdown(5s);
}

TEST(CandidatePassword, LeavesNoCopyInTheStringsItCameFrom) {
  std::string offered = "hunter2";  // short: kept inside the string object
  // Pointer and capacity are taken before the move, which may change what the string reports about
  // itself.
  const char* buffer = offered.data();
  std::size_t capacity = offered.capacity();
  {
    CandidatePassword password(std::move(offered));
    EXPECT_EQ(password.text(), "hunter2");
    CandidatePassword moved(std::move(password));
    EXPECT_EQ(moved.text(), "hunter2");
    EXPECT_EQ(password.text(), "");
  }
  // The whole capacity is read, not just the seven characters, and offered is still in scope, so
  // the buffer is valid.
  for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(buffer[i], 0) << i;
}

}  // namespace home_runtime_password_check_test
