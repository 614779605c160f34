// The relay task of one relay connection, in its least form: it reads every stream the relay
// opens (a stream batch, or one envelope alone), checks each envelope's signatures and hands it
// to the session control handling (receiver/session_control.h); other envelopes are dropped. When the relay's streams end (the connection closed) it
// cleans up with `NetworkManager::relay_disconnected` and releases the connection's pacing.
//
//   relay_tasks.spawn(receiver::relay_task({.manager = manager, .client = client, .views = views, .key = key}));
//
// A connection that we closed, or that the relay closed with application code 0, ended in order
// and counts no failure.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vantor_client_lib/client/relay_client.h"
#include "vantor_client_lib/network/network_manager.h"
#include "vantor_client_lib/network/receiver/session_control.h"

namespace vantor_client_lib::network::receiver {

struct RelayTaskInputs {
  std::weak_ptr<NetworkManager> manager;
  client::RelayClient client;
  std::shared_ptr<common::ShardedMap<std::string, IdentityView>> views;
  std::string key;
  std::optional<std::string> alias = std::nullopt;
  std::optional<std::string> relay_identity = std::nullopt;
  std::vector<std::string> identities = {};
};

boost::asio::awaitable<void> relay_task(RelayTaskInputs inputs);

// One stream's bytes as the relay task handles them.
void handle_relay_stream(const std::shared_ptr<NetworkManager>& manager, const RelayTaskInputs& inputs,
                         std::span<const std::uint8_t> bytes, const SessionControlCalls& calls = {});

}  // namespace vantor_client_lib::network::receiver
