/*
 * Keeps the runtime's shared status in cells that each have their own lock or are atomic. Setters
 * for texts and status compare under the cell's lock, write only on a difference, release the lock
 * and then run the observer, so the observer can call snapshot() without deadlocking. Traffic
 * notifications pass a time gate shared by all threads instead. Home DNS observations are accepted
 * only with the authorization the cell is bound to, so bind_home_dns has to come before
 * record_home_dns. A snapshot reads the cells group by group, so it is not a single instant across
 * all of them.
 */
#include "mesh_vpn/status.h"

#include <limits>
#include <system_error>
#include <utility>

#include "common/result.h"
#include "common/rt/notify.h"
#include "common/rt/watch.h"

namespace mesh_vpn::status {

namespace home_dns = userspace_gateway::home_dns;
using admission::home_authorization::HomeAuthorizationView;

namespace {
// In microseconds since started_at_, the unit last_notified_us_ is kept in.
constexpr std::uint64_t kActivityPeriodUs = 250'000;
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// The stored age plus the time since storing, saturating at the largest age instead of wrapping.
void advance_age(home_dns::HomeDnsObservation& o, std::chrono::nanoseconds elapsed) {
  // A `now` earlier than the storing instant gives a negative count, which would become a huge age
  // once cast to unsigned; the age then stays as stored.
  if (elapsed.count() <= 0) return;
  auto ns = static_cast<std::uint64_t>(elapsed.count());
  // Example: an age of 1 s 900,000,000 ns plus 2,300,000,000 ns gives nanos 1,200,000,000 and
  // seconds 2 + 1 = 3, so the result is 4 s 200,000,000 ns.
  std::uint64_t nanos = std::uint64_t{o.age_nanos} + ns % kNanosPerSecond;
  std::uint64_t seconds = ns / kNanosPerSecond + nanos / kNanosPerSecond;
  nanos %= kNanosPerSecond;
  // On overflow the builtin has already written the wrapped sum into age_seconds, so both fields
  // are overwritten with the largest age.
  if (__builtin_add_overflow(o.age_seconds, seconds, &o.age_seconds)) {
    o.age_seconds = std::numeric_limits<std::uint64_t>::max();
    o.age_nanos = kNanosPerSecond - 1;
    return;
  }
  o.age_nanos = static_cast<std::uint32_t>(nanos);
}
}  // namespace

std::string_view phase_name(Phase phase) {
  switch (phase) {
    case kStopped: return "stopped";
    case kStarting: return "starting";
    case kRunning: return "running";
    case kStopping: return "stopping";
    case kError: return "error";
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so a
  // compiler can still warn when a new phase is left out.
  return "unknown";
}

HostPairingState::HostPairingState() : changed_(std::make_unique<common::rt::Notify>()) {}
// Defined here because the header only forward-declares Notify, and unique_ptr needs the complete
// type to delete it.
HostPairingState::~HostPairingState() = default;

std::optional<PendingAccountPairing> HostPairingState::pending_account_pairing_slot() const {
  std::lock_guard lock(pending_mutex_);
  return pending_;
}

void HostPairingState::set_linked_account(LinkedAccount account) {
  std::lock_guard lock(linked_mutex_);
  linked_ = std::move(account);
}

std::optional<LinkedAccount> HostPairingState::take_linked_account() {
  std::lock_guard lock(linked_mutex_);
  // Reading and emptying happen in one step under the lock, so two takers cannot both get the same
  // link. Moving from linked_ alone would leave it engaged with a moved-from account.
  return std::exchange(linked_, std::nullopt);
}

// Passing nullopt withdraws the request. A passed deadline does not empty the slot; it only makes
// pending_account_pairing() return nothing.
void HostPairingState::set_pending_account_pairing(std::optional<PendingAccountPairing> request) {
  std::lock_guard lock(pending_mutex_);
  pending_ = std::move(request);
}

std::optional<PendingAccountPairing> HostPairingState::pending_account_pairing(
    std::chrono::system_clock::time_point now) const {
  std::lock_guard lock(pending_mutex_);
  if (!pending_ || !(pending_->deadline > now)) return std::nullopt;
  return pending_;
}

std::shared_ptr<VpnRuntimeState> VpnRuntimeState::create() { return std::make_shared<VpnRuntimeState>(Clock::now()); }

VpnRuntimeState::VpnRuntimeState(Clock::time_point started_at)
    : started_at_(started_at),
      host_pairing_(std::make_shared<HostPairingState>()),
      relay_revocation_(std::make_shared<common::rt::Watch<bool>>(false)) {}

void VpnRuntimeState::set_relay_revoked(bool revoked) {
  if (relay_revocation_->snapshot().first != revoked) relay_revocation_->store(revoked);
}

void VpnRuntimeState::set_observer(Observer observer) {
  {
    std::unique_lock lock(observer_mutex_);
    // An empty function becomes a null pointer, so notify_observer() has one test to make and
    // cannot call an empty std::function, which would throw.
    observer_ = observer ? std::make_shared<const Observer>(std::move(observer)) : nullptr;
  }
  // Stays true from here on, even when the observer is removed later; the gate then still runs,
  // but notify_observer() finds nothing to call.
  activity_notify_.store(true);
  notify_observer();
}

void VpnRuntimeState::notify_observer() const {
  std::shared_ptr<const Observer> observer;
  {
    std::shared_lock lock(observer_mutex_);
    // The copied pointer keeps the function alive after the lock is released, so an observer may
    // itself call set_observer. It also means a replaced observer can still be running when
    // set_observer returns, so what it captures must outlive such a call.
    observer = observer_;
  }
  if (observer) (*observer)();
}

void VpnRuntimeState::set_status(Phase phase, std::string message, std::optional<HomeRefusalReason> reason) {
  {
    std::unique_lock lock(status_mutex_);
    // Comparing and counting under one exclusive lock makes the revision rise by exactly one per
    // change: setting the same new status twice at revision 5 gives 6, then still 6.
    if (status_.phase == phase && status_.message == message && status_.refusal_reason == reason) return;
    status_.phase = phase;
    status_.message = std::move(message);
    status_.refusal_reason = reason;
    ++status_.revision;
  }
  notify_observer();
}

void VpnRuntimeState::set_status_text(Phase phase, std::string_view text) {
  set_status(phase, std::string(text), std::nullopt);
}

void VpnRuntimeState::set_status_error(const VpnError& error) {
  std::optional<HomeRefusalReason> reason;
  // Any other kind of error, or a rejection without a reason, passes nullopt and so clears the
  // reason left by an earlier refusal.
  if (error.kind() == VpnError::Kind::HomeRejected && error.reason() != nullptr) reason = *error.reason();
  set_status(kError, error.text(), reason);
}

void VpnRuntimeState::record_activity() {
  dropped_packets.fetch_add(1, std::memory_order_relaxed);
  notify_activity();
}

void VpnRuntimeState::notify_activity() { notify_activity_at(Clock::now()); }

void VpnRuntimeState::notify_activity_at(Clock::time_point now) {
  if (!activity_notify_.load(std::memory_order_relaxed)) return;
  auto since = now - started_at_;
  std::uint64_t now_us = 0;
  // An instant before started_at_ counts as 0, as a negative count must not reach the unsigned
  // cast.
  if (since.count() > 0) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    now_us = static_cast<std::uint64_t>(us);
  }
  std::uint64_t last = last_notified_us_.load(std::memory_order_relaxed);
  // Threads can arrive with clock readings out of order; one older than the last notification gets
  // 0 instead of a wrapped, huge gap. With last at 1,000,000, a call at 1,100,000 is dropped and
  // one at 1,250,000 passes.
  std::uint64_t elapsed = now_us >= last ? now_us - last : 0;
  if (elapsed < kActivityPeriodUs) return;
  // Of several threads that read the same `last`, one wins the exchange and notifies. The losers
  // return without retrying, and a dropped call is not queued.
  if (last_notified_us_.compare_exchange_strong(last, now_us)) notify_observer();
}

void VpnRuntimeState::set_identity(std::string text) {
  {
    std::unique_lock lock(identity_mutex_);
    if (identity_ == text) return;
    identity_ = std::move(text);
  }
  notify_observer();
}

void VpnRuntimeState::set_home_session_text(std::string text) {
  {
    std::unique_lock lock(home_session_mutex_);
    if (home_session_text_ == text) return;
    home_session_text_ = std::move(text);
  }
  notify_observer();
}

void VpnRuntimeState::set_relays(std::uint64_t count) {
  // exchange returns the old count in the same atomic step, so two threads setting the same new
  // count cause one notification.
  if (relays_.exchange(count) != count) notify_observer();
}

void VpnRuntimeState::set_without_home_routes(bool value) {
  if (without_home_routes_.exchange(value) != value) notify_observer();
}

bool VpnRuntimeState::set_home_internet(std::optional<HomeInternetStatus> state) {
  // The enum's underlying type is std::uint8_t, so its values are 0 to 255 and cannot collide with
  // -1 for none.
  const int value = state ? static_cast<int>(*state) : -1;
  if (home_internet_.exchange(value) == value) return false;
  notify_observer();
  return true;
}

std::optional<HomeInternetStatus> VpnRuntimeState::home_internet() const {
  const int value = home_internet_.load();
  if (value < 0) return std::nullopt;
  return static_cast<HomeInternetStatus>(value);
}

void VpnRuntimeState::set_unrecognised_host(std::optional<std::array<std::uint8_t, 16>> host_id) {
  {
    std::unique_lock lock(host_report_mutex_);
    if (unrecognised_host_ == host_id) return;
    unrecognised_host_ = host_id;
  }
  notify_observer();
}

std::optional<std::array<std::uint8_t, 16>> VpnRuntimeState::unrecognised_host() const {
  std::shared_lock lock(host_report_mutex_);
  return unrecognised_host_;
}

void VpnRuntimeState::set_host_policy_state(std::optional<Clock::time_point> deadline) {
  {
    std::unique_lock lock(host_report_mutex_);
    // Not compared with the old value: the instant is part of the state, so storing the same
    // deadline again still notifies.
    host_policy_state_ = HostPolicyState{deadline, Clock::now()};
  }
  notify_observer();
}

std::optional<VpnRuntimeState::HostPolicyState> VpnRuntimeState::host_policy_state() const {
  std::shared_lock lock(host_report_mutex_);
  return host_policy_state_;
}

common::Result<void, VpnError> VpnRuntimeState::bind_home_dns(std::shared_ptr<HomeAuthorizationView> authorization,
                                                              std::shared_ptr<const void> companion) {
  if (auto ok = authorization->revalidate(); !ok) return ok;
  {
    std::unique_lock lock(home_dns_mutex_);
    // Authorizations are compared by pointer, not by content: another view object counts as a
    // different one and discards the stored observation. When the pointer matches, the companion
    // passed in is dropped and the one already held stays.
    if (home_dns_ && home_dns_->authorization == authorization) return {};
    home_dns_ = HomeDnsBinding{std::move(authorization), std::move(companion), std::nullopt};
  }
  notify_observer();
  return {};
}

common::Result<bool, VpnError> VpnRuntimeState::record_home_dns(const std::shared_ptr<HomeAuthorizationView>& authorization,
                                                               const std::optional<home_dns::HomeDnsObservation>& observation) {
  return record_home_dns_at(authorization, observation, Clock::now());
}

common::Result<bool, VpnError> VpnRuntimeState::record_home_dns_at(
    const std::shared_ptr<HomeAuthorizationView>& authorization, const std::optional<home_dns::HomeDnsObservation>& observation,
    Clock::time_point now) {
  if (auto ok = authorization->revalidate(); !ok) return std::unexpected(ok.error());
  {
    std::unique_lock lock(home_dns_mutex_);
    if (!home_dns_ || home_dns_->authorization != authorization) {
      return std::unexpected(VpnError::security("Home DNS telemetry authorization changed"));
    }
    // The authorization may have ended since the first check; the binding must not outlive it.
    if (auto ok = authorization->revalidate(); !ok) return std::unexpected(ok.error());
    // Checked after the binding, so a call without an observation still reports a changed or ended
    // authorization.
    if (!observation) return false;
    if (auto ok = home_dns::check_observation(*observation); !ok) return std::unexpected(ok.error());
    auto& stored = home_dns_->observation;
    // With sequence 7 stored, 7 or 6 is ignored and 8 replaces it, so repeated or late reports
    // cannot turn the view back.
    if (authorization->home_dns_stopped() || (stored && stored->observation.sequence >= observation->sequence)) {
      return false;
    }
    stored = StoredObservation{*observation, now};
  }
  notify_observer();
  return true;
}

void VpnRuntimeState::reset_for_run() {
  {
    std::unique_lock lock(home_dns_mutex_);
    // Drops the binding too, so record_home_dns fails with the security error until bind_home_dns
    // is called again.
    home_dns_.reset();
  }
  {
    std::unique_lock lock(identity_mutex_);
    identity_.clear();
  }
  {
    std::unique_lock lock(home_session_mutex_);
    home_session_text_.clear();
  }
  relays_.store(0);
  packets_sent.store(0);
  packets_received.store(0);
  bytes_sent.store(0);
  bytes_received.store(0);
  dropped_packets.store(0);
  file_transfer_frames_refused.store(0);
  without_home_routes_.store(false);
  home_internet_.store(-1);
  {
    std::unique_lock lock(settled_mutex_);
    session_settled_ = false;
  }
  // Each cell was cleared under its own lock, so a snapshot taken meanwhile can mix old and new
  // values; this one call comes after the last of them.
  notify_observer();
}

void VpnRuntimeState::set_session_settled(bool value) {
  std::unique_lock lock(settled_mutex_);
  session_settled_ = value;
}

bool VpnRuntimeState::session_settled() const {
  std::shared_lock lock(settled_mutex_);
  return session_settled_;
}

VpnRuntimeSnapshot VpnRuntimeState::snapshot() const { return snapshot_at(Clock::now()); }

VpnRuntimeSnapshot VpnRuntimeState::snapshot_at(Clock::time_point now) const {
  VpnRuntimeSnapshot s;
  {
    // Held together so that status, identity and session text belong to one moment. The setters
    // take only one of these locks at a time, so no lock order can conflict.
    std::shared_lock status_lock(status_mutex_);
    std::shared_lock identity_lock(identity_mutex_);
    std::shared_lock home_lock(home_session_mutex_);
    s.phase = status_.phase;
    s.message = status_.message;
    s.refusal_reason = status_.refusal_reason;
    s.revision = status_.revision;
    s.identity = identity_;
    s.home_session_text = home_session_text_;
  }
  // Loaded one by one while traffic goes on, so a byte count may include a packet that its packet
  // count does not.
  s.relays = relays_.load();
  s.packets_sent = packets_sent.load();
  s.packets_received = packets_received.load();
  s.bytes_sent = bytes_sent.load();
  s.bytes_received = bytes_received.load();
  s.dropped_packets = dropped_packets.load();
  s.file_transfer_frames_refused = file_transfer_frames_refused.load();
  s.without_home_routes = without_home_routes_.load();
  // Held until the return, across the calls into the authorization, so those must not call back
  // into a method that takes this lock exclusively.
  std::shared_lock home_dns_lock(home_dns_mutex_);
  // A binding whose authorization is no longer current only hides the view.
  if (home_dns_ && home_dns_->observation && home_dns_->authorization->revalidate()) {
    const auto& stored = *home_dns_->observation;
    HomeDnsView view{stored.observation, home_dns_->authorization->session_id(),
                     home_dns_->authorization->policy_generation()};
    // Only the copy is aged, so snapshots do not add up: an age of 5 s stored at instant 10 s
    // shows as 7 s at 12 s and 9 s at 14 s.
    advance_age(view.observation, now - stored.stored_at);
    s.home_dns = view;
  }
  return s;
}

}  // namespace mesh_vpn::status

namespace mesh_vpn::pairing_configuration {

common::Result<void, VpnError> configure(status::HostPairingState& state, std::filesystem::path directory) {
  if (!directory.is_absolute()) return std::unexpected(VpnError::state("pairing state directory must be absolute"));
  // Locking a std::mutex reports failure by throwing std::system_error; it is turned into a result
  // here so that callers see no exception.
  try {
    std::lock_guard guard(state.configuration_mutex_);
    state.configuration_ = std::move(directory);
  } catch (const std::system_error&) {
    return std::unexpected(VpnError::state("pairing configuration lock failed"));
  }
  return {};
}

common::Result<std::optional<std::filesystem::path>, VpnError> lock(const status::HostPairingState& state) {
  try {
    std::lock_guard guard(state.configuration_mutex_);
    // The returned copy is built before the guard is destroyed, so a concurrent configure() cannot
    // change the path halfway through.
    return state.configuration_;
  } catch (const std::system_error&) {
    return std::unexpected(VpnError::state("pairing configuration lock failed"));
  }
}

}  // namespace mesh_vpn::pairing_configuration
