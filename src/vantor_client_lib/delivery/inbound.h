// The handling of one received application message, sealed end to end to a local identity: a
// direct block from a message stream or an accepted mailbox delivery. It opens and reads the
// `MessagePayload`, hands an acknowledgement to the pending deliveries, offers a chat message to
// the application (once: the manager's deduplication ledger tells a repeat, a message still being
// delivered and an id reused for other content), and queues the acknowledgement the sender asked
// for. Every outcome is one diagnostic line.
//
//   auto verdict = co_await inbound::handle_chat_message(manager, acks,
//       {.ciphertext = block_data, .sender = signer, .target = local, .mailbox = true, .value = 0});
//   if (verdict == inbound::Persistence::Persisted) send_receipt();
//
// A run dropped while the application is asked releases its ledger reservation, so the message
// is offered again when it comes back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace vantor_client_lib::network {
class AckQueue;
class NetworkManager;
}  // namespace vantor_client_lib::network

namespace vantor_client_lib::delivery::inbound {

struct ChatInput {
  std::vector<std::uint8_t> ciphertext;  // the block's data, sealed to the target
  std::string sender;                    // identity text of the envelope's signer
  std::string target;                    // the local target identity; may be empty
  bool mailbox = false;                  // a mailbox delivery (always deduplicated)
  std::uint64_t value = 0;               // passed to the notification unchanged
};

// Whether a mailbox delivery may be acknowledged to the relay as kept.
enum class Persistence : std::uint8_t { Persisted, NotPersisted };

boost::asio::awaitable<Persistence> handle_chat_message(std::shared_ptr<network::NetworkManager> manager,
                                                        std::shared_ptr<network::AckQueue> acks, ChatInput input);

}  // namespace vantor_client_lib::delivery::inbound
