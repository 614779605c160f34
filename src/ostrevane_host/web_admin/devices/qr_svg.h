// The QR pictures of the administration page (the host identity, device invitations, the Home
// access address): a text drawn as a QR code in SVG, black on white, with a quiet zone of four
// modules and square modules large enough for a picture of at least 320 by 320 pixels. The text
// is encoded exactly as given, at error correction level M in the smallest version that holds it.
//
//   auto svg = devices::render_qr_svg(identity);   // blocking work: run it on the blocking pool
//   if (!svg) return bare(500);                    // too long for any QR version
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrevane_host::web_admin::devices {

inline constexpr int kQuietZone = 4;
inline constexpr int kMinimumPicture = 320;

// The SVG document, or none when the text does not fit into a QR code.
std::optional<std::string> render_qr_svg(std::string_view text);

}  // namespace ostrevane_host::web_admin::devices
