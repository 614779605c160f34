/*
 * Answers a session check, then has the QR picture drawn through the state's blocking facility and
 * returns it beside the text it encodes.
 */
#include "ostrevane_host/web_admin/identity.h"

#include "common/rt/runtime.h"
#include "ostrevane_host/web_admin/admin_state.h"
#include "ostrevane_host/web_admin/devices/qr_svg_task.h"
#include "ostrevane_host/web_admin/session_headers.h"

namespace ostrevane_host::web_admin::identity {

boost::asio::awaitable<Response> get_identity(ApiRequest request) {
  if (!request.security) co_return bare(500);
  auto& state = *request.state;
  if (auto checked = authentication::check_session(*state.authentication, session_headers(request.request),
                                                   *request.security, false);
      !checked) {
    co_return bare(checked.error());
  }
  // One local copy serves both uses: the drawing gets it first, and only afterwards is it moved
  // into the reply, leaving the shared state's identity untouched.
  std::string text = state.identity;
  auto drawn = co_await devices::qr_svg_task(*state.blocking, text);
  if (!drawn) co_return bare(500);
  co_return json_reply(nlohmann::ordered_json{{"identity", std::move(text)}, {"qr_svg", std::move(*drawn)}});
}

}  // namespace ostrevane_host::web_admin::identity
