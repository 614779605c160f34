// The native start-up of kernel forwarding (KernelGateway::start_windows and its driver phase,
// gateway.h): everything the start makes after the lease exists is released through the lease
// on every way out but success.
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "common/log.h"
#include "common/rt/oneshot.h"
#include "common/rt/select.h"
#include "mesh_vpn/kernel_gateway/gateway.h"
#include "mesh_vpn/kernel_gateway/wintun.h"
#include "mesh_vpn/kernel_gateway/windows/windows.h"

namespace mesh_vpn::kernel_gateway {

namespace {

namespace asio = boost::asio;
using windows::network::ForwardingLease;
using NativeResult = common::Result<NativeTunnel, VpnError>;

constexpr std::string_view kStartupLog = "mesh_vpn::kernel_gateway";

VpnError startup_cleanup_failure(std::string message) {
  return VpnError::kernel_forwarding({.kind = KernelForwardingError::Kind::WindowsCleanup, .detail = std::move(message)});
}

}  // namespace

bool valid_native_tunnel_name(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

asio::awaitable<VpnError> KernelGateway::cleanup_failed_start(ForwardingLease& lease, VpnError error) {
  auto released = co_await windows::network::watch_lease_cleanup(lease);
  if (released) co_return error;
  common::log::error(kStartupLog, "Windows native startup failed before cleanup", {{"original", error.text()}});
  co_return startup_cleanup_failure("startup failed: " + error.text() +
                                    "; owned resource cleanup also failed: " + released.error().text());
}

VpnError KernelGateway::cleanup_failed_start_waiting(const asio::any_io_executor& runtime, ForwardingLease& lease,
                                                     VpnError error) {
  // (Through an optional: a future's value must be default-constructible.)
  auto cleaned = [](ForwardingLease& held, VpnError failure) -> asio::awaitable<std::optional<VpnError>> {
    co_return co_await cleanup_failed_start(held, std::move(failure));
  };
  return *asio::co_spawn(runtime, cleaned(lease, std::move(error)), asio::use_future).get();
}

NativeResult KernelGateway::run_native_startup(ForwardingLease lease, const config::AppConfig& config,
                                               const common::rt::CancellationToken& token,
                                               const asio::any_io_executor& runtime) {
  auto failed = [&](VpnError error) -> NativeResult {
    return std::unexpected(cleanup_failed_start_waiting(runtime, lease, std::move(error)));
  };
  const auto cancelled = [] { return windows::windows_unavailable("native startup cancelled"); };
  if (token.is_cancelled()) return failed(cancelled());
  auto directory = windows::native_runtime_directory();
  if (!directory) return failed(std::move(directory.error()));
  auto id = common::uuid::parse(lease.id);
  if (!id) return failed(VpnError::state("native forwarding lease identifier is invalid: " + id.error()));
  auto library = wintun::stage_library(*directory, *id);
  if (!library) return failed(std::move(library.error()));
  if (auto checked = windows::network::verify_runtime_file(runtime, *library); !checked)
    return failed(std::move(checked.error()));
  if (token.is_cancelled()) return failed(cancelled());
  auto owned = create_owned_tunnel(runtime, lease.adapter_name, *id, config, *library);
  if (!owned) return failed(std::move(owned.error()));
  // The adapter's device stays open until the release has run, which removes the link itself.
  if (auto captured = windows::network::capture_adapter(runtime, lease.id, owned->interface_index); !captured)
    return failed(std::move(captured.error()));
  if (token.is_cancelled()) return failed(cancelled());
  return NativeTunnel{.tunnel = std::move(*owned), .lease = std::move(lease)};
}

asio::awaitable<NativeResult> KernelGateway::start_windows(const config::AppConfig& config,
                                                           common::rt::CancellationToken token, NativeStartup steps) {
  const std::string name = config.interface_name;
  if (!steps.preflight) {
    steps.preflight = [](std::string_view tunnel) { return windows::network::preflight(tunnel); };
  }
  if (!steps.acquire) {
    steps.acquire = [options = steps.lease](std::string_view tunnel) { return ForwardingLease::acquire(tunnel, options); };
  }
  if (!steps.driver) steps.driver = &KernelGateway::run_native_startup;
  if (!steps.activate) steps.activate = &windows::network::activate;
  const auto clock = steps.clock ? steps.clock : common::rt::Clock::steady();

  if (auto checked = co_await steps.preflight(name); !checked) co_return std::unexpected(std::move(checked.error()));
  if (!valid_native_tunnel_name(name)) {
    co_return std::unexpected(
        windows::windows_unavailable("native tunnel name must use at most 15 ASCII letters, digits, '-' or '_'"));
  }
  auto lease = co_await steps.acquire(name);
  if (!lease) co_return std::unexpected(std::move(lease.error()));

  // The driver phase owns the lease from here: it hands it back only with its success. A result
  // that comes after this side gave up is dropped with its lease, whose drop releases it.
  const auto runtime = co_await asio::this_coro::executor;
  const auto worker_token = token.child();
  auto [tx, rx] = common::rt::oneshot::channel<NativeResult>();
  auto job = [driver = steps.driver, lease = std::move(*lease), config, worker_token, runtime,
              tx = std::move(tx)]() mutable {
    auto driven = [&]() -> NativeResult {
      try {
        return driver(std::move(lease), config, worker_token, runtime);
      } catch (const std::exception& e) {
        return std::unexpected(startup_cleanup_failure(std::string("native driver worker failed: ") + e.what()));
      } catch (...) {
        return std::unexpected(startup_cleanup_failure("native driver worker failed: unknown failure"));
      }
    };
    (void)tx.send(driven());
  };
  const auto due = clock->now() + steps.deadline;
  if (steps.blocking) {
    asio::post(steps.blocking, std::move(job));
  } else {
    std::thread(std::move(job)).detach();
  }
  auto first = co_await common::rt::first_of(common::rt::Race::Fair, common::rt::arm::cancelled(token),
                                             common::rt::arm::receive(rx), common::rt::arm::timer(*clock, due));
  if (first.index() == 0) {
    co_return std::unexpected(startup_cleanup_failure(
        "native driver startup was cancelled; its owned worker retains cleanup until the Windows operation completes"));
  }
  if (first.index() == 2) {
    co_return std::unexpected(startup_cleanup_failure(
        "native driver startup exceeded its deadline; its owned worker retains cleanup until the Windows operation completes"));
  }
  auto finished = std::move(std::get<1>(first));
  if (!finished) {
    co_return std::unexpected(startup_cleanup_failure(std::string("native driver worker failed: ") +
                                                      std::string(common::rt::oneshot::Dropped::text)));
  }
  if (!*finished) co_return std::unexpected(std::move(finished->error()));
  NativeTunnel native = std::move(**finished);

  if (auto activated = co_await steps.activate(native.lease.id, native.tunnel.interface_index); !activated) {
    VpnError failure = std::move(activated.error());
    co_return std::unexpected(co_await cleanup_failed_start(native.lease, std::move(failure)));
  }
  common::log::info(kStartupLog, "Windows TUN host access ready; LAN and Internet traffic use userspace forwarding",
                    {{"interface", native.tunnel.name}});
  co_return native;
}

}  // namespace mesh_vpn::kernel_gateway
