// One decoded application packet routed to its consumer: data to the target's `on_message`, a
// call signal as a "SIGNAL:" notification, a named record into the manager's stream state, media
// nowhere. Packets taken from mailbox messages still carry data and records sealed to the target;
// those of authenticated live sessions are in the clear.
//
//   auto packet = application_payload::decode_data_packet(bytes);
//   bool taken = co_await packet::deliver_packet(std::move(*packet), {.manager = m, .target = t, .sender = s});
//
// Both entry points answer whether the packet reached its consumer; nothing is reported here, the
// caller decides what a false answer means for acknowledgement and retention.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "relay_lib/schema/application_payload.h"

namespace vantor_client_lib::network {
class DeliveryTables;
class StreamState;
}  // namespace vantor_client_lib::network

namespace vantor_client_lib::network::receiver::packet {

using relay_lib::schema::application_payload::CallSignal;
using relay_lib::schema::application_payload::DataPacket;

struct PacketContext {
  std::shared_ptr<DeliveryTables> manager;
  std::string target;       // a local identity; empty: every registered identity (data, signals)
  std::string sender;       // identity text of the packet's sender
  std::uint64_t value = 0;  // passed to the application unchanged
};

// Data and named records decrypted for the registered target first (an unknown target or a
// failed decryption: false); signals as they are.
boost::asio::awaitable<bool> deliver_sealed_packet(DataPacket packet, PacketContext context);
boost::asio::awaitable<bool> deliver_packet(DataPacket packet, PacketContext context);
// "SIGNAL:" and the signal's compact JSON, offered to the target's handlers; whether one took it.
boost::asio::awaitable<bool> parse_signal(CallSignal signal, PacketContext context);

// A named record's payload (name length, UTF-8 name, record) kept under the target, the sender
// and the name ("default" when empty); false for a cut or ill-formed payload or a refusal of the
// stream state.
bool store_named_record(StreamState& store, std::string_view target, std::string_view sender,
                        std::span<const std::uint8_t> payload);

}  // namespace vantor_client_lib::network::receiver::packet
