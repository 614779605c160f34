// What the owner starts: the executable without a subcommand finds or starts the host for this
// computer, proves that the listener on 127.0.0.1:58443 is that host, and opens the
// administration page in the default browser (with the one-time setup link during the first
// run); `setup-link` prints that address instead; the tray opens the page the same way.
//
//   launcher::run(config_path);              // the launcher mode
//   launcher::open_setup_link(config_path);  // prints http://127.0.0.1:58443/#setup=<token>
//   launcher::open_default_browser(config_path);
//
// The setup token never reaches a command line (any account can read another's in /proc): the
// browser is handed a private redirect page in this account's runtime directory instead, and a
// leftover one is removed at the next opening.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/result.h"
#include "ostrevane_host/launcher_client.h"

namespace ostrevane_host::launcher {

using Outcome = common::Result<void, common::Error>;

// How long the launcher waits for a host, and its client's bounds; tests shorten them.
struct LauncherOptions {
  std::chrono::steady_clock::duration startup = std::chrono::seconds(60);
  ClientTimings timings;
  std::chrono::milliseconds probe = std::chrono::milliseconds(500);  // the presence probe's connect
};

// The launcher mode: with the machine-wide service, its tray is started (detached) first; then
// the page is opened. A failure to open it is shown in the error window too, then returned.
Outcome run(const std::filesystem::path& configuration_path, const LauncherOptions& options = {});

// Prints the page address with the setup link; "this Ostrevane host already has an
// administration password; sign in with it" when the first run is over.
Outcome open_setup_link(const std::filesystem::path& configuration_path, const LauncherOptions& options = {});

// Opens the page of the host of `configuration_path` in the default browser.
Outcome open_default_browser(const std::filesystem::path& configuration_path, const LauncherOptions& options = {});

// The page address once the host is found (or started) and proven genuine. A failure of the
// proof exchange comes with `startup_hint` in front: "<hint>: <the failure>".
common::Result<std::string, common::Error> administration_url(const std::filesystem::path& configuration_path,
                                                              const LauncherOptions& options = {});

// What a launcher failure is put behind: the service's words without a log, the per-user words
// naming its log file.
std::string startup_hint(const std::optional<std::filesystem::path>& log_file);

// Hands `target` to `xdg-open` as one argument and waits for it: only an http or file address
// without white space or control characters is handed on, and refused before anything starts.
// "cannot open the default browser" (with the cause) when it cannot start, "the default browser
// did not open Ostrevane administration: exit code: N" when it fails.
Outcome open_in_browser(std::string_view target);

// The page address made safe to hand to the browser: a setup link is written into the private
// redirect page `setup-link.html` of `<runtime directory>/ostrevane-launcher` (0700, this
// account's own) and its file:// address returned; an address without one comes back as it is.
common::Result<std::string, common::Error> browser_target(std::string_view page_address,
                                                          const std::optional<std::filesystem::path>& runtime_directory);

// Removes a redirect page left by an earlier opening; nothing there is success.
void remove_redirect_page(const std::optional<std::filesystem::path>& runtime_directory);

// $XDG_RUNTIME_DIR when set to an absolute path.
std::optional<std::filesystem::path> user_runtime_directory();

}  // namespace ostrevane_host::launcher
