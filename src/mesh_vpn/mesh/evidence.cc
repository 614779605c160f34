#include "mesh_vpn/mesh/evidence.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/log.h"
#include "common/random.h"
#include "common/rt/race.h"
#include "common/rt/select.h"
#include "mesh_vpn/label.h"
#include "relay_lib/circuit/health.h"
#include "relay_lib/circuit/manager.h"

namespace mesh_vpn::mesh::evidence {
namespace {

constexpr std::string_view kTarget = "mesh_vpn::mesh::evidence";
namespace ledger = relay_lib::circuit::attempt_ledger;

std::uint64_t random_below(std::uint64_t n) { return common::random::u64() % n; }

}  // namespace

AdmissionEvidence::AdmissionEvidence(std::string name, std::shared_ptr<relay_lib::circuit::CircuitManager> circuits)
    : name_(std::move(name)),
      circuits_(circuits),
      attempts_(std::move(circuits), kPendingCapacity, common::Duration::from_secs(kAttemptLifetimeSeconds)) {}

void record_attempt(AdmissionEvidence& store, std::string route, std::string peer, common::Instant sent_at,
                    std::uint8_t kind) {
  ledger::AttemptRecord record{.circuit_key = std::move(route),
                               .local_identity = store.name(),
                               .target = peer,
                               .message_key = fmt::format("admission kind {}", kind),
                               .first_queued = sent_at,
                               .sent_at = sent_at,
                               .first_attempt = true};
  if (auto stored = store.attempts().track(peer, std::move(record)); !stored) {
    common::log::warn(kTarget, "VPN admission evidence not recorded", {{"error", stored.error().text()}});
    return;
  }
  store.changed().notify_waiters();
}

void admission_response(AdmissionEvidence& store, std::string_view responder) {
  admission_response(store, responder, common::Instant::now());
}

void admission_response(AdmissionEvidence& store, std::string_view responder, common::Instant now) {
  const std::string peer(responder);
  // The one pending attempt awaits someone else's answer: it stays for its own peer.
  auto pending = store.attempts().get(peer);
  if (!pending || pending->target != peer) {
    if (store.attempts().size() > 0) common::log::warn(kTarget, "VPN admission response came from an unexpected peer");
    return;
  }
  // Taken only while it is still the attempt looked at: a newer one of the peer stays.
  auto taken = store.attempts().withdraw(peer, pending->sent_at);
  if (!taken) return;
  relay_lib::circuit::record_ack(store.circuits(), taken->circuit_key, taken->target, taken->sent_at, now,
                                 /*sample_allowed=*/true);
  store.changed().notify_waiters();
}

std::string_view text(Stale s) { return s == Stale::RouteLost ? "RouteLost" : "Expired"; }

std::vector<SettledAttempt> sweep(AdmissionEvidence& store, common::Instant now) {
  std::vector<SettledAttempt> settled;
  for (auto& stale : store.attempts().take_stale(now)) {
    const Stale why = stale.route_usable ? Stale::Expired : Stale::RouteLost;
    common::log::debug(kTarget, "VPN admission attempt settled without response", {{"stale", why == Stale::Expired}});
    settled.push_back({.peer = std::move(stale.key), .record = std::move(stale.record), .stale = why});
  }
  return settled;
}

boost::asio::awaitable<void> run(std::shared_ptr<AdmissionEvidence> store, std::shared_ptr<common::rt::Clock> clock,
                                 common::rt::CancellationToken token) {
  // The token loses nearly every race of the loop: its wait stays registered from one to the next.
  auto cancelled = common::rt::KeptWait::cancelled(token);
  for (;;) {
    // Each round first spends from the thread's cooperative budget, so that a store kept busy by
    // recordings still lets other tasks run.
    if (common::rt::race_detail::budget_spent()) {
      auto yielding = common::rt::race_detail::yield_now();
      co_await std::move(yielding);
    }
    // Registered before the earliest expiry is read, so a recording in between is not missed.
    auto change = store->changed().waiter();
    const std::optional<common::Instant> earliest = store->attempts().next_expiry();
    // An attempt is due once it is more than 30 s old: wake one tick after its expiry instant.
    std::optional<common::rt::Clock::Instant> wake;
    if (earliest) wake = earliest->time_point() + common::rt::Clock::Duration(1);

    const auto ready = [&] {
      return std::array<bool, 3>{token.is_cancelled(), change.notified(), wake && clock->now() >= *wake};
    };
    auto now_ready = ready();
    if (std::none_of(now_ready.begin(), now_ready.end(), [](bool r) { return r; })) {
      namespace arm = common::rt::arm;
      // (Named values: g++ 12 destroys temporaries inside a co_await twice.)
      // Without an expiry the race has two arms, not an absent third: an absent arm ends only when
      // the race asks it to, and a race whose other arms end with their context going down asks
      // nothing, so the task would stay suspended for ever.
      if (wake) {
        auto first = common::rt::first_of(common::rt::Race::Fair, arm::kept(cancelled), arm::notified(change),
                                          arm::timer(*clock, *wake));
        (void)co_await std::move(first);
      } else {
        auto first = common::rt::select_random(arm::kept(cancelled), arm::notified(change));
        (void)co_await std::move(first);
      }
      now_ready = ready();
    }
    // Of the arms ready together, one drawn at random wins, so none starves the others.
    const std::size_t start = static_cast<std::size_t>(random_below(now_ready.size()));
    std::size_t chosen = start;
    for (std::size_t i = 0; i < now_ready.size() && !now_ready[chosen]; ++i) chosen = (chosen + 1) % now_ready.size();
    if (!now_ready[chosen]) continue;
    if (chosen == 0) co_return;
    if (chosen == 1) continue;  // a new earliest expiry is read
    // The evidence's instants are the monotonic clock's, as its recorders give them.
    (void)sweep(*store, common::Instant(clock->now()));
  }
}

void AdmissionHistory::record(std::string_view identity, common::Instant at, std::uint8_t reason) {
  RefusedAdmission entry{.device = label::abbreviate_label(identity), .at = at, .reason = reason};
  common::PoisonGuard hold(mutex_);
  if (ring_.size() >= kHistoryCapacity) ring_.pop_front();
  ring_.push_back(std::move(entry));
}

std::vector<RefusedAdmission> AdmissionHistory::entries() const {
  common::PoisonGuard hold(mutex_);
  if (mutex_.poisoned()) return {};
  return {ring_.begin(), ring_.end()};
}

}  // namespace mesh_vpn::mesh::evidence
