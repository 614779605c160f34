// The retry cycle of the pending deliveries: one pass over a snapshot of the table, oldest
// first, that expires every message queued 120 s ago or more and re-sends every other one whose
// next attempt is due, one after another, over a verified circuit. The network scheduler runs
// it, awaits it, and arms its next wake-up from `pending::next_due`.
//
//   co_await delivery::retry::run(manager);
//
// Each attempt is claimed under the table's lock (so a second cycle, or an acknowledgement,
// never starts it twice) and ends with one outcome: 0 sent, 1 not attempted (no receipt token
// for an acknowledged message, no signing key, no relay client, the delivery could not be
// prepared or packaged), 2 the send failed. Nothing is thrown to the scheduler; messages added
// during the cycle wait for the next one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "vantor_client_lib/delivery/pending.h"
#include "vantor_client_lib/network/routing/managed_delivery.h"

namespace vantor_client_lib::network {
class DeliveryTables;
class NetworkManager;
}

namespace vantor_client_lib::delivery::retry {

boost::asio::awaitable<void> run(std::shared_ptr<network::NetworkManager> manager);

// One attempt of a claimed message (its outcome code); `run` hands it to the delivery status
// handling.
boost::asio::awaitable<std::uint8_t> attempt(std::shared_ptr<network::NetworkManager> manager, std::string key,
                                             pending::PendingDelivery record);

// The message sealed for its target (its chat record, the acknowledgement request and token) in
// a block over a circuit from the local identity toward the target: "Failed to parse target
// public key for encryption", the encryption's, the route's or the block preparation's text.
common::Result<network::routing::RoutedBlock, std::string> prepare_message_block(
    network::DeliveryTables& manager, const std::string& key, const pending::PendingDelivery& record,
    const std::shared_ptr<const relay_lib::crypto::asymmetric::LocalSigningKey>& signing);

}  // namespace vantor_client_lib::delivery::retry
