// The acknowledgement sender: a delivered message that asks for an acknowledgement gets one
// back, a small payload sealed to its sender (the message's token as text) that travels over a
// verified relay circuit. Admission never waits; a worker task does the rest.
//
//   auto queued = ack::queue_ack(manager, {.sender = peer, .message_label = id, .local_identity = me, .message_id = token});
//   if (!queued) report(queued.error().text());   // the receive side: "...; sender will retry"
//
// An acknowledgement is sent at most once: a failed one is told ("ACK FAILED for {} to {}: {}")
// and not retried, since the sender re-sends a message whose acknowledgement never comes. Each
// sender has at most 32 unfinished acknowledgements; 64 may be sent and 256 wait for a route at
// once. A worker holds the network manager weakly, so acknowledgements never keep a stopped
// manager alive, and a worker that can no longer reach it ends without a report.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "vantor_client_lib/network/application_messages.h"

namespace vantor_client_lib::network {
class NetworkManager;
}

namespace vantor_client_lib::delivery::ack {

inline constexpr std::uint64_t kMaxInFlightAcksPerSender = 32;
inline constexpr std::chrono::seconds kAckRouteWaitCap{10};

struct AckRequest {
  std::string sender;          // the acknowledgement goes to it; the key of the in-flight count
  std::string message_label;   // names the message in diagnostic lines only
  std::string local_identity;  // routes and signs the acknowledgement
  std::array<std::uint8_t, 16> message_id{};  // carried as its 36-character text
};

struct AckError {
  enum class Kind : std::uint8_t { SenderInFlightLimit, SendCapacityExhausted, RouteWaitCapacityExhausted, Encryption };
  Kind kind;
  std::string detail{};  // Encryption: the cause
  std::string text() const;
};

// The acknowledgement's plaintext: no message, no acknowledgement request, `ack` the token text.
std::vector<std::uint8_t> ack_payload(const std::array<std::uint8_t, 16>& message_id);

// Counts the acknowledgement for its sender, seals it, tries once for a route, takes a permit
// and spawns its worker; nothing is left behind when it refuses.
common::Result<void, AckError> queue_ack(const std::shared_ptr<network::NetworkManager>& manager, AckRequest request);

// The receive side's acknowledgement queue over `queue_ack`.
class ManagerAcks final : public network::AckQueue {
 public:
  common::Result<void, std::string> queue_ack(const std::shared_ptr<network::NetworkManager>& manager,
                                              std::string_view sender,
                                              std::string_view message_id, std::string_view local_identity,
                                              const network::AckToken& token) override;
};
std::shared_ptr<network::AckQueue> manager_acks();

}  // namespace vantor_client_lib::delivery::ack
