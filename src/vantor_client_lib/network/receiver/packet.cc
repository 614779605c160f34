/*
 * Routes a decoded packet by its variant type to the data handlers, a notification or the stream
 * state, and passes the outcome back as a bool. The sealed and the plain entry point share the
 * same consumers and differ in one step: the sealed one first opens data and records with the
 * target's key. Contexts are taken by value, so their strings and the shared manager stay alive
 * while a coroutine is suspended.
 */
#include "vantor_client_lib/network/receiver/packet.h"

#include <variant>

#include "common/utf8.h"
#include "relay_lib/crypto/payload_encryption.h"
#include "vantor_client_lib/network/application_messages.h"
#include "vantor_client_lib/network/delivery_tables.h"
#include "vantor_client_lib/network/notify.h"
#include "vantor_client_lib/network/stream_state.h"

namespace vantor_client_lib::network::receiver::packet {
namespace {

namespace application_payload = relay_lib::schema::application_payload;
using Bytes = std::vector<std::uint8_t>;

// The payload opened with the registered target's key; none for an unknown target (nothing is
// tried) or a payload that does not open.
std::optional<Bytes> open_for_target(IdentityTable& manager, std::string_view target, const Bytes& sealed) {
  // An empty target names no single identity and so has no key. deliver_packet passes such a
  // target on for data, the sealed path does not.
  if (target.empty()) return std::nullopt;
  auto key = manager.identity_signing_key(target);
  if (!key) return std::nullopt;
  auto plain = relay_lib::crypto::asymmetric::decrypt_from_sender(*key, sealed);
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

}  // namespace

bool store_named_record(StreamState& store, std::string_view target, std::string_view sender,
                        std::span<const std::uint8_t> payload) {
  // The empty check comes first, since size() - 1 would wrap around and payload[0] would not
  // exist. The bytes 3, c, a, m and 6 more pass, as 9 is not less than 3, and leave a 6-byte
  // record; 5, a, b is refused because 2 is less than 5.
  if (payload.empty() || payload.size() - 1 < payload[0]) return false;
  const std::string_view name(reinterpret_cast<const char*>(payload.data() + 1), payload[0]);
  if (!common::utf8::is_valid(name)) return false;
  return store.retain(target, sender, name, payload.subspan(1 + name.size())).has_value();
}

boost::asio::awaitable<bool> parse_signal(CallSignal signal, PacketContext context) {
  std::string text;
  text.reserve(128);
  text.append("SIGNAL:").append(application_payload::to_json(signal));
  // Named arguments only: the compiler mishandles temporaries inside a co_await expression.
  std::variant<std::string, std::vector<std::uint8_t>> content = std::move(text);
  std::vector<std::uint8_t> no_data;
  co_return co_await notify::deliver(*context.manager, std::move(content), std::move(context.target), std::move(no_data),
                                     std::move(context.sender), context.value);
}

boost::asio::awaitable<bool> deliver_packet(DataPacket packet, PacketContext context) {
  if (auto* signal = std::get_if<CallSignal>(&packet)) co_return co_await parse_signal(*signal, std::move(context));
  if (auto* data = std::get_if<application_payload::Data>(&packet))
    co_return deliver_data(*context.manager, context.target, std::move(data->bytes), std::move(context.sender),
                           context.value);
  if (auto* record = std::get_if<application_payload::StreamData>(&packet))
    co_return store_named_record(*context.manager->stream_state, context.target, context.sender, record->bytes);
  co_return false;  // media
}

boost::asio::awaitable<bool> deliver_sealed_packet(DataPacket packet, PacketContext context) {
  // Signals skip the decryption step and need no key, so an unknown target does not stop them
  // here.
  if (auto* signal = std::get_if<CallSignal>(&packet)) co_return co_await parse_signal(*signal, std::move(context));
  if (auto* data = std::get_if<application_payload::Data>(&packet)) {
    // A missing key and a failed decryption both end as false, and the caller cannot tell them
    // apart.
    auto plain = open_for_target(*context.manager, context.target, data->bytes);
    if (!plain) co_return false;
    co_return deliver_data(*context.manager, context.target, std::move(*plain), std::move(context.sender),
                           context.value);
  }
  if (auto* record = std::get_if<application_payload::StreamData>(&packet)) {
    auto plain = open_for_target(*context.manager, context.target, record->bytes);
    if (!plain) co_return false;
    // The name length and the name are read from the decrypted bytes, so they travel sealed along
    // with the record.
    co_return store_named_record(*context.manager->stream_state, context.target, context.sender, *plain);
  }
  co_return false;  // media
}

}  // namespace vantor_client_lib::network::receiver::packet
