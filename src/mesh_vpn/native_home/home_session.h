// One native Home session of a client run: the mesh engine started on the seed relays, the
// device admitted by its Home host, the helper tunnel opened, and the attached run with its
// renewal worker until the session ends (readmission.h decides what follows).
//
//   native_home::SessionRunner session = native_home::home_session({.runtime = runtime,
//                                                                  .relay_configuration = text});
//   co_await native_home::run(inputs, seed_list::load, session);
#pragma once

#include <memory>
#include <string>

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/clock.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/native_home/native_home.h"

namespace common::rt {
class Runtime;
}
namespace mesh_vpn::mesh {
class DirectSend;
}

namespace mesh_vpn::native_home {

struct SessionServices {
  common::rt::Runtime* runtime = nullptr;
  std::string relay_configuration;
  // Who the helper service at the end of the pipe must run as.
  uid_t helper_uid = 0;
  // The admission's and the renewal's clock; none: the steady clock.
  std::shared_ptr<common::rt::Clock> clock = nullptr;
};

// The session: start_mesh's errors (the admission's among them); `Tun` "Home helper is
// unavailable: " and the connection's failure (the transport stopped); the attached run's
// result. The session's ConnectedSince cell is marked once its Home packet service starts.
boost::asio::awaitable<common::Result<void, VpnError>> run_home_session(SessionArguments arguments,
                                                                       SessionServices services);
SessionRunner home_session(SessionServices services);

}  // namespace mesh_vpn::native_home
