// The mesh engine as the rest of the VPN runtime sees it: the one header that code outside
// mesh/ includes. It brings the engine's public parts: the engine and its incoming lanes
// (engine.h), its start and its stop (engine_start.h, transport_stop.h), the sends (send.h for a
// VPN payload to a peer, home_send.h to an admitted Home device, admission_send.h for an
// admission request, relay_send.h for the direct send made before the engine exists), the host
// loop's consumer of the incoming lanes (incoming.h), the sender's endpoint and admission
// evidence (endpoint.h, evidence.h), the relay readiness record (relay_readiness.h), the relay
// configuration steps (relay_configuration.h) and host reporting with its published state
// (host_reporting/).
//
//   #include "mesh_vpn/mesh/mesh.h"
//   auto started = co_await mesh::start_engine(std::move(inputs), std::move(services));
//   auto sent = co_await mesh::send_vpn_payload(engine, peer, std::move(payload));
//   co_await mesh::stop_transport(engine);
//
// The other headers of mesh/ (the engine's events, tasks, timing, phase summary, relay
// attachment, relay diagnostics and network change watch) are the engine's inner parts: only
// mesh/ itself and the tests of those parts include them.
#pragma once

#include "mesh_vpn/mesh/admission_send.h"
#include "mesh_vpn/mesh/endpoint.h"
#include "mesh_vpn/mesh/engine.h"
#include "mesh_vpn/mesh/engine_start.h"
#include "mesh_vpn/mesh/evidence.h"
#include "mesh_vpn/mesh/home_send.h"
#include "mesh_vpn/mesh/host_reporting/host_reporting.h"
#include "mesh_vpn/mesh/host_reporting/report_state.h"
#include "mesh_vpn/mesh/incoming.h"
#include "mesh_vpn/mesh/relay_configuration.h"
#include "mesh_vpn/mesh/relay_readiness.h"
#include "mesh_vpn/mesh/relay_send.h"
#include "mesh_vpn/mesh/send.h"
#include "mesh_vpn/mesh/transport_stop.h"
