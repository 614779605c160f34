// What an administration API handler is given and what it answers: the request as the server
// read it, with the connection's cookie-security marker and remote address, and an HTTP answer.
// The server stamps the guard's headers on every answer afterwards.
//
//   Response r = bare(401);                       // a refusal: the status alone, empty body
//   Response s = json_reply(document);            // 200, application/json
//   Response t = plain_text(415, "Expected ...");  // a body-reader refusal
//   Response u = device_error(ApiError::of(DevicePairingRefusal::busy()));   // {"error":"busy",...}
//   Response v = message_response(409, "Another host action is in progress. ...");
//
// A state-changing route whose work must outlive its client:
//   auto csrf = authorize_write(request, "This settings request could not be authorized.");
//   if (!csrf) co_return std::move(csrf.error());
//   auto [reply, answered] = common::rt::oneshot::channel<Response>();
//   auto work = save_task(state, std::move(*permit), std::move(reply));
//   co_return co_await answer_from_task(std::move(work), std::move(answered), "... interrupted ...");
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include "common/result.h"
#include "common/rt/oneshot.h"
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

// The session check of a state-changing route whose refusals are message replies: the session's
// CSRF token, or the message reply with the refusal's status and the route's `refused` text. The
// caller has checked that the request carries its listener's marker.
common::Result<authentication::SecretText, Response> authorize_write(const ApiRequest& request, std::string_view refused);

// Starts `work` as a task of its own on the caller's executor, so that neither a client that goes
// nor the request's deadline ends it (a permit the task holds stays taken until it has ended), and
// answers what the task sends through the sender paired with `answered`; a task that ends without
// answering gives the message reply 500 `lost`.
boost::asio::awaitable<Response> answer_from_task(boost::asio::awaitable<void> work,
                                                  common::rt::oneshot::Receiver<Response> answered,
                                                  std::string_view lost);

// The first Content-Type of a request, as received.
std::optional<std::string_view> content_type_of(const Request& request);

}  // namespace ostrevane_host::web_admin
