// The start of a mesh engine: the VPN identity joins the relay network. It parses and checks the
// relay configuration, holds the 1 ms timer resolution, makes the five incoming lanes, creates
// the relay client's network manager with one-hop circuits, registers the identity with the
// engine's event handler and live-receive sink, starts the scheduler, announces the identity,
// takes the telemetry baseline, and then waits at most 20 s for a connected relay.
//
//   auto started = co_await mesh::start_engine(
//       {.seed_relays = seeds, .identity = key, .access_policy = policy, .run_token = token, .runtime = status},
//       {.runtime = &vpn_runtime});
//   if (!started) return std::unexpected(started.error());   // the transport is already stopped
//   auto& [engine, lanes] = *started;                         // INFO "first relay ready" logged
//
// Must run on the VPN runtime. A failure after the manager exists stops the transport before it
// returns; nothing is retried.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/ip_network.h"
#include "common/result.h"
#include "common/rt/cancellation.h"
#include "common/rt/clock.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/mesh/engine.h"
#include "relay_lib/access_control.h"
#include "relay_lib/config/network_config.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"

namespace common::rt {
class Runtime;
}
namespace relay_lib::transport::quic_client {
class Resolver;
}
namespace mesh_vpn::mesh::timing {
class TimerResolution;
}

namespace mesh_vpn::mesh {

inline constexpr std::chrono::seconds kRelayReadinessLimit{20};

struct EngineInputs {
  std::vector<std::string> seed_relays;  // must not be empty
  // The tunnel routes a Home client asks for (empty for a gateway); kept for the relay attachment.
  std::vector<common::ip_network::IpNetwork> client_routes;
  std::shared_ptr<const relay_lib::crypto::asymmetric::LocalSigningKey> identity;
  std::shared_ptr<const relay_lib::access_control::AccessControl> access_policy;
  common::rt::CancellationToken run_token;  // ends the readiness wait
  std::shared_ptr<status::VpnRuntimeState> runtime;
};

// What the start runs on; the defaults are the host's own.
struct EngineServices {
  common::rt::Runtime* runtime = nullptr;  // required: the VPN runtime the manager is made on
  // The startup timer, the readiness deadline and the stop's deadline for the engine's tasks.
  std::shared_ptr<common::rt::Clock> clock = common::rt::Clock::steady();
  // The relay client's tables, reconnect delays and connection deadlines.
  std::shared_ptr<common::rt::Clock> relay_clock = common::rt::Clock::steady();
  std::shared_ptr<timing::TimerResolution> timer_resolution = nullptr;  // none: the system's
  std::shared_ptr<relay_lib::transport::quic_client::Resolver> resolver = nullptr;  // none: the system's
  std::string_view relay_configuration = relay_lib::config::EMBEDDED_CIRCUIT_CONFIGURATION;
  // The relay client's circuit-only send, installed on the engine (the host's is mesh::RelaySend);
  // none: every VPN send fails closed with "Not connected".
  std::shared_ptr<DirectSend> direct_send = nullptr;
};

struct StartedEngine {
  std::shared_ptr<engine::MeshEngine> engine;
  engine::LaneReceivers lanes;
};

// The engine and its lane receivers once a relay is connected, or:
// `Config` "VPN requires at least one configured seed relay" (nothing made, status untouched),
// `Config` "embedded circuit configuration is invalid: ..." or the configuration check's message,
// `Io` "Windows network timer resolution request failed with code N" (no relay client made),
// `State` "VPN identity is not registered with the network engine" (the manager dropped),
// `State` "startup cancelled" (after the transport stop),
// `RelayReadinessTimeout` "no relay became ready within 20 seconds: <diagnostics>; startup timer:
// deadline has elapsed" (after the transport stop, with WARN "VPN relay readiness deadline elapsed").
boost::asio::awaitable<common::Result<StartedEngine, VpnError>> start_engine(EngineInputs inputs, EngineServices services);

}  // namespace mesh_vpn::mesh
