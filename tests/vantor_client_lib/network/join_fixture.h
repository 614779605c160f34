// A network manager that joins test relays on loopback: a hand-moved clock for the tables, the
// reconnect delays and the pool's deadlines, which tells when a deadline is being waited on
// (support/test_clock.h); a runtime with room on its blocking pool for the
// handshakes' proof of work (made cheap); the announcement task started by `announce_identity`;
// handlers that record every line and event in words. Every wait is bounded.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/result.h"
#include "common/rt/clock.h"
#include "common/rt/runtime.h"
#include "relay_lib/config/network_config.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/transport/quic_client/connect.h"
#include "support/test_clock.h"
#include "support/test_relay.h"
#include "support/test_relay_handshake.h"
#include "vantor_client_lib/client/relay_fixture.h"
#include "vantor_client_lib/network/admin/announce_task.h"
#include "vantor_client_lib/network/manager_fixture.h"
#include "vantor_client_lib/network/pool/pool.h"

namespace join_fixture {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace network = vantor_client_lib::network;
namespace events = vantor_client_lib::events;
namespace asymmetric = relay_lib::crypto::asymmetric;

// The manager fixture's recording handler with the relay events in words: "route:<relay>",
// "bandwidth:<relay>", "failed:<relay>:<error>", "disconnected:<relay>", "notice:<kind> <type>
// <id>", any other event "event:<index>"; diagnostics as "diag:<text>". Notifications, messages,
// message statuses, connectivity changes and the empty assignment that follows the registration
// leave no line.
class Handler : public manager_fixture::RecordingHandler {
 public:
  bool on_notify(const events::Notification&) override { return false; }
  void on_message(const events::Message&) override {}
  void on_event(const events::NetworkEvent& e) override {
    std::visit(
        [&]<typename T>(const T& v) {
          if constexpr (std::is_same_v<T, events::NetworkEvent::RouteNotice>) {
            add("route:" + v.relay);
          } else if constexpr (std::is_same_v<T, events::NetworkEvent::BandwidthAssignment>) {
            if (!v.relay.empty()) add("bandwidth:" + v.relay);
          } else if constexpr (std::is_same_v<T, events::NetworkEvent::ConnectFailed>) {
            add("failed:" + v.relay + ":" + v.error);
          } else if constexpr (std::is_same_v<T, events::NetworkEvent::RelayDisconnected>) {
            add("disconnected:" + v.relay);
          } else if constexpr (std::is_same_v<T, events::NetworkEvent::RelayNotice>) {
            add("notice:" + v.kind + " " + v.node_type + " " + v.short_identity);
          } else {
            add("event:" + std::to_string(e.index()));
          }
        },
        e.value);
  }
  void on_message_status(std::string_view, std::uint8_t) override {}
  void on_connectivity_changed() override {}
};

// The hand-moved clock that tells when a deadline is being waited on.
using support::TestClock;

// announce_identity starts the announcement task; the rest are not started.
struct AnnounceTasks : network::ManagerTasks {
  asio::awaitable<void> announce_identity(std::shared_ptr<network::NetworkManager> manager, std::string identity) override {
    co_await network::admin::announce_identity_task(std::move(manager), std::move(identity));
  }
  asio::awaitable<void> refresh_topology(std::shared_ptr<network::NetworkManager> manager,
                                         std::vector<network::RelayConnection>) override {
    manager->topology_refresh_started = false;
    co_return;
  }
  void sweep_pending(std::shared_ptr<network::NetworkManager>) override { ++sweeps; }
  std::atomic<int> sweeps{0};
};

// Every name is 127.0.0.1.
class LoopbackResolver final : public relay_lib::transport::quic_client::Resolver {
 public:
  asio::awaitable<common::Result<std::vector<quic::core::SocketAddress>, std::string>> resolve(std::string,
                                                                                               std::string port) override {
    co_return std::vector<quic::core::SocketAddress>{
        quic::core::SocketAddress::v4({127, 0, 0, 1}, static_cast<std::uint16_t>(std::stoi(port)))};
  }
};

// One test relay with its side of the channel handshake; relays made with one key are one relay
// identity on several ports.
struct Relay {
  std::shared_ptr<support::RelayHandshake> side;
  std::unique_ptr<support::TestRelay> relay;
  std::string key() const { return "127.0.0.1:" + std::to_string(relay->address().port); }
  std::string name_key() const { return "localhost:" + std::to_string(relay->address().port); }
  std::string identity() const { return side->identity(); }
  // How the announcement names a connection stored under the address key and the relay
  // identity: by the smaller of the two, and identity texts are random.
  std::string announced_name() const { return std::min(key(), identity()); }
};

inline relay_lib::schema::bandwidth_assignment::Assignment assignment() {
  return {.difficulty = relay_fixture::express(6),
          .total_bytes_per_second = 3'000,
          .upload_bytes_per_second = 1'000,
          .download_bytes_per_second = 2'000,
          .generation = 5,
          .valid_for_milliseconds = 30'000,
          .work_quantum_bytes = 4'096,
          .cooperative_pacing = true};
}

inline std::shared_ptr<const relay_lib::config::NetworkConfig> cheap_config() {
  return relay_fixture::relay_config(relay_fixture::express(4));
}

// A relay that demands the cheap handshake difficulty.
inline Relay make_relay(std::shared_ptr<const asymmetric::LocalSigningKey> key = nullptr) {
  Relay r;
  r.side = std::make_shared<support::RelayHandshake>(std::move(key), cheap_config()->difficulty.client_handshake);
  r.relay = std::make_unique<support::TestRelay>(
      support::TestRelayOptions{.protocol = "vantorlink-session-v2", .handshake = r.side});
  return r;
}

struct JoinBench {
  std::shared_ptr<TestClock> clock =
      std::make_shared<TestClock>(std::chrono::steady_clock::time_point(std::chrono::hours(24 * 30)));
  std::unique_ptr<common::rt::Runtime> runtime =
      common::rt::Runtime::create({.name = "join-test", .worker_threads = 2, .blocking_threads = 6}).value();
  std::shared_ptr<const relay_lib::config::NetworkConfig> relay_config;
  std::shared_ptr<AnnounceTasks> tasks = std::make_shared<AnnounceTasks>();
  std::shared_ptr<network::NetworkManager> manager;

  // `start`: where the hand-moved clock starts (a month after the clock's epoch by default; the
  // steady clock's now for sessions whose deadlines the peer-session registries take from it).
  // `relay_paced`: the identities get the budgets the running host gives them, which the relays'
  // assignments pace, in place of recording ones.
  explicit JoinBench(network::NetworkManagerConfig config = {},
                     std::shared_ptr<const relay_lib::config::NetworkConfig> relay_settings = cheap_config(),
                     std::optional<std::chrono::steady_clock::time_point> start = std::nullopt, bool relay_paced = false)
      : relay_config(std::move(relay_settings)) {
    if (start) clock = std::make_shared<TestClock>(*start);
    config.relay_config = relay_config;
    std::shared_ptr<vantor_client_lib::PacingFactory> pacing;
    if (!relay_paced) pacing = std::make_shared<manager_fixture::TestPacing>();
    manager = network::NetworkManager::create(std::move(config), *runtime,
                                              {.pacing = std::move(pacing),
                                               .tasks = tasks,
                                               .clock = clock,
                                               .resolver = std::make_shared<LoopbackResolver>()});
  }
  ~JoinBench() {
    manager->close_relay_connections();
    manager.reset();
    runtime->shutdown(5s);
  }

  Relay relay(std::shared_ptr<const asymmetric::LocalSigningKey> key = nullptr) { return make_relay(std::move(key)); }

  // Registers a fresh identity with `handler`; its text.
  std::string register_identity(const std::shared_ptr<Handler>& handler) {
    return manager->register_identity(manager_fixture::new_identity(), handler);
  }

  bool connect(const std::string& key) { return run(network::pool::connect_relay(manager, key)); }

  // What `join` made: the identity's handler and text, and whether every key connected.
  struct Joined {
    std::shared_ptr<Handler> handler;
    std::string id;
    bool connected = false;
  };
  // Registers a fresh identity with a new handler, then connects the keys in turn up to the
  // first that fails.
  Joined join(std::initializer_list<std::string> keys) {
    auto handler = std::make_shared<Handler>();
    Joined out{.handler = handler, .id = register_identity(handler)};
    out.connected = std::all_of(keys.begin(), keys.end(), [&](const std::string& key) { return connect(key); });
    return out;
  }

  template <typename T>
  T run(asio::awaitable<T> task, std::chrono::milliseconds limit = 30s) {
    auto f = asio::co_spawn(runtime->executor(), std::move(task), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("the task did not end in time");
    return f.get();
  }
  // The keys of the relay connection table.
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    manager->relays->for_each([&](const std::string& k, const network::RelayConnection&) { out.push_back(k); });
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Polls until `condition` holds (10 s at most).
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  return support::TestRelay::wait(condition, limit);
}

}  // namespace join_fixture
