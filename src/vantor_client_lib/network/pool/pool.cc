/*
 * Takes one relay key through optional underlay preparation, QUIC connect, channel handshake,
 * route confirmation for the registered identities, entry into the relay table and the start of
 * its serving task. The stages run in that order in one coroutine, and a stage that fails ends the
 * attempt. The record is put into `relays` only after the handshake and the confirmations, so a
 * first-hop lookup there does not find a half-made connection.
 */
#include "vantor_client_lib/network/pool/pool.h"

#include <algorithm>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "common/rt/deadline.h"
#include "relay_lib/circuit/delivery_cost.h"
#include "relay_lib/circuit/manager.h"
#include "relay_lib/transport/quic_client/quic_client.h"
#include "vantor_client_lib/network/announce/announce.h"
#include "vantor_client_lib/network/network_manager.h"
#include "vantor_client_lib/network/peer_sessions/channel.h"
#include "vantor_client_lib/network/peer_sessions/session_routes.h"
#include "vantor_client_lib/network/pool/transport.h"
#include "vantor_client_lib/network/receiver/receiver.h"
#include "vantor_client_lib/network/scheduler.h"

namespace vantor_client_lib::network::pool {
namespace asio = boost::asio;
namespace quic_client = relay_lib::transport::quic_client;
using common::Duration;

namespace {

constexpr Duration kHandshakeDeadline = Duration::from_secs(15);

// Removes the key from `connecting_relays` whatever way the attempt ends.
struct Connecting {
  NetworkManager& manager;
  std::string key;
  ~Connecting() { manager.connecting_relays.remove(key); }
};

bool stopping(const NetworkManager& manager) { return manager.stopping->snapshot().first; }

// A timer that fires `d` from now on the manager's clock; never when the instant overflows.
asio::awaitable<void> timer(std::shared_ptr<common::rt::Clock> clock, Duration d) {
  const auto now = clock->now();
  // The duration is compared with the room left on the clock, because adding it first could
  // overflow. With 100 s of room, 99 s sleeps until `now` + 99 s, while 100 s or more sleeps until
  // the last instant. The second test catches nanosecond counts too large for a signed 64-bit
  // integer.
  const auto room = std::chrono::steady_clock::time_point::max() - now;
  if (d.to_chrono() >= room || d.as_nanos() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    co_await clock->sleep_until(std::chrono::steady_clock::time_point::max());
    co_return;
  }
  co_await clock->sleep_until(now + d.to_chrono());
}

std::string timed_out(std::string_view what, Duration d) {
  return fmt::format("{}{}", what, relay_lib::circuit::delivery_cost::debug_duration(d));
}

void give_up(const client::RelayClient& client) {
  if (client.transport) quic_client::log_transport_closing(*client.transport);
  client.release_pacing();
}

std::uint64_t whole_millis(Duration d) { return d.as_millis(); }

}  // namespace

asio::awaitable<bool> connect_relay(std::shared_ptr<NetworkManager> manager, std::string key) {
  if (stopping(*manager)) co_return false;
  bool open = false;
  bool present = manager->relays->with(key, [&](const RelayConnection& r) {
    open = r.client && r.client->transport && quic_client::connection_is_open(*r.client->transport);
  });
  if (present && open) co_return true;
  if (present) {
    // Remove first, then signal: in the opposite order, a hop found between the two steps would
    // come from the stale entry yet be kept under the new route revision.
    manager->relays->remove(key);
    peer_sessions::first_hops_changed(*manager);
  }

  if (!manager->connecting_relays.try_insert(key, {})) co_return false;
  // Made only after try_insert succeeded. Made earlier, it would let an attempt that lost the race
  // remove the winner's key on its way out.
  Connecting connecting{*manager, key};
  // This exit and the two below record no failure against the relay, as it has not been contacted
  // yet.
  if (manager->relay_retry_delay(key)) co_return false;

  auto pool_identity = manager->any_registered_identity();
  if (!pool_identity) co_return false;
  const std::string identity = pool_identity->first;
  auto inputs = announce::identity_inputs(*manager, identity);
  if (!inputs) co_return false;

  const auto clock = manager->clock();
  const auto started = clock->now();
  // Applies separately to the preparation and the connect. With 30000 ms configured, those two may
  // take 30 s each and the handshake 15 s more, so 75 s can pass before route confirmation starts.
  const Duration idle = Duration::from_millis(manager->relay_config->quic.idle_timeout_ms);

  if (const auto& hook = manager->config.underlay_hook) {
    auto prepared = co_await common::rt::with_timer(hook->prepare(key), timer(clock, idle));
    std::optional<std::string> error;
    if (!prepared) {
      error = timed_out("relay underlay preparation timed out after ", idle);
    } else if (!*prepared) {
      error = std::move(prepared->error());
    }
    if (error) {
      // Failures up to the connect are reported as Path, those from the handshake on as Relay.
      manager->report_connect_failure(key, {.text = std::move(*error), .kind = RelayFailureKind::Path});
      co_return false;
    }
  }

  auto connected = co_await common::rt::with_timer(connect_transport(manager, key), timer(clock, idle));
  // Three layers, tested from the outside in: no value means the timer won, an error comes from
  // the connect itself, and a null pointer is a success without a transport. The message is chosen
  // in the same order.
  if (!connected || !*connected || !**connected) {
    std::string error = !connected        ? timed_out("relay connect timed out after ", idle)
                        : !*connected     ? std::move(connected->error())
                                          : std::string("relay connect gave no transport");
    manager->report_connect_failure(key, {.text = std::move(error), .kind = RelayFailureKind::Path});
    co_return false;
  }
  auto transport = std::move(**connected);

  // Named, not a braced temporary: g++ 12 copies such a coroutine argument bitwise.
  client::Authentication authentication{.transport = transport,
                                        .relay_address = key,
                                        .identity = *inputs,
                                        .circuits = manager->circuits,
                                        .runtime = &manager->blocking_runtime(),
                                        .clock = clock};
  auto authenticated = co_await common::rt::with_timer(peer_sessions::authenticate(std::move(authentication)),
                                                       timer(clock, kHandshakeDeadline));
  if (!authenticated || !*authenticated) {
    std::string error = !authenticated ? timed_out("relay handshake unanswered after ", kHandshakeDeadline)
                                       : std::move(authenticated->error());
    quic_client::log_transport_closing(*transport);
    manager->report_connect_failure(key, {.text = std::move(error), .kind = RelayFailureKind::Relay});
    co_return false;
  }
  auto client = std::make_shared<client::RelayClient>(std::move(**authenticated));

  if (stopping(*manager)) {
    give_up(*client);
    co_return false;
  }

  // Counts from before the underlay preparation to the end of the handshake: stages of 40, 60 and
  // 50 ms give 150. Route confirmation is not included.
  const std::uint64_t connect_millis = whole_millis(Duration::from_chrono(clock->now() - started));
  RelayConnection record{.client = client,
                         .views = std::make_shared<common::ShardedMap<std::string, IdentityView>>(),
                         .connect_millis = connect_millis};
  record.views->insert(identity, IdentityView{.client = client, .registry = inputs->peer_sessions});
  manager->emit_diagnostic(
      fmt::format("QUIC connected to relay {} in {}ms; confirming identity routes", key, connect_millis));

  // Every registered identity, in byte order, one after another.
  std::vector<std::string> registered;
  // The ids are copied out first because the loop below awaits, which the for_each callback cannot
  // do. An identity may be gone by its turn; it is then skipped without counting as a failure.
  manager->identities.for_each([&](const std::string& id, const IdentityEntry&) { registered.push_back(id); });
  std::stable_sort(registered.begin(), registered.end());
  std::vector<std::string> confirmed;
  std::optional<std::string> last_error;
  if (registered.empty()) last_error = "no registered identity to announce";
  for (const auto& j : registered) {
    auto j_inputs = announce::identity_inputs(*manager, j);
    if (!j_inputs) continue;
    auto outcome = co_await announce::authenticate_identity_on_relay(manager, record, j, *j_inputs, *client);
    switch (outcome.kind) {
      case announce::Outcome::Confirmed:
        confirmed.push_back(j);
        break;
      case announce::Outcome::IdentityChanged:
        manager->emit_diagnostic(
            fmt::format("Relay {} route confirmation for {} deferred: identity re-registered", key, short_id(j)));
        break;
      case announce::Outcome::Failed:
        manager->emit_diagnostic(
            fmt::format("Relay {} did not confirm identity route for {}: {}", key, short_id(j), outcome.error));
        last_error = std::move(outcome.error);
        break;
    }
  }
  // One confirmation is enough to keep the connection. With two identities, one confirmed and one
  // failed goes on, two failures give up with the later error, and two deferrals go on with none
  // confirmed, since a deferral sets no error.
  if (confirmed.empty() && last_error) {
    give_up(*client);
    manager->report_connect_failure(
        key, {.text = "identity route confirmation failed: " + *last_error, .kind = RelayFailureKind::Relay});
    co_return false;
  }

  manager->relay_backoff->remove(key);

  if (!quic_client::connection_is_open(*client->transport)) {
    give_up(*client);
    manager->emit_diagnostic(fmt::format("Relay {} lost its QUIC connection before registration", key));
    co_return false;
  }
  auto relay_identity = client->relay_identity ? client->relay_identity->read() : std::nullopt;
  if (relay_identity && relay_identity->empty()) relay_identity.reset();
  if (relay_identity && !manager->insert_relay_connection(key, *relay_identity, record)) {
    // The new client is dropped, yet the result is true because the relay identity is already
    // served over another connection.
    give_up(*client);
    co_return true;
  }
  manager->relays->insert(key, record);
  peer_sessions::first_hops_changed(*manager);
  manager->known_relays.insert(key, {});
  manager->emit_diagnostic(fmt::format("Relay {} connected; {} identity route(s) confirmed", key, confirmed.size()));

  for (const auto& j : confirmed) {
    for (const auto& handler : manager->handlers_for(j))
      manager->queue(events::callbacks::event_to(
          handler, {events::NetworkEvent::RouteNotice{.relay = key, .connect_millis = connect_millis}}));
    if (auto view = manager->identity_view(j, *record.views)) {
      if (auto raised = manager->raise_bandwidth_event(j, *view); !raised)
        manager->emit_diagnostic("Authenticated bandwidth state unavailable: " + raised.error());
    }
    manager->announced.remove(j);
  }
  manager->identity_removed->notify_waiters();

  std::optional<std::string> alias;
  if (client->transport->connection()) {
    auto text = client->transport->connection()->remote_address().to_string();
    // When the key is not the same text as the remote address, a second entry lets a lookup by
    // that address find the same client and views.
    if (text != key) {
      manager->relays->insert(text, record);
      peer_sessions::first_hops_changed(*manager);
      alias = std::move(text);
    }
  }

  std::vector<std::string> task_identities = confirmed;
  // Added even when its route was not confirmed, as its view is already in the record. It can
  // appear twice: with A and B confirmed and A used for the handshake, the list is A, B, A.
  task_identities.push_back(identity);
  {
    // The lock covers both the reaping and the spawn. Without the empty loop, finished serving
    // tasks would pile up in the set, one per reconnection.
    std::lock_guard lock(manager->relay_tasks.mutex);
    while (manager->relay_tasks.set->try_join_next()) {
    }
    receiver::ServeInputs task{.connection = {.client = *client, .views = record.views, .key = key, .alias = alias},
                               .relay_identity = relay_identity,
                               .identities = std::move(task_identities),
                               .manager = manager};
    manager->relay_tasks.set->spawn(receiver::serve_connection(std::move(task)));
  }
  if (relay_identity)
    manager->link_identity_via_relay(key, *relay_identity, identity, *client, connect_millis);
  // Signalled last, so that a waiter woken here runs after the table entries, the serving task and
  // the link were made.
  relay_lib::circuit::notify_state_change(*manager->circuits);
  manager->identity_ready->notify_one();
  co_return true;
}

void start_scheduler(const std::shared_ptr<NetworkManager>& manager) {
  // In the task set the stop order aborts; the scheduler holds the manager only weakly.
  scheduler::spawn_owned(*manager, scheduler::run(manager, manager->relay_config));
}

}  // namespace vantor_client_lib::network::pool

namespace vantor_client_lib::network {

void NetworkManager::start_scheduler() { pool::start_scheduler(shared_from_this()); }

}  // namespace vantor_client_lib::network
