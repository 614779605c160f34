// The upload and download budgets as the relays' assignments change them: the effective policy is
// the smallest rate and, apart, the smallest quantum; each change is logged once per direction,
// a repeat not at all; the upload gate follows the policy and the download bucket refills at it.
#include <chrono>
#include <future>
#include <optional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/log.h"
#include "common/rt/clock.h"
#include "common/uuid.h"
#include "support/test_clock.h"
#include "vantor_client_lib/client/pacing/budgets.h"
#include "vantor_client_lib/client/pacing/effective_policy.h"
#include "vantor_client_lib/client/upload_pacing.h"
#include "vantor_client_lib/download_pacing.h"

namespace pacing_budgets_test {
namespace log = common::log;
namespace download_pacing = vantor_client_lib::download_pacing;
namespace upload_pacing = vantor_client_lib::client::upload_pacing;
using vantor_client_lib::PacingPolicy;
using Admission = download_pacing::Admission;
using namespace std::chrono_literals;

struct Capture {
  std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
  Capture() { log::install(*log::Filter::parse("off,vantor_client_lib::throughput_diagnostics=info"), {sink}); }
  ~Capture() { log::install(*log::Filter::parse("off"), {}); }
  // "direction revision rate quantum" of each policy change logged.
  std::vector<std::string> changes(const common::uuid::Uuid& budget) const {
    std::vector<std::string> out;
    for (const auto& r : sink->records()) {
      if (r.message != "Effective bandwidth policy changed" || *r.field("budget_id") != common::uuid::to_string(budget))
        continue;
      EXPECT_EQ(r.level, log::Level::Info);
      out.push_back(*r.field("direction") + " " + *r.field("policy_revision") + " " +
                    *r.field("effective_bytes_per_second") + " " + *r.field("work_quantum_bytes"));
    }
    return out;
  }
};

TEST(PacingBudgets, TheSmallestRateAndTheSmallestQuantumRuleAndEachChangeIsLoggedOnce) {
  Capture capture;
  auto clock = std::make_shared<common::rt::ManualClock>();
  upload_pacing::UploadBudget upload(clock);
  download_pacing::DownloadBudget download(clock);
  const auto apply = [&](std::uint64_t relay, std::optional<PacingPolicy> p) {
    upload.apply_assignment(relay, p);
    download.apply_assignment(relay, p);
  };
  apply(1, PacingPolicy{1'000'000, 65'536});
  apply(2, PacingPolicy{500'000, 131'072});
  EXPECT_EQ(upload.effective(), (PacingPolicy{500'000, 65'536}));
  EXPECT_EQ(upload.gate().snapshot().policy, 500'000u);
  EXPECT_EQ(download.policy().first, (download_pacing::PolicyValue{true, 500'000, 65'536}));
  // A repeat changes nothing: no revision, no line, no watch version.
  const auto version = download.policy().second;
  apply(2, PacingPolicy{500'000, 131'072});
  apply(3, std::nullopt);  // a relay that never assigned withdraws
  EXPECT_EQ(upload.snapshot(), (std::pair<std::uint64_t, std::uint64_t>{2, 500'000}));
  EXPECT_EQ(download.policy_revision(), 2u);
  EXPECT_EQ(download.policy().second, version);
  // The larger-rate relay leaving changes the quantum only.
  apply(1, std::nullopt);
  EXPECT_EQ(upload.effective(), (PacingPolicy{500'000, 131'072}));
  // The last one leaving: the gate unlimited, the bucket empty, no rate and quantum 0 in the line.
  apply(2, std::nullopt);
  EXPECT_EQ(upload.effective(), std::nullopt);
  EXPECT_EQ(upload.gate().snapshot().policy, std::nullopt);
  EXPECT_EQ(download.credit(), 0u);
  EXPECT_EQ(download.policy().first, download_pacing::PolicyValue{});
  const std::vector<std::string> upload_lines{"upload 1 1000000 65536", "upload 2 500000 65536",
                                              "upload 3 500000 131072", "upload 4 none 0"};
  const std::vector<std::string> download_lines{"download 1 1000000 65536", "download 2 500000 65536",
                                                "download 3 500000 131072", "download 4 none 0"};
  EXPECT_EQ(capture.changes(upload.budget_id()), upload_lines);
  EXPECT_EQ(capture.changes(download.budget_id()), download_lines);
  EXPECT_NE(upload.budget_id(), download.budget_id());
}

TEST(PacingBudgets, TheRevisionStaysAtItsLargestValue) {
  vantor_client_lib::client::pacing::EffectivePolicy policy;
  policy.set_revision_for_test(std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(policy.apply(1, PacingPolicy{10, 1}));
  EXPECT_TRUE(policy.apply(1, std::nullopt));
  EXPECT_EQ(policy.revision(), std::numeric_limits<std::uint64_t>::max());
}

TEST(DownloadBudget, AdmissionsDrawFromABucketThatRefillsAtTheRate) {
  auto clock = std::make_shared<common::rt::ManualClock>();
  download_pacing::DownloadBudget budget(clock);
  // No policy: unpaced, whatever the size within the limit.
  EXPECT_EQ(budget.try_admit(1'049'088).value(), Admission{Admission::Kind::Unpaced});
  EXPECT_EQ(budget.try_admit(1'049'089).error().text(), "received packet exceeds its admission limit");

  // A first policy starts with a full bucket (its burst is the rate, below the cap).
  budget.apply_assignment(7, PacingPolicy{1'000, 4'096});
  EXPECT_EQ(budget.try_admit(1'000).value(), Admission{Admission::Kind::Admitted});
  const auto now = clock->now();
  EXPECT_EQ(budget.try_admit(500).value(), (Admission{Admission::Kind::WaitUntil, now + 500ms}));
  clock->advance(499ms);
  EXPECT_EQ(budget.try_admit(500).value().kind, Admission::Kind::WaitUntil);
  clock->advance(1ms);
  EXPECT_EQ(budget.try_admit(500).value(), Admission{Admission::Kind::Admitted});
  // A request above the burst is possible: the cap rises to it.
  const auto before_large = clock->now();
  EXPECT_EQ(budget.try_admit(1'049'088).value(),
            (Admission{Admission::Kind::WaitUntil, before_large + std::chrono::milliseconds(1'049'088)}));
  clock->advance(std::chrono::milliseconds(1'049'088));
  EXPECT_EQ(budget.try_admit(1'049'088).value(), Admission{Admission::Kind::Admitted});
  EXPECT_EQ(budget.try_admit(1'049'089).error().text(), "received packet exceeds its admission limit");

  // Rate 0 blocks; a rate after it starts full again.
  budget.apply_assignment(7, PacingPolicy{0, 4'096});
  EXPECT_EQ(budget.try_admit(1).value(), Admission{Admission::Kind::Blocked});
  budget.apply_assignment(7, PacingPolicy{2'000, 4'096});
  EXPECT_EQ(budget.try_admit(2'000).value(), Admission{Admission::Kind::Admitted});
  // A policy change from a non-zero rate keeps the credit accrued so far, capped at the new burst.
  clock->advance(10s);
  budget.apply_assignment(7, PacingPolicy{500, 4'096});
  EXPECT_EQ(budget.credit(), download_pacing::NanoBytes{500} * 1'000'000'000);
}

// The admission that needs no wait takes the bytes once, and one that would wait takes nothing,
// so that the wait after it is charged once: credit is counted before and after each.
TEST(DownloadBudget, AnAdmissionAtOnceTakesTheBytesOnceAndOneThatWouldWaitTakesNothing) {
  auto clock = std::make_shared<support::TestClock>();
  download_pacing::DownloadBudget budget(clock);
  using At = std::optional<common::Result<vantor_client_lib::DownloadAdmission, std::string>>;
  const auto nano = [](std::uint64_t bytes) { return download_pacing::NanoBytes{bytes} * 1'000'000'000; };
  const auto admitted = [](const At& at) { return at && *at && **at == vantor_client_lib::DownloadAdmission::Admitted; };
  EXPECT_TRUE(admitted(budget.admit_at_once(1'049'088))) << "no policy: unpaced";
  EXPECT_EQ(budget.admit_at_once(1'049'089)->error(), "received packet exceeds its admission limit");

  budget.apply_assignment(7, PacingPolicy{1'000, 4'096});  // a full bucket of 1,000 bytes
  EXPECT_TRUE(admitted(budget.admit_at_once(600)));
  EXPECT_EQ(budget.credit(), nano(400));
  EXPECT_EQ(budget.admit_at_once(600), std::nullopt) << "short of credit: it would wait";
  EXPECT_EQ(budget.credit(), nano(400)) << "and took nothing";

  // The bounded wait after it is charged once, when the missing 200 bytes have accrued.
  boost::asio::io_context io;
  auto waiting = boost::asio::co_spawn(io, budget.wait_for_admission(600, clock->now() + 10s, *clock), boost::asio::use_future);
  io.poll();
  ASSERT_TRUE(clock->wait_for_sleeper(clock->now() + 200ms)) << "waits for the 200 bytes missing";
  clock->advance(200ms);
  for (int i = 0; i < 1'000 && waiting.wait_for(0s) != std::future_status::ready; ++i) {
    io.restart();
    io.run_for(1ms);
  }
  ASSERT_EQ(waiting.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(waiting.get().value(), vantor_client_lib::DownloadAdmission::Admitted);
  EXPECT_EQ(budget.credit(), nano(0));

  budget.apply_assignment(7, PacingPolicy{0, 4'096});
  EXPECT_EQ(budget.admit_at_once(1), std::nullopt) << "rate 0: it would wait for a policy";
}

TEST(PacingBudgets, TheNetworkManagersFactoryMakesFreshBudgetsForEachIdentity) {
  vantor_client_lib::client::pacing::PacingBudgets budgets;
  auto a = budgets.upload("a"), b = budgets.upload("a");
  ASSERT_NE(a, b);
  auto* upload = dynamic_cast<upload_pacing::UploadBudget*>(a.get());
  ASSERT_NE(upload, nullptr);
  EXPECT_EQ(upload->gate().snapshot().policy, std::nullopt);
  EXPECT_NE(dynamic_cast<download_pacing::DownloadBudget*>(budgets.download("a").get()), nullptr);
}

}  // namespace pacing_budgets_test
