// The account registration task: keeps the host ready to be linked to an account for the life
// of the controller. It runs account link passes one after the other, records each completed
// link (the linked slot, then the pending slot emptied and the code file removed, then the wake
// signal and the observer), and waits 1, 2, 4, ... 30 s after failed passes.
//
//   co_await host_pairing::registration_api(inputs);            // until inputs.token is cancelled
//   auto link = co_await host_pairing::completed_link(*pairing);  // elsewhere: the next link
//
// Include only in Asio users: the task is a coroutine.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/cancellation.h"
#include "common/rt/clock.h"
#include "mesh_vpn/config/app_config.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/host_pairing/website_client.h"
#include "mesh_vpn/status.h"
#include "mesh_vpn/storage/identity.h"
#include "mesh_vpn/storage/pairing_code.h"

namespace common::rt {
class Runtime;
}

namespace mesh_vpn::host_pairing {

// The account link's time for a whole website request: the website holds its pairing inbox and
// verification calls open while nothing changes.
inline constexpr std::chrono::seconds kPairingRequestTimeout{55};

// The account link's website client: the settings' origin and roots, no proxy, no redirects,
// kPairingRequestTimeout for a whole request. `State` "pairing API client unavailable".
common::Result<std::shared_ptr<website_client::WebsiteClient>, VpnError> build_api_client(website_client::Settings settings);

struct RegistrationApiInputs {
  std::shared_ptr<status::HostPairingState> pairing;
  storage::identity::SigningKey signing_key;
  std::shared_ptr<const config::AppConfig> config;  // as it was when the task started
  std::shared_ptr<status::VpnRuntimeState> status;
  common::rt::CancellationToken token;
  website_client::Settings website;  // the product website; the client is built from these
  common::rt::Runtime* runtime = nullptr;
  std::shared_ptr<common::rt::Clock> clock = common::rt::Clock::steady();
  storage::pairing_code::Clock wall_clock = storage::pairing_code::unix_time_seconds;
};

// How long to wait before the next pass, and the retry delay after it.
class PassPacing {
 public:
  enum class End : std::uint8_t {
    Empty,   // success without an account: nothing waited, or the request expired
    Linked,  // a link was completed
    Failed,
  };
  static constexpr std::chrono::seconds kFirstRetry{1};
  static constexpr std::chrono::seconds kLongestRetry{30};
  // A pass that finds nothing takes at least this long: a website that answers its inbox at once
  // instead of holding it open is asked once a second, not in a spin.
  static constexpr std::chrono::seconds kShortestEmptyPass{1};

  // The wait before the next pass, for a pass that ended as `end` after `took`.
  common::rt::Clock::Duration after(End end, common::rt::Clock::Duration took);

 private:
  common::rt::Clock::Duration retry_ = kFirstRetry;
};

// Runs until the token is cancelled (success: the pending slot is emptied and the observer
// notified; the code file and the linked slot stay). `State` errors, which end it: "pairing API
// client unavailable", and while recording a link "pairing configuration lock failed",
// "pairing display cleanup interrupted" and the removal's errors. A failed pass never ends it:
// WARN "Ostrevane account registration API interrupted" and the retry delay.
boost::asio::awaitable<common::Result<void, VpnError>> registration_api(RegistrationApiInputs inputs);

// Waits for a completed link and takes it from the linked slot (leaving it empty).
boost::asio::awaitable<status::LinkedAccount> completed_link(status::HostPairingState& pairing);

}  // namespace mesh_vpn::host_pairing
