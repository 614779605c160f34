#include "vantor_client_lib/chat.h"

#include <limits>

#include <fmt/format.h>

#include "application_payload_generated.h"
#include "application_payload_tables.h"
#include "flatbuf/builder.h"
#include "flatbuf/table_reader.h"
#include "flatbuf/verifier.h"

namespace vantor_client_lib::chat {
namespace {

using namespace std::chrono;
using Table = relay_lib::schema::generated::tables::ChatMessage;

constexpr std::int64_t kMillisPerDay = 86'400'000;
constexpr std::int64_t kFirstDay = sys_days(year(-32767) / January / 1).time_since_epoch().count();
constexpr std::int64_t kLastDay = sys_days(year(32767) / December / 31).time_since_epoch().count();

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

std::int64_t to_millis(const Timestamp& at) {
  std::int64_t millis = 0;
  const std::int64_t seconds = at.seconds.time_since_epoch().count();
  const std::int64_t within = static_cast<std::int64_t>(at.nanos / 1'000'000);
  if (__builtin_mul_overflow(seconds, std::int64_t{1'000}, &millis) ||
      __builtin_add_overflow(millis, within, &millis)) {
    return seconds < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return millis;
}

std::optional<Timestamp> from_millis(std::int64_t millis) {
  const std::int64_t day = floor_div(millis, kMillisPerDay);
  if (day < kFirstDay || day > kLastDay) return std::nullopt;
  const std::int64_t seconds = floor_div(millis, 1'000);
  const auto within = static_cast<std::uint32_t>(millis - seconds * 1'000);
  return Timestamp{.seconds = sys_seconds(std::chrono::seconds(seconds)), .nanos = within * 1'000'000};
}

Timestamp now() {
  const auto at = system_clock::now();
  const auto seconds = floor<std::chrono::seconds>(at);
  return Timestamp{.seconds = seconds, .nanos = static_cast<std::uint32_t>(duration_cast<nanoseconds>(at - seconds).count())};
}

flatbuffers::Offset<relay_lib::schema::generated::ChatMessage> encode_chat_message(flatbuffers::FlatBufferBuilder& fbb,
                                                                                  const ChatMessage& message) {
  namespace builder = flatbuf::builder;
  const auto id = builder::string(fbb, message.id);
  const auto sender = builder::string(fbb, message.sender);
  flatbuffers::Offset<flatbuffers::String> content;
  flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> payload;
  if (const auto* text = std::get_if<std::string>(&message.body)) {
    content = builder::string(fbb, *text);
  } else {
    payload = builder::bytes(fbb, std::get<std::vector<std::uint8_t>>(message.body));
  }
  return relay_lib::schema::generated::CreateChatMessage(fbb, id, sender, content, to_millis(message.timestamp),
                                                         message.is_outgoing, message.acked,
                                                         message.ack_latency.value_or(0), payload);
}

std::vector<std::uint8_t> chat_message_to_bytes(const ChatMessage& message) {
  const std::size_t body = std::visit([](const auto& b) { return b.size(); }, message.body);
  flatbuffers::FlatBufferBuilder fbb(body + 256);
  fbb.Finish(encode_chat_message(fbb, message));
  return flatbuf::builder::finished(fbb);
}

common::Result<ChatMessage, std::string> decode_chat_message(std::span<const std::uint8_t> bytes) {
  auto root = flatbuf::verifier::verify_root(bytes, Table::kDescriptor, {});
  if (!root) return std::unexpected("FlatBuffer ChatMessage error: " + root.error().text());
  const Table t(flatbuf::table_reader::Table(bytes, *root));
  // The timestamp is judged before the id: a message wrong in both reports its timestamp.
  auto at = from_millis(t.timestamp_millis());
  if (!at) return std::unexpected(fmt::format("ChatMessage timestamp out of range: {}", t.timestamp_millis()));
  const std::string_view id = t.id().value_or(std::string_view());
  if (id.size() > kMaxIdBytes)
    return std::unexpected(fmt::format("ChatMessage id length {} exceeds {} bytes", id.size(), kMaxIdBytes));
  ChatMessage out{.id = std::string(id),
                  .sender = std::string(t.sender().value_or(std::string_view())),
                  .body = std::string(t.content().value_or(std::string_view())),
                  .timestamp = *at,
                  .is_outgoing = t.is_outgoing(),
                  .acked = t.acked(),
                  .ack_latency = std::nullopt};
  if (auto payload = t.payload()) out.body = std::vector<std::uint8_t>(payload->begin(), payload->end());
  if (const std::uint64_t latency = t.ack_latency(); latency != 0) out.ack_latency = latency;
  return out;
}

}  // namespace vantor_client_lib::chat
