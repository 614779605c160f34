/*
 * Moves the text into a job for the blocking pool and awaits the picture.
 */
#include "ostrevane_host/web_admin/devices/qr_svg_task.h"

#include <utility>

#include "ostrevane_host/web_admin/blocking.h"
#include "ostrevane_host/web_admin/devices/qr_svg.h"

namespace ostrevane_host::web_admin::devices {

boost::asio::awaitable<std::optional<std::string>> qr_svg_task(common::rt::Runtime& pool, std::string text) {
  auto draw = [text = std::move(text)] { return render_qr_svg(text); };
  auto drawn = co_await blocking::run(pool, std::move(draw));
  // The outer result tells whether the job ended normally; the renderer's own refusal is the inner
  // optional and is passed on unchanged.
  if (!drawn) co_return std::nullopt;
  co_return std::move(*drawn);
}

}  // namespace ostrevane_host::web_admin::devices
