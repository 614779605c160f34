/*
 * Forwards a payload to the network manager's live send, either as a coroutine that may wait or as
 * an attempt that answers at once. Both first turn the weak pointer into a shared one under the
 * mutex, which is released before the send starts, and both pass errors on as plain text.
 */
#include "mesh_vpn/mesh/relay_send.h"

#include <utility>

#include "vantor_client_lib/network/peer_sessions/live_send.h"

namespace mesh_vpn::mesh {

void RelaySend::attach(const std::shared_ptr<vantor_client_lib::network::NetworkManager>& manager) {
  std::lock_guard lock(mutex_);
  manager_ = manager;
}

std::shared_ptr<vantor_client_lib::network::NetworkManager> RelaySend::manager() {
  std::lock_guard lock(mutex_);
  return manager_.lock();
}

namespace {

using Sent = common::Result<std::string, std::string>;

// The relay client's first hop moves on as its text: a packet's send copies no route.
Sent sent_of(common::Result<std::string, common::Error> sent) {
  if (!sent) return std::unexpected(sent.error().full_text());
  return std::move(*sent);
}

// Takes the rest by value, so the coroutine's frame owns it after the caller's `step` is gone.
boost::asio::awaitable<Sent> finish_direct(boost::asio::awaitable<common::Result<std::string, common::Error>> rest) {
  co_return sent_of(co_await std::move(rest));
}

}  // namespace

boost::asio::awaitable<common::Result<std::string, std::string>> RelaySend::send_direct(
    std::string sender, std::string target, std::vector<std::uint8_t> payload) {
  auto attached = manager();
  if (!attached) co_return std::unexpected(std::string("Not connected"));
  auto sending = vantor_client_lib::network::peer_sessions::send_managed(std::move(attached), std::move(sender),
                                                                      std::move(target), std::move(payload));
  auto sent = co_await std::move(sending);
  co_return sent_of(std::move(sent));
}

common::rt::NowOrRest<Sent> RelaySend::send_direct_now(const std::string& sender, const std::string& target,
                                                       std::vector<std::uint8_t>& payload) {
  auto attached = manager();
  // A missing manager is a finished outcome (index 1), not the empty answer, so the caller does
  // not go on to the waiting form.
  if (!attached) return common::rt::NowOrRest<Sent>(std::in_place_index<1>, std::unexpected(std::string("Not connected")));
  auto step = vantor_client_lib::network::peer_sessions::send_managed_now(attached, sender, target, payload);
  if (auto* done = common::rt::now_outcome(step)) return common::rt::NowOrRest<Sent>(std::in_place_index<1>, sent_of(std::move(*done)));
  if (auto* rest = common::rt::now_rest(step))
    return common::rt::NowOrRest<Sent>(std::in_place_index<2>, finish_direct(std::move(*rest)));
  // Neither an outcome nor a rest: the send would have to wait, and the caller still has `payload`
  // for send_direct.
  return {};
}

}  // namespace mesh_vpn::mesh
