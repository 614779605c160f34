// The receiver of one relay connection: it accepts the streams the relay opens (at most 16 at a
// time), reads each whole (1,049,088 bytes at most, within 2 s), decodes a stream batch into its
// endpoint envelopes (or takes the stream as one envelope) and sorts them onto the three roads:
// session packets to the connection's live staging actor (a costly proof through its sender's
// proof lane first), session control frames to their handling, data envelopes to a message task
// of the stream (direct blocks, mailbox deliveries).
// When the connection or the manager ends, every stream task is aborted and the manager learns
// of the relay's loss.
//
//   manager->relay_tasks.set->spawn(receiver::serve_connection({.connection = {.client = client, .views = views,
//       .key = key}, .relay_identity = relay, .identities = ids, .manager = manager}));
//
// Every refusal is one diagnostic line ("Incoming stream rejected: stream read timed out", ...);
// nothing is returned to a caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/sharded_map.h"
#include "relay_lib/transport/peer_authentication/flights.h"
#include "vantor_client_lib/client/relay_client.h"
#include "vantor_client_lib/network/receiver/diagnostics.h"

namespace vantor_client_lib::network {
class NetworkManager;
struct IdentityView;
}  // namespace vantor_client_lib::network

namespace vantor_client_lib::network::receiver {

inline constexpr std::size_t kStreamReadLimit = 1'049'088;
inline constexpr std::size_t kMaxStreamTasks = 16;

using StreamKey = relay_lib::transport::peer_authentication::flights::ChunkKey;

// The pool's descriptor of one relay connection: its relay client and the views of the local
// identities on it (the receive context of the identity lookups), with the keys it is stored under.
struct ConnectionContext {
  client::RelayClient client;
  std::shared_ptr<common::ShardedMap<std::string, IdentityView>> views;
  std::string key;
  std::optional<std::string> alias = std::nullopt;
};

struct ServeInputs {
  ConnectionContext connection;
  std::optional<std::string> relay_identity;
  std::vector<std::string> identities;  // announced over this connection
  std::weak_ptr<NetworkManager> manager;
  std::optional<StreamKey> stream_key = std::nullopt;
};

boost::asio::awaitable<void> serve_connection(ServeInputs inputs);

// One stream read whole.
struct StreamRecord {
  diagnostics::StreamStages stages;
  std::optional<quic::runtime::SendStream> send;
  std::shared_ptr<diagnostics::StreamPermit> permit;
  std::vector<std::uint8_t> payload;
  std::optional<diagnostics::ReceivePhaseTimer> classification;
};

enum class ReadError : std::uint8_t { Framing = 0, TimedOut = 1 };
// "stream framing or size limit failed", "stream read timed out".
std::string_view text(ReadError error);

// Reads the stream to its end within the limit and 2 s (`read_timeout` in tests).
boost::asio::awaitable<common::Result<StreamRecord, ReadError>> read_stream_task(
    diagnostics::AcceptedStream stream, std::chrono::steady_clock::duration read_timeout = std::chrono::seconds(2));

}  // namespace vantor_client_lib::network::receiver
