// The tray host of the `run` mode: the daemon on a host thread of its own, stopped by Ctrl+C.
//
//   auto ended = tray::run_tray_host(std::move(settings), config_path);
//
// Without a desktop (no tray icon can be shown) the calling thread just waits for the host
// thread; there is no tray window, quit item or command channel.
#pragma once

#include <filesystem>

#include "common/error.h"
#include "common/result.h"
#include "ostrevane_host/daemon/daemon.h"
#include "ostrevane_host/host_start.h"

namespace ostrevane_host::tray {

// Runs `daemon::run_host` with `host_stop_request` and no readiness callback on a host thread
// and returns when it has ended: the host's result, or "the Ostrevane host task panicked" when
// the host thread ended by an exception.
common::Result<void, common::Error> run_tray_host(host_start::HostStartSettings settings,
                                                 const std::filesystem::path& configuration_path,
                                                 daemon::DaemonOptions options = {});

// The stop request of the `run` mode: completes with success on Ctrl+C (SIGINT) or SIGTERM, or
// with an error when it cannot wait for them.
daemon::StopRequest host_stop_request(daemon::ControllerHandle controller);

}  // namespace ostrevane_host::tray
