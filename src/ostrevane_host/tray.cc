#include "ostrevane_host/tray.h"

#include <pthread.h>
#include <signal.h>

#include <exception>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/result.h"

namespace ostrevane_host::tray {

namespace asio = boost::asio;

common::Result<void, common::Error> run_tray_host(host_start::HostStartSettings settings,
                                                 const std::filesystem::path& configuration_path,
                                                 daemon::DaemonOptions options) {
  // The tray's Open command will open the administration of this configuration; without a
  // desktop there is no tray to show it in.
  (void)configuration_path;
  std::optional<daemon::Outcome> ended;
  std::thread host([&] {
    ::pthread_setname_np(::pthread_self(), "ostrevane-host");
    try {
      ended = daemon::run_host(std::move(settings), host_stop_request, nullptr, std::move(options));
    } catch (...) {
      ended.reset();
    }
  });
  host.join();
  if (!ended) return std::unexpected(common::Error("the Ostrevane host task panicked"));
  return *ended;
}

daemon::StopRequest host_stop_request(daemon::ControllerHandle controller) {
  // The tray's Stop command stops the VPN run through the controller; without a tray only the
  // signals remain.
  (void)controller;
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code error;
  signals.add(SIGINT, error);
  if (!error) signals.add(SIGTERM, error);
  if (error) co_return std::unexpected(common::Error("cannot wait for Ctrl+C").caused_by(common::Error(error.message())));
  auto [waited, number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)number;
  if (waited) co_return std::unexpected(common::Error("cannot wait for Ctrl+C").caused_by(common::Error(waited.message())));
  co_return daemon::Outcome{};
}

}  // namespace ostrevane_host::tray
