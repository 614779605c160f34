// Making sure a circuit is verified before managed payloads or peer-session traffic use it: at
// once when it already holds a valid session set; otherwise this task verifies it, or waits for
// the verification another task runs on it (bounded by the setup time).
//
//   auto ready = co_await session::ensure_verified_circuit(client, circuit_id);
//   if (!ready) fail(ready.error());   // "session circuit authentication is unavailable", ...
//
// Many tasks may ask for one circuit at the same moment: one reserves and verifies, the others
// wait on the manager's topology_changed, which every end of a reservation wakes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/clock.h"
#include "quic/runtime/send_stream.h"
#include "relay_lib/circuit/manager.h"
#include "relay_lib/circuit/session_verification.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"

namespace vantor_client_lib::client::session {

// What the readiness wait takes of the relay client.
struct RelayClientView {
  std::shared_ptr<relay_lib::circuit::CircuitManager> manager;
  std::string identity;  // the local identity's text
  std::shared_ptr<const relay_lib::crypto::asymmetric::LocalSigningKey> signing_key;
  // The relay client's identity snapshot, handed unchanged to the verification.
  std::shared_ptr<relay_lib::circuit::session_verification::SetupRelay> snapshot;
  std::shared_ptr<common::rt::Clock> clock = common::rt::Clock::steady();  // the waiting path's deadline
};

// Failures: "session circuit owner is unavailable" (no path or an empty one), "session circuit
// verification failed" (the other task's verification ended without this owner, or the wait
// timed out without it), "session circuit authentication is unavailable" (no valid session set
// afterwards).
boost::asio::awaitable<common::Result<void, std::string>> ensure_verified_circuit(RelayClientView client,
                                                                                 std::string circuit_id);

// The send half of a live session's stream, from its opening until it is finished. Dropped
// unfinished (a write that failed or was abandoned), the stream is reset with code 0, so the
// relay never takes a cut payload for a whole one.
//
//   LiveStream live{std::move(*opened)};
//   ... write ...
//   if (auto done = session::finish_live_stream(live); !done) fail(done.error());
struct LiveStream {
  std::optional<quic::runtime::SendStream> stream;
  LiveStream() = default;
  explicit LiveStream(quic::runtime::SendStream s) : stream(std::move(s)) {}
  LiveStream(LiveStream&&) noexcept = default;
  LiveStream& operator=(LiveStream&&) = delete;
  ~LiveStream();
};

// Finishes the stream (FIN) and empties the holder. "live session send stream is unavailable"
// when it is empty; a closed stream's text when the finish fails (the holder keeps the stream).
common::Result<void, std::string> finish_live_stream(LiveStream& holder);
// What dropping the holder does: a stream still held is reset with code 0 (the outcome ignored).
void drop_live_stream(LiveStream& holder);

}  // namespace vantor_client_lib::client::session
