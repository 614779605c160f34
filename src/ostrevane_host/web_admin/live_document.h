// Where a live stream takes its host status document from: a function of the administration
// state and the session's CSRF token (kept apart from live.h so that the supervisor's options can
// name it without the WebSocket headers).
//
//   live::StatusDocument document = build_document;   // or a test's own
//   auto status = document(*state, csrf.view());     // the document, or the status to end with
#pragma once

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace ostrevane_host::web_admin {
struct AdminState;
}

namespace ostrevane_host::web_admin::live {

// The host status document whose `csrf` member is the given token; on failure the HTTP status
// the stream ends with (500).
using StatusDocument =
    std::function<common::Result<nlohmann::ordered_json, unsigned>(AdminState& state, std::string_view csrf)>;

}  // namespace ostrevane_host::web_admin::live
