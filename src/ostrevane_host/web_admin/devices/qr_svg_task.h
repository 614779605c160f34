// A QR code as SVG, drawn on the administration's blocking pool and awaited: the identity view,
// the password-access view and the pairing start draw theirs through this.
//
//   auto drawn = co_await devices::qr_svg_task(*state.blocking, code);
//   if (!drawn) return internal();   // the renderer refused the text, or its job ended abnormally
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace common::rt {
class Runtime;
}

namespace ostrevane_host::web_admin::devices {

// The SVG of a QR code of exactly `text`; none when the renderer refuses it or its job ended
// abnormally.
boost::asio::awaitable<std::optional<std::string>> qr_svg_task(common::rt::Runtime& pool, std::string text);

}  // namespace ostrevane_host::web_admin::devices
