// The product website's device-pairing endpoint for tests (POST /api/hosts/{id}/device-pairing):
// one answer per scripted kind, made from the host's request (its proposed `expires_at`), and the
// claims of the bearer token a request carried.
//
//   support::WebsiteServer website([](const auto& r) { return support::window_answer(support::Window::Proposed, r); });
//   EXPECT_EQ(support::token_claims(website.requests().back())["scope"], "home:device-pairing");
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "support/website_server.h"

namespace support {

enum class Window {
  Proposed,         // {"expires_at": proposed, "pending_relays": 0}
  Absent,           // {"pending_relays": 0}
  Null,             // {"expires_at": null, "pending_relays": 0}
  Sooner,           // proposed - 100
  ProposedPlusOne,  // proposed + 1
  Now,              // proposed - 300, the host's now
  Largest,          // 2^64 - 1
  PendingRelays,    // pending_relays 2
  ThirdKey,         // a member beside the two
  Array,            // [proposed, 0]
  ArrayNull,        // [null, 0]
  NoContent,        // 204, empty
  NotFound,         // 404
  Deep,             // an array 10,000 levels deep
};

// The `expires_at` the host proposed (0 when the body does not read).
inline std::uint64_t proposed_expiry(const WebsiteRequest& request) {
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("expires_at") || !body["expires_at"].is_number_unsigned()) return 0;
  return body["expires_at"].get<std::uint64_t>();
}

inline WebsiteAnswer window_answer(Window kind, const WebsiteRequest& request) {
  const std::uint64_t proposed = proposed_expiry(request);
  auto with = [](unsigned status, std::string body) {
    WebsiteAnswer answer;
    answer.status = status;
    answer.body = std::move(body);
    return answer;
  };
  auto object = [&](nlohmann::ordered_json expires) {
    return with(200, nlohmann::ordered_json{{"expires_at", expires}, {"pending_relays", 0}}.dump());
  };
  switch (kind) {
    case Window::Proposed: return object(proposed);
    case Window::Absent: return with(200, R"({"pending_relays":0})");
    case Window::Null: return object(nullptr);
    case Window::Sooner: return object(proposed - 100);
    case Window::ProposedPlusOne: return object(proposed + 1);
    case Window::Now: return object(proposed - 300);
    case Window::Largest: return object(UINT64_MAX);
    case Window::PendingRelays:
      return with(200, nlohmann::ordered_json{{"expires_at", proposed}, {"pending_relays", 2}}.dump());
    case Window::ThirdKey:
      return with(200, nlohmann::ordered_json{{"expires_at", proposed}, {"pending_relays", 0}, {"relays", 3}}.dump());
    case Window::Array: return with(200, "[" + std::to_string(proposed) + ",0]");
    case Window::ArrayNull: return with(200, "[null,0]");
    case Window::NoContent: return with(204, "");
    case Window::NotFound: return with(404, R"({"detail":"not found"})");
    case Window::Deep: return with(200, std::string(10000, '[') + std::string(10000, ']'));
  }
  return with(500, "");
}

// The claims of the request's bearer token (null when it has none that reads).
inline nlohmann::json token_claims(const WebsiteRequest& request) {
  auto found = request.headers.find("authorization");
  if (found == request.headers.end() || !found->second.starts_with("Bearer ")) return nullptr;
  const std::string token = found->second.substr(7);
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  if (first == std::string::npos || second == std::string::npos) return nullptr;
  auto bytes = common::base64::decode(token.substr(first + 1, second - first - 1), common::base64::kUrlSafeNoPad);
  if (!bytes) return nullptr;
  return nlohmann::json::parse(std::string(bytes->begin(), bytes->end()), nullptr, false);
}

}  // namespace support
