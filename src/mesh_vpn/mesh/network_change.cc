#include "mesh_vpn/mesh/network_change.h"

#include <chrono>

#include "common/log.h"
#include "common/rt/deadline.h"
#include "platform/network_watch.h"
#include "vantor_client_lib/network/network_manager.h"

namespace mesh_vpn::mesh {
namespace {

constexpr std::string_view kTarget = "mesh_vpn::mesh";
constexpr auto kPollPeriod = std::chrono::seconds(1);

}  // namespace

boost::asio::awaitable<void> watch_network_changes(std::weak_ptr<vantor_client_lib::network::NetworkManager> manager,
                                                   std::shared_ptr<common::rt::Clock> clock,
                                                   common::rt::CancellationToken token) {
  namespace watch = platform::network_watch;
  auto opened = watch::NetworkWatch::open();
  if (!opened) {
    common::log::warn(kTarget, "VPN network change watch unavailable", {{"error", opened.error()}});
    co_return;
  }
  for (;;) {
    auto slept = co_await common::rt::until_cancelled(clock->sleep_until(clock->now() + kPollPeriod), token);
    if (!slept) co_return;
    switch (opened->poll()) {
      case watch::Poll::Nothing:
        break;
      case watch::Poll::Changed:
        if (auto held = manager.lock()) {
          held->refresh_relay_topology();
        } else {
          co_return;
        }
        break;
      case watch::Poll::Stopped:
        common::log::warn(kTarget, "VPN network change watch ended");
        co_return;
    }
  }
}

}  // namespace mesh_vpn::mesh
