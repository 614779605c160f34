// The native Home client of a VPN run in client mode: the seed relays loaded once, then one Home
// session after another (readmission.h) until a session ends for good.
//
//   auto ended = co_await native_home::run({.config = checked, .token = token, .status = status},
//                                          seed_list::load, run_one_session);
//
// A session is handed its own copy of the run's inputs and the run's ConnectedSince cell, which
// it marks once its Home packet service runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/cancellation.h"
#include "common/rt/clock.h"
#include "common/rt/watch.h"
#include "mesh_vpn/config/validated.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/service/session_start.h"
#include "mesh_vpn/sharing/link.h"
#include "mesh_vpn/sharing/session.h"
#include "mesh_vpn/status.h"

namespace mesh_vpn::native_home {

// When the current session's Home packet service started; emptied after every session.
using ConnectedSince = service::session_start::SessionStartInstant;

// The sharing visibility of a Home client with its directory revision, and the member's sharing
// session: with one, each Home session runs a sharing link that keeps the revision.
struct HomeSharingState {
  std::shared_ptr<const common::rt::Watch<bool>> sharing_hidden;
  std::shared_ptr<sharing::link::DirectoryState> directory;
  std::shared_ptr<sharing::session::SharingSession> session = nullptr;
};

// The helper service's endpoint: a Unix stream socket standing in for its named pipe.
inline constexpr std::string_view kHelperPipe = "/run/ostrevane/vpn-helper.sock";

// What each session gets: its own copy of the configuration and seeds, a child-free clone of the
// run's token, the shared status and sharing state and the run's ConnectedSince cell.
struct SessionArguments {
  config::ValidatedConfig config;
  std::vector<std::string> seed_relays;
  std::string pipe_name;
  common::rt::CancellationToken token;
  std::shared_ptr<status::VpnRuntimeState> status;
  std::optional<HomeSharingState> sharing;
  std::shared_ptr<ConnectedSince> connected_since;
};

// One native Home session: admission, Home traffic, until it ends (success once the token is
// cancelled).
using SessionRunner =
    std::function<boost::asio::awaitable<common::Result<void, VpnError>>(SessionArguments arguments)>;
// The compiled-in seed relays, or the error that they cannot be used.
using SeedLoader = std::function<common::Result<std::vector<std::string>, VpnError>()>;

struct RunInputs {
  config::ValidatedConfig config;
  common::rt::CancellationToken token;
  std::shared_ptr<status::VpnRuntimeState> status;
  std::optional<HomeSharingState> sharing;
  // The readmission waits' clock; none: the steady clock.
  std::shared_ptr<common::rt::Clock> clock = nullptr;
};

// The seed loader's error ends the run before any session; otherwise readmission::run's result.
boost::asio::awaitable<common::Result<void, VpnError>> run(RunInputs inputs, SeedLoader seeds, SessionRunner session);

}  // namespace mesh_vpn::native_home
