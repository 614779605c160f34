#include "vantor_client_lib/network/admin/announce_task.h"

#include <fmt/format.h>

#include "vantor_client_lib/network/announce/announce.h"
#include "vantor_client_lib/network/network_manager.h"

namespace vantor_client_lib::network::admin {
namespace asio = boost::asio;

asio::awaitable<void> announce_identity_task(std::shared_ptr<NetworkManager> manager, std::string identity) {
  for (;;) {
    // Armed before `announced` is read: a pool that confirms the identity and wakes the waiters
    // in between still ends this wait.
    auto waiter = manager->identity_removed->waiter();
    if (!manager->announced.contains(identity)) co_return;
    auto announced = co_await announce::announce_identity_to_relays(manager, identity);
    if (!announced) {
      manager->emit_diagnostic(
          fmt::format("Identity route announcement failed for {}: {}", short_id(identity), announced.error()));
      co_await waiter.wait();
      continue;
    }
    if (*announced == 0) {
      co_await waiter.wait();
      continue;
    }
    break;
  }
  for (const auto& relay : manager->open_relay_list()) {
    std::optional<client::RelayClient> view;
    manager->relays->with(relay.relay, [&](const RelayConnection& r) {
      if (r.views) view = manager->identity_view(identity, *r.views);
    });
    for (const auto& handler : manager->handlers_for(identity))
      manager->queue(events::callbacks::event_to(
          handler, {events::NetworkEvent::RouteNotice{.relay = relay.relay, .connect_millis = relay.connect_millis}}));
    if (view) {
      if (auto raised = manager->raise_bandwidth_event(identity, *view); !raised)
        manager->emit_diagnostic("Authenticated bandwidth state unavailable: " + raised.error());
    }
  }
  manager->announced.remove(identity);
  manager->identity_ready->notify_one();
}

bool reannounce(const std::shared_ptr<NetworkManager>& manager, const std::string& identity) {
  {
    std::lock_guard registration(manager->registration_lock);
    if (!manager->is_registered(identity)) return false;
    manager->announced.insert(identity, {});
    if (!manager->announcing.try_insert(identity, {})) return false;
  }
  // Spawned after the lock: the task may start on this thread at once, and its route
  // confirmation takes the same lock.
  // Tracked: the manager's stop waits for it. Refused after that stop, the slot is given back.
  auto started = manager->tracked_tasks.spawn(
      [](std::shared_ptr<NetworkManager> m, std::string id) -> asio::awaitable<void> {
        struct Done {
          NetworkManager& manager;
          const std::string& identity;
          ~Done() { manager.announcing.remove(identity); }
        } done{*m, id};
        co_await announce_identity_task(m, id);
      }(manager, identity));
  if (!started) manager->announcing.remove(identity);
  return started;
}

}  // namespace vantor_client_lib::network::admin
