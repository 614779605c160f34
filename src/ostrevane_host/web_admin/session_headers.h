// The two headers a session check reads, taken from a Beast request: the first `Cookie` and the
// first `x-ostrevane-csrf`, as received. The views point into the request's fields.
//
//   auto csrf = authentication::check_session(*state->authentication, session_headers(request),
//                                             security, /*write=*/true);
#pragma once

#include <boost/beast/http/fields.hpp>

#include "ostrevane_host/web_admin/authentication.h"

namespace ostrevane_host::web_admin {

authentication::SessionHeaders session_headers(const boost::beast::http::fields& fields);

}  // namespace ostrevane_host::web_admin
