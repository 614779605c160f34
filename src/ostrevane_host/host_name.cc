#include "ostrevane_host/host_name.h"

#include <array>
#include <cstdint>
#include <optional>

namespace ostrevane_host::host_name {
namespace {

constexpr std::size_t kMaxBytes = 48;

// Decodes the UTF-8 text into code points; nullopt for malformed text.
std::optional<std::vector<char32_t>> code_points(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return std::nullopt;
    char32_t c = n == 1 ? b : b & (0x7f >> n);
    for (std::size_t k = 1; k < n; ++k) {
      auto cont = static_cast<unsigned char>(text[i + k]);
      if ((cont >> 6) != 2) return std::nullopt;
      c = (c << 6) | (cont & 0x3f);
    }
    out.push_back(c);
    i += n;
  }
  return out;
}

// Unicode White_Space (Unicode 15).
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

}  // namespace

std::expected<void, common::Error> check_host_name(std::string_view name) {
  auto refused = [] { return std::unexpected(common::Error(std::string(kRefusal))); };
  if (name.empty() || name.size() > kMaxBytes) return refused();
  auto points = code_points(name);
  if (!points || is_white_space(points->front()) || is_white_space(points->back())) return refused();
  for (char32_t c : *points) {
    if (is_control(c)) return refused();
  }
  return {};
}

std::expected<void, common::Error> set_display_name(mesh_vpn::config::AppConfig& config, std::string_view name) {
  if (auto ok = check_host_name(name); !ok) return ok;
  if (config.home_host) config.home_host->display_name = std::string(name);
  if (config.ostrevane) config.ostrevane->display_name = std::string(name);
  if (auto valid = config.validate(); !valid) return std::unexpected(common::Error(valid.error().to_string()));
  return {};
}

std::string current_display_name(const mesh_vpn::config::AppConfig& config) {
  if (config.ostrevane) return config.ostrevane->display_name;
  if (config.home_host) return config.home_host->display_name;
  return std::string(kDefaultDisplayName);
}

}  // namespace ostrevane_host::host_name
