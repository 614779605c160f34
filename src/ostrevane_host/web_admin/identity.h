// GET /api/identity: the host's public identity text and its QR picture, for a device that
// scans the host. The QR code holds the identity text exactly.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "ostrevane_host/web_admin/api_frame.h"

namespace ostrevane_host::web_admin::identity {

// {"identity": ..., "qr_svg": ...}; the read session check first; 500 when the picture cannot
// be drawn.
boost::asio::awaitable<Response> get_identity(ApiRequest request);

}  // namespace ostrevane_host::web_admin::identity
