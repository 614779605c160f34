// The network manager's side of received application messages: data handed to the target's
// `on_message`, delivery statuses to the sending identity's `on_message_status`, the
// acknowledgements a sender asked for handed to the acknowledgement queue, and received
// acknowledgements settling the pending deliveries they name. Every outcome worth telling is a
// diagnostic line; network text in a line is shown by its escaped short form.
//
//   network::deliver_data(manager, target, std::move(bytes), sender, value);   // false: dropped
//   network::queue_ack(manager, acks, sender, message_id, local_identity, token);
//   network::handle_received_ack(manager, payload.ack, sender, local_identity);
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vantor_client_lib::network {

class DeliveryTables;
class IdentityTable;
class NetworkManager;

using AckToken = std::array<std::uint8_t, 16>;

// Where the acknowledgements that senders ask for go: the delivery's acknowledgement queue in the
// host, a recorder in tests.
class AckQueue {
 public:
  virtual ~AckQueue() = default;
  // Queues, without waiting, the acknowledgement of `message_id` (its token `token`) from the
  // local identity that received it to `sender`; the reason when it cannot.
  virtual common::Result<void, std::string> queue_ack(const std::shared_ptr<NetworkManager>& manager,
                                                      std::string_view sender,
                                                      std::string_view message_id, std::string_view local_identity,
                                                      const AckToken& token) = 0;
};

// on_message for the target's handler (every registered identity's for an empty target); false
// when there is none or the callback could not be queued.
bool queue_message_event(IdentityTable& manager, std::string_view target, std::string sender,
                         std::vector<std::uint8_t> payload, std::uint64_t value);
// on_message_status for the handler of `local_identity`, when it is still registered.
void queue_message_status(IdentityTable& manager, std::string_view local_identity, std::string message_key,
                          std::uint8_t code);

// queue_message_event, with "RX: data callback dropped for target {}" when it fails.
bool deliver_data(IdentityTable& manager, std::string_view target, std::vector<std::uint8_t> payload,
                  std::string sender, std::uint64_t value);

// The acknowledgement handed to `acks`; a refusal is told as "ACK deferred for {} to {}: {};
// sender will retry" and the message stays delivered.
void queue_ack(const std::shared_ptr<NetworkManager>& manager, AckQueue& acks, std::string_view sender, std::string_view message_id,
               std::string_view local_identity, const AckToken& token);

// An acknowledgement from `sender` to `local_identity`, carrying `token` (a UUID text): the
// pending delivery it names is completed (its circuit credited, status 2 to its sender) with
// "ACK received for msg {} from {}", or the acknowledgement is ignored with its reason.
void handle_received_ack(DeliveryTables& manager, std::optional<std::string_view> token, std::string_view sender,
                         std::string_view local_identity);

}  // namespace vantor_client_lib::network
