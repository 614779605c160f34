/*
 * Takes the first value of two headers for a session check; an absent header becomes nullopt,
 * while one sent empty stays an empty view, so the two remain distinguishable.
 */
#include "ostrevane_host/web_admin/session_headers.h"

namespace ostrevane_host::web_admin {

namespace {

std::optional<std::string_view> first(const boost::beast::http::fields& fields, boost::beast::string_view name) {
  auto found = fields.find(name);
  if (found == fields.end()) return std::nullopt;
  return std::string_view(found->value().data(), found->value().size());
}

}  // namespace

authentication::SessionHeaders session_headers(const boost::beast::http::fields& fields) {
  return {first(fields, "Cookie"), first(fields, "x-ostrevane-csrf")};
}

}  // namespace ostrevane_host::web_admin
