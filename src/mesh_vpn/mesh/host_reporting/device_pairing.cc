#include "mesh_vpn/mesh/host_reporting/device_pairing.h"

#include <limits>
#include <string>
#include <utility>

#include <boost/beast/http/status.hpp>
#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "common/uuid.h"
#include "mesh_vpn/host_pairing/documents.h"
#include "mesh_vpn/host_pairing/host_pairing.h"
#include "mesh_vpn/host_pairing/website_client.h"
#include "mesh_vpn/userspace_gateway/host_utilities.h"

namespace mesh_vpn::mesh::host_reporting::device_pairing {

namespace {

namespace website_client = host_pairing::website_client;
namespace host_utilities = userspace_gateway::host_utilities;
using Json = nlohmann::json;

constexpr std::uint64_t kProposedSeconds = 300;

std::optional<std::uint64_t> unsigned_of(const Json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  return value.get<std::uint64_t>();
}

// An expiry as given: absent and null are the same (none), any other value must be unsigned.
bool read_expiry(const Json& value, std::optional<std::uint64_t>& into) {
  if (value.is_null()) return true;
  into = unsigned_of(value);
  return into.has_value();
}

std::string status_text(unsigned status) {
  const auto known = boost::beast::http::int_to_status(status);
  if (known == boost::beast::http::status::unknown) return std::to_string(status);
  return std::to_string(status) + " " + std::string(boost::beast::http::obsolete_reason(known));
}

}  // namespace

std::optional<PairingWindowResponse> read_window_response(std::string_view body) {
  auto document = host_pairing::documents::read_value(body);
  if (!document) return std::nullopt;
  PairingWindowResponse response;
  if (document->is_array()) {
    if (document->size() != 2 || !read_expiry((*document)[0], response.expires_at)) return std::nullopt;
    auto pending = unsigned_of((*document)[1]);
    if (!pending) return std::nullopt;
    response.pending_relays = *pending;
    return response;
  }
  if (!document->is_object()) return std::nullopt;
  bool pending_seen = false;
  for (const auto& [name, value] : document->items()) {
    if (name == "expires_at") {
      if (!read_expiry(value, response.expires_at)) return std::nullopt;
    } else if (name == "pending_relays") {
      auto pending = unsigned_of(value);
      if (!pending) return std::nullopt;
      response.pending_relays = *pending;
      pending_seen = true;
    } else {
      return std::nullopt;
    }
  }
  if (!pending_seen) return std::nullopt;
  return response;
}

boost::asio::awaitable<common::Result<common::rt::Clock::Instant, VpnError>> open_window(
    const HostReportingClient& client, const std::array<std::uint8_t, 16>& invitation_id, const common::rt::Clock& clock) {
  const auto start = clock.now();
  auto now = host_utilities::unix_time_seconds(client.wall_clock());
  if (!now) co_return std::unexpected(std::move(now.error()));
  const std::uint64_t proposed =
      *now > std::numeric_limits<std::uint64_t>::max() - kProposedSeconds ? std::numeric_limits<std::uint64_t>::max()
                                                                          : *now + kProposedSeconds;
  nlohmann::ordered_json document{{"operation_id", common::hex::encode(invitation_id)}, {"expires_at", proposed}};
  std::string body;
  try {
    body = document.dump();
  } catch (const nlohmann::json::exception&) {
    co_return std::unexpected(VpnError::state("cannot encode device pairing request"));
  }
  if (!client.signing_key || !client.http) co_return std::unexpected(VpnError::state("device pairing service unavailable"));
  host_pairing::ProofContext context{client.host_identity, *client.signing_key, client.origin};
  auto token = host_pairing::identity_proof(context, "home:device-pairing", host_utilities::sha256_hex(body), *now);
  if (!token) co_return std::unexpected(std::move(token.error()));

  website_client::Request request{
      .method = "POST",
      .path = "/api/hosts/" + common::uuid::to_string(client.host_id) + "/device-pairing",
      .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + *token}},
      .body = std::move(body)};
  auto answer = co_await client.http->exchange(std::move(request), kMaxPolicyResponse);
  if (!answer) {
    switch (answer.error().kind) {
      case website_client::FailureKind::BodyLimit:
        co_return std::unexpected(VpnError::security("Ostrevane host policy response is too large"));
      case website_client::FailureKind::Body:
        co_return std::unexpected(VpnError::state("Ostrevane host policy response failed"));
      case website_client::FailureKind::Send: break;
    }
    co_return std::unexpected(VpnError::state("device pairing service unavailable"));
  }
  if (answer->status < 200 || answer->status > 299) {
    co_return std::unexpected(VpnError::state("device pairing refused: " + status_text(answer->status)));
  }
  auto bytes = read_policy_response(*answer);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto window = read_window_response(*bytes);
  if (!window) co_return std::unexpected(VpnError::state("invalid device pairing response"));
  const std::uint64_t expiry = window->expires_at.value_or(proposed);
  if (window->pending_relays != 0 || expiry <= *now || expiry > proposed) {
    co_return std::unexpected(VpnError::state("device pairing window unavailable"));
  }
  co_return start + std::chrono::seconds(expiry - *now);
}

}  // namespace mesh_vpn::mesh::host_reporting::device_pairing
