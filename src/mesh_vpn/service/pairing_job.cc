#include "mesh_vpn/service/pairing_job.h"

#include "mesh_vpn/pairing/activity.h"
#include "mesh_vpn/pairing/host.h"
#include "mesh_vpn/service/host_loop.h"

namespace mesh_vpn::service {

namespace activity = pairing::host::activity;

boost::asio::awaitable<void> request_over_session(PairingRequest request) {
  // (A named value, not a reference to a temporary: it lives in the coroutine frame.)
  const PairingStep step = request.step ? request.step : PairingStep(pairing::host::handle_message);
  auto answer = step(request.pairing_state, request.sender, request.payload);
  if (!answer || !*answer) co_return;
  if (!request.mesh->home_sender_endpoint(request.sender, request.session)) {
    if (request.activity)
      request.activity->record(request.sender, activity::Dropped{"secure session ended before the answer"});
    co_return;
  }
  std::string target = request.sender;
  auto sent = co_await request.mesh->send_payload(std::move(target), std::move(**answer));
  if (!request.activity) co_return;
  if (!sent) {
    request.activity->record(request.sender, activity::AnswerFailed{sent.error().text()});
  } else {
    request.activity->record(request.sender, activity::Answered{});
  }
}

}  // namespace mesh_vpn::service
