// Chat messages as the relay client's applications exchange them: the in-memory record, its
// `ChatMessage` table bytes (what the send path encrypts for the target) and the reading of those
// bytes on the receiving side. Encoding then decoding gives the record back, with its timestamp
// cut to whole milliseconds and an ack latency of 0 read back as none.
//
//   chat::ChatMessage m{.id = "m-1", .sender = me, .body = std::string("hi"), .timestamp = chat::now()};
//   std::vector<std::uint8_t> bytes = chat::chat_message_to_bytes(m);
//   auto back = chat::decode_chat_message(bytes);   // "ChatMessage id length 129 exceeds 128 bytes", ...
//
// Scalars equal to their defaults (0, false) are left out of the table, as readers expect.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"

namespace flatbuffers {
class FlatBufferBuilder;
template <typename T>
struct Offset;
}  // namespace flatbuffers
namespace relay_lib::schema::generated {
struct ChatMessage;
}

namespace vantor_client_lib::chat {

inline constexpr std::size_t kMaxIdBytes = 128;

// A UTC date-time of nanosecond resolution: whole seconds since the Unix epoch (negative before
// 1970) and the nanoseconds within that second (0 to 999,999,999). The seconds reach far beyond
// the ±292 years of a 64-bit nanosecond count, so every date a chat message can carry fits.
struct Timestamp {
  std::chrono::sys_seconds seconds{};
  std::uint32_t nanos = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// The floor of the exact milliseconds (1969-12-31T23:59:59.500 gives -500), saturating.
std::int64_t to_millis(const Timestamp& at);
// None when the date lies outside the years -32767 to 32767.
std::optional<Timestamp> from_millis(std::int64_t millis);
Timestamp now();

struct ChatMessage {
  std::string id{};
  std::string sender{};
  std::variant<std::string, std::vector<std::uint8_t>> body{};  // text content, or raw payload bytes
  Timestamp timestamp{};
  bool is_outgoing = false;
  bool acked = false;
  std::optional<std::uint64_t> ack_latency{};  // none: not measured
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

// Writes the table into `fbb` and returns its offset; cannot fail.
flatbuffers::Offset<relay_lib::schema::generated::ChatMessage> encode_chat_message(flatbuffers::FlatBufferBuilder& fbb,
                                                                                  const ChatMessage& message);
// The finished buffer, no file identifier and no size prefix.
std::vector<std::uint8_t> chat_message_to_bytes(const ChatMessage& message);

// "FlatBuffer ChatMessage error: " and the verifier's text, "ChatMessage timestamp out of
// range: {}" or "ChatMessage id length {} exceeds 128 bytes", judged in that order. An absent id
// or sender reads as empty, an absent body as empty text.
common::Result<ChatMessage, std::string> decode_chat_message(std::span<const std::uint8_t> bytes);

}  // namespace vantor_client_lib::chat
