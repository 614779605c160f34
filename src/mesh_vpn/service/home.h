// The client side of a Home session: the request a Home client sends, the timing of its at most
// four admission attempts, what it makes of the host's answers, and the watch on the relay
// network's revocation of this device, which the admission and the renewal worker race.
//
//   auto request = home::initial_request(config, sharing, *HomeAttemptId::draw());
//   home::AdmissionAttempts attempts;
//   attempts.start(clock->now());
//   switch (attempts.on_wake(clock->now())) { case home::AdmissionAttempts::Wake::Send: ... }
//   auto revoked = co_await service::home::watch_access_updates(status->watch_relay_revocation());
//   // always an error: the revocation, or that the flag's updates stopped
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "mesh_vpn/admission/home_authorization.h"
#include "mesh_vpn/config/app_config.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/wire/control.h"

namespace common::rt {
template <typename T>
class Watch;
}

namespace mesh_vpn::service::home {

// Completes only once the flag is true (at once when it is already): `HomeRejected`
// AccessDenied (DeviceNotAllowed) "Ostrevane no longer allows this device on this home"; with
// no flag to watch, `State` "Ostrevane access updates stopped".
boost::asio::awaitable<VpnError> watch_access_updates(std::shared_ptr<common::rt::Watch<bool>> revoked);

inline constexpr int kAdmissionAttempts = 4;
inline constexpr std::chrono::seconds kResponseDeadline{20};
inline constexpr std::chrono::seconds kResendInterval{5};

// The sharing state a request carries: the directory revision and whether sharing is hidden.
struct RequestSharing {
  std::uint64_t directory_revision = 0;
  bool sharing_hidden = false;
};

// The first request of a session: an Initial request for the profile's mode, with the strict DNS
// choice of that mode, the sharing capability (0x20) and state only when sharing is given, and
// the configuration's Home access password when it carries one. The profile must be present.
HomeAdmissionRequest initial_request(const config::AppConfig& config, const std::optional<RequestSharing>& sharing,
                                     HomeAttemptId attempt_id);

// The request of one admission with its encoded frame. Both may carry the Home access password:
// the request wipes its copy when it goes (HomeAdmissionRequest), the frame's bytes are
// overwritten with zeros over their whole capacity on every re-encoding and when this goes.
class RequestFrame {
 public:
  explicit RequestFrame(HomeAdmissionRequest request) : request_(std::move(request)) {}
  RequestFrame(const RequestFrame&) = delete;
  RequestFrame& operator=(const RequestFrame&) = delete;
  ~RequestFrame() { wipe(); }

  HomeAdmissionRequest& request() { return request_; }
  // Encodes the request (wiping the frame before); the encoder's error as it is, nothing kept.
  common::Result<void, VpnError> encode();
  const std::vector<std::uint8_t>& frame() const { return frame_; }
  // Called with the frame's whole buffer once it has been zeroed, before it is released (tests).
  std::function<void(std::span<const std::uint8_t>)> after_wipe;

 private:
  void wipe();
  HomeAdmissionRequest request_;
  std::vector<std::uint8_t> frame_;
};

// The timing of one admission: at most 4 attempts of 20 s each; an attempt sends at its start
// and again 5 s after each completed send, until an answer, its deadline or a failed send.
class AdmissionAttempts {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  enum class Wake { Nothing, Send, TimedOut };

  // Attempt 1 begins at `now`.
  void start(Instant now) { begin(1, now); }
  int attempt() const { return attempt_; }
  // Whether no send of this session has completed yet (the admission evidence's first flag).
  bool first_send() const { return !sent_once_; }
  Instant deadline() const { return deadline_; }
  // When to look again: the deadline, or the next send when that comes first.
  Instant wake_at() const { return next_send_ && *next_send_ < deadline_ ? *next_send_ : deadline_; }
  // At a wake-up, the deadline first: TimedOut (the caller warns, drops the peer session, then
  // next_attempt), Send (no further send until sent() or next_attempt()), or Nothing.
  Wake on_wake(Instant now);
  // A send completed at `now`: the next one 5 s later, within the same deadline.
  void sent(Instant now);
  // Begins the next attempt at `now` (after a timeout, a failed send or a retried refusal); false
  // once the 4 are used up.
  bool next_attempt(Instant now);

 private:
  void begin(int attempt, Instant now);
  int attempt_ = 0;
  bool sent_once_ = false;
  Instant deadline_{};
  std::optional<Instant> next_send_;
};

// What a refusal does to the request: StaleSession makes it an Initial one again (no session,
// generation 0), ReconnectRequired a Replace of the host's current session and generation, both
// under `fresh`; true for these two. Any other reason leaves the request as it is: false.
bool retry_after_refusal(HomeAdmissionRequest& request, const HomeAdmissionRejection& refusal, HomeAttemptId fresh);

// The acceptance must grant the mode asked for, and the strict Home DNS when it was asked for,
// else the mode's own kind (CurrentNetwork for HomeOnly, HostFallback for HomeInternet):
// `Security` "Home host changed the requested policy" otherwise.
common::Result<void, VpnError> check_accepted_policy(const HomeAdmissionRequest& request,
                                                     const HomeAdmissionAccepted& accepted);

// The host's answer to the current attempt, with the live authenticated endpoint it came over.
struct HostAnswer {
  std::variant<HomeAdmissionAccepted, HomeAdmissionRejection> answer;
  admission::home_authorization::AdmittedEndpoint endpoint;
};

// One message of the Home control lane while an attempt waits, in this order: from another
// identity than the host (byte comparison), delivered without an authenticated peer session,
// or over an endpoint that is not a live session of the host: discarded (none). Anyone can put
// the host's name on an unauthenticated delivery, so such a payload is never taken for the
// host's and never ends the admission. Then a payload that does not decode: `Security` "Update
// your home host to connect". An acceptance or refusal of `attempt`: the answer; anything else
// (another attempt, a request): discarded.
common::Result<std::optional<HostAnswer>, VpnError> screen_answer(
    std::string_view sender, std::span<const std::uint8_t> payload,
    const std::optional<admission::home_authorization::SessionKey>& session_key, std::string_view gateway_identity,
    const admission::home_authorization::EndpointAuthority& engine, const HomeAttemptId& attempt);

}  // namespace mesh_vpn::service::home
