/*
 * Carries out the start, stop and sign-out requests of the administration page. Both start and
 * stop go through change_host_state, which checks the session, takes the host action permit,
 * commands the controller and then waits for the phase to follow. Failures travel as plain HTTP
 * status numbers and become a response only in the handlers. The permit is a local of the
 * coroutine, so it stays held through the whole wait, not just while the command is given.
 */
#include "ostrevane_host/web_admin/host_control.h"

#include <optional>
#include <variant>

#include <boost/beast/http/field.hpp>

#include "common/log.h"
#include "common/rt/runtime.h"
#include "mesh_vpn/controller/controller.h"
#include "ostrevane_host/host.h"
#include "ostrevane_host/web_admin/admin_state.h"
#include "ostrevane_host/web_admin/blocking.h"
#include "ostrevane_host/web_admin/dns_control.h"
#include "ostrevane_host/web_admin/home_network.h"
#include "ostrevane_host/web_admin/host_state.h"
#include "ostrevane_host/web_admin/session_headers.h"
#include "ostrevane_host/web_admin/supervisor.h"

namespace ostrevane_host::web_admin {

namespace {

namespace asio = boost::asio;
namespace config = mesh_vpn::config;
namespace log = common::log;
using Outcome = common::Result<HostStatus, unsigned>;

Response answer(const Outcome& outcome) { return outcome ? status_response(*outcome) : bare(outcome.error()); }

}  // namespace

asio::awaitable<Outcome> change_host_state(std::shared_ptr<AdminState> state, authentication::CookieSecurity security,
                                           authentication::SessionHeaders headers, bool start) {
  // The final true asks for the write check; a read such as get_identity passes false. It runs
  // before the permit is tried, so a request without a valid session cannot occupy the host action
  // lock.
  auto csrf = authentication::check_session(*state->authentication, headers, security, true);
  if (!csrf) co_return std::unexpected(csrf.error());
  auto permit = state->host_action.try_acquire();
  if (!permit) co_return std::unexpected(409u);
  if (!state->controller) co_return std::unexpected(500u);

  // With StoppedOnly, a stop that ends in the error phase is answered 503; plain Stopped would
  // report it as success.
  WantedState target = WantedState::StoppedOnly;
  if (start) {
    auto refreshed = co_await home_network::refresh_home_network(state);
    if (!refreshed) co_return std::unexpected(refreshed.error());
    // A run restarted with the new home network already runs: that is the answer the
    // administrator asked for, rather than the refusal a second start would get.
    if (refreshed->restarted) co_return build_status(*state, csrf->view());
    // The run gets the settings the refresh has just returned. A refused start gives 409, the same
    // status as a taken lock.
    if (!state->controller->start(std::move(refreshed->settings))) co_return std::unexpected(409u);
    target = WantedState::Running;
  } else {
    state->controller->stop();
  }
  auto reached = co_await until(*state->clock, state->clock->now() + kHostStateDeadline, await_host_state(*state, target));
  // No value means the deadline passed; a nonzero value is the phase wait's own status, such as
  // 503. Neither takes back the command, so after a 504 the host may still reach the phase.
  if (!reached) co_return std::unexpected(504u);
  if (*reached != 0) co_return std::unexpected(*reached);
  co_return build_status(*state, csrf->view());
}

asio::awaitable<Response> start_handler(ApiRequest request) {
  if (!request.security) co_return bare(500);
  co_return answer(co_await change_host_state(request.state, *request.security, session_headers(request.request), true));
}

asio::awaitable<Response> stop_handler(ApiRequest request) {
  if (!request.security) co_return bare(500);
  co_return answer(co_await change_host_state(request.state, *request.security, session_headers(request.request), false));
}

asio::awaitable<Response> logout_handler(ApiRequest request) {
  if (!request.security) co_return bare(500);
  auto& auth = *request.state->authentication;
  if (auto checked = authentication::check_session(auth, session_headers(request.request), *request.security, true);
      !checked) {
    co_return bare(checked.error());
  }
  // The session ends before the cookie is expired: if this fails, the error goes out without a
  // Set-Cookie header.
  if (auto ended = authentication::end_session(auth, *request.security); !ended) co_return bare(ended.error());
  auto response = bare(204);
  response.set(boost::beast::http::field::set_cookie, authentication::expiring_cookie(*request.security));
  co_return response;
}

}  // namespace ostrevane_host::web_admin
