// The relay path liveness probe after a network change: a fresh channel handshake on the existing
// connection under a short deadline. An answer proves the path, names the relay again and carries
// its current bandwidth decision, which is applied.
#include <chrono>

#include "common/result.h"
#include "common/rt/deadline.h"
#include "vantor_client_lib/client/relay_client.h"

namespace vantor_client_lib::client {

namespace asio = boost::asio;

namespace {
constexpr auto kProbeDeadline = std::chrono::seconds(3);
}  // namespace

asio::awaitable<std::pair<RelayClient, common::Result<void, std::string>>> RelayClient::probe_path_liveness(
    RelayClient client) {
  using Outcome = common::Result<void, std::string>;
  const auto deadline = client.clock->now() + kProbeDeadline;
  auto handshake = channel_handshake(client);
  auto reply = co_await common::rt::with_timer(std::move(handshake), client.clock->sleep_until(deadline));
  if (!reply) co_return std::pair{std::move(client), Outcome(std::unexpected("relay path liveness probe timed out"))};
  if (!*reply) co_return std::pair{std::move(client), Outcome(std::unexpected(std::move(reply->error())))};
  const RelayHandshakeReply& answer = **reply;
  auto relay = client.relay_identity ? client.relay_identity->read() : std::nullopt;
  if (!relay || *relay != answer.relay_identity) {
    co_return std::pair{std::move(client), Outcome(std::unexpected("relay path liveness identity changed"))};
  }
  Outcome applied = answer.handshake.initial_bandwidth_assignment && answer.block
                        ? client.apply_bandwidth_assignment(*answer.handshake.initial_bandwidth_assignment, *answer.block)
                        : client.withdraw_bandwidth_assignment(answer.relay_identity);
  co_return std::pair{std::move(client), std::move(applied)};
}

}  // namespace vantor_client_lib::client
