// Making a local identity reachable through a relay connection: its own channel handshake on the
// connection (an identity view of the connection's first client, unless a current one is stored),
// then the confirmation of its route in the circuit manager's route graph, with the view stored in
// the connection's `views` so that the send and receive paths find it.
//
//   auto outcome = co_await announce::authenticate_identity_on_relay(manager, record, id, inputs, client);
//   if (outcome.kind == announce::Outcome::Failed) report(outcome.error);
//   auto confirmed = co_await announce::announce_identity_to_relays(manager, id);   // relays in key order
//
// Confirmation runs under the manager's registration lock, so a view is stored only for the
// registration still in force; nothing is held while a handshake is awaited.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "vantor_client_lib/client/relay_client.h"
#include "vantor_client_lib/network/relay_connection.h"

namespace vantor_client_lib::network {
class NetworkManager;
}

namespace vantor_client_lib::network::announce {

enum class Outcome : std::uint8_t { Confirmed = 0, IdentityChanged = 1, Failed = 2 };

struct Authentication {
  Outcome kind = Outcome::Confirmed;
  std::string error{};  // Failed only
};

// The identity's view on the connection (its current one, or a new handshake), then its route
// confirmation. IdentityChanged: the identity was unregistered or registered anew meanwhile.
boost::asio::awaitable<Authentication> authenticate_identity_on_relay(std::shared_ptr<NetworkManager> manager,
                                                                      RelayConnection record, std::string identity,
                                                                      client::IdentityInputs inputs,
                                                                      client::RelayClient existing);

// True: confirmed; false: the identity is no longer registered with `registry`.
common::Result<bool, std::string> confirm_identity_route(NetworkManager& manager, const RelayConnection& record,
                                                        const std::string& identity, const client::RelayClient& view,
                                                        const std::shared_ptr<PeerSessionRegistry>& registry);

// The number of relays that confirmed the identity, tried one after another in key order; the
// last error when none did and one failed; "identity is not registered".
boost::asio::awaitable<common::Result<std::uint64_t, std::string>> announce_identity_to_relays(
    std::shared_ptr<NetworkManager> manager, std::string identity);

// The identity's registered inputs (signing key, peer-session registry, pacing); none when it is
// not registered.
std::optional<client::IdentityInputs> identity_inputs(const NetworkManager& manager, std::string_view identity);

}  // namespace vantor_client_lib::network::announce
