// A circuit manager over the compiled-in relay configuration with a clock the test moves, paths
// of relay hops by name, and hop sessions whose deadline and use counter the test chooses.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/instant.h"
#include "relay_lib/circuit/manager.h"
#include "relay_lib/circuit/storage.h"
#include "relay_lib/config/network_config.h"
#include "relay_lib/crypto/payload_encryption.h"
#include "relay_lib/crypto/asymmetric/session_authentication/session_authentication.h"

namespace pool_fixture {

namespace circuit = relay_lib::circuit;
namespace asymmetric = relay_lib::crypto::asymmetric;
using relay_lib::crypto::asymmetric::session_authentication::LiveSession;

inline std::shared_ptr<relay_lib::config::NetworkConfig> compiled_in_config() {
  auto config = relay_lib::config::NetworkConfig::from_toml(relay_lib::config::EMBEDDED_CIRCUIT_CONFIGURATION);
  EXPECT_TRUE(config) << config.error();
  return std::make_shared<relay_lib::config::NetworkConfig>(std::move(*config));
}

struct Clock {
  common::Instant now = common::Instant::now();
  void advance(common::Duration d) { now = *now.checked_add(d); }
};

// "owner" then relays; every hop after the owner a relay.
inline circuit::Path path(std::vector<std::string> names) {
  circuit::Path out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    out.push_back(relay_lib::dht::routing::new_entry(names[i], "0.0.0.0", 0, i > 0 ? 1 : 0));
  }
  return out;
}

inline std::shared_ptr<LiveSession> hop_session(common::Instant deadline, std::uint64_t uses = 0) {
  auto [owner_key, owner] = asymmetric::generate_signing_key();
  auto [relay_key, relay] = asymmetric::generate_signing_key();
  auto sender = asymmetric::prepare_sender_with_fresh_key(relay);
  EXPECT_TRUE(sender);
  auto s = std::make_shared<LiveSession>(std::move(*sender), deadline, relay_lib::crypto::asymmetric::session_authentication::Bytes32{},
                                         owner, relay, relay_lib::crypto::asymmetric::session_authentication::Bytes32{},
                                         relay_lib::crypto::asymmetric::session_authentication::Bytes32{},
                                         relay_lib::crypto::asymmetric::session_authentication::SessionBinding{.role = 1});
  s->uses().store(uses);
  return s;
}

struct Pool {
  Clock clock;
  std::shared_ptr<relay_lib::config::NetworkConfig> config = compiled_in_config();
  std::unique_ptr<circuit::CircuitManager> manager;

  explicit Pool(std::uint64_t max_circuits = 10) {
    config->routing.max_circuits = max_circuits;
    reconfigure();
  }
  // A manager anew over the configuration as it stands now: it takes its values at construction.
  void reconfigure() {
    manager = std::make_unique<circuit::CircuitManager>(circuit::manager_settings(*config), [this] { return clock.now; });
  }
  std::string insert(std::vector<std::string> names, circuit::InsertMode mode = circuit::InsertMode::Add) {
    auto id = circuit::CircuitStorage::insert_circuit(*manager, path(std::move(names)), mode);
    EXPECT_TRUE(id);
    return id.value_or("");
  }
  // A record put into the table as it stands, for paths circuit storage would refuse.
  std::string place(circuit::Path hops) {
    circuit::CircuitRecord r;
    r.id = "placed-" + std::to_string(manager->circuits->size());
    r.created_at = clock.now;
    r.path = std::move(hops);
    r.verified_identities = std::make_shared<common::ShardedSet<std::string>>();
    manager->circuits->insert(r.id, r);
    manager->note_route_change();  // written by hand: no route kept before it stands
    return r.id;
  }
  circuit::CircuitRecord record(const std::string& id) { return manager->circuits->get(id).value(); }
  void drain(const std::string& id) {
    manager->circuits->with_mut(id, [](circuit::CircuitRecord& r) { r.draining = 1; });
    manager->note_route_change();  // as the maintenance that drains raises it
  }
  void verify(const std::string& id, const std::string& identity = "owner") { manager->add_verified_identity(id, identity); }
};

}  // namespace pool_fixture
