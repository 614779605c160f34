#include "ostrevane_host/web_admin/api_frame.h"

#include <boost/beast/http/field.hpp>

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

}  // namespace ostrevane_host::web_admin
