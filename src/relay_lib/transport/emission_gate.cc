/*
 * Turns bandwidth policy and elapsed time into byte credit, and hands that credit and shared
 * capacity to packets as reservations. An admission settles the earned credit and takes its bytes
 * at once if nobody waits. Otherwise it queues a waiter with a reply channel and suspends. One
 * scheduler task per gate decides one step at a time under the mutex and sends the reply after
 * unlocking. Reservations point back to the shared state and return their bytes on release, which
 * wakes the scheduler to decide again. Each change to credit, reserved bytes or rate is preceded
 * by a refill, so elapsed time is credited at the rate that applied.
 */
#include "relay_lib/transport/emission_gate.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/result.h"
#include "common/rt/deadline.h"
#include "common/rt/notify.h"
#include "common/rt/oneshot.h"

namespace relay_lib::transport::emission_gate {

namespace asio = boost::asio;

namespace {

constexpr NanoBytes kMax = ~NanoBytes{0};

NanoBytes add_sat(NanoBytes a, NanoBytes b) { return a > kMax - b ? kMax : a + b; }
NanoBytes sub_sat(NanoBytes a, NanoBytes b) { return a > b ? a - b : 0; }
// The division tests for overflow before multiplying, and the zero check keeps that division
// valid.
NanoBytes mul_sat(NanoBytes a, NanoBytes b) { return a != 0 && b > kMax / a ? kMax : a * b; }
// Rounds up so a computed wait is never a nanosecond short of the credit it waits for: 7 over 2
// gives 4. The divisor must not be zero.
NanoBytes ceil_div(NanoBytes a, NanoBytes b) { return a / b + (a % b != 0 ? 1 : 0); }

// Nanoseconds from `now` until `later` (0 when it has passed).
NanoBytes nanos_until(Instant now, Instant later) {
  auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(later - now).count();
  return d > 0 ? static_cast<NanoBytes>(d) : 0;
}

// `now` plus `nanos`, or none beyond the clock's range.
std::optional<Instant> plus_nanos(Instant now, NanoBytes nanos) {
  auto room = nanos_until(now, Instant::max());
  // The room came from a signed 64-bit nanosecond count, so any smaller value also fits the signed
  // cast below.
  if (nanos >= room) return std::nullopt;
  return now + std::chrono::duration_cast<Instant::duration>(std::chrono::nanoseconds(static_cast<std::int64_t>(nanos)));
}

EmissionError error(EmissionError::Kind kind) { return EmissionError{kind}; }

}  // namespace

std::string_view EmissionError::text() const {
  switch (kind) {
    case Kind::ExceedsReceiveLimit: return "emission exceeds receive limit";
    case Kind::Expired: return "signed packet expired before transport emission";
    case Kind::CreditBeforeExpiry: return "signed packet cannot acquire emission credit before expiry";
    case Kind::CapacityBeforeExpiry: return "signed packet cannot acquire emission capacity before expiry";
    case Kind::AdmissionCapacity: return "emission admission capacity exhausted";
    case Kind::AdmissionSequence: return "emission admission sequence exhausted";
    case Kind::SchedulerStopped: return "emission scheduler stopped before reservation";
    case Kind::CannotResize: return "emission reservation cannot be resized";
    case Kind::ExceedsReservedBound: return "emission exceeds reserved byte bound";
    case Kind::PolicyChanged: return "emission policy changed before write";
  }
  return "emission error";
}

using Reply = common::Result<EmissionReservation, EmissionError>;

struct Waiter {
  std::optional<Instant> deadline;
  NanoBytes need;
  std::uint32_t bypassed = 0;
  common::rt::oneshot::Sender<Reply> reply;
};

// One scheduling decision: a reply to send, a wait, or the end of the scheduler.
struct Deliver {
  common::rt::oneshot::Sender<Reply> reply;
  Reply result;
};
struct Wait {
  // None means only a notification can end the wait.
  std::optional<Instant> until;
};
struct Stop {};
using Step = std::variant<Deliver, Wait, Stop>;

struct GateState : std::enable_shared_from_this<GateState> {
  // The clock member is declared before last_refill and so is initialised first; the parameter is
  // already moved from by then.
  explicit GateState(std::shared_ptr<common::rt::Clock> c) : clock(std::move(c)), last_refill(clock->now()) {}

  std::shared_ptr<common::rt::Clock> clock;
  common::rt::Notify notifier;  // the scheduler is its listener; it registers before each step

  // Everything below is guarded by `mutex`.
  mutable std::mutex mutex;
  // None means no accounting, 0 makes every packet wait, and a positive value is the rate in bytes
  // per second.
  std::optional<std::uint64_t> policy;
  Instant last_refill;
  NanoBytes credit = 0;
  NanoBytes burst = 0;
  NanoBytes reserved = 0;
  // Grows when the policy changes in kind, not when one positive rate replaces another. Credit
  // goes back only to the generation it was taken from.
  std::uint64_t generation = 0;
  std::map<std::uint64_t, Waiter> waiters;
  // Invariant: a sequence is in `needs` (and in `deadlines` when it has one) exactly while it is
  // in `waiters`; remove_waiter is the only way out of all three.
  std::map<NanoBytes, std::set<std::uint64_t>> needs;
  std::set<std::pair<Instant, std::uint64_t>> deadlines;
  std::uint64_t next_sequence = 0;
  bool scheduler_running = false;

  NanoBytes free_capacity() const { return sub_sat(kCapacity, reserved); }
  bool has_rate() const { return policy && *policy > 0; }

  // The largest queued need lifts the ceiling above the burst, or a big packet could never be
  // served. At 1,000 bytes per second the burst is 1,000 bytes; a queued 1,500-byte packet raises
  // the ceiling to 1,500, reached after 1.5 seconds from zero. Free capacity still bounds it.
  NanoBytes credit_ceiling() const {
    NanoBytes largest_need = needs.empty() ? 0 : needs.rbegin()->first;
    return std::min(free_capacity(), std::max(burst, largest_need));
  }

  void refill(Instant now) {
    auto t = std::max(now, last_refill);
    if (policy) {
      // Rate times nanoseconds is already in nano-bytes: 1,000 bytes per second over 2,000,000 ns
      // gives 2 x 10^9, which is 2 bytes. Clamping t to last_refill means a clock reading from the
      // past earns nothing and does not move the mark back.
      auto gained = mul_sat(NanoBytes{*policy}, nanos_until(last_refill, t));
      credit = std::min(add_sat(credit, gained), credit_ceiling());
    }
    last_refill = t;
  }

  // Nanoseconds until the credit covers `need` at the current rate (rate > 0).
  NanoBytes credit_wait(NanoBytes need) const { return ceil_div(sub_sat(need, credit), NanoBytes{*policy}); }

  // With the lock held: the reservation when nobody queues ahead and the policy lets it go now
  // (no accounting, or the credit and room for it taken); none when it must wait.
  std::optional<EmissionReservation> admit_at_once(NanoBytes need) {
    // Newcomers may not overtake the queue, even when their own size would fit.
    if (!waiters.empty()) return std::nullopt;
    // Uncounted: nothing was taken from credit or capacity, so its release gives nothing back.
    if (!policy) return EmissionReservation(shared_from_this(), need, generation, false, false);
    if (*policy > 0 && credit >= need && free_capacity() >= need) {
      credit -= need;
      reserved = add_sat(reserved, need);
      return EmissionReservation(shared_from_this(), need, generation, true, false);
    }
    return std::nullopt;
  }

  std::optional<Instant> earliest_deadline() const {
    if (deadlines.empty()) return std::nullopt;
    return deadlines.begin()->first;
  }

  // The sequence must be queued, since an absent one yields an empty node with no waiter to read.
  // Emptied size sets are erased, so the first and last keys of `needs` are sizes really waiting
  // and their sets have a first element.
  Waiter remove_waiter(std::uint64_t sequence) {
    auto node = waiters.extract(sequence);
    auto& waiter = node.mapped();
    auto need = needs.find(waiter.need);
    need->second.erase(sequence);
    if (need->second.empty()) needs.erase(need);
    if (waiter.deadline) deadlines.erase({*waiter.deadline, sequence});
    return std::move(waiter);
  }

  // The caller has checked that credit and free capacity cover the need.
  Deliver grant_waiter(std::uint64_t sequence) {
    auto waiter = remove_waiter(sequence);
    credit = sub_sat(credit, waiter.need);
    reserved = add_sat(reserved, waiter.need);
    return Deliver{std::move(waiter.reply),
                   EmissionReservation(shared_from_this(), waiter.need, generation, true, true)};
  }

  Deliver fail_waiter(std::uint64_t sequence, EmissionError::Kind kind) {
    return Deliver{remove_waiter(sequence).reply, std::unexpected(error(kind))};
  }

  // Makes at most one delivery per call, so several expired waiters take several steps. The order
  // matters: expiry first, then the policies without a rate, then the head, then a smaller waiter,
  // and last the wait. Sequences grow with arrival, so the head is the oldest waiter.
  Step schedule_step() {
    std::lock_guard lock(mutex);
    auto now = clock->now();
    refill(now);
    if (waiters.empty()) {
      // Cleared under the lock that admissions queue under: a new waiter is either seen here or
      // finds the flag clear and spawns the next scheduler.
      scheduler_running = false;
      return Stop{};
    }
    auto& [head_sequence, head] = *waiters.begin();
    if (!deadlines.empty() && deadlines.begin()->first <= now) {
      auto sequence = deadlines.begin()->second;
      bool short_of_capacity = free_capacity() < waiters.at(sequence).need;
      return fail_waiter(sequence, short_of_capacity ? EmissionError::Kind::CapacityBeforeExpiry
                                                     : EmissionError::Kind::Expired);
    }
    if (!policy) {
      auto waiter = remove_waiter(head_sequence);
      return Deliver{std::move(waiter.reply),
                     EmissionReservation(shared_from_this(), waiter.need, generation, false, true)};
    }
    // Must precede the credit computations below, which divide by the rate. Only a deadline or a
    // notification can help here.
    if (*policy == 0) return Wait{earliest_deadline()};

    if (credit >= head.need && free_capacity() >= head.need) return grant_waiter(head_sequence);
    // Credit that arrives exactly at the deadline is too late, because that instant already counts
    // as expired. With no credit, 500 bytes at 1,000 per second take 500 ms: a deadline 500 ms
    // away fails now, one 501 ms away keeps waiting. With capacity short, the head is not judged
    // here.
    if (free_capacity() >= head.need && head.deadline && credit_wait(head.need) >= nanos_until(now, *head.deadline)) {
      return fail_waiter(head_sequence, EmissionError::Kind::CreditBeforeExpiry);
    }
    // The head is blocked, so the smallest waiter, oldest first among equals, may go ahead if it
    // fits now. The limit per head keeps a stream of small packets from starving a large one.
    if (head.bypassed < kMaxBypasses) {
      auto smallest = needs.begin()->first;
      auto candidate = *needs.begin()->second.begin();
      auto available = std::min(free_capacity(), credit);
      if (candidate != head_sequence && available >= smallest) {
        bool head_would_miss = false;
        if (head.deadline) {
          // The head's wait if the candidate takes its credit first. At 1,000 bytes per second
          // with 200 in credit, a 1,000-byte head and a 100-byte candidate give (1,000 + 100 -
          // 200) / 1,000 = 0.9 s instead of 0.8 s, so the head's deadline must lie beyond 0.9 s.
          auto wait = ceil_div(sub_sat(add_sat(head.need, smallest), credit), NanoBytes{*policy});
          head_would_miss = wait >= nanos_until(now, *head.deadline);
        }
        if (!head_would_miss) {
          ++head.bypassed;
          return grant_waiter(candidate);
        }
      }
    }
    auto d = earliest_deadline();
    // Time alone does not free capacity; a release or resize does, and both notify. Hence no
    // credit timer is set.
    if (free_capacity() < head.need) return Wait{d};
    auto t = plus_nanos(now, credit_wait(head.need));
    if (!t) return Wait{d};
    return Wait{d ? std::min(*t, *d) : *t};
  }

  // Removes an admission's waiter if it is still queued; true when it did.
  bool withdraw_waiter(std::uint64_t sequence) {
    std::optional<Waiter> removed;
    {
      std::lock_guard lock(mutex);
      // The scheduler may have answered this waiter already, and remove_waiter needs a queued
      // sequence.
      if (!waiters.contains(sequence)) return false;
      removed.emplace(remove_waiter(sequence));
    }
    return true;  // the reply sender is dropped here, outside the lock
  }
};

namespace {

// Ends the scheduler's claim when its task is destroyed unfinished (a runtime shut down), so that
// a later admission spawns a new one.
struct SchedulerClaim {
  std::shared_ptr<GateState> state;
  bool stopped = false;
  ~SchedulerClaim() {
    // After a regular stop the flag was cleared by schedule_step, and a newer scheduler may have
    // set it since. Clearing it again would allow two to run.
    if (stopped) return;
    std::lock_guard lock(state->mutex);
    state->scheduler_running = false;
  }
};

asio::awaitable<void> scheduler_task(std::shared_ptr<GateState> state) {
  SchedulerClaim claim{state};
  for (;;) {
    // Taken before the state is read, so a change made between the step and the wait below still
    // wakes the task.
    auto listener = state->notifier.waiter();
    auto step = state->schedule_step();
    if (auto* deliver = std::get_if<Deliver>(&step)) {
      // A receiver that is gone hands the reservation back; dropping it here returns its bytes.
      (void)deliver->reply.send(std::move(deliver->result));
      continue;
    }
    if (std::holds_alternative<Stop>(step)) {
      claim.stopped = true;
      co_return;
    }
    auto until = std::get<Wait>(step).until;
    // Whether the timer or a notification comes first does not matter: the loop decides afresh
    // from the current state.
    if (until) {
      (void)co_await common::rt::with_timer(listener.wait(), state->clock->sleep_until(*until));
    } else {
      co_await listener.wait();
    }
  }
}

// Withdraws the admission's waiter however its wait ends, also when the admission is dropped.
struct WithdrawOnExit {
  std::shared_ptr<GateState> state;
  std::uint64_t sequence;
  ~WithdrawOnExit() {
    // Notifies only if the waiter was still queued. Its departure can make another waiter the
    // head, or leave the queue empty so the scheduler can end.
    if (state->withdraw_waiter(sequence)) state->notifier.notify_one();
  }
};

}  // namespace

// Taking the gate pointer disarms the source: its release() then finds no gate and returns
// nothing.
EmissionReservation::EmissionReservation(EmissionReservation&& other) noexcept
    : gate_(std::move(other.gate_)), amount_(other.amount_), generation_(other.generation_), counted_(other.counted_),
      started_(other.started_), queued_(other.queued_) {}

EmissionReservation& EmissionReservation::operator=(EmissionReservation&& other) noexcept {
  if (this != &other) {
    // The bytes held so far must go back first, or they would stay reserved with no owner.
    release();
    gate_ = std::move(other.gate_);
    amount_ = other.amount_;
    generation_ = other.generation_;
    counted_ = other.counted_;
    started_ = other.started_;
    queued_ = other.queued_;
  }
  return *this;
}

common::Result<void, EmissionError> EmissionReservation::start() {
  if (!gate_) return std::unexpected(error(EmissionError::Kind::PolicyChanged));
  std::lock_guard lock(gate_->mutex);
  // Without a policy any reservation may start, whatever its generation. One granted uncounted
  // before a rate was installed fails here, so its bytes do not escape the accounting.
  if (!gate_->policy || (gate_->has_rate() && gate_->generation == generation_)) {
    started_ = true;
    return {};
  }
  return std::unexpected(error(EmissionError::Kind::PolicyChanged));
}

void EmissionReservation::clear_started() {
  if (!gate_) {
    started_ = false;
    return;
  }
  std::lock_guard lock(gate_->mutex);
  started_ = false;
}

// Gives the verdict start() would give, without marking the write begun.
bool EmissionReservation::is_denied() const {
  if (!gate_) return true;
  std::lock_guard lock(gate_->mutex);
  if (!gate_->policy) return false;
  if (*gate_->policy == 0) return true;
  return gate_->generation != generation_;
}

common::Result<void, EmissionError> EmissionReservation::resize(std::uint64_t size) {
  if (size == 0 || size > kCapacityBytes || started_ || !gate_) {
    return std::unexpected(error(EmissionError::Kind::CannotResize));
  }
  auto wanted = NanoBytes{size} * kNanoPerByte;
  if (wanted > amount_) return std::unexpected(error(EmissionError::Kind::ExceedsReservedBound));
  bool shrunk = wanted < amount_;
  {
    std::lock_guard lock(gate_->mutex);
    auto& g = *gate_;
    if (g.policy && (*g.policy == 0 || g.generation != generation_)) {
      return std::unexpected(error(EmissionError::Kind::PolicyChanged));
    }
    if (shrunk && counted_) {
      auto difference = amount_ - wanted;
      // Settles elapsed time before the reserved bytes drop, since lower reservations raise the
      // credit ceiling.
      g.refill(g.clock->now());
      g.reserved = sub_sat(g.reserved, difference);
      // Shrinking 1,000 bytes to 400 returns 600 to capacity and, within the same generation, 600
      // to credit, as far as the ceiling allows.
      if (g.generation == generation_) g.credit = std::min(add_sat(g.credit, difference), g.credit_ceiling());
    }
    amount_ = wanted;
  }
  if (shrunk) gate_->notifier.notify_waiters();
  return {};
}

void EmissionReservation::release() {
  // Moving the pointer out makes a second call do nothing, and the local share keeps the mutex
  // alive until the end.
  auto gate = std::move(gate_);
  if (!gate || !counted_) return;
  {
    std::lock_guard lock(gate->mutex);
    gate->refill(gate->clock->now());
    gate->reserved = sub_sat(gate->reserved, amount_);
    // A started reservation has spent its credit, so only its capacity returns. After a change of
    // generation the credit was set anew and must not be topped up from the old one.
    if (gate->generation == generation_ && !started_) {
      gate->credit = std::min(add_sat(gate->credit, amount_), gate->credit_ceiling());
    }
  }
  counted_ = false;
  gate->notifier.notify_waiters();
}

EmissionGate::EmissionGate(std::shared_ptr<common::rt::Clock> clock)
    : state_(std::make_shared<GateState>(std::move(clock))) {}

const std::shared_ptr<common::rt::Clock>& EmissionGate::clock() const { return state_->clock; }

void EmissionGate::set_policy(bool enabled, std::uint64_t rate, std::uint32_t work_quantum) {
  {
    std::lock_guard lock(state_->mutex);
    auto& g = *state_;
    // Repeating the same rate changes nothing, so it cannot refresh the credit; a different work
    // quantum alone is ignored too.
    if ((!g.policy && !enabled) || (enabled && g.policy == rate)) return;
    g.refill(g.clock->now());
    bool had_rate = g.has_rate();
    g.policy = enabled ? std::optional(rate) : std::nullopt;
    // One second's worth of bytes, capped at the capacity: a rate of 5,000,000 gives 1,049,088
    // bytes.
    g.burst = enabled ? NanoBytes{std::min(rate, kCapacityBytes)} * kNanoPerByte : 0;
    // Going from one positive rate to another keeps credit and generation, so live reservations
    // stay valid. Otherwise the credit restarts at the smallest of quantum, rate and capacity:
    // quantum 1,500 at rate 1,000 starts with 1,000 bytes. Reserved bytes are left alone, as their
    // holders still return them.
    if (!(had_rate && g.has_rate())) {
      ++g.generation;
      auto start = std::min({std::uint64_t{work_quantum}, rate, kCapacityBytes});
      g.credit = enabled ? std::min(g.credit_ceiling(), NanoBytes{start} * kNanoPerByte) : 0;
    }
  }
  state_->notifier.notify_waiters();
}

std::optional<common::Result<EmissionReservation, EmissionError>> EmissionGate::try_admit(
    std::uint64_t size, std::optional<Instant> deadline) const {
  using Answer = common::Result<EmissionReservation, EmissionError>;
  if (size > kCapacityBytes) return Answer(std::unexpected(error(EmissionError::Kind::ExceedsReceiveLimit)));
  std::lock_guard lock(state_->mutex);
  auto& g = *state_;
  auto now = g.clock->now();
  if (deadline && now >= *deadline) return Answer(std::unexpected(error(EmissionError::Kind::Expired)));
  g.refill(now);
  if (auto granted = g.admit_at_once(NanoBytes{size} * kNanoPerByte)) return Answer(std::move(*granted));
  return std::nullopt;
}

asio::awaitable<common::Result<EmissionReservation, EmissionError>> EmissionGate::admit(
    std::uint64_t size, std::optional<Instant> deadline, std::optional<EmissionReservation> previous) const {
  if (size > kCapacityBytes) co_return std::unexpected(error(EmissionError::Kind::ExceedsReceiveLimit));
  // A share of its own, so the state outlives the EmissionGate while this coroutine waits.
  auto state = state_;
  std::uint64_t sequence = 0;
  std::optional<common::rt::oneshot::Receiver<Reply>> reply;
  bool spawn = false;
  // A traded-in reservation wakes every listener once the lock is given up, however this ends.
  struct WakeAllOnExit {
    GateState& state;
    bool armed = false;
    ~WakeAllOnExit() {
      if (armed) state.notifier.notify_waiters();
    }
  } traded{*state};
  {
    std::lock_guard lock(state->mutex);
    auto& g = *state;
    auto now = g.clock->now();
    if (deadline && now >= *deadline) co_return std::unexpected(error(EmissionError::Kind::Expired));
    g.refill(now);
    auto need = NanoBytes{size} * kNanoPerByte;
    if (previous && previous->gate_ == state && previous->counted_) {
      g.reserved = sub_sat(g.reserved, previous->amount_);
      if (previous->generation_ == g.generation && !previous->started_) {
        // This need is not yet in the index, so credit_ceiling() does not know it. Trading 1,500
        // bytes for 1,500 at a burst of 1,000 would otherwise trim the credit to 1,000 and force a
        // wait for bytes already held.
        g.credit = std::min({add_sat(g.credit, previous->amount_), g.free_capacity(), std::max(g.credit_ceiling(), need)});
      }
      // Keeps the old reservation's own release from returning the same bytes again.
      previous->counted_ = false;
      traded.armed = true;
    }
    if (auto granted = g.admit_at_once(need)) co_return std::move(*granted);
    // Refuses early when credit alone would come too late. With capacity short the packet queues
    // instead.
    if (g.has_rate() && g.free_capacity() >= need && deadline &&
        g.credit_wait(need) >= nanos_until(now, *deadline)) {
      co_return std::unexpected(error(EmissionError::Kind::CreditBeforeExpiry));
    }
    if (g.waiters.size() >= kMaxWaiters) co_return std::unexpected(error(EmissionError::Kind::AdmissionCapacity));
    // Sequences never wrap, so map order stays arrival order.
    if (g.next_sequence == UINT64_MAX) co_return std::unexpected(error(EmissionError::Kind::AdmissionSequence));
    sequence = g.next_sequence++;
    auto [tx, rx] = common::rt::oneshot::channel<Reply>();
    reply.emplace(std::move(rx));
    g.waiters.emplace(sequence, Waiter{deadline, need, 0, std::move(tx)});
    g.needs[need].insert(sequence);
    if (deadline) g.deadlines.emplace(*deadline, sequence);
    // Set under the lock, so of several admissions that queue together only the one that found it
    // clear spawns.
    spawn = !std::exchange(g.scheduler_running, true);
  }
  WithdrawOnExit withdraw{state, sequence};
  if (spawn) {
    asio::co_spawn(co_await asio::this_coro::executor, scheduler_task(state), asio::detached);
  } else {
    // The running scheduler may be asleep on a wait computed without this waiter.
    state->notifier.notify_one();
  }
  auto received = co_await reply->receive();
  if (!received) co_return std::unexpected(error(EmissionError::Kind::SchedulerStopped));
  co_return std::move(*received);
}

GateSnapshot EmissionGate::snapshot() const {
  std::lock_guard lock(state_->mutex);
  auto& g = *state_;
  return {g.policy, g.credit, g.reserved, g.generation, g.waiters.size(), g.needs.size(), g.deadlines.size(),
          g.scheduler_running};
}

}  // namespace relay_lib::transport::emission_gate
