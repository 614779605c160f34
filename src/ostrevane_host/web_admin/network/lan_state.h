// The LAN administration as the running administration shares it: the state that the LAN
// listener publishes (what it applies, whether it serves) behind one mutex, and the record that
// the LAN loop, the supervisor and the network routes hold. The request guard and the connection
// admission read the state; only the LAN listener replaces it.
//
//   auto lan = network::load_lan_administration(admin_directory, 58443);   // blocking
//   auto now = network::settings_snapshot(*(*lan)->state);
//   if (now && now->active) ...                                           // the LAN page serves
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "common/result.h"
#include "common/rt/channel.h"
#include "common/rt/notify.h"
#include "common/rt/oneshot.h"
#include "ostrevane_host/web_admin/network/network.h"
#include "ostrevane_host/web_admin/network/storage.h"

namespace ostrevane_host::web_admin::network {

struct LanAdministrationState {
  std::optional<std::string> listener_message;  // the listener's last failure, for the page
  std::optional<std::string> serving_text;      // the certificate fingerprint while serving
  Settings settings;                            // as the listener applies them
  bool active = false;                          // exactly while serving_text is present
};

// The shared state. `broken` marks an invariant found broken while the lock was held (an
// exception escaped a holder): every later reader and writer is refused, nothing is repaired.
struct LanState {
  std::mutex mutex;
  LanAdministrationState value;
  bool broken = false;
};

// The state cannot be read any more.
struct SettingsUnavailable {
  std::string_view text() const { return "LAN administration settings are unavailable"; }
};

common::Result<LanAdministrationState, SettingsUnavailable> settings_snapshot(LanState& state);
// Replaces the settings and both texts; active becomes whether a serving text is given.
common::Result<void, SettingsUnavailable> store_lan_state(LanState& state, Settings settings,
                                                          std::optional<std::string> serving_text,
                                                          std::optional<std::string> listener_message);

// Why a LAN settings change failed, with the status and sentence the network routes answer.
// The listener and its loop give Invalid and Unreadable to ListenerStopped; Busy and Stopping
// belong to the sending side (request_lan_change).
enum class LanChangeError : std::uint8_t {
  Invalid = 0,
  Busy = 1,
  Stopping = 2,
  Unreadable = 3,
  BindFailed = 4,
  SaveFailed = 5,
  CertificateFailed = 6,
  ListenerStopped = 7,
};
unsigned status_of(LanChangeError error);
std::string_view sentence_of(LanChangeError error);

using LanChangeOutcome = common::Result<void, LanChangeError>;
struct LanChangeRequest {
  Settings settings;
  common::rt::oneshot::Sender<LanChangeOutcome> reply;
};

// The LAN server while one runs (kept by the listener, see home_network_admin.cc).
struct RunningLanServer;

// The LAN administration of one administration run, starting from the saved settings, inactive.
struct LanAdministration {
  std::shared_ptr<LanState> state;
  storage::LanFiles files;
  // Raised once to stop the LAN loop; it keeps one permit, so a stop raised before the loop waits
  // is not lost.
  common::rt::Notify stop;
  std::uint16_t port = 0;
  // The change requests (first: the senders' end, second: the loop's), room for one: a request
  // that finds one waiting is refused as busy. Closed when the loop ends, so that a later request
  // is refused as stopping instead of waiting for an answer that will not come.
  std::pair<common::rt::BoundedSender<LanChangeRequest>, common::rt::Receiver<LanChangeRequest>> changes =
      common::rt::bounded_channel<LanChangeRequest>(1);
  // Touched only by the loop, on the administration runtime.
  std::shared_ptr<RunningLanServer> running;
};

// Sends one change to the LAN loop and waits for its outcome: Busy when another request waits
// already, Stopping when the loop is gone (or goes before it answered). The entry point of the
// network routes.
boost::asio::awaitable<LanChangeOutcome> request_lan_change(LanAdministration& lan, Settings settings);

// Reads network.toml (`storage::load_settings`). Blocking.
common::Result<std::shared_ptr<LanAdministration>, common::Error> load_lan_administration(
    const std::filesystem::path& admin_directory, std::uint16_t port);

}  // namespace ostrevane_host::web_admin::network
