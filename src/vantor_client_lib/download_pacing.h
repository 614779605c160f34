// DownloadBudget: one registered identity's download pacing, a token bucket that received
// payloads draw from. It keeps every relay connection's current assignment; the effective policy
// (the smallest rate, the smallest work quantum) sets the bucket's rate, and its burst is the
// smaller of the rate and 1,049,088 bytes (the largest payload one admission may ask for). Every
// change of the effective policy is published on the budget's policy watch and logged.
//
//   auto budget = std::make_shared<download_pacing::DownloadBudget>(clock);
//   budget->apply_assignment(connection, PacingPolicy{1'000, 4'096});
//   auto admitted = co_await budget->wait(500);           // shares one timer with every waiter
//   auto bounded = co_await budget->wait_for_admission(500, deadline, *clock);   // Expired at the deadline
//
// Credit is counted in bytes x 10^9 (128 bits), so rate x elapsed nanoseconds adds directly;
// additions saturate. The budget's mutex and its deadline queue's mutex are never held together.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/clock.h"
#include "common/rt/watch.h"
#include "common/uuid.h"
#include "relay_lib/errors.h"
#include "relay_lib/transport/emission_gate.h"
#include "vantor_client_lib/application.h"
#include "vantor_client_lib/client/pacing/effective_policy.h"
#include "vantor_client_lib/pacing_deadline.h"

namespace vantor_client_lib::download_pacing {

using relay_lib::errors::PacingDeadlineError;
using relay_lib::transport::emission_gate::NanoBytes;
using Instant = common::rt::Clock::Instant;

inline constexpr std::uint64_t kMaxAdmissionBytes = 1'049'088;
// The receive timing class of an admission wait.
inline constexpr std::size_t kDownloadPacingWait = 5;

// The outcome of one admission attempt: the bytes were taken from credit; no policy is in force
// (nothing taken); a rate of 0 is in force; or enough credit will have accrued at `until`.
struct Admission {
  enum class Kind : std::uint8_t { Admitted, Unpaced, Blocked, WaitUntil };
  Kind kind;
  Instant until{};
  friend bool operator==(const Admission&, const Admission&) = default;
};

// What the policy watch publishes.
struct PolicyValue {
  bool has_policy = false;
  std::uint64_t bytes_per_second = 0;
  std::uint32_t work_quantum_bytes = 0;
  friend bool operator==(const PolicyValue&, const PolicyValue&) = default;
};

class DownloadBudget final : public DownloadPacing {
 public:
  explicit DownloadBudget(std::shared_ptr<common::rt::Clock> clock = common::rt::Clock::steady());

  void apply_assignment(std::uint64_t relay_connection, std::optional<PacingPolicy> assignment) override;

  // One attempt that never waits; "received packet exceeds its admission limit" above 1,049,088
  // bytes, the budget untouched.
  common::Result<Admission, PacingDeadlineError> try_admit(std::uint64_t bytes);

  // Retries the admission until the bytes are admitted (or no policy is in force): sleeping in
  // the deadline queue while credit accrues, following the policy watch while the rate is 0.
  // It has no bound of its own; dropping it leaves the queue.
  boost::asio::awaitable<common::Result<void, PacingDeadlineError>> wait(std::uint64_t bytes);

  // The receive path's bounded form: Expired when `deadline` on `clock` comes first; a failure's
  // text otherwise.
  boost::asio::awaitable<common::Result<DownloadAdmission, std::string>> wait_for_admission(
      std::uint64_t bytes, Instant deadline, common::rt::Clock& clock) override;
  // The admission when credit holds it or no policy is in force; none when it would wait.
  std::optional<common::Result<DownloadAdmission, std::string>> admit_at_once(std::uint64_t bytes) override;

  // Completes once the policy watch holds a version other than `seen`.
  boost::asio::awaitable<void> policy_changed(std::uint64_t seen);
  std::pair<PolicyValue, std::uint64_t> policy() const { return watch_.snapshot(); }

  const common::uuid::Uuid& budget_id() const { return budget_id_; }
  std::uint64_t policy_revision() const;
  NanoBytes credit() const;
  pacing_deadline::PacingDeadlineQueue& deadlines() { return deadlines_; }

 private:
  std::shared_ptr<common::rt::Clock> clock_;
  const common::uuid::Uuid budget_id_;
  mutable std::mutex mutex_;
  NanoBytes credit_ = 0;       // guarded by mutex_
  Instant last_refill_;        // guarded by mutex_
  client::pacing::EffectivePolicy policy_;  // guarded by mutex_
  common::rt::Watch<PolicyValue> watch_{PolicyValue{}};
  pacing_deadline::PacingDeadlineQueue deadlines_;
};

}  // namespace vantor_client_lib::download_pacing
