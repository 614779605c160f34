#include "ostrevane_host/web_admin/network/lan_state.h"

namespace ostrevane_host::web_admin::network {

common::Result<LanAdministrationState, SettingsUnavailable> settings_snapshot(LanState& state) {
  std::lock_guard lock(state.mutex);
  if (state.broken) return std::unexpected(SettingsUnavailable{});
  return state.value;
}

common::Result<void, SettingsUnavailable> store_lan_state(LanState& state, Settings settings,
                                                          std::optional<std::string> serving_text,
                                                          std::optional<std::string> listener_message) {
  std::lock_guard lock(state.mutex);
  if (state.broken) return std::unexpected(SettingsUnavailable{});
  state.value.active = serving_text.has_value();
  state.value.settings = std::move(settings);
  state.value.serving_text = std::move(serving_text);
  state.value.listener_message = std::move(listener_message);
  return {};
}

common::Result<std::shared_ptr<LanAdministration>, common::Error> load_lan_administration(
    const std::filesystem::path& admin_directory, std::uint16_t port) {
  storage::LanFiles files{admin_directory};
  auto settings = storage::load_settings(files);
  if (!settings) return std::unexpected(settings.error());
  auto lan = std::make_shared<LanAdministration>();
  lan->state = std::make_shared<LanState>();
  lan->state->value.settings = std::move(*settings);
  lan->files = std::move(files);
  lan->port = port;
  return lan;
}

}  // namespace ostrevane_host::web_admin::network
