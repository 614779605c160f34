/*
 * Passes a LAN settings change to the LAN loop as a message and awaits the answer, turns failures
 * into an HTTP status and a sentence, and guards the published state with its mutex. Changes
 * travel through the channel in LanAdministration; results become visible through store_lan_state
 * and settings_snapshot. load_lan_administration has to succeed first, as it builds the object the
 * others work on.
 */
#include "ostrevane_host/web_admin/network/lan_state.h"

#include <boost/asio/awaitable.hpp>

namespace ostrevane_host::web_admin::network {

boost::asio::awaitable<LanChangeOutcome> request_lan_change(LanAdministration& lan, Settings settings) {
  auto [reply, answer] = common::rt::oneshot::channel<LanChangeOutcome>();
  // try_send does not wait, so a full channel is answered at once. The reply sender travels inside
  // the request, which lets the loop answer exactly this caller.
  auto sent = lan.changes.first.try_send(LanChangeRequest{std::move(settings), std::move(reply)});
  if (!sent) co_return std::unexpected(sent.error().full() ? LanChangeError::Busy : LanChangeError::Stopping);
  auto outcome = co_await answer.receive();
  // Two results are nested here: the outer one fails when the reply sender went away without
  // answering, the inner one is the loop's own verdict.
  if (!outcome) co_return std::unexpected(LanChangeError::Stopping);
  co_return std::move(*outcome);
}

unsigned status_of(LanChangeError error) {
  switch (error) {
    case LanChangeError::Invalid: return 422;
    case LanChangeError::Busy: return 409;
    case LanChangeError::Unreadable: return 500;
    case LanChangeError::SaveFailed: return 507;
    case LanChangeError::Stopping:
    case LanChangeError::BindFailed:
    case LanChangeError::CertificateFailed:
    case LanChangeError::ListenerStopped: return 503;
  }
  // Reached only by a value outside the enumerators, since the switch names each of them and has
  // no default.
  return 500;
}

std::string_view sentence_of(LanChangeError error) {
  switch (error) {
    case LanChangeError::Invalid: return kInvalidSettings;
    case LanChangeError::Busy: return "Another LAN settings change is in progress. Try again after it finishes.";
    case LanChangeError::Stopping:
      return "The host administration server is stopping. Reopen it before changing LAN access.";
    case LanChangeError::Unreadable: return "The LAN settings could not be read. Restart the host administration server.";
    case LanChangeError::BindFailed:
      return "The LAN address is unavailable or its administration port is already in use. Local administration "
             "remains available.";
    case LanChangeError::SaveFailed:
      return "The LAN settings could not be saved. The previous configuration remains in effect.";
    case LanChangeError::CertificateFailed:
      return "The LAN administration certificate could not be prepared. Local administration remains available.";
    case LanChangeError::ListenerStopped:
      return "The LAN administration listener stopped. Local administration remains available.";
  }
  return kInvalidSettings;
}

// Returns a copy made while the lock is held, so the caller can read it later without the mutex.
common::Result<LanAdministrationState, SettingsUnavailable> settings_snapshot(LanState& state) {
  std::lock_guard lock(state.mutex);
  if (state.broken) return std::unexpected(SettingsUnavailable{});
  return state.value;
}

// All four fields change under one lock, so a snapshot cannot pair new settings with an old
// fingerprint. Passing no listener_message clears the previous one.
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
  // Written without the lock because no one else holds the new object yet.
  lan->state->value.settings = std::move(*settings);
  lan->files = std::move(files);
  lan->port = port;
  return lan;
}

}  // namespace ostrevane_host::web_admin::network
