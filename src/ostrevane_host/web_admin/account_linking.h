// The account-linking watch of the administration: each account link the host completes with the
// product website is applied to the running host. The start settings are rebuilt from the saved
// files (the account binding, dns.toml), checked against the link just completed, swapped in, and
// the host is stopped (if it runs) and started again, so that it runs as a linked host. The
// outcome shows as the status document's `pairing_error`: one of two texts, or none on success.
//
//   members.spawn(account_linking::watch(state));   // by the supervisor, for the administration's life
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "common/result.h"
#include "mesh_vpn/config/validated.h"
#include "mesh_vpn/status.h"
#include "ostrevane_host/dns_settings.h"

namespace ostrevane_host::web_admin {
struct AdminState;
}

namespace ostrevane_host::web_admin::account_linking {

inline constexpr std::string_view kNotApplied =
    "Account linking could not be applied. The saved host and account state were left intact; restart Ostrevane and "
    "try again.";
inline constexpr std::string_view kNotRunning =
    "Your Ostrevane account is paired, but the host could not start. Check the host status, resolve the reported "
    "problem, and try Start again.";

// How long the host may take to come to rest after the stop, and to come up after the start.
inline constexpr std::chrono::seconds kSettleDeadline{90};

enum class LinkOutcome { NotApplied, NotRunning, Running };

// The pairing error text an outcome leaves in the status document (none for Running).
std::optional<std::string> notice_of(LinkOutcome outcome);

struct RebuiltSettings {
  mesh_vpn::config::ValidatedConfig config;
  std::optional<std::string> host_name;  // saved in dns.toml; none: the binding's display name shows
};

// Blocking (file reads): `config` with the account binding of `administration_directory` in
// place of any it had, which must be present and name exactly `link`'s host id and display name
// (byte for byte: "saved account binding does not match the completed linking request"), with
// dns.toml laid over it and validated; the saved host name beside it. The binding's, dns.toml's
// and validation's own errors as they are.
common::Result<RebuiltSettings, common::Error> rebuild_start_settings(mesh_vpn::config::AppConfig config,
                                                                      const std::filesystem::path& administration_directory,
                                                                      const dns_settings::DnsSettingsStore& store,
                                                                      const mesh_vpn::status::LinkedAccount& link);

// One completed link applied, with the host action lock held by the caller: the rebuild on the
// blocking pool, the settings swapped in, a running host stopped (90 s to come to rest) and the
// host started (90 s to come up). A failure before the swap leaves the host and the settings as
// they were.
boost::asio::awaitable<LinkOutcome> apply_link(std::shared_ptr<AdminState> state, mesh_vpn::status::LinkedAccount link);

// Runs for the life of the administration: waits for a completed link, then for the host action
// lock (behind whatever host action holds it), applies the link, gives the lock back and sets the
// pairing error text. Any end is a fault of the administration.
boost::asio::awaitable<common::Result<void, common::Error>> watch(std::shared_ptr<AdminState> state);

}  // namespace ostrevane_host::web_admin::account_linking
