// The QR picture of a pairing invitation, read back by Debian's rsvg-convert and zbarimg, and the
// bound of the largest QR version at level M, on the administration's blocking pool as the
// pairing start uses it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/rt/runtime.h"
#include "ostrevane_host/web_admin/devices/qr_svg.h"
#include "ostrevane_host/web_admin/devices/qr_svg_task.h"
#include "ostrevane_host/web_admin/scripted_admin.h"
#include "support/temp_dir.h"

namespace ostrevane_host::web_admin::supervisor::scripted_admin {
namespace {

std::optional<std::string> drawn_on_pool(std::string text) {
  auto pool = common::rt::Runtime::create({.name = "qr-test", .worker_threads = 1, .blocking_threads = 1});
  EXPECT_TRUE(pool);
  if (!pool) return std::nullopt;
  asio::io_context io;
  auto answer = asio::co_spawn(io, devices::qr_svg_task(**pool, std::move(text)), asio::use_future);
  io.run();
  return answer.get();
}

// The width attribute of the picture, in pixels.
int width_of(const std::string& svg) {
  const auto at = svg.find("width=\"");
  return at == std::string::npos ? 0 : std::stoi(svg.substr(at + 7));
}

TEST(QrPicture, AnInvitationReadsBackExactlyFromAPictureOfAtLeast320Pixels) {
  // An invitation-shaped text: a pairing frame's URL-safe Base64 without padding.
  std::vector<std::uint8_t> frame(96);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 37 + 11);
  const std::string invitation = common::base64::encode(frame, common::base64::kUrlSafeNoPad);
  auto svg = drawn_on_pool(invitation);
  ASSERT_TRUE(svg);
  EXPECT_GE(width_of(*svg), 320);
  support::TempDir dir;
  support::write_file(dir.path() / "qr.svg", *svg);
  ASSERT_EQ(shell(fmt::format("rsvg-convert -o '{}' '{}' && echo converted", (dir.path() / "qr.png").string(),
                              (dir.path() / "qr.svg").string())),
            "converted");
  EXPECT_EQ(shell(fmt::format("zbarimg --raw -q '{}'", (dir.path() / "qr.png").string())), invitation);
}

// Level M holds at most 2331 bytes (version 40): one more, and the pairing start answers internal.
TEST(QrPicture, ATextPastTheLargestVersionIsRefused) {
  auto largest = drawn_on_pool(std::string(2331, 'q'));
  ASSERT_TRUE(largest);
  EXPECT_GE(width_of(*largest), 320);
  EXPECT_EQ(drawn_on_pool(std::string(2332, 'q')), std::nullopt);
  EXPECT_EQ(devices::render_qr_svg(std::string(2332, 'q')), std::nullopt);
}

}  // namespace
}  // namespace ostrevane_host::web_admin::supervisor::scripted_admin
