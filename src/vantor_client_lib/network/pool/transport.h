// The first step of dialling a relay: a relay transport holding an established QUIC connection
// to it (not yet an authenticated relay: the channel handshake does that). The application's
// underlay hook, when installed, connects in its own way; otherwise a transport is built from the
// relay configuration and connected over the address's resolved addresses.
//
//   auto transport = co_await network::pool::connect_transport(manager, "relay.example:443");
//   if (!transport) record_failure(transport.error());
//
// No deadline of its own: the pool bounds it with the configured QUIC idle time-out.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"

namespace relay_lib::transport::quic_client {
class QuicClient;
}

namespace vantor_client_lib::network {
class ManagerContext;
}

namespace vantor_client_lib::network::pool {

// The hook's outcome unchanged; else the configuration's, the resolver's or the connect's error.
boost::asio::awaitable<common::Result<std::shared_ptr<relay_lib::transport::quic_client::QuicClient>, std::string>>
connect_transport(std::shared_ptr<ManagerContext> manager, std::string relay_address);

}  // namespace vantor_client_lib::network::pool
