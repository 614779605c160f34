#include "ostrevane_host/host_name.h"

#include "common/result.h"
#include "common/utf8.h"

namespace ostrevane_host::host_name {
namespace {

constexpr std::size_t kMaxBytes = 48;

}  // namespace

common::Result<void, common::Error> check_host_name(std::string_view name) {
  auto refused = [] { return std::unexpected(common::Error(std::string(kRefusal))); };
  if (name.empty() || name.size() > kMaxBytes) return refused();
  auto points = common::utf8::code_points(name);
  if (!points || common::utf8::is_white_space(points->front()) || common::utf8::is_white_space(points->back())) {
    return refused();
  }
  for (char32_t c : *points) {
    if (common::utf8::is_control(c)) return refused();
  }
  return {};
}

common::Result<void, common::Error> apply_display_name(mesh_vpn::config::AppConfig& config, std::string_view name) {
  if (auto ok = check_host_name(name); !ok) return ok;
  if (config.home_host) config.home_host->display_name = std::string(name);
  if (config.ostrevane) config.ostrevane->display_name = std::string(name);
  return {};
}

common::Result<void, common::Error> set_display_name(mesh_vpn::config::AppConfig& config, std::string_view name) {
  if (auto named = apply_display_name(config, name); !named) return named;
  if (auto valid = config.validate(); !valid) return std::unexpected(common::Error(valid.error().text()));
  return {};
}

std::string current_display_name(const mesh_vpn::config::AppConfig& config) {
  if (config.ostrevane) return config.ostrevane->display_name;
  if (config.home_host) return config.home_host->display_name;
  return std::string(kDefaultDisplayName);
}

std::string shown_display_name(const mesh_vpn::config::AppConfig& config, const std::optional<std::string>& saved) {
  if (!config.ostrevane && !config.home_host && saved) return *saved;
  return current_display_name(config);
}

}  // namespace ostrevane_host::host_name
