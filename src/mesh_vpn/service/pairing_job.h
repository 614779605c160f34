// The host's job for one device pairing request that came over a secure session: the pairing
// step, then the answer, sent only while the session the request came through is still live (the
// job runs after the loop's own check, so it looks again). The pairing step itself never waits;
// only the send does.
//
//   lanes.submit(0, service::request_over_session({.session = key, .payload = frame, ...}));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "mesh_vpn/admission/home_authorization.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::pairing::host {
class PairingHost;
}
namespace mesh_vpn::pairing::host::activity {
class Log;
}

namespace mesh_vpn::service {

class HostMesh;

struct PairingRequest;

// The pairing step: the answer to send, none when there is nothing to answer, or an error (no
// answer either).
using PairingStep =
    std::function<common::Result<std::optional<std::vector<std::uint8_t>>, VpnError>(const PairingRequest& request)>;

struct PairingRequest {
  admission::home_authorization::SessionKey session;  // the secure session it came through
  std::vector<std::uint8_t> payload;
  std::string sender;
  std::shared_ptr<pairing::host::PairingHost> pairing;  // none: nothing answers the request
  std::shared_ptr<HostMesh> mesh;
  std::shared_ptr<pairing::host::activity::Log> activity;
  PairingStep step;  // none: pairing_step
};

// The host's own step: the sender's live endpoint for the session (else activity refused with
// the engine's error), then pairing::host::handle_message, which records the activity answered
// or refused. No pairing host: no answer.
common::Result<std::optional<std::vector<std::uint8_t>>, VpnError> pairing_step(const PairingRequest& request);

// Runs the step; an answer goes to the sender unless its session ended meanwhile (activity
// "Home pairing request dropped", reason "secure session ended before the answer"); a failed
// send is activity "Home pairing answer could not be sent" with its error.
boost::asio::awaitable<void> request_over_session(PairingRequest request);

}  // namespace mesh_vpn::service
