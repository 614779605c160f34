// The account link's calls to the product website: its pairing inbox, and the four calls on the
// registration the owner started there (PIN ready, verification, confirmation, link saved). Each
// call carries a fresh bearer token; every answer that is read is bounded to 8,192 bytes.
//
//   host_pairing::api::Caller caller{website, signing_key, host_identity};
//   auto request = co_await host_pairing::api::fetch_pairing_request(caller);   // none: nothing waits
//   if (request && *request) co_await host_pairing::api::acknowledge_pin(caller, **request, "0427");
//
// Include only in Asio users: the calls are coroutines.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/clock.h"
#include "common/uuid.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/host_pairing/website_client.h"
#include "mesh_vpn/storage/identity.h"

namespace mesh_vpn::host_pairing {

inline constexpr std::size_t kApiResponseLimit = 8192;

// The body of an answer with a status from 200 to 299 (read by the client up to the limit), or
// `State` "account registration API returned HTTP <status> <reason>" for any other status,
// "pairing API response exceeds its limit", "pairing API response interrupted" for the reading
// failures `answer` carries.
common::Result<std::string, VpnError> read_api_response(
    const common::Result<website_client::Response, website_client::Failure>& answer);

}  // namespace mesh_vpn::host_pairing

namespace mesh_vpn::host_pairing::api {

// What every call is made with.
struct Caller {
  std::shared_ptr<const website_client::WebsiteClient> website;  // its origin is the tokens' audience
  storage::identity::SigningKey signing_key;
  std::string host_identity;  // the identity text of `signing_key`
};

// A registration request of the inbox, checked.
struct AcceptedRequest {
  std::string host_identity;  // equal to the caller's
  std::string display_name;
  common::uuid::Uuid registration_id{};
  std::array<std::uint8_t, 32> receipt_digest{};
  std::uint64_t expires_at = 0;  // Unix seconds
};

enum class Verification : std::uint8_t { Pending, Verified, Expired };

// GET the pairing inbox. None: 204, no request waits (its body is not read). `State` errors:
// "Ostrevane account registration API unavailable", those of read_api_response, "invalid pairing
// API request", "pairing API identity binding mismatch" (another host, or a receipt digest not 64
// bytes long), "invalid pairing API receipt", "invalid pairing API challenge" (a request that
// cannot be carried as a host pairing message); the token's errors.
boost::asio::awaitable<common::Result<std::optional<AcceptedRequest>, VpnError>> fetch_pairing_request(Caller caller);

// POST {"code":"<pin>"} to the registration's ready call; the answer's body is discarded.
// "pairing PIN acknowledgement interrupted", read_api_response's errors, the token's.
boost::asio::awaitable<common::Result<void, VpnError>> acknowledge_pin(Caller caller,
                                                                      AcceptedRequest request,
                                                                      std::string pin);

// GET the registration's verification state. "pairing verification API interrupted",
// read_api_response's errors, "invalid pairing verification response", the token's.
boost::asio::awaitable<common::Result<Verification, VpnError>> poll_verification(Caller caller,
                                                                                AcceptedRequest request);

// POST the registration's confirmation; the host id the website lists this host under. "Ostrevane
// could not be reached; check your internet connection", the refusal for a status outside 200 to
// 299, "account confirmation response exceeds its limit", "account confirmation response
// interrupted", "invalid account confirmation response", the token's.
boost::asio::awaitable<common::Result<common::uuid::Uuid, VpnError>> confirm_registration(
    Caller caller, AcceptedRequest request);

// What one attempt at acknowledging the saved link gave.
enum class LinkAcknowledgement : std::uint8_t { Acknowledged, Failed };

// POST the registration's linked call, bounded as a whole by `deadline` on `clock` (reaching it
// first counts as Failed); the answer's body is not read. Only a token failure is an error.
boost::asio::awaitable<common::Result<LinkAcknowledgement, VpnError>> acknowledge_link(
    Caller caller, AcceptedRequest request, common::rt::Clock& clock, common::rt::Clock::Instant deadline);

}  // namespace mesh_vpn::host_pairing::api
