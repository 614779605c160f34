// The Home client's admission at the start of each of its sessions: the request sent to the Home
// host over the relay network in at most four attempts, the host's answer screened and, on
// acceptance, the device's Home authorization, DNS observation and Home internet state installed
// in the run's status record; then the record of the attached run.
//
//   auto client = home::engine_client(session.engine, host_identity, executor);
//   auto admitted = co_await home::admit_client({.config = checked, .mesh = client.admission,
//                                                .control = session.lanes.control, ...});
//   if (!admitted) return std::unexpected(admitted.error());   // "Home is not responding. ..."
//
// The request's copy of the access password and its encoded frames are wiped on every exit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/cancellation.h"
#include "common/rt/channel.h"
#include "common/rt/clock.h"
#include "mesh_vpn/admission/home_authorization.h"
#include "mesh_vpn/config/validated.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/mesh/mesh.h"
#include "mesh_vpn/service/home.h"
#include "mesh_vpn/service/renewal.h"
#include "mesh_vpn/wire/control.h"

namespace mesh_vpn::status {
class VpnRuntimeState;
}

namespace mesh_vpn::service::home {

// What the admission asks of the mesh engine, toward the one Home host of the run.
class ClientMesh : public admission::home_authorization::EndpointAuthority {
 public:
  // One admission request to the host (mesh::send_admission_request); `first`: none of this
  // session's sends has succeeded yet.
  virtual boost::asio::awaitable<common::Result<void, VpnError>> send_request(std::vector<std::uint8_t> frame,
                                                                             bool first) = 0;
  // Drops the relay peer session with the host, so that the next send sets up a fresh one.
  virtual common::Result<void, VpnError> drop_host_session() = 0;
  // The host answered: its pending admission attempt is settled in the engine's evidence.
  virtual void host_answered() = 0;
  // Marks the engine connected; only a change wakes its watchers and the relay maintenance.
  virtual void mark_connected() = 0;
};

// The running engine toward the run's Home host, as the admission and the renewal worker ask of
// it; both share its connected flag.
struct ClientEngine {
  std::shared_ptr<ClientMesh> admission;
  std::shared_ptr<renewal::RenewalMesh> renewal;
};
// `executor`: where the renewal worker's tasks run.
ClientEngine engine_client(std::shared_ptr<mesh::engine::MeshEngine> engine, std::string gateway_identity,
                           boost::asio::any_io_executor executor);

struct ClientAdmissionInputs {
  config::ValidatedConfig config;
  std::shared_ptr<ClientMesh> mesh;
  // The engine's Home control lane; only this admission reads it while it runs.
  common::rt::Receiver<mesh::engine::MeshIncomingMessage>* control = nullptr;
  common::rt::CancellationToken token;
  std::shared_ptr<status::VpnRuntimeState> status;
  std::optional<RequestSharing> sharing = std::nullopt;
  // The attempts' clock and the authorization's; none: the steady clock.
  std::shared_ptr<common::rt::Clock> clock = nullptr;
};

// The admission the host granted, installed in the status record.
struct ClientAdmission {
  admission::home_authorization::HomeAuthorization authorization;
  HomeAdmissionAccepted accepted;
};

// The grant an acceptance carries (the client's own record of its admission).
admission::home_admission::HomeGrant grant_of(const HomeAdmissionAccepted& accepted);

// `Config` "Home gateway is missing", "Home intent is missing"; `State` "Home preparation
// cancelled"; the revocation watch's errors; `Mesh` "Home response stream closed"; `Security`
// "Home response lacks an authenticated circuit endpoint", "Update your home host to connect",
// "Home host changed the requested policy"; a refusal as `HomeRejected`; `HomeUnavailable` once
// four attempts passed without an answer; the peer-session drop's, the encoder's and the status
// record's errors as they are.
boost::asio::awaitable<common::Result<ClientAdmission, VpnError>> admit_client(ClientAdmissionInputs inputs);

// The host's answer to a renewal, as the host loop of a Home client's run takes it from its host:
// an acceptance of the pending renewal renews the authorization over `endpoint`, stores its Home
// internet state and DNS observation and adds one to `acceptances` (none: nothing ends); an
// acceptance that cannot be applied is logged WARN "Home renewal acknowledgement ignored" and
// changes nothing. A refusal of the pending renewal ends the run: `HomeRejected` with its
// reason and message (returned). Answers to other attempts, and requests, are ignored.
std::optional<VpnError> apply_host_answer(const HomeControlMessage& answer,
                                          const admission::home_authorization::AdmittedEndpoint& endpoint,
                                          const std::shared_ptr<admission::home_authorization::HomeAuthorizationInner>& client,
                                          status::VpnRuntimeState& status, common::rt::Watch<std::uint64_t>* acceptances);

}  // namespace mesh_vpn::service::home
