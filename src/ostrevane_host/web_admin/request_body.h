// Reading the JSON body of an administration request into its request type, with the answers a
// client gets when it cannot be read: 415 for a content type that is not JSON, 400 for JSON that
// does not parse, 422 for JSON of the wrong shape, each a one-line plain-text body. Decoding
// happens before any session check, so an unauthenticated request with a bad body hears about
// its body.
//
//   auto login = decode_login(content_type, request.body());
//   if (!login) return plain_text(login.error().status, login.error().body);
//   use(login->password.text());
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "mesh_vpn/home_runtime/password_access.h"

namespace ostrevane_host::web_admin {

struct BodyRejection {
  unsigned status;  // 400, 413, 415 or 422
  std::string body;
};

// "application/json" or "application/<subtype>+json", any letter case, parameters ignored; the
// header must be visible ASCII (tabs allowed).
bool json_content_type(std::optional<std::string_view> content_type);

// The body of POST /api/login: {"password": string}, or the array form ["..."]. The password is
// owned and wiped when it goes.
struct Login {
  mesh_vpn::home_runtime::password_access::CandidatePassword password;
};

common::Result<Login, BodyRejection> decode_login(std::optional<std::string_view> content_type, std::string_view body);

}  // namespace ostrevane_host::web_admin
