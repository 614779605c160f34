// The entry point of ostrevane-host: parses the command line, sets up console logging for the
// short-lived modes, resolves the host configuration path, runs the one operation of the chosen
// mode and turns its outcome into the exit status (0 success, 1 failure, 2 refused command line).
//
//   int main(int argc, char** argv) { return ostrevane_host::host::host_main(argc, argv); }
#pragma once

#include <expected>
#include <filesystem>

#include "common/error.h"
#include "common/result.h"
#include "mesh_vpn/config/validated.h"
#include "ostrevane_host/dns_settings.h"

namespace platform::network_interfaces {
class InterfaceLister;
}

namespace ostrevane_host::host {

int host_main(int argc, const char* const* argv);

// `ostrevane-host.toml` beside the per-user VPN configuration file.
std::filesystem::path default_configuration_path();

// The failure report of every mode: the ERROR event, the error-stream line and, in the
// message-box modes, the error window. Returns the exit status 1. In the modes that log to the
// console the error-stream line is the whole report: the event would print the same failure a
// second time, on standard output.
int report_failure(const common::Error& error, bool message_box, bool console_logging = false);

// The host settings with their home network detected again (the saved interface kept while it is
// still there and eligible), checked whole. The detection is named after the host (or the saved
// home network, or "Ostrevane Home"). Errors: the detection's ("Home network setup failed: ...")
// or the check's. Blocking work: it inspects the machine's interfaces.
common::Result<mesh_vpn::config::ValidatedConfig, common::Error> redetect_home_network(
    mesh_vpn::config::AppConfig settings, platform::network_interfaces::InterfaceLister& lister);

// Writes dns.toml anew from `settings`, keeping the host name it holds. Blocking work.
common::Result<void, common::Error> save_home_network(const dns_settings::DnsSettingsStore& store,
                                                      const mesh_vpn::config::AppConfig& settings);

}  // namespace ostrevane_host::host
