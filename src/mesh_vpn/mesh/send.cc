/*
 * Sends finished payloads for an engine in two ways: through its installed DirectSend, waiting or
 * at once, and as a prepared send that goes straight to the network manager. The waiting parts
 * race the work against the engine's token, and a failure becomes a state error for cancellation
 * or a mesh error with the relay client's text. The coroutines that take the engine hold it by
 * reference, so the caller keeps it alive until they end.
 */
#include "mesh_vpn/mesh/send.h"

#include <utility>

#include "common/rt/race.h"
#include "common/rt/select.h"
#include "mesh_vpn/mesh/engine.h"
#include "vantor_client_lib/network/peer_sessions/owned_live.h"

namespace mesh_vpn::mesh {

namespace {

// Until the relay client's live-session send is installed, the engine has no way to a peer.
constexpr std::string_view kNoDirectSend = "Not connected";

}  // namespace

boost::asio::awaitable<common::Result<std::string, VpnError>> send_vpn_payload(
    const engine::MeshEngine& engine, std::string target, std::vector<std::uint8_t> payload) {
  using Sent = common::Result<std::string, std::string>;
  // This arm goes first into the race, so index 0 below means cancelled and index 1 holds the
  // send's result.
  auto cancelled = common::rt::arm::cancelled(engine.token());
  const std::shared_ptr<DirectSend> direct = engine.direct_send();
  auto not_connected = []() -> boost::asio::awaitable<Sent> { co_return std::unexpected(std::string(kNoDirectSend)); };
  // With a send installed, its own coroutine is the arm (`direct` outlives the race in this
  // frame); without one, a stand-in that fails.
  std::string sender = engine.registered_identity();
  auto sending = direct ? direct->send_direct(std::move(sender), std::move(target), std::move(payload)) : not_connected();
  // The send's coroutine exists but has not begun to run, so giving way here delays the whole send
  // and does not interrupt it.
  if (common::rt::race_detail::budget_spent()) {
    auto yielding = common::rt::race_detail::yield_now();
    co_await std::move(yielding);
  }
  auto first = co_await common::rt::select_random(std::move(cancelled), std::move(sending));
  if (first.index() == 0) co_return std::unexpected(VpnError::state("VPN send cancelled"));
  auto& outcome = std::get<1>(first);
  // With no send installed the text reads "circuit-only delivery failed closed: Not connected".
  if (!outcome) co_return std::unexpected(VpnError::mesh("circuit-only delivery failed closed: " + outcome.error()));
  co_return std::move(*outcome);
}

namespace {

using DirectSent = common::Result<std::string, std::string>;

common::Result<std::string, VpnError> payload_outcome(DirectSent outcome) {
  if (!outcome) return std::unexpected(VpnError::mesh("circuit-only delivery failed closed: " + outcome.error()));
  return std::move(*outcome);
}

// The rest of a send begun without a wait, raced by the engine's token as the waiting form races
// the whole send.
boost::asio::awaitable<common::Result<std::string, VpnError>> finish_vpn_payload(
    common::rt::CancellationToken token, std::shared_ptr<DirectSend> direct, boost::asio::awaitable<DirectSent> rest) {
  (void)direct;  // held, as the waiting form holds it, until the rest ends
  // The token, `direct` and the rest live in this frame, because send_vpn_payload_now has returned
  // by the time it runs.
  auto cancelled = common::rt::arm::cancelled(token);
  auto first = co_await common::rt::select_random(std::move(cancelled), std::move(rest));
  if (first.index() == 0) co_return std::unexpected(VpnError::state("VPN send cancelled"));
  co_return payload_outcome(std::move(std::get<1>(first)));
}

}  // namespace

// The index tells the caller what to do next: after 0 nothing was begun and the same `payload` can
// go to send_vpn_payload, 1 is final, and 2 is a coroutine that has to be awaited for the send to
// finish.
common::rt::NowOrRest<common::Result<std::string, VpnError>> send_vpn_payload_now(
    const engine::MeshEngine& engine, const std::string& target, std::vector<std::uint8_t>& payload) {
  using Out = common::rt::NowOrRest<common::Result<std::string, VpnError>>;
  // Cancellation is an outcome and not index 0, which would lead the caller on to the waiting
  // form.
  if (engine.token().is_cancelled()) return Out(std::in_place_index<1>, std::unexpected(VpnError::state("VPN send cancelled")));
  std::shared_ptr<DirectSend> direct = engine.direct_send();
  if (!direct) return Out(std::in_place_index<0>);
  auto step = direct->send_direct_now(engine.registered_identity(), target, payload);
  if (auto* done = common::rt::now_outcome(step)) return Out(std::in_place_index<1>, payload_outcome(std::move(*done)));
  if (auto* rest = common::rt::now_rest(step))
    return Out(std::in_place_index<2>, finish_vpn_payload(engine.token(), std::move(direct), std::move(*rest)));
  return Out(std::in_place_index<0>);
}

boost::asio::awaitable<common::Result<vantor_client_lib::network::peer_sessions::PreparedLiveSend, VpnError>>
prepare_live_send(const engine::MeshEngine& engine, std::string target, std::vector<std::uint8_t> payload) {
  namespace ps = vantor_client_lib::network::peer_sessions;
  using Prepared = common::Result<ps::PreparedLiveSend, vantor_client_lib::client::ClientError>;
  // A token that is already cancelled ends the call before the preparation is even created.
  if (engine.token().is_cancelled()) co_return std::unexpected(VpnError::state("VPN send cancelled"));
  auto cancelled = common::rt::arm::cancelled(engine.token());
  auto preparing = ps::prepare_live_send(engine.network_manager(), engine.registered_identity(), std::move(target),
                                         std::move(payload));
  // Biased, unlike the random order in send_vpn_payload: when both arms are ready, cancellation
  // wins and the finished preparation is dropped.
  auto first = co_await common::rt::select_biased(std::move(cancelled), std::move(preparing));
  if (first.index() == 0) co_return std::unexpected(VpnError::state("VPN send cancelled"));
  Prepared& outcome = std::get<1>(first);
  if (!outcome) co_return std::unexpected(VpnError::mesh("circuit-only delivery failed closed: " + outcome.error().text()));
  co_return std::move(*outcome);
}

// `payload` is a reference used across the wait, so the caller keeps it alive until this coroutine
// ends; `prepared` is moved in and cannot be used for another try.
boost::asio::awaitable<common::Result<void, VpnError>> send_owned_payload(
    const engine::MeshEngine& engine, vantor_client_lib::client::session::PreparedLiveSession prepared,
    vantor_client_lib::client::owned_send::ManagedPayload& payload) {
  if (engine.token().is_cancelled()) co_return std::unexpected(VpnError::state("VPN send cancelled"));
  auto cancelled = common::rt::arm::cancelled(engine.token());
  auto sending = vantor_client_lib::network::peer_sessions::send_owned_live(engine.network_manager(), std::move(prepared),
                                                                            payload);
  auto first = co_await common::rt::select_biased(std::move(cancelled), std::move(sending));
  // This can also come after the send has begun, so the error does not prove that nothing went
  // out.
  if (first.index() == 0) co_return std::unexpected(VpnError::state("VPN send cancelled"));
  auto& outcome = std::get<1>(first);
  if (!outcome) co_return std::unexpected(VpnError::mesh("circuit-only delivery failed closed: " + outcome.error().text()));
  co_return common::Result<void, VpnError>{};
}

}  // namespace mesh_vpn::mesh
