#include "vantor_client_lib/client/session/session.h"

#include <algorithm>
#include <chrono>

#include "common/result.h"
#include "common/rt/deadline.h"
#include "relay_lib/circuit/state_change.h"
#include "relay_lib/circuit/verification.h"

namespace vantor_client_lib::client::session {
namespace circuit = relay_lib::circuit;
namespace {

using Failure = std::unexpected<std::string>;

// Waits for the verification another task holds; true when it verified `owner`.
boost::asio::awaitable<bool> wait_for_other(const RelayClientView& client, const std::string& id, const std::string& owner) {
  circuit::CircuitManager& m = *client.manager;
  auto deadline = client.clock->now() + std::chrono::seconds(std::max<std::uint64_t>(m.setup_margin(), 1));
  for (;;) {
    // Registered before the checks: a release between a check and the wait is not lost.
    auto waiter = circuit::subscribe_state_change(m);
    if (m.circuit_has_key(id, owner)) co_return true;
    if (!m.verification_reservations->contains(id)) co_return false;
    auto woke = co_await common::rt::with_timer(waiter.wait(), client.clock->sleep_until(deadline));
    if (!woke) co_return m.circuit_has_key(id, owner);
  }
}

}  // namespace

boost::asio::awaitable<common::Result<void, std::string>> ensure_verified_circuit(RelayClientView client,
                                                                                 std::string circuit_id) {
  circuit::CircuitManager& m = *client.manager;
  if (m.has_live_session(circuit_id)) co_return common::Result<void, std::string>{};
  std::string owner = client.identity;
  auto path = m.circuit_path(circuit_id);
  if (!path || path->empty()) co_return Failure("session circuit owner is unavailable");
  std::string first_hop = std::move((*path)[0].identity);
  path.reset();

  if (auto reservation = circuit::session_verification::reserve(m, circuit_id)) {
    circuit::session_verification::Establish request{.circuit_id = circuit_id,
                                                     .relay = client.snapshot,
                                                     .manager = client.manager,
                                                     .local = client.signing_key,
                                                     .owner = std::move(first_hop),
                                                     .is_reverify = false};
    auto running = circuit::session_verification::establish(std::move(request), std::move(*reservation));
    (void)co_await std::move(running);
  } else {
    bool verified = co_await wait_for_other(client, circuit_id, owner);
    if (!verified) co_return Failure("session circuit verification failed");
  }
  if (m.has_live_session(circuit_id)) co_return common::Result<void, std::string>{};
  co_return Failure("session circuit authentication is unavailable");
}

LiveStream::~LiveStream() { drop_live_stream(*this); }

common::Result<void, std::string> finish_live_stream(LiveStream& holder) {
  if (!holder.stream) return std::unexpected(std::string("live session send stream is unavailable"));
  if (auto finished = holder.stream->finish(); !finished) return std::unexpected(std::string(finished.error().text()));
  holder.stream.reset();
  return {};
}

void drop_live_stream(LiveStream& holder) {
  if (!holder.stream) return;
  (void)holder.stream->reset(0);
  holder.stream.reset();
}

}  // namespace vantor_client_lib::client::session
