#include "mesh_vpn/admission/home_authorization.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <type_traits>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/rt/block_pool.h"
#include "common/rt/deadline.h"
#include "common/rt/select.h"
#include "mesh_vpn/admission/home_authorization_watch.h"

namespace mesh_vpn::admission::home_authorization {

using mesh_vpn::HomeDnsPolicy;

namespace asio = boost::asio;

namespace {

VpnError state_unavailable() { return VpnError::state("Home authorization state is unavailable"); }
VpnError readmission_required() { return VpnError::home_readmission_required(); }

Instant lifetime_from(Instant now) { return now + kLifetime; }

// The check moment open on this thread, if any (the innermost of nested ones).
thread_local const CheckMoment* open_moment = nullptr;

}  // namespace

// What the guard reads under the state lock.
struct GuardAccess {
  // Step 2 of an evaluation: the deadline in force, or why the guard ends.
  static common::Result<Instant, VpnError> evaluate(const HomeAuthorization& handle) {
    const auto& inner = *handle.inner();
    Instant expires_at;
    {
      common::PoisonGuard hold(inner.mutex_);
      if (hold.poisoned()) return std::unexpected(state_unavailable());
      const auto& state = inner.state_;
      if (!state.active) return std::unexpected(readmission_required());
      if (const auto& binding = handle.binding()) {
        if (binding->endpoint.deadline != state.admitted_endpoint.deadline ||
            binding->endpoint.session_key != state.admitted_endpoint.session_key) {
          return std::unexpected(readmission_required());
        }
      }
      expires_at = state.expires_at;
    }
    return earlier_with_binding(handle, expires_at);
  }

  // The expiry re-read at a deadline.
  static common::Result<Instant, VpnError> reread(const HomeAuthorization& handle) {
    const auto& inner = *handle.inner();
    Instant expires_at;
    {
      common::PoisonGuard hold(inner.mutex_);
      if (hold.poisoned()) return std::unexpected(state_unavailable());
      expires_at = inner.state_.expires_at;
    }
    return earlier_with_binding(handle, expires_at);
  }

  // Under the state lock: what revalidate() checks of the shared record.
  static bool current_locked(const HomeAuthorizationInner& inner) {
    return inner.state_.active && !inner.revocation_.is_cancelled() && inner.clock_->now() < inner.state_.expires_at;
  }

  static Instant earlier_with_binding(const HomeAuthorization& handle, Instant expires_at) {
    if (const auto& binding = handle.binding()) return std::min(expires_at, binding->endpoint.deadline);
    return expires_at;
  }

  // What the per-packet checks read of the shared record, with the clock, under one hold of the
  // state lock.
  using Reading = CheckMoment::Reading;
  static Reading read(const HomeAuthorizationInner& inner) {
    Reading r;
    common::PoisonGuard hold(inner.mutex_);
    if (hold.poisoned()) {
      r.poisoned = true;
      return r;
    }
    r.active = inner.state_.active;
    r.expires_at = inner.state_.expires_at;
    r.admitted_deadline = inner.state_.admitted_endpoint.deadline;
    r.admitted_key = inner.state_.admitted_endpoint.session_key;
    r.now = inner.clock_->now();
    return r;
  }

  // revalidate()'s verdict on a reading, the engine's endpoint check left to the caller; the
  // revocation is read now.
  static common::Result<void, VpnError> judge(const HomeAuthorization& handle, const Reading& r) {
    if (r.poisoned) return std::unexpected(state_unavailable());
    if (!r.active || handle.inner()->revocation_.is_cancelled()) return std::unexpected(readmission_required());
    if (!(r.now < r.expires_at)) return std::unexpected(readmission_required());
    if (const auto& binding = handle.binding()) {
      if (binding->endpoint.deadline != r.admitted_deadline || binding->endpoint.session_key != r.admitted_key) {
        return std::unexpected(readmission_required());
      }
    }
    return {};
  }

  // revalidate()'s last check: the engine still holds the bound endpoint as the sender's.
  static common::Result<void, VpnError> engine_check(const HomeAuthorization& handle) {
    const auto& binding = handle.binding();
    if (!binding) return {};
    auto mesh = binding->mesh.lock();
    if (!mesh) return std::unexpected(readmission_required());
    return mesh->check_home_endpoint(binding->endpoint);
  }

  // The guard's evaluation (evaluate above) on a reading: the deadline in force, or why it ends.
  static common::Result<Instant, VpnError> evaluate(const HomeAuthorization& handle, const Reading& r) {
    if (r.poisoned) return std::unexpected(state_unavailable());
    if (!r.active) return std::unexpected(readmission_required());
    if (const auto& binding = handle.binding()) {
      if (binding->endpoint.deadline != r.admitted_deadline || binding->endpoint.session_key != r.admitted_key) {
        return std::unexpected(readmission_required());
      }
    }
    return earlier_with_binding(handle, r.expires_at);
  }

  // The reading a per-packet check of `inner` judges by: the open moment's for the same record,
  // else a fresh one.
  static Reading reading_for(const HomeAuthorizationInner& inner) {
    if (const CheckMoment* open = open_moment; open != nullptr && open->inner_.get() == &inner) return open->reading_;
    return read(inner);
  }
};

CheckMoment::CheckMoment(const HomeAuthorizationInner& inner)
    : inner_(inner.shared_from_this()), reading_(GuardAccess::read(inner)), outer_(open_moment) {
  open_moment = this;
}

CheckMoment::~CheckMoment() { open_moment = outer_; }

void CheckMoment::next_packet(const HomeAuthorizationInner& inner) {
  // Only the innermost moment is this thread's; a moment of another record is left alone.
  auto* open = const_cast<CheckMoment*>(open_moment);
  if (open == nullptr || open->inner_.get() != &inner) return;
  if (open->packet_begun_) open->reading_ = GuardAccess::read(inner);
  open->packet_begun_ = true;
}

// ---- HomeAuthorizationInner ----

HomeAuthorizationInner::HomeAuthorizationInner(HomeGrant grant, AdmittedEndpoint endpoint, bool active,
                                               std::shared_ptr<Clock> clock)
    : grant_(std::move(grant)),
      admitted_routes_(std::make_shared<const address_ranges::RouteList>(grant_.route_set.routes)),
      clock_(std::move(clock)) {
  state_.admitted_endpoint = std::move(endpoint);
  state_.expires_at = lifetime_from(clock_->now());
  state_.active = active;
}

std::shared_ptr<HomeAuthorizationInner> HomeAuthorizationInner::create(HomeGrant grant, AdmittedEndpoint endpoint,
                                                                       bool active, std::shared_ptr<Clock> clock) {
  return std::shared_ptr<HomeAuthorizationInner>(
      new HomeAuthorizationInner(std::move(grant), std::move(endpoint), active, std::move(clock)));
}

common::Result<void, VpnError> HomeAuthorizationInner::activate() {
  {
    common::PoisonGuard hold(mutex_);
    if (hold.poisoned()) return std::unexpected(state_unavailable());
    if (revocation_.is_cancelled()) return std::unexpected(readmission_required());
    state_.active = true;
    state_.expires_at = lifetime_from(clock_->now());
  }
  changed_.notify_waiters();
  return {};
}

common::Result<void, VpnError> HomeAuthorizationInner::set_mdns_scope(userspace_gateway::mdns::HomeMdnsScope scope) {
  bool stored = false;
  mdns_scope_.get_or_init([&] {
    stored = true;
    return std::move(scope);
  });
  if (!stored) return std::unexpected(VpnError::state("Home multicast DNS scope was initialized twice"));
  return {};
}

boost::asio::awaitable<void> HomeAuthorizationInner::revoke() {
  revocation_.cancel();
  auto all = co_await in_flight_.write();
  all.release();
}

common::Result<void, VpnError> HomeAuthorizationInner::revalidate() const {
  return HomeAuthorization(std::const_pointer_cast<HomeAuthorizationInner>(shared_from_this())).revalidate();
}

// ---- HomeAuthorization ----

common::Result<HomeAuthorization, VpnError> HomeAuthorization::authorize_sender(
    std::shared_ptr<HomeAuthorizationInner> inner, const std::shared_ptr<const EndpointAuthority>& mesh,
    std::string_view sender, const SessionKey& session_key) {
  auto endpoint = mesh->home_sender_endpoint(sender, session_key);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  // One a batch: from the thread's kept blocks.
  std::shared_ptr<const EndpointBinding> binding = std::allocate_shared<EndpointBinding>(
      common::rt::PoolAllocator<EndpointBinding>(), EndpointBinding{std::move(*endpoint), mesh});
  HomeAuthorization handle(std::move(inner), std::move(binding));
  // revalidate()'s checks, but for the engine's: it gave this endpoint from the sender's live
  // session just now, and asking it again at the same moment would give the same answer.
  if (auto ok = GuardAccess::judge(handle, GuardAccess::reading_for(*handle.inner_)); !ok) return std::unexpected(std::move(ok.error()));
  return handle;
}

common::Result<void, VpnError> HomeAuthorization::revalidate() const {
  if (auto ok = GuardAccess::judge(*this, GuardAccess::read(*inner_)); !ok) return ok;
  return GuardAccess::engine_check(*this);
}

common::Result<void, VpnError> HomeAuthorization::touch() const {
  const auto reading = GuardAccess::reading_for(*inner_);
  if (auto ok = GuardAccess::judge(*this, reading); !ok) return ok;
  if (auto ok = GuardAccess::engine_check(*this); !ok) return ok;
  // Valid for another 60 s from the moment it was found valid.
  const auto until = lifetime_from(reading.now);
  common::PoisonGuard hold(inner_->mutex_);
  if (hold.poisoned()) return std::unexpected(state_unavailable());
  inner_->state_.expires_at = until;
  return {};
}

common::Result<void, VpnError> HomeAuthorization::renew(AdmittedEndpoint endpoint) const {
  if (auto ok = revalidate(); !ok) return ok;
  auto& inner = *inner_;
  const auto now = inner.clock_->now();
  if (!(now < endpoint.deadline)) return std::unexpected(readmission_required());
  {
    common::PoisonGuard hold(inner.mutex_);
    if (hold.poisoned()) return std::unexpected(state_unavailable());
    if (inner.revocation_.is_cancelled()) return std::unexpected(readmission_required());
    inner.state_.admitted_endpoint = std::move(endpoint);
    inner.state_.expires_at = lifetime_from(now);
  }
  inner.changed_.notify_waiters();
  return {};
}

common::Result<void, VpnError> HomeAuthorization::begin_renewal(HomeAttemptId attempt) const {
  if (auto ok = revalidate(); !ok) return ok;
  common::PoisonGuard hold(inner_->mutex_);
  if (hold.poisoned()) return std::unexpected(state_unavailable());
  inner_->state_.renewal_attempt = attempt;
  return {};
}

common::Result<bool, VpnError> HomeAuthorization::matches(std::span<const std::uint8_t, 16> attempt) const {
  common::PoisonGuard hold(inner_->mutex_);
  if (hold.poisoned()) return std::unexpected(state_unavailable());
  const auto& pending = inner_->state_.renewal_attempt;
  return pending && std::ranges::equal(pending->bytes(), attempt);
}

common::Result<void, VpnError> HomeAuthorization::accept_renewal(const HomeGrant& acknowledged,
                                                                 AdmittedEndpoint endpoint) const {
  auto matched = matches(acknowledged.attempt_id.bytes());
  if (!matched) return std::unexpected(std::move(matched.error()));
  if (!*matched || !inner_->grant_.same_admission(acknowledged)) {
    return std::unexpected(VpnError::security("Home renewal acknowledgement changed admission"));
  }
  return renew(std::move(endpoint));
}

common::Result<Instant, VpnError> HomeAuthorization::revalidate_for_renewal() const {
  if (auto ok = revalidate(); !ok) return std::unexpected(std::move(ok.error()));
  common::PoisonGuard hold(inner_->mutex_);
  if (hold.poisoned()) return std::unexpected(state_unavailable());
  return inner_->state_.expires_at;
}

common::Result<Instant, VpnError> HomeAuthorization::endpoint_deadline() const {
  if (auto ok = revalidate(); !ok) return std::unexpected(std::move(ok.error()));
  common::PoisonGuard hold(inner_->mutex_);
  if (hold.poisoned()) return std::unexpected(state_unavailable());
  return inner_->state_.admitted_endpoint.deadline;
}

common::Result<void, VpnError> HomeAuthorization::revalidate_for_directory(const AdmittedEndpoint& endpoint) const {
  if (auto ok = revalidate(); !ok) return ok;
  const auto now = inner_->clock_->now();
  common::PoisonGuard hold(inner_->mutex_);
  if (hold.poisoned()) return std::unexpected(state_unavailable());
  const auto& admitted = inner_->state_.admitted_endpoint;
  if (admitted.deadline != endpoint.deadline || admitted.session_key != endpoint.session_key ||
      !(now < admitted.deadline)) {
    return std::unexpected(VpnError::security("Home endpoint binding changed"));
  }
  return {};
}

// ---- DNS observation ----

namespace {
VpnError observation_exhausted() { return VpnError::state("Home DNS observation counter is exhausted"); }
}  // namespace


common::Result<std::uint64_t, VpnError> HomeAuthorization::next_dns_ordinal() const {
  if (auto ok = revalidate(); !ok) return std::unexpected(std::move(ok.error()));
  auto& inner = *inner_;
  if (inner.grant_.route_set.dns_kind == HomeDnsPolicy::CurrentNetwork) {
    return std::unexpected(VpnError::state("Home DNS observation is not applicable"));
  }
  common::PoisonGuard hold(inner.mutex_);
  if (hold.poisoned()) return std::unexpected(state_unavailable());
  if (!GuardAccess::current_locked(inner)) return std::unexpected(readmission_required());
  auto& dns = inner.state_.dns;
  if (dns.exhausted) return std::unexpected(observation_exhausted());
  if (dns.counter == std::numeric_limits<std::uint64_t>::max()) {
    dns.exhausted = true;
    return std::unexpected(observation_exhausted());
  }
  return ++dns.counter;
}

common::Result<void, VpnError> HomeAuthorization::record_dns_observation(
    std::uint64_t ordinal, userspace_gateway::home_dns::HomeDnsTransport transport,
    std::optional<std::uint16_t> response_code, std::optional<std::uint8_t> failure) const {
  using userspace_gateway::home_dns::HomeDnsOutcome;
  const auto outcome = response_code && !failure ? HomeDnsOutcome::Answered : HomeDnsOutcome::Failed;
  if (auto ok = userspace_gateway::home_dns::check_observation_outcome(response_code, outcome, failure); !ok) return ok;
  if (auto ok = revalidate(); !ok) return ok;
  auto& inner = *inner_;
  common::PoisonGuard hold(inner.mutex_);
  if (hold.poisoned()) return std::unexpected(state_unavailable());
  if (!GuardAccess::current_locked(inner)) return std::unexpected(readmission_required());
  auto& dns = inner.state_.dns;
  if (dns.exhausted) return std::unexpected(observation_exhausted());
  if (ordinal <= dns.last_ordinal) return {};
  const bool failed = outcome == HomeDnsOutcome::Failed;
  if (!failed && dns.recorded && dns.recorded->outcome == HomeDnsOutcome::Failed && dns.failure_pin >= ordinal) return {};
  const std::uint64_t sequence = dns.recorded ? dns.recorded->sequence : 0;
  if (sequence == std::numeric_limits<std::uint64_t>::max()) {
    dns.exhausted = true;
    return std::unexpected(observation_exhausted());
  }
  if (failed) dns.failure_pin = dns.counter;
  dns.last_ordinal = ordinal;
  dns.recorded = userspace_gateway::home_dns::HomeDnsObservation{.sequence = sequence + 1,
                                                                 .query_ordinal = ordinal,
                                                                 .transport = transport,
                                                                 .outcome = outcome,
                                                                 .failure = failure,
                                                                 .response_code = response_code};
  dns.recorded_at = inner.clock_->now();
  return {};
}

common::Result<std::optional<userspace_gateway::home_dns::HomeDnsObservation>, VpnError>
HomeAuthorization::latest_dns_observation() const {
  if (auto ok = revalidate(); !ok) return std::unexpected(std::move(ok.error()));
  auto& inner = *inner_;
  common::PoisonGuard hold(inner.mutex_);
  if (hold.poisoned()) return std::unexpected(state_unavailable());
  if (!GuardAccess::current_locked(inner)) return std::unexpected(readmission_required());
  const auto& dns = inner.state_.dns;
  if (dns.exhausted) return std::unexpected(observation_exhausted());
  if (!dns.recorded) return std::optional<userspace_gateway::home_dns::HomeDnsObservation>();
  auto observation = *dns.recorded;
  const auto age = std::max(Clock::Duration::zero(), inner.clock_->now() - dns.recorded_at);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(age);
  observation.age_seconds = static_cast<std::uint64_t>(seconds.count());
  observation.age_nanos = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(age - seconds).count());
  return observation;
}

// ---- confirm ----

boost::asio::awaitable<common::Result<ConfirmedHomeAuthorization, VpnError>> confirm(const HomeAuthorization& handle) {
  if (auto ok = handle.revalidate(); !ok) co_return std::unexpected(std::move(ok.error()));
  auto& inner = *handle.inner();
  const auto& revocation = inner.revocation();
  if (revocation.is_cancelled()) co_return std::unexpected(readmission_required());
  auto permit = inner.in_flight_.try_read();
  if (!permit) {
    auto granted = co_await common::rt::until_cancelled(inner.in_flight_.read(), revocation);
    if (!granted) co_return std::unexpected(readmission_required());
    permit.emplace(std::move(*granted));
  }
  // A revocation that came together with the permit wins: the revalidation sees its token.
  if (auto ok = handle.revalidate(); !ok) co_return std::unexpected(std::move(ok.error()));
  co_return ConfirmedHomeAuthorization(handle, std::move(*permit));
}

// ---- the guard ----

namespace {

// Why the watch ended the guard; the error itself travels in GuardRun.
struct GuardEnded {};

bool link_is_ended(const HomeAuthorization& handle) {
  const auto& binding = handle.binding();
  return binding && binding->endpoint.link && binding->endpoint.link->ended();
}

}  // namespace

VpnError guard_error(const GuardRun& run) { return run.ended.value_or(readmission_required()); }

namespace watch_detail {

void WatchArm::start(Hook hook, const asio::any_io_executor& strand) {
  hook_ = hook;
  strand_ = &strand;
  evaluate();
}

void WatchArm::abort(asio::cancellation_type, bool) {
  aborted_ = true;
  std::visit(
      [](auto& sources) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(sources)>, std::monostate>) sources.abort_inner();
      },
      sources_);
}

void WatchArm::evaluate() {
  sources_.emplace<std::monostate>();
  change_.emplace(inner().changed().waiter());
  auto deadline = GuardAccess::evaluate(*handle_);
  if (!deadline) {
    run_->ended = std::move(deadline.error());
    hook_.value();
    return;
  }
  run_->deadline = *deadline;
  wait();
}

void WatchArm::wait() {
  namespace arm = common::rt::arm;
  using Rule = common::rt::race_detail::Rule;
  const auto* link = this->link();
  const auto& inner = this->inner();
  auto timer = arm::timer(*inner.clock(), run_->deadline);
  if (link != nullptr && stop_ != nullptr) {
    begin(sources_.emplace<4>(Rule::Fixed, 0, *strand_, arm::cancelled(inner.revocation()), LinkArm(*link),
                              arm::notified(*change_), std::move(timer), arm::cancelled(*stop_)));
  } else if (link != nullptr) {
    begin(sources_.emplace<3>(Rule::Fixed, 0, *strand_, arm::cancelled(inner.revocation()), LinkArm(*link),
                              arm::notified(*change_), std::move(timer)));
  } else if (stop_ != nullptr) {
    begin(sources_.emplace<2>(Rule::Fixed, 0, *strand_, arm::cancelled(inner.revocation()), arm::notified(*change_),
                              std::move(timer), arm::cancelled(*stop_)));
  } else {
    begin(sources_.emplace<1>(Rule::Fixed, 0, *strand_, arm::cancelled(inner.revocation()), arm::notified(*change_),
                              std::move(timer)));
  }
}

template <typename Sources>
void WatchArm::begin(Sources& sources) {
  if (sources.poll()) {
    after(false);
    return;
  }
  sources.start_inner([](void* self, bool destroyed) { static_cast<WatchArm*>(self)->after(destroyed); }, this);
}

void WatchArm::after(bool destroyed) {
  const bool decided = std::visit(
      [](auto& sources) {
        if constexpr (std::is_same_v<std::decay_t<decltype(sources)>, std::monostate>) {
          return false;
        } else {
          return sources.winner() != common::rt::race_detail::kNone;
        }
      },
      sources_);
  if (aborted_ || !decided) {
    hook_.unfinished(destroyed);
    return;
  }
  const auto& inner = this->inner();
  if (inner.revocation().is_cancelled() || link_is_ended(*handle_)) {
    run_->ended = readmission_required();
    hook_.value();
    return;
  }
  if (stop_ != nullptr && stop_->is_cancelled()) {
    run_->stopped = true;
    hook_.value();
    return;
  }
  if (change_->notified()) {
    evaluate();
    return;
  }
  if (inner.clock()->now() >= run_->deadline) {
    auto extended = GuardAccess::reread(*handle_);
    if (!extended) {
      run_->ended = std::move(extended.error());
      hook_.value();
      return;
    }
    if (*extended > run_->deadline) {
      evaluate();
      return;
    }
    run_->ended = readmission_required();
    hook_.value();
    return;
  }
  wait();
}

}  // namespace watch_detail

namespace {

using watch_detail::WatchArm;

// After the operation has ended: its result stands only if nothing had ended the validity by
// then (a revocation ready together with the result wins).
// `in_moment`: a per-packet check, which judges by the moment open for the record on this thread;
// the guard's own checks around an operation that may have waited always read afresh.
common::Result<void, VpnError> settle(const HomeAuthorization& handle, bool in_moment = false) {
  if (handle.inner()->revocation().is_cancelled() || link_is_ended(handle)) return std::unexpected(readmission_required());
  const auto reading = in_moment ? GuardAccess::reading_for(*handle.inner()) : GuardAccess::read(*handle.inner());
  auto deadline = GuardAccess::evaluate(handle, reading);
  if (!deadline) return std::unexpected(std::move(deadline.error()));
  if (reading.now >= *deadline) return std::unexpected(readmission_required());
  return {};
}

}  // namespace

common::Result<void, VpnError> check_while_valid(const HomeAuthorization& handle) { return settle(handle, true); }

boost::asio::awaitable<common::Result<void, VpnError>> guard_while_valid(const HomeAuthorization& handle,
                                                                       boost::asio::awaitable<void> operation,
                                                                       const common::rt::CancellationToken* stop,
                                                                       VpnError (*stopped)()) {
  // The first evaluation comes before the operation starts, so that an authorization that has
  // already ended never sees it driven.
  if (auto ok = settle(handle); !ok) co_return ok;
  if (stopped == nullptr) stop = nullptr;  // a stop token is watched only with its error
  GuardRun run;
  // The watch is moved into the race's pooled memory by a statement of its own: as a temporary of
  // the awaiting statement it would stay in this frame through the wait and make the frame too
  // large for Asio to recycle.
  auto racing = common::rt::deadline_detail::race_of<GuardEnded>(std::move(operation), WatchArm(handle, run, stop));
  auto raced = co_await std::move(racing);
  if (!raced) {
    if (run.stopped && stopped != nullptr) co_return std::unexpected(stopped());
    co_return std::unexpected(guard_error(run));
  }
  co_return settle(handle);
}

}  // namespace mesh_vpn::admission::home_authorization
