#include "ostrevane_host/web_admin/api_frame.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "ostrevane_host/web_admin/admin_state.h"
#include "ostrevane_host/web_admin/session_headers.h"

namespace ostrevane_host::web_admin {

namespace http = boost::beast::http;

Response bare(unsigned status) {
  Response response{static_cast<http::status>(status), 11};
  if (status != 204) response.content_length(0);  // a 204 carries no length at all
  return response;
}

Response plain_text(unsigned status, std::string body) {
  Response response{static_cast<http::status>(status), 11};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

Response json_reply(const nlohmann::ordered_json& value) {
  std::string text;
  text.reserve(128);
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception& e) {
    return plain_text(500, e.what());
  }
  Response response{http::status::ok, 11};
  response.set(http::field::content_type, "application/json");
  response.body() = std::move(text);
  response.prepare_payload();
  return response;
}

Response device_error(const ApiError& error) {
  nlohmann::ordered_json body{{"error", nullptr}, {"message", error.message}};
  if (error.error) body["error"] = error.error->name();
  auto response = json_reply(body);
  if (response.result() == http::status::ok) response.result(error.status);
  return response;
}

Response message_response(unsigned status, std::string_view message) {
  auto response = json_reply(nlohmann::ordered_json{{"message", message}});
  if (response.result() == http::status::ok) response.result(status);
  return response;
}

common::Result<authentication::SecretText, Response> authorize_write(const ApiRequest& request, std::string_view refused) {
  auto csrf = authentication::check_session(*request.state->authentication, session_headers(request.request),
                                            *request.security, true);
  if (!csrf) return std::unexpected(message_response(csrf.error(), refused));
  return std::move(*csrf);
}

boost::asio::awaitable<Response> answer_from_task(boost::asio::awaitable<void> work,
                                                  common::rt::oneshot::Receiver<Response> answered,
                                                  std::string_view lost) {
  // Named first: g++ 12 may destroy a temporary of a co_await expression twice.
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, std::move(work), boost::asio::detached);
  auto response = co_await answered.receive();
  if (!response) co_return message_response(500, lost);
  co_return std::move(*response);
}

std::optional<std::string_view> content_type_of(const Request& request) {
  auto found = request.find(http::field::content_type);
  if (found == request.end()) return std::nullopt;
  return std::string_view(found->value().data(), found->value().size());
}

ApiError ApiError::reason(unsigned status) {
  const auto phrase = http::obsolete_reason(static_cast<http::status>(status));
  std::string message(phrase.data(), phrase.size());
  if (message == "<unknown-status>") message.clear();
  return {status, std::move(message), std::nullopt};
}

}  // namespace ostrevane_host::web_admin
