// A registered identity of a real network manager with a one-relay circuit of its circuit
// manager to a relay the peer is attached to, for peer-session controls. Unless the test sets
// `control_routes`, the network manager's routes and the relay connection are doubles that record
// what a control asked of them; the connection hands the sent bytes on when the test gives it
// somewhere to send them.
//
//   control_fixture::Bench b;                      // or Bench(3, local, relay, peer)
//   auto sent = b.start(ControlExchange::AwaitsReply);
//   ASSERT_TRUE(Bench::got(sent));
//   b.hop->sent;                                  // the mined blocks
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/random.h"
#include "common/result.h"
#include "relay_lib/circuit/identity_difficulty.h"
#include "relay_lib/circuit/manager.h"
#include "relay_lib/circuit/storage.h"
#include "relay_lib/config/network_config.h"
#include "relay_lib/pow/controller.h"
#include "relay_lib/schema/peer_session.h"
#include "vantor_client_lib/network/manager_fixture.h"
#include "vantor_client_lib/network/peer_sessions/control.h"

namespace control_fixture {

namespace ps = vantor_client_lib::network::peer_sessions;
namespace asym = relay_lib::crypto::asymmetric;
namespace circuit = relay_lib::circuit;
namespace frames = relay_lib::schema::peer_session;
using namespace manager_fixture;
using ps::ControlExchange;
using Bytes = std::vector<std::uint8_t>;
using relay_lib::dht::routing::new_entry;

struct Identity {
  std::shared_ptr<const asym::LocalSigningKey> key = asym::generate_signing_key().first;
  Identity() = default;
  explicit Identity(std::shared_ptr<const asym::LocalSigningKey> k) : key(std::move(k)) {}
  std::string text() const { return key->identity().text(); }
};

class FirstHop final : public ps::ControlFirstHop {
 public:
  std::optional<std::string> relay;
  std::shared_ptr<circuit::CircuitManager> manager;
  std::shared_ptr<const asym::LocalSigningKey> key;
  common::rt::Runtime* rt = nullptr;
  std::function<void(const std::string&)> during_establish;
  // The circuit's session authenticated for real; none: taken as done.
  std::function<boost::asio::awaitable<common::Result<void, std::string>>(std::string)> authenticate;
  std::optional<std::string> send_error;
  // Where the bytes go after they were recorded; none: nowhere.
  std::function<boost::asio::awaitable<common::Result<void, std::string>>(Bytes)> transmit;
  std::mutex mutex;
  std::vector<Bytes> sent;
  int established = 0;

  std::optional<std::string> relay_identity() const override { return relay; }
  ps::Difficulty assigned_difficulty() const override { return relay_lib::pow::controller::default_difficulty(); }
  std::shared_ptr<circuit::CircuitManager> circuits() const override { return manager; }
  std::shared_ptr<const asym::LocalSigningKey> signing() const override { return key; }
  common::rt::Runtime& runtime() const override { return *rt; }
  boost::asio::awaitable<common::Result<void, std::string>> establish_session_circuit(std::string id) override {
    {
      std::lock_guard lock(mutex);
      ++established;
    }
    if (during_establish) during_establish(id);
    if (authenticate) co_return co_await authenticate(std::move(id));
    co_return common::Result<void, std::string>{};
  }
  boost::asio::awaitable<common::Result<void, std::string>> send_uni_payload(Bytes bytes) override {
    if (send_error) co_return std::unexpected(*send_error);
    {
      std::lock_guard lock(mutex);
      sent.push_back(bytes);
    }
    if (transmit) co_return co_await transmit(std::move(bytes));
    co_return common::Result<void, std::string>{};
  }
};

class Routes final : public ps::ControlRoutes {
 public:
  std::function<common::Result<std::string, std::string>(int attempt)> build;
  std::shared_ptr<FirstHop> hop;
  std::atomic<int> attempts{0}, refreshes{0};
  std::optional<std::uint64_t> size;

  common::Result<std::string, std::string> build_identity_route(std::string_view, std::string_view, std::uint64_t n) override {
    size = n;
    return build(attempts++);
  }
  void refresh_identity_circuits(std::string_view) override { ++refreshes; }
  common::Result<std::shared_ptr<ps::ControlFirstHop>, std::string> resolve_first_hop(const std::string&,
                                                                                   std::string_view) override {
    return hop;
  }
};

inline std::shared_ptr<const relay_lib::config::NetworkConfig> config_with_margin(std::uint64_t secs) {
  auto config = relay_lib::config::NetworkConfig::from_toml(relay_lib::config::EMBEDDED_CIRCUIT_CONFIGURATION).value();
  config.routing.verify_timeout_secs = secs;
  return std::make_shared<const relay_lib::config::NetworkConfig>(std::move(config));
}

// A registered identity with a one-relay circuit to a relay the peer is attached to.
struct Bench {
  std::shared_ptr<common::rt::ManualClock> clock =
      std::make_shared<common::rt::ManualClock>(std::chrono::steady_clock::time_point(std::chrono::hours(24 * 30)));
  std::unique_ptr<common::rt::Runtime> runtime =
      common::rt::Runtime::create({.name = "control-test", .worker_threads = 2, .blocking_threads = 4}).value();
  std::shared_ptr<network::NetworkManager> manager;
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  Identity local, relay, peer;
  std::shared_ptr<FirstHop> hop = std::make_shared<FirstHop>();
  std::shared_ptr<Routes> routes = std::make_shared<Routes>();
  // The routes the controls use; none: the double above.
  std::shared_ptr<ps::ControlRoutes> control_routes;
  std::string id;

  // `pacing`: the manager's pacing factory (none: recording doubles, no emission gates).
  explicit Bench(std::uint64_t margin_secs = 3, Identity l = {}, Identity r = {}, Identity p = {},
                 std::shared_ptr<vantor_client_lib::PacingFactory> pacing = nullptr)
      : local(std::move(l)), relay(std::move(r)), peer(std::move(p)) {
    network::NetworkManagerConfig config;
    config.relay_config = config_with_margin(margin_secs);
    if (!pacing) pacing = std::make_shared<TestPacing>();
    manager = network::NetworkManager::create(std::move(config), *runtime,
                                              {.pacing = std::move(pacing), .tasks = nullptr, .clock = clock});
    manager->register_identity(local.key, handler);
    auto& m = *manager->circuits;
    {
      std::unique_lock lock(m.topology_graph->lock);
      m.topology_graph->graph.upsert_node_address(new_entry(relay.text(), "203.0.113.9", 443, 1));
      m.topology_graph->graph.add_link(peer.text(), relay.text(), 1'000'000, 1);
    }
    m.relay_difficulty_policies->insert(relay.text(), {.work_quantum = 1u << 20, .difficulty = hop->assigned_difficulty()});
    circuit::Path path{new_entry(local.text(), "0.0.0.0", 0, 0), new_entry(relay.text(), "203.0.113.9", 443, 1)};
    id = circuit::CircuitStorage::insert_circuit(m, std::move(path), circuit::InsertMode::Add).value();
    m.add_verified_identity(id, local.text());
    hop->relay = relay.text();
    hop->manager = manager->circuits;
    hop->key = local.key;
    hop->rt = runtime.get();
    routes->hop = hop;
    routes->build = [this](int) -> common::Result<std::string, std::string> { return id; };
  }
  ~Bench() {
    manager.reset();
    runtime->shutdown(5s);
  }

  ps::ControlContext context() {
    return {.manager = manager, .routes = control_routes ? control_routes : routes, .clock = clock};
  }
  std::future<common::Result<void, ps::PeerSessionError>> start(ControlExchange exchange, Bytes payload = open_frame()) {
    return boost::asio::co_spawn(runtime->executor(), ps::control(context(), local.text(), peer.text(), std::move(payload), exchange),
                                 boost::asio::use_future);
  }
  static Bytes open_frame() { return frames::encode(common::random::bytes<32>(), frames::Open{}); }
  static common::Result<void, ps::PeerSessionError> got(std::future<common::Result<void, ps::PeerSessionError>>& f) {
    if (f.wait_for(10s) != std::future_status::ready) throw std::runtime_error("the control did not end in time");
    return f.get();
  }
  std::uint64_t uses() { return manager->circuits->circuits->get(id)->emitted_blocks; }
  std::optional<relay_lib::circuit::attempt_ledger::AttemptRecord> evidence() {
    return manager->evidence_ledger.get(relay_lib::circuit::attempt_ledger::IdentityPair(local.text(), peer.text()));
  }
};

}  // namespace control_fixture
