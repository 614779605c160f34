// The entry point of ostrevane-host: parses the command line, sets up console logging for the
// short-lived modes, resolves the host configuration path, runs the one operation of the chosen
// mode and turns its outcome into the exit status (0 success, 1 failure, 2 refused command line).
//
//   int main(int argc, char** argv) { return ostrevane_host::host::host_main(argc, argv); }
#pragma once

#include <expected>
#include <filesystem>

#include "common/error.h"

namespace ostrevane_host::host {

int host_main(int argc, const char* const* argv);

// `ostrevane-host.toml` beside the per-user VPN configuration file.
std::filesystem::path default_configuration_path();

// The failure report of every mode: the ERROR event, the error-stream line and, in the
// message-box modes, the error window. Returns the exit status 1.
int report_failure(const common::Error& error, bool message_box);

}  // namespace ostrevane_host::host
