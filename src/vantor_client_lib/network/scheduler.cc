#include "vantor_client_lib/network/scheduler.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/rt/deadline.h"
#include "vantor_client_lib/network/network_manager.h"
#include "vantor_client_lib/network/pool/pool.h"

namespace vantor_client_lib::network::scheduler {
namespace asio = boost::asio;

namespace {

asio::awaitable<void> connect_task(std::shared_ptr<NetworkManager> manager, std::string key) {
  manager->emit_diagnostic("Connecting to relay: " + key);
  const bool connected = co_await pool::connect_relay(manager, key);
  if (!connected) manager->emit_diagnostic("Connection to " + key + " failed or backed off");
}

}  // namespace

std::size_t dial_due_relays(const std::shared_ptr<NetworkManager>& manager) {
  if (manager->identities.empty()) return 0;
  const auto connected = manager->connected_relay_keys();
  std::size_t started = 0;
  for (const auto& key : manager->config.listed_relays) {
    if (connected.contains(key) || manager->connecting_relays.contains(key) || manager->relay_retry_delay(key)) continue;
    asio::co_spawn(manager->runtime, connect_task(manager, key), asio::detached);
    ++started;
  }
  return started;
}

asio::awaitable<void> run(std::weak_ptr<NetworkManager> weak, std::shared_ptr<const relay_lib::config::NetworkConfig>) {
  for (;;) {
    std::shared_ptr<common::rt::Clock> clock;
    std::shared_ptr<Wake> wake;
    common::Duration period;
    {
      auto manager = weak.lock();
      if (!manager || manager->stopping->snapshot().first) co_return;
      (void)dial_due_relays(manager);
      clock = manager->clock();
      wake = manager->relay_wake;
      period = manager->config.scheduler_period;
    }
    // Woken by relay_wake or at the next period, whichever comes first.
    (void)co_await common::rt::with_timer(wake->notify.notified(), clock->sleep_until(clock->now() + period.to_chrono()));
  }
}

}  // namespace vantor_client_lib::network::scheduler
