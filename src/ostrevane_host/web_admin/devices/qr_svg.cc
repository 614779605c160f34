/*
 * Encodes the text as one byte segment and draws the resulting modules as a single SVG path, sized
 * so that the picture reaches the minimum width.
 */
#include "ostrevane_host/web_admin/devices/qr_svg.h"

#include <qrcodegen.hpp>

#include <stdexcept>
#include <vector>

#include <fmt/format.h>

namespace ostrevane_host::web_admin::devices {

std::optional<std::string> render_qr_svg(std::string_view text) {
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  std::optional<qrcodegen::QrCode> code;
  try {
    // Level M as asked, not raised to a higher level that would fit the same version.
    code = qrcodegen::QrCode::encodeSegments({qrcodegen::QrSegment::makeBytes(bytes)}, qrcodegen::QrCode::Ecc::MEDIUM,
                                             qrcodegen::QrCode::MIN_VERSION, qrcodegen::QrCode::MAX_VERSION, -1, false);
  } catch (const qrcodegen::data_too_long&) {
    return std::nullopt;
  } catch (const std::length_error&) {  // a text longer than a segment can state
    return std::nullopt;
  }
  const int modules = code->getSize();
  const int side = modules + 2 * kQuietZone;
  // Rounds up to whole pixels per module. The smallest code has 21 modules, so side is 29 and (320
  // + 28) / 29 gives 12, a picture of 348 pixels; the largest has 177, so side is 185 and 2 pixels
  // each give 370.
  const int module_size = std::max(1, (kMinimumPicture + side - 1) / side);
  const int pixels = side * module_size;

  std::string path;
  path.reserve(static_cast<std::size_t>(modules * modules) * 6);
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      // Each dark module is a closed unit square moved by the quiet zone: module (0,0) gives
      // "M4,4h1v1h-1z". Coordinates count modules, and the viewBox scales them to pixels.
      if (code->getModule(x, y)) fmt::format_to(std::back_inserter(path), "M{},{}h1v1h-1z", x + kQuietZone, y + kQuietZone);
    }
  }
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" viewBox=\"0 0 {1} {1}\" "
      "shape-rendering=\"crispEdges\"><rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>"
      "<path d=\"{2}\" fill=\"#000\"/></svg>\n",
      pixels, side, path);
}

}  // namespace ostrevane_host::web_admin::devices
