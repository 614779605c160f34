/*
 * Carries the administrator's cancel and decision requests to the controller. Both routes are a
 * small piece of synchronous work handed to with_lock, which reads the body, checks the session
 * and holds the host action lock around that work. The work parses the identifiers, calls the
 * controller and answers through view_after, so that a success shows the pairing as it stands
 * after the action.
 */
#include "ostrevane_host/web_admin/devices/pairing_decision.h"

#include <utility>

#include "mesh_vpn/controller/controller.h"
#include "mesh_vpn/pairing/pairing.h"
#include "ostrevane_host/web_admin/admin_state.h"
#include "ostrevane_host/web_admin/devices/pairing_view.h"
#include "ostrevane_host/web_admin/session_headers.h"

namespace ostrevane_host::web_admin::devices {
namespace {

namespace asio = boost::asio;
namespace host = mesh_vpn::pairing::host;
using mesh_vpn::controller::DevicePairingRefusal;

Response refusal_reply(DevicePairingRefusal kind) { return device_error(ApiError::of(kind)); }
// The parser's own text is not sent: the page only learns that the request did not fit.
Response unprocessable() { return device_error(ApiError{422, "Unprocessable Entity", std::nullopt}); }

// The common frame of both routes: the body, the write session, the lock; then `work` with the
// lock held.
template <typename Body, typename Work>
asio::awaitable<Response> with_lock(ApiRequest& request, Work work) {
  if (!request.security) co_return bare(500);
  auto body = decode_json_body<Body>(content_type_of(request.request), request.request.body());
  if (!body) co_return plain_text(body.error().status, std::move(body.error().body));
  AdminState& state = *request.state;
  auto session = authentication::require_write_session(*state.authentication, session_headers(request.request), *request.security);
  if (!session) co_return device_error(session.error());
  // The one host action lock: a start, stop, settings change, pairing start or removal blocks
  // this answer, and the other way.
  auto permit = state.host_action.try_acquire();
  if (!permit) co_return refusal_reply(DevicePairingRefusal::busy());
  if (!state.controller) co_return refusal_reply(DevicePairingRefusal::internal());
  // The work is a plain call, not awaited, so this coroutine does not suspend between taking the
  // lock and giving it back.
  Response answer = work(*state.controller, *body);
  permit->release();
  co_return answer;
}

// Takes a new snapshot after the action. If the host is gone by then, the caller gets the
// stopped-host refusal although the action itself was accepted.
Response view_after(mesh_vpn::controller::VpnController& controller) {
  auto snapshot = controller.pairing_state_snapshot();
  if (!snapshot) return refusal_reply(DevicePairingRefusal::host_stopped());
  return json_reply(pairing_view(*snapshot));
}

}  // namespace

std::optional<host::PairingDecision> decision_of(const Decision& body) {
  if (!body.digest) {
    // Without a digest only a true `reject` counts; {"reject": false} asks for nothing and is no
    // decision.
    if (body.reject == true) return host::DeclineDecision{};
    return std::nullopt;
  }
  // A digest sent together with a rejection contradicts itself, so it must not pass as an
  // approval.
  if (body.reject) return std::nullopt;
  // A digest that does not parse gives no decision, which decide_pairing answers with 422 just
  // like a contradictory body.
  auto digest = mesh_vpn::pairing::parse_digest(*body.digest);
  if (!digest) return std::nullopt;
  return host::ApproveDecision{*digest};
}

asio::awaitable<Response> cancel_pairing(ApiRequest request) {
  // `request` is passed by reference and lives in this frame, so with_lock must be awaited here
  // and not detached.
  co_return co_await with_lock<Cancellation>(request, [](mesh_vpn::controller::VpnController& controller,
                                                         const Cancellation& body) -> Response {
    // Parsed before the controller is called, so a malformed identifier changes nothing and is
    // told apart from a well-formed one that the controller refuses.
    auto invitation = mesh_vpn::pairing::parse_identifier(body.invitation_id);
    if (!invitation) return unprocessable();
    if (auto cancelled = controller.cancel_pairing(*invitation); !cancelled) return refusal_reply(cancelled.error());
    return view_after(controller);
  });
}

asio::awaitable<Response> decide_pairing(ApiRequest request) {
  co_return co_await with_lock<Decision>(request, [](mesh_vpn::controller::VpnController& controller,
                                                     const Decision& body) -> Response {
    auto pair_id = mesh_vpn::pairing::parse_identifier(body.pair_id);
    if (!pair_id) return unprocessable();
    // Both the identifier and the decision have to be valid before the controller hears of either.
    auto decision = decision_of(body);
    if (!decision) return unprocessable();
    if (auto decided = controller.decide_pairing(*pair_id, *decision); !decided) return refusal_reply(decided.error());
    return view_after(controller);
  });
}

}  // namespace ostrevane_host::web_admin::devices
