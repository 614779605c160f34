// The records of the network manager's relay connection table and reconnect bookkeeping: the
// table's value (one copy under every key of a connection), an identity's view on a connection,
// a relay's failure count, a failed connect attempt, the connection that ended as its relay task
// knows it, and a connected relay as the queries list it.
//
//   RelayConnection record{.client = client, .views = views, .connect_millis = millis};
//   manager.insert_relay_connection(endpoint, relay_identity, record);
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/instant.h"
#include "common/sharded_map.h"
#include "vantor_client_lib/network/identity_entry.h"
#include "vantor_client_lib/vocabulary.h"

namespace relay_lib::transport::quic_client {
class QuicClient;
}
namespace vantor_client_lib::client {
struct RelayClient;
}

namespace vantor_client_lib::network {

// An identity's view on one relay connection, with the peer-session registry of the
// registration it was made for (compared as the same object).
struct IdentityView {
  std::shared_ptr<client::RelayClient> client{};
  std::shared_ptr<PeerSessionRegistry> registry{};
};

// The value of the relay connection table; every key of one connection maps to a copy.
struct RelayConnection {
  std::shared_ptr<client::RelayClient> client;
  std::shared_ptr<common::ShardedMap<std::string, IdentityView>> views{};
  std::uint64_t connect_millis = 0;
};

struct RelayFailure {
  common::Instant last_failure{};
  std::uint32_t failures = 0;
  RelayFailureKind kind = RelayFailureKind::Path;
};

// A failed attempt to connect a relay, with the kind it counts as for the reconnect delay.
struct ConnectError {
  std::string text;
  RelayFailureKind kind = RelayFailureKind::Path;
};

// The relay connection that ended, as its relay task knows it.
struct RelayDescriptor {
  std::string key;
  std::optional<std::string> alias;
  std::optional<std::string> relay_identity;
  // The connection's transport (what tells its table entries apart) and its pacing budget.
  std::shared_ptr<relay_lib::transport::quic_client::QuicClient> transport;
  std::uint64_t budget_id = 0;
};

struct ConnectedRelay {
  std::string relay;
  std::uint64_t connect_millis = 0;
  friend auto operator<=>(const ConnectedRelay&, const ConnectedRelay&) = default;
};

}  // namespace vantor_client_lib::network
