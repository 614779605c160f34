// One pass of the account link: fetch the request waiting in the website's pairing inbox, show a
// four-digit PIN for it (the same PIN again for the same request, kept in the pairing-code
// file), wait until the owner has typed it on the website, confirm, save the account binding and
// tell the website that it is saved. The registration task runs passes one after the other.
//
//   auto linked = co_await host_pairing::run(pass);   // none: nothing waited, or it expired
//   if (linked && *linked) record(**linked);
//
// The PIN relies on the website's bound on wrong attempts; the host never logs it. A pass may be
// dropped at any wait: what it wrote or published stays.
//
// Include only in Asio users: the pass is a coroutine.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/clock.h"
#include "mesh_vpn/config/app_config.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/host_pairing/api.h"
#include "mesh_vpn/status.h"
#include "mesh_vpn/storage/pairing_code.h"

namespace common::rt {
class Runtime;
}

namespace mesh_vpn::host_pairing {

// The longest registration lifetime accepted, from now.
inline constexpr std::uint64_t kLongestLifetimeSeconds = 600;

// What a pass works with, shared for the whole pass.
struct Pass {
  std::shared_ptr<status::HostPairingState> pairing;
  api::Caller caller;
  std::shared_ptr<const config::AppConfig> config;  // read only: the pass edits a copy
  std::shared_ptr<status::VpnRuntimeState> status;  // its observer learns of each change
  common::rt::Runtime* runtime = nullptr;           // its blocking pool does the file work
  std::shared_ptr<common::rt::Clock> clock;         // the monotonic time and its waits
  storage::pairing_code::Clock wall_clock;          // Unix seconds
};

// The pass. Success without an account: nothing was waiting, or the request expired (the
// pending slot is emptied and the code file removed). With one: the binding is saved and
// acknowledged. `State` errors: "system clock invalid", "invalid account registration
// lifetime", "pairing configuration lock failed", "pairing state directory unavailable",
// "pairing code storage interrupted", "secure verification code generation unavailable",
// "pairing display cleanup interrupted", "account configuration save interrupted", "The account
// link was saved, but its acknowledgement deadline expired. Restart Ostrevane to load the saved
// link."; the website calls' errors; the file operations' and the configuration check's.
boost::asio::awaitable<common::Result<std::optional<status::LinkedAccount>, VpnError>> run(Pass pass);

// Confirms a verified request, saves the account binding and acknowledges it, retrying the
// acknowledgement 1, 2, 4, ... 30 s apart until the request's expiry.
boost::asio::awaitable<common::Result<status::LinkedAccount, VpnError>> confirm_link(Pass pass,
                                                                                   api::AcceptedRequest request);

// Removes the pairing-code file of the configured state directory (none: nothing) and notifies
// the observer. "pairing display cleanup interrupted", the lock's and the removal's errors.
boost::asio::awaitable<common::Result<void, VpnError>> clear_pending_pairing(Pass pass);

// A uniformly drawn four-digit code, "0000" to "9999", from the system random source;
// "secure verification code generation unavailable" when it gives nothing.
common::Result<std::string, VpnError> draw_verification_code();
// The code the 32-bit words `x` and then `y` give (`y` is asked for only when needed).
std::uint32_t reduce_verification_word(std::uint32_t x, const std::function<std::uint32_t()>& y);

}  // namespace mesh_vpn::host_pairing
