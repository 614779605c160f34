// What an administration API handler is given and what it answers: the request as the server
// read it, with the connection's cookie-security marker and remote address, and an HTTP answer.
// The server stamps the guard's headers on every answer afterwards.
//
//   Response r = bare(401);                       // a refusal: the status alone, empty body
//   Response s = json_reply(document);            // 200, application/json
//   Response t = plain_text(415, "Expected ...");  // a body-reader refusal
//   Response u = device_error(ApiError::of(DevicePairingRefusal::busy()));   // {"error":"busy",...}
//   Response v = message_response(409, "Another host action is in progress. ...");
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include "ostrevane_host/web_admin/api_error.h"
#include "ostrevane_host/web_admin/authentication.h"

namespace ostrevane_host::web_admin {

struct AdminState;

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

struct ApiRequest {
  std::shared_ptr<AdminState> state;
  std::optional<authentication::CookieSecurity> security;  // none: not set by a listener (500)
  std::optional<boost::asio::ip::address> remote;          // none: the connection had no address (500)
  Request& request;
};

Response bare(unsigned status);
// The JSON text of `value` with status 200; a value that does not serialise (text that is not
// UTF-8) gives 500 with the serialiser's message as plain text.
Response json_reply(const nlohmann::ordered_json& value);
Response plain_text(unsigned status, std::string body);
// The device error body {"error": the kind's word or null, "message": text}, with its status.
Response device_error(const ApiError& error);
// The message reply {"message": text}, with `status`.
Response message_response(unsigned status, std::string_view message);

// The first Content-Type of a request, as received.
std::optional<std::string_view> content_type_of(const Request& request);

}  // namespace ostrevane_host::web_admin
