// Guarded Home DNS steps: one network wait of an admitted device's Home DNS, bounded by the
// forwarding's cancellation, a deadline and the device's Home authorization.
//
//   auto sent = co_await home_dns::guarded_io(authorization, cancel, send_step(socket, query));
//   auto got = co_await home_dns::guarded_until(authorization, cancel, receive_deadline, receive_step(socket));
//   if (!got && got.error().kind() == VpnError::Kind::ConnectionTimeout) no_answer();
//
// Outcomes, in the order they are looked at on every wake-up: the forwarding token cancelled,
// `State` "Home DNS forwarding was cancelled" (even when the step completed at the same moment);
// the step's value, or its I/O error as `Io`; the deadline passed while the step was pending,
// `ConnectionTimeout` "Home DNS resolver" (a step ready at its deadline still gives its value).
// Around all of it runs the authorization guard (run_while_valid_unless, whose one watch also
// ends a waiting step when the token is cancelled): `HomeReadmissionRequired` when
// the authorization is revoked, its endpoint changes or its expiry passes unextended, `State`
// "Home authorization state is unavailable" for a broken record. The deadline is read on the
// authorization's clock and fixed when the call starts; re-checks of the authorization never
// extend it. The step is polled in place and never restarted; an abandoned step is dropped.
#pragma once

#include <cerrno>
#include <chrono>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/io_error.h"
#include "common/result.h"
#include "common/rt/cancellation.h"
#include "common/rt/clock.h"
#include "common/rt/deadline.h"
#include "mesh_vpn/admission/home_authorization.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::userspace_gateway::home_dns {

using admission::home_authorization::HomeAuthorization;
using Instant = common::rt::Clock::Instant;

inline constexpr std::chrono::seconds kHomeDnsIoTimeout{5};

// `State` "Home DNS forwarding was cancelled".
VpnError forwarding_cancelled();
// `ConnectionTimeout` "Home DNS resolver".
VpnError resolver_timeout();

template <typename T>
using IoStep = boost::asio::awaitable<common::Result<T, common::IoError>>;

namespace guarded_detail {

// The step against its deadline. It runs under a guard that also watches `cancel`
// (run_while_valid_unless with forwarding_cancelled): that watch ends a step still waiting when
// the forwarding is cancelled, so the step needs no race of its own against the token; the token
// is looked at here before the step starts and once it has ended.
template <typename T>
boost::asio::awaitable<common::Result<T, VpnError>> bounded(std::shared_ptr<common::rt::Clock> clock,
                                                           common::rt::CancellationToken cancel, Instant deadline,
                                                           IoStep<T> step) {
  if (cancel.is_cancelled()) co_return std::unexpected(forwarding_cancelled());
  auto timed = common::rt::with_timer(std::move(step), clock->sleep_until(deadline));
  auto outcome = co_await std::move(timed);
  // Cancellation is looked at first, also when the step completed in the same instant.
  if (cancel.is_cancelled()) co_return std::unexpected(forwarding_cancelled());
  if (!outcome) co_return std::unexpected(resolver_timeout());
  auto& result = *outcome;
  // A step that reports its abort as a value (an Asio wait with as_tuple) was ended by the timer.
  if (!result && result.error().code() == ECANCELED && !(clock->now() < deadline)) {
    co_return std::unexpected(resolver_timeout());
  }
  if (!result) co_return std::unexpected(VpnError::io(std::move(result.error())));
  if constexpr (std::is_void_v<T>) {
    co_return common::Result<void, VpnError>();
  } else {
    co_return std::move(*result);
  }
}

}  // namespace guarded_detail

template <typename T>
boost::asio::awaitable<common::Result<T, VpnError>> guarded_until(const HomeAuthorization& authorization,
                                                                 common::rt::CancellationToken cancel, Instant deadline,
                                                                 IoStep<T> step) {
  auto clock = authorization.inner()->clock();
  auto bounded = guarded_detail::bounded<T>(std::move(clock), cancel, deadline, std::move(step));
  co_return co_await admission::home_authorization::run_while_valid_unless<T>(authorization, std::move(cancel),
                                                                              &forwarding_cancelled, std::move(bounded));
}

template <typename T>
boost::asio::awaitable<common::Result<T, VpnError>> guarded_io(const HomeAuthorization& authorization,
                                                              common::rt::CancellationToken cancel, IoStep<T> step) {
  const Instant deadline = authorization.inner()->clock()->now() + kHomeDnsIoTimeout;
  co_return co_await guarded_until<T>(authorization, std::move(cancel), deadline, std::move(step));
}

// A wait with no deadline of its own (a permit, a signal, room in a channel): the forwarding
// token first, then the step's own value or error, all under the authorization guard.
template <typename T>
boost::asio::awaitable<common::Result<T, VpnError>> guarded_wait(const HomeAuthorization& authorization,
                                                                common::rt::CancellationToken cancel,
                                                                boost::asio::awaitable<common::Result<T, VpnError>> step) {
  auto body = [](common::rt::CancellationToken cancel,
                 boost::asio::awaitable<common::Result<T, VpnError>> step) -> boost::asio::awaitable<common::Result<T, VpnError>> {
    if (cancel.is_cancelled()) co_return std::unexpected(forwarding_cancelled());
    auto outcome = co_await std::move(step);
    if (cancel.is_cancelled()) co_return std::unexpected(forwarding_cancelled());
    co_return outcome;
  };
  auto waiting = body(cancel, std::move(step));
  co_return co_await admission::home_authorization::run_while_valid_unless<T>(authorization, std::move(cancel),
                                                                              &forwarding_cancelled, std::move(waiting));
}

}  // namespace mesh_vpn::userspace_gateway::home_dns
