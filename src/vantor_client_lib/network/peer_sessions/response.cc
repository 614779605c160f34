#include "vantor_client_lib/network/peer_sessions/response.h"

#include "common/result.h"
#include "common/rt/deadline.h"
#include "vantor_client_lib/network/network_manager.h"

namespace vantor_client_lib::network::peer_sessions {
namespace {

using relay_lib::errors::PeerSessionError;
using SendResult = common::Result<void, PeerSessionError>;

struct ResponseState {
  std::string identity;
  std::string peer;
  std::vector<std::uint8_t> frame;
  common::rt::Semaphore::Permit permit;
  std::shared_ptr<common::rt::Watch<bool>> active;
  std::uint64_t seen = 0;  // the watch's version at the start
  std::weak_ptr<NetworkManager> manager;
  ResponseSender sender;
};

boost::asio::awaitable<SendResult> send_once(ResponseState& s) {
  auto manager = s.manager.lock();
  if (!manager) co_return std::unexpected(PeerSessionError{PeerSessionError::Kind::Cancelled});
  co_return co_await s.sender.send(std::move(manager), s.identity, s.peer, std::move(s.frame));
}

boost::asio::awaitable<void> registration_changed(std::shared_ptr<common::rt::Watch<bool>> active, std::uint64_t seen) {
  (void)co_await active->changed(seen);
}

boost::asio::awaitable<void> response_task(ResponseState s) {
  const auto deadline = s.sender.clock->now() + kResponseTimeout.to_chrono();
  auto bounded = common::rt::with_timer(send_once(s), s.sender.clock->sleep_until(deadline));
  // The registration ending first stops the send without a report.
  auto outcome = co_await common::rt::with_timer(std::move(bounded), registration_changed(s.active, s.seen));
  if (!outcome) co_return;
  std::string failure;
  if (!*outcome) {
    failure = "peer session response timed out";
  } else if (!**outcome) {
    failure = (**outcome).error().text();
  } else {
    co_return;
  }
  if (auto manager = s.manager.lock()) manager->emit_diagnostic("Peer session response failed: " + failure);
}

}  // namespace

bool spawn_control_response(const std::shared_ptr<NetworkManager>& manager, const std::string& identity,
                            const IdentityEntry& entry, const std::string& sender, std::vector<std::uint8_t> frame,
                            ResponseSender send) {
  auto permit = manager->control_permits->try_acquire();
  if (!permit) return false;
  auto current = manager->identities.get(identity);
  if (!current || current->active != entry.active || !entry.active) return false;
  ResponseState state{.identity = identity,
                      .peer = sender,
                      .frame = std::move(frame),
                      .permit = std::move(*permit),
                      .active = entry.active,
                      .seen = entry.active->snapshot().second,
                      .manager = manager,
                      .sender = std::move(send)};
  std::lock_guard lock(manager->control_tasks.mutex);
  while (manager->control_tasks.set->try_join_next()) {
  }
  manager->control_tasks.set->spawn(response_task(std::move(state)));
  return true;
}

}  // namespace vantor_client_lib::network::peer_sessions
