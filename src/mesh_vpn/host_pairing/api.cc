#include "mesh_vpn/host_pairing/api.h"

#include <set>
#include <utility>

#include <boost/beast/http/status.hpp>
#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "common/rt/deadline.h"
#include "mesh_vpn/host_pairing/documents.h"
#include "mesh_vpn/host_pairing/host_pairing.h"
#include "relay_lib/schema/host_pairing.h"

namespace mesh_vpn::host_pairing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using website_client::Failure;
using website_client::FailureKind;
using website_client::Response;

namespace {

std::string status_text(unsigned status) {
  const auto known = http::int_to_status(status);
  if (known == http::status::unknown) return std::to_string(status) + " <unknown status code>";
  return std::to_string(status) + " " + std::string(http::obsolete_reason(known));
}

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

}  // namespace

common::Result<std::string, VpnError> read_api_response(const common::Result<Response, Failure>& answer) {
  if (!answer) {
    if (answer.error().kind == FailureKind::BodyLimit) {
      return std::unexpected(VpnError::from_message("pairing API response exceeds its limit"));
    }
    return std::unexpected(VpnError::from_message("pairing API response interrupted"));
  }
  if (!is_success(answer->status)) {
    return std::unexpected(VpnError::from_message("account registration API returned HTTP " + status_text(answer->status)));
  }
  return answer->body;
}

}  // namespace mesh_vpn::host_pairing

namespace mesh_vpn::host_pairing::api {

namespace asio = boost::asio;
using json = nlohmann::json;
using website_client::Failure;
using website_client::FailureKind;
using website_client::Request;
using website_client::Response;

namespace {

constexpr std::string_view kInboxScope = "home:pairing-inbox";
constexpr std::string_view kRegisterScope = "home:register";

// A string member of `object`; none when absent, null or not a string.
std::optional<std::string> string_member(const json& object, std::string_view name) {
  const json* value = documents::member(object, name);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The inbox's answer as the website wrote it: all five members, and no other.
struct Challenge {
  std::string registration_id;
  std::string host_identity;
  std::string receipt_digest;
  std::string display_name;
  std::uint64_t expires_at = 0;
};

std::optional<Challenge> read_challenge(std::string_view body) {
  auto object = documents::read_object(body);
  if (!object) return std::nullopt;
  static const std::set<std::string, std::less<>> kMembers{"display_name", "expires_at", "host_identity",
                                                           "receipt_digest", "registration_id"};
  for (const auto& [name, value] : object->items()) {
    if (!kMembers.contains(name)) return std::nullopt;
  }
  Challenge challenge;
  auto registration = string_member(*object, "registration_id");
  auto identity = string_member(*object, "host_identity");
  auto receipt = string_member(*object, "receipt_digest");
  auto name = string_member(*object, "display_name");
  auto expires = documents::unsigned_member(*object, "expires_at");
  if (!registration || !identity || !receipt || !name || !expires) return std::nullopt;
  // A registration id in none of the UUID forms makes the document unreadable.
  if (!common::uuid::parse(*registration)) return std::nullopt;
  return Challenge{std::move(*registration), std::move(*identity), std::move(*receipt), std::move(*name), *expires};
}

// Unknown members are skipped; the status is named exactly.
std::optional<Verification> read_verification(std::string_view body) {
  auto object = documents::read_object(body);
  if (!object) return std::nullopt;
  auto status = string_member(*object, "status");
  if (!status) return std::nullopt;
  if (*status == "pending") return Verification::Pending;
  if (*status == "verified") return Verification::Verified;
  if (*status == "expired") return Verification::Expired;
  return std::nullopt;
}

// Unknown members are skipped.
std::optional<common::uuid::Uuid> read_confirmation(std::string_view body) {
  auto object = documents::read_object(body);
  if (!object) return std::nullopt;
  auto host_id = string_member(*object, "host_id");
  if (!host_id) return std::nullopt;
  auto parsed = common::uuid::parse(*host_id);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// The registration's receipt text: its digest in lower case, whatever case the website used.
std::string receipt_of(const AcceptedRequest& request) { return common::hex::encode(request.receipt_digest); }

std::string registration_path(const AcceptedRequest& request, std::string_view call) {
  return "/api/hosts/registrations/" + common::uuid::to_string(request.registration_id) + "/" + std::string(call);
}

// The request with a fresh bearer token, or the token's error.
common::Result<Request, VpnError> authorized(const Caller& caller, std::string method, std::string path,
                                             std::string_view subject, std::string_view scope, std::string_view receipt,
                                             std::string body = {}) {
  auto token = api_token(*caller.signing_key, subject, caller.website->origin(), scope, receipt);
  if (!token) return std::unexpected(std::move(token.error()));
  Request request{.method = std::move(method), .path = std::move(path), .headers = {{"Authorization", "Bearer " + *token}},
                  .body = std::move(body)};
  if (!request.body.empty()) request.headers.emplace_back("Content-Type", "application/json");
  return request;
}

}  // namespace

asio::awaitable<common::Result<std::optional<AcceptedRequest>, VpnError>> fetch_pairing_request(Caller caller) {
  auto request = authorized(caller, "GET", "/api/hosts/pairing/" + caller.host_identity + "/requests", caller.host_identity,
                            kInboxScope, sha256_hex(kInboxScope));
  if (!request) co_return std::unexpected(std::move(request.error()));
  // A 204's body is never read: only a success other than 204 has its body read.
  auto answer = co_await caller.website->exchange(std::move(*request), kApiResponseLimit);
  if (!answer && answer.error().kind == FailureKind::Send) {
    co_return std::unexpected(VpnError::from_message("Ostrevane account registration API unavailable"));
  }
  if (answer && answer->status == 204) co_return std::optional<AcceptedRequest>{};
  auto body = read_api_response(answer);
  if (!body) co_return std::unexpected(std::move(body.error()));

  auto challenge = read_challenge(*body);
  if (!challenge) co_return std::unexpected(VpnError::from_message("invalid pairing API request"));
  if (challenge->host_identity != caller.host_identity || challenge->receipt_digest.size() != 64) {
    co_return std::unexpected(VpnError::from_message("pairing API identity binding mismatch"));
  }
  AcceptedRequest accepted;
  auto digest = common::hex::decode(challenge->receipt_digest);
  if (!digest) co_return std::unexpected(VpnError::from_message("invalid pairing API receipt"));
  std::copy(digest->begin(), digest->end(), accepted.receipt_digest.begin());
  accepted.registration_id = *common::uuid::parse(challenge->registration_id);
  accepted.host_identity = std::move(challenge->host_identity);
  accepted.display_name = std::move(challenge->display_name);
  accepted.expires_at = challenge->expires_at;
  const relay_lib::schema::host_pairing::Input carried{.host_identity = accepted.host_identity,
                                                       .display_name = accepted.display_name,
                                                       .pin = "",
                                                       .registration_id = accepted.registration_id,
                                                       .receipt_digest = accepted.receipt_digest,
                                                       .expires_at = accepted.expires_at};
  if (!relay_lib::schema::host_pairing::encode(carried)) {
    co_return std::unexpected(VpnError::from_message("invalid pairing API challenge"));
  }
  co_return std::optional<AcceptedRequest>(std::move(accepted));
}

asio::awaitable<common::Result<void, VpnError>> acknowledge_pin(Caller caller, AcceptedRequest request,
                                                               std::string pin) {
  auto call = authorized(caller, "POST", registration_path(request, "ready"), request.host_identity, kRegisterScope,
                         receipt_of(request), json{{"code", pin}}.dump());
  if (!call) co_return std::unexpected(std::move(call.error()));
  auto answer = co_await caller.website->exchange(std::move(*call), kApiResponseLimit);
  if (!answer && answer.error().kind == FailureKind::Send) {
    co_return std::unexpected(VpnError::from_message("pairing PIN acknowledgement interrupted"));
  }
  if (auto body = read_api_response(answer); !body) co_return std::unexpected(std::move(body.error()));
  co_return common::Result<void, VpnError>{};
}

asio::awaitable<common::Result<Verification, VpnError>> poll_verification(Caller caller,
                                                                         AcceptedRequest request) {
  auto call = authorized(caller, "GET", registration_path(request, "verification"), request.host_identity, kRegisterScope,
                         receipt_of(request));
  if (!call) co_return std::unexpected(std::move(call.error()));
  auto answer = co_await caller.website->exchange(std::move(*call), kApiResponseLimit);
  if (!answer && answer.error().kind == FailureKind::Send) {
    co_return std::unexpected(VpnError::from_message("pairing verification API interrupted"));
  }
  auto body = read_api_response(answer);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto status = read_verification(*body);
  if (!status) co_return std::unexpected(VpnError::from_message("invalid pairing verification response"));
  co_return *status;
}

asio::awaitable<common::Result<common::uuid::Uuid, VpnError>> confirm_registration(Caller caller,
                                                                                  AcceptedRequest request) {
  auto call = authorized(caller, "POST", registration_path(request, "confirm"), request.host_identity, kRegisterScope,
                         receipt_of(request));
  if (!call) co_return std::unexpected(std::move(call.error()));
  auto answer = co_await caller.website->exchange(std::move(*call), kApiResponseLimit);
  if (!answer) {
    switch (answer.error().kind) {
      case FailureKind::Send:
        co_return std::unexpected(VpnError::from_message("Ostrevane could not be reached; check your internet connection"));
      case FailureKind::BodyLimit:
        co_return std::unexpected(VpnError::from_message("account confirmation response exceeds its limit"));
      case FailureKind::Body:
        co_return std::unexpected(VpnError::from_message("account confirmation response interrupted"));
    }
  }
  if (!(answer->status >= 200 && answer->status <= 299)) {
    co_return std::unexpected(VpnError::from_message(
        "Ostrevane refused to link this host to the account; the linking request may have expired. Start it again on the "
        "Ostrevane website."));
  }
  auto host_id = read_confirmation(answer->body);
  if (!host_id) co_return std::unexpected(VpnError::from_message("invalid account confirmation response"));
  co_return *host_id;
}

asio::awaitable<common::Result<LinkAcknowledgement, VpnError>> acknowledge_link(Caller caller,
                                                                               AcceptedRequest request,
                                                                               common::rt::Clock& clock,
                                                                               common::rt::Clock::Instant deadline) {
  auto call = authorized(caller, "POST", registration_path(request, "linked"), request.host_identity, kRegisterScope,
                         receipt_of(request));
  if (!call) co_return std::unexpected(std::move(call.error()));
  auto answer = co_await common::rt::with_timer(caller.website->exchange(std::move(*call), std::nullopt),
                                                common::rt::arm::timer(clock, deadline));
  const bool acknowledged = answer && *answer && (*answer)->status >= 200 && (*answer)->status <= 299;
  co_return acknowledged ? LinkAcknowledgement::Acknowledged : LinkAcknowledgement::Failed;
}

}  // namespace mesh_vpn::host_pairing::api
