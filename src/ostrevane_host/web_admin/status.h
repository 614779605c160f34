// The host status document: everything the administration page shows about the host, built
// fresh for every answer from the runtime status, the current host settings, the LAN
// administration and the controller, and carrying the CSRF token of the session it goes to.
// GET /api/status answers it; start, stop and the live stream send it too.
//
//   auto document = build_status(*state, csrf.view());   // or the bare status 500
//   if (!document) return bare(document.error());
//   return status_response(*document);
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/result.h"
#include "ostrevane_host/web_admin/api_frame.h"

namespace ostrevane_host::web_admin {

struct AdminState;

// The document as a JSON object whose members keep their fixed order.
using HostStatus = nlohmann::ordered_json;

// The version and platform the support report names (the report keeps the Windows host's form).
inline constexpr std::string_view kSupportReport =
    "Ostrevane host report\nversion=0.2.32-signed\nplatform=windows\nstate=error\nstage=backend\n"
    "message=The host reported a startup or runtime failure.";

// 500 when the LAN administration state is unreadable or no Home host runtime is attached.
common::Result<HostStatus, unsigned> build_status(AdminState& state, std::string_view csrf);

Response status_response(const HostStatus& document);

// GET /api/status: the read session check, then the document.
boost::asio::awaitable<Response> status_handler(ApiRequest request);

}  // namespace ostrevane_host::web_admin
