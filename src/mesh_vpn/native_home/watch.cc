#include "mesh_vpn/native_home/watch.h"

#include "common/result.h"

namespace mesh_vpn::native_home::watch {

boost::asio::awaitable<common::Result<void, VpnError>> watch_dns_configuration(windows::watch::NetworkWatch& watch) {
  const auto signal = watch.signal();
  for (;;) {
    // Registered before the look, so that a signal between the look and the wait is kept.
    auto waiter = signal->woken.waiter();
    switch (signal->take()) {
      case windows::watch::PollOutcome::Changed: co_return common::Result<void, VpnError>{};
      case windows::watch::PollOutcome::Failed:
        co_return std::unexpected(VpnError::route("Home DNS configuration watch stopped"));
      case windows::watch::PollOutcome::Nothing: break;
    }
    co_await waiter.wait();
  }
}

}  // namespace mesh_vpn::native_home::watch
