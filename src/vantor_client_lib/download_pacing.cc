/*
 * Paces downloads with a token bucket whose rate comes from the policy the relay connections
 * assign. `try_admit` refills the bucket for the time passed and then takes the packet's credit or
 * says how long to wait; `wait` repeats that until it succeeds, and `wait_for_admission` sets a
 * deadline on it. Credit, refill time and policy change together under one mutex, which is not
 * held while a caller waits. `apply_assignment` publishes each new policy through the watch, which
 * wakes the waiters to try again.
 */
#include "vantor_client_lib/download_pacing.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "common/rt/select.h"
#include "relay_lib/metrics/send_phase_metrics.h"

namespace vantor_client_lib::download_pacing {

namespace asio = boost::asio;
namespace metrics = relay_lib::metrics;

namespace {

// Credit is counted in billionths of a byte, so that nanoseconds times bytes per second gives it
// exactly, without division. At 1000 bytes per second, 2 ms earn 2,000,000 x 1000 = 2,000,000,000
// units, which is 2 bytes.
constexpr NanoBytes kNanoPerByte = 1'000'000'000;
constexpr NanoBytes kMaxNano = std::numeric_limits<NanoBytes>::max();

NanoBytes saturating_add(NanoBytes a, NanoBytes b) { return a > kMaxNano - b ? kMaxNano : a + b; }

NanoBytes burst_of(const PacingPolicy& policy) {
  // The bucket holds one second of the rate, capped at the largest packet that can be admitted.
  return NanoBytes{std::min(policy.bytes_per_second, kMaxAdmissionBytes)} * kNanoPerByte;
}

std::uint64_t elapsed_ns(Instant from, Instant to) {
  // A clock that has not advanced earns nothing; a negative span would turn into a huge unsigned
  // number.
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
}

// Credit accrued at `rate` bytes per second over the time from `from` to `to`.
NanoBytes accrued(Instant from, Instant to, std::uint64_t rate) { return NanoBytes{elapsed_ns(from, to)} * rate; }

PolicyValue value_of(std::optional<PacingPolicy> policy) {
  if (!policy) return {};
  return {.has_policy = true, .bytes_per_second = policy->bytes_per_second, .work_quantum_bytes = policy->work_quantum_bytes};
}

}  // namespace

DownloadBudget::DownloadBudget(std::shared_ptr<common::rt::Clock> clock)
    : clock_(std::move(clock)), budget_id_(common::uuid::random_v4()), last_refill_(clock_->now()), deadlines_(clock_) {}

void DownloadBudget::apply_assignment(std::uint64_t relay_connection, std::optional<PacingPolicy> assignment) {
  std::optional<PacingPolicy> effective;
  std::uint64_t revision = 0;
  {
    std::lock_guard lock(mutex_);
    // Read before `apply` replaces it, since the time up to now is still owed at the old rate.
    const auto old = policy_.effective();
    if (!policy_.apply(relay_connection, assignment)) return;
    effective = policy_.effective();
    revision = policy_.revision();
    // The bucket is brought up to date under the old policy first.
    const auto now = clock_->now();
    credit_ = old ? std::min(saturating_add(credit_, accrued(last_refill_, now, old->bytes_per_second)), burst_of(*old)) : 0;
    last_refill_ = now;
    if (old && old->bytes_per_second != 0) {
      // Credit already earned carries over but is cut to the new burst: 800 bytes saved at 1000
      // bytes per second become 500 when the rate falls to 500, and stay 800 when it rises to
      // 2000.
      credit_ = effective ? std::min(credit_, burst_of(*effective)) : 0;
    } else {
      credit_ = effective ? burst_of(*effective) : 0;  // a bucket that was not filling starts full
    }
    // Stored under the lock, so concurrent assignments are published in the order they were
    // applied.
    watch_.store(value_of(effective));
  }
  client::pacing::log_policy_change("download", budget_id_, revision, effective);
}

common::Result<Admission, PacingDeadlineError> DownloadBudget::try_admit(std::uint64_t bytes) {
  if (bytes > kMaxAdmissionBytes) return std::unexpected(PacingDeadlineError{PacingDeadlineError::Kind::PacketTooLarge});
  const NanoBytes need = NanoBytes{bytes} * kNanoPerByte;
  std::lock_guard lock(mutex_);
  const auto now = clock_->now();
  const auto effective = policy_.effective();
  // Without a policy nothing is charged. The credit left here does not matter later, as
  // `apply_assignment` fills the bucket afresh when a policy arrives.
  if (!effective) {
    credit_ = std::min(credit_, need);
    last_refill_ = now;
    return Admission{Admission::Kind::Unpaced};
  }
  const std::uint64_t rate = effective->bytes_per_second;
  // The ceiling rises to the packet's own need, or a packet larger than the burst could never be
  // admitted. At 1000 bytes per second, a 3000-byte packet facing a full bucket of 1000 waits 2 s
  // for the rest.
  credit_ = std::min(saturating_add(credit_, accrued(last_refill_, now, rate)), std::max(burst_of(*effective), need));
  last_refill_ = now;
  // Has to stay ahead of the division below. With a zero rate even an empty packet is blocked.
  if (rate == 0) return Admission{Admission::Kind::Blocked};
  if (credit_ >= need) {
    credit_ -= need;
    return Admission{Admission::Kind::Admitted};
  }
  const NanoBytes missing = need - credit_;
  // Rounded up, so the credit is enough at the returned instant: 1 byte missing at 3 bytes per
  // second gives 333,333,334 ns. Nothing is reserved, and another caller may take the credit
  // first.
  const auto wait_ns = static_cast<std::int64_t>((missing + rate - 1) / rate);
  return Admission{Admission::Kind::WaitUntil, now + std::chrono::nanoseconds(wait_ns)};
}

asio::awaitable<void> DownloadBudget::policy_changed(std::uint64_t seen) { co_await watch_.changed(seen); }

asio::awaitable<common::Result<void, PacingDeadlineError>> DownloadBudget::wait(std::uint64_t bytes) {
  for (;;) {
    // The watch's version before the attempt: a change after it is never missed.
    const std::uint64_t seen = watch_.snapshot().second;
    auto attempt = try_admit(bytes);
    if (!attempt) co_return std::unexpected(attempt.error());
    switch (attempt->kind) {
      case Admission::Kind::Admitted:
      case Admission::Kind::Unpaced: co_return common::Result<void, PacingDeadlineError>{};
      // At rate zero time earns nothing, so only a policy change can end this wait.
      case Admission::Kind::Blocked: {
        auto timer = metrics::receive_phases::start_phase(metrics::SendPhaseMetrics::global(), kDownloadPacingWait);
        co_await policy_changed(seen);
        timer.finish(metrics::Outcome::Succeeded);
        break;
      }
      case Admission::Kind::WaitUntil: {
        auto timer = metrics::receive_phases::start_phase(metrics::SendPhaseMetrics::global(), kDownloadPacingWait);
        // The policy watch goes along with the instant because a new rate makes that instant
        // obsolete. The callback holds `this`, so the budget must outlive the wait.
        auto woken = co_await deadlines_.wait_until(attempt->until, [this, seen] { return policy_changed(seen); });
        if (!woken) {
          timer.finish(metrics::Outcome::Failed);
          co_return std::unexpected(woken.error());
        }
        timer.finish(metrics::Outcome::Succeeded);
        break;
      }
    }
  }
}

// An empty optional means the caller has to wait. A refusal comes back filled with the error, so
// an oversized packet fails at once.
std::optional<common::Result<DownloadAdmission, std::string>> DownloadBudget::admit_at_once(std::uint64_t bytes) {
  auto attempt = try_admit(bytes);
  if (!attempt) return std::unexpected(attempt.error().text());
  if (attempt->kind == Admission::Kind::Admitted || attempt->kind == Admission::Kind::Unpaced)
    return DownloadAdmission::Admitted;
  return std::nullopt;  // a refill at most: nothing was taken
}

asio::awaitable<common::Result<DownloadAdmission, std::string>> DownloadBudget::wait_for_admission(
    std::uint64_t bytes, Instant deadline, common::rt::Clock& clock) {
  // An admission that needs no wait wins over the deadline as the race below would have it, with
  // no timer armed for it.
  if (auto at_once = admit_at_once(bytes)) co_return std::move(*at_once);
  // The refill runs on the budget's own clock, the deadline on the one passed in.
  auto admitted = wait(bytes);
  auto expiry = clock.sleep_until(deadline);
  auto first = co_await common::rt::select_biased(std::move(admitted), std::move(expiry));
  if (first.index() == 1) co_return DownloadAdmission::Expired;
  auto& result = std::get<0>(first);
  if (!result) co_return std::unexpected(result.error().text());
  co_return DownloadAdmission::Admitted;
}

std::uint64_t DownloadBudget::policy_revision() const {
  std::lock_guard lock(mutex_);
  return policy_.revision();
}

NanoBytes DownloadBudget::credit() const {
  std::lock_guard lock(mutex_);
  // As of the last refill, in billionths of a byte; time passed since then is not included.
  return credit_;
}

}  // namespace vantor_client_lib::download_pacing
