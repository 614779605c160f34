// The data envelopes of one relay stream, one after the other: the sender's access policy first,
// then a mailbox delivery (command 34) is queued on its target's mailbox lane with the stream's
// send half for the receipt, and anything else is a direct block: decoded, its signed time
// checked, its route learned, and its data handed to the application (a data packet, else a chat
// message) within the packet's 9 s deadline.
//
//   auto outcome = co_await messages::handle_message_stream({.envelopes = std::move(data),
//       .send = std::move(record.send), .connection = context, .manager = manager, .quic = connection,
//       .lanes = lanes});
//
// The manager's shutdown and the connection's close end the run at once (in that order of
// preference), abandoning the envelope in hand. Every refusal is one diagnostic line.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quic/runtime/connection/connection.h"
#include "quic/runtime/send_stream.h"
#include "vantor_client_lib/network/receiver/envelopes.h"
#include "vantor_client_lib/network/receiver/mailbox.h"

namespace vantor_client_lib::network {
class AckQueue;
}

namespace vantor_client_lib::network::receiver::messages {

inline constexpr std::uint16_t kMailboxDeliveryCommand = 34;
inline constexpr std::uint16_t kMailboxReceiptCommand = 35;

enum class Outcome : std::uint8_t { Shutdown, ConnectionClosed, Handled };

struct MessageStreamInputs {
  std::vector<DataEnvelope> envelopes;
  std::optional<quic::runtime::SendStream> send;
  ConnectionContext connection;
  std::shared_ptr<NetworkManager> manager;
  quic::runtime::Connection quic;
  std::shared_ptr<mailbox::Lanes> lanes;
};

boost::asio::awaitable<Outcome> handle_message_stream(MessageStreamInputs inputs);

// Where the acknowledgements a received chat message asks for go: the acknowledgement sender,
// which never waits (a refusal is told as deferred, so that its sender retries).
std::shared_ptr<AckQueue> deferred_acks();

}  // namespace vantor_client_lib::network::receiver::messages
