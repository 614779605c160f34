// The stop of a mesh engine: a closing picture of the run in the log (the traffic totals, one
// line per live circuit, the send- and receive-phase intervals since the engine's start), then
// the engine off the relay network in order: its token cancelled, its identity unregistered, the
// relay client shut down (its relay tasks get 2 s), its own tasks given 3 s and then aborted, the
// relay count 0.
//
//   co_await mesh::stop_transport(*engine);   // never fails; a second stop repeats every line
//
// A second stop of the same engine repeats the lines and then waits for the first to end.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "mesh_vpn/mesh/engine.h"

namespace mesh_vpn::mesh {

inline constexpr std::chrono::seconds kEngineTaskGrace{3};

boost::asio::awaitable<void> stop_transport(engine::MeshEngine& engine);

}  // namespace mesh_vpn::mesh
