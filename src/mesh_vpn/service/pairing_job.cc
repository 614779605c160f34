#include "mesh_vpn/service/pairing_job.h"

#include "common/random.h"
#include "mesh_vpn/pairing/activity.h"
#include "mesh_vpn/pairing/host.h"
#include "mesh_vpn/pairing/host_messages.h"
#include "mesh_vpn/service/host_loop.h"

namespace mesh_vpn::service {

namespace activity = pairing::host::activity;

common::Result<std::optional<std::vector<std::uint8_t>>, VpnError> pairing_step(const PairingRequest& request) {
  if (!request.pairing) return std::optional<std::vector<std::uint8_t>>{};
  auto endpoint = request.mesh->home_sender_endpoint(request.sender, request.session);
  if (!endpoint) {
    activity::record(*request.pairing, request.sender, activity::Refused{endpoint.error().text()});
    return std::unexpected(std::move(endpoint.error()));
  }
  const pairing::host::SecureSessionRef session{.expires = endpoint->deadline, .session_key = request.session};
  auto answer = pairing::host::handle_message(*request.pairing, request.mesh, request.sender, session, request.payload);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::optional<std::vector<std::uint8_t>>(std::move(*answer));
}

boost::asio::awaitable<void> request_over_session(PairingRequest request) {
  // (A named value, not a reference to a temporary: it lives in the coroutine frame.)
  const PairingStep step = request.step ? request.step : PairingStep(pairing_step);
  auto answer = step(request);
  // The frame may carry an invitation's secret: it goes once it was read.
  common::random::wipe(request.payload);
  if (!answer || !*answer) co_return;
  if (!request.mesh->home_sender_endpoint(request.sender, request.session)) {
    if (request.activity)
      request.activity->record(request.sender, activity::Dropped{"secure session ended before the answer"});
    co_return;
  }
  std::string target = request.sender;
  auto sent = co_await request.mesh->send_payload(std::move(target), std::move(**answer));
  // A sent answer was recorded as answered by the step.
  if (!sent && request.activity) request.activity->record(request.sender, activity::AnswerFailed{sent.error().text()});
}

}  // namespace mesh_vpn::service
