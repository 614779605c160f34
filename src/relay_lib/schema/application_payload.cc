#include "relay_lib/schema/application_payload.h"

#include "application_payload_generated.h"
#include "flatbuf/builder.h"

namespace relay_lib::schema::application_payload {
namespace verifier = flatbuf::verifier;
namespace table_reader = flatbuf::table_reader;
namespace {

using verifier::Field;
using verifier::FieldType;

// Slots and verifier descriptors of application_payload.fbs, one namespace per table.
namespace data_packet {
constexpr std::uint16_t kPacketType = 4, kData = 6, kMediaType = 8, kSignalType = 10, kSignalVideo = 12;
constexpr Field kFields[] = {
    {.name = "packet_type", .slot = kPacketType, .type = FieldType::U8},
    {.name = "data", .slot = kData, .type = FieldType::Bytes},
    {.name = "media_type", .slot = kMediaType, .type = FieldType::U8},
    {.name = "signal_type", .slot = kSignalType, .type = FieldType::U8},
    {.name = "signal_video", .slot = kSignalVideo, .type = FieldType::Bool},
};
constexpr verifier::TableDescriptor kDescriptor{kFields};
}  // namespace data_packet
namespace message_payload {
constexpr std::uint16_t kMsg = 4, kRack = 6, kAck = 8;
constexpr Field kFields[] = {
    {.name = "msg", .slot = kMsg, .type = FieldType::Bytes},
    {.name = "rack", .slot = kRack, .type = FieldType::Bool},
    {.name = "ack", .slot = kAck, .type = FieldType::String},
};
constexpr verifier::TableDescriptor kDescriptor{kFields};
}  // namespace message_payload
namespace chat_message {
constexpr Field kFields[] = {
    {.name = "id", .slot = 4, .type = FieldType::String},
    {.name = "sender", .slot = 6, .type = FieldType::String},
    {.name = "content", .slot = 8, .type = FieldType::String},
    {.name = "timestamp_millis", .slot = 10, .type = FieldType::I64},
    {.name = "is_outgoing", .slot = 12, .type = FieldType::Bool},
    {.name = "acked", .slot = 14, .type = FieldType::Bool},
    {.name = "ack_latency", .slot = 16, .type = FieldType::I64},
    {.name = "payload", .slot = 18, .type = FieldType::Bytes},
};
constexpr verifier::TableDescriptor kDescriptor{kFields};
}  // namespace chat_message

}  // namespace

std::string to_json(const CallSignal& signal) {
  switch (signal.kind) {
    case CallSignal::Kind::Request: return signal.video ? R"({"Request":{"video":true}})" : R"({"Request":{"video":false}})";
    case CallSignal::Kind::Accept: return R"("Accept")";
    case CallSignal::Kind::Reject: return R"("Reject")";
    case CallSignal::Kind::End: return R"("End")";
  }
  return {};
}

std::expected<DataPacket, std::string> decode_data_packet(std::span<const std::uint8_t> bytes) {
  auto root = verifier::verify_root(bytes, data_packet::kDescriptor, {});
  if (!root) return std::unexpected("FlatBuffer DataPacket error: " + root.error().description());
  table_reader::Table t(bytes, *root);
  auto data = t.bytes(data_packet::kData).value_or(std::span<const std::uint8_t>());
  Bytes owned(data.begin(), data.end());
  switch (t.scalar<std::uint8_t>(data_packet::kPacketType)) {
    case 0: return Data{std::move(owned)};
    case 1: {
      std::uint8_t kind = t.scalar<std::uint8_t>(data_packet::kMediaType);
      if (kind > 1) return std::unexpected(std::string("Unknown media type"));
      return Media{.kind = kind, .bytes = std::move(owned)};
    }
    case 2: {
      std::uint8_t kind = t.scalar<std::uint8_t>(data_packet::kSignalType);
      if (kind > 3) return std::unexpected(std::string("Unknown signal type"));
      // A signal carries no bytes: what `data` held is dropped.
      return CallSignal{.kind = static_cast<CallSignal::Kind>(kind),
                        .video = kind == 0 && t.scalar<std::uint8_t>(data_packet::kSignalVideo) != 0};
    }
    case 3: return StreamData{std::move(owned)};
    default: return std::unexpected(std::string("Unknown packet type"));
  }
}

std::expected<MessagePayloadView, verifier::Failure> verify_ack_table(std::span<const std::uint8_t> bytes) {
  auto root = verifier::verify_root(bytes, message_payload::kDescriptor, {});
  if (!root) return std::unexpected(std::move(root.error()));
  table_reader::Table t(bytes, *root);
  return MessagePayloadView{.msg = t.bytes(message_payload::kMsg),
                            .rack = t.scalar<std::uint8_t>(message_payload::kRack) != 0,
                            .ack = t.string(message_payload::kAck)};
}

Bytes encode_payload_messages(std::optional<std::span<const std::uint8_t>> message, bool request_ack,
                              std::optional<std::string_view> ack_token) {
  namespace builder = flatbuf::builder;
  flatbuffers::FlatBufferBuilder fbb(message ? message->size() + 64 : 64);
  flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> msg;
  flatbuffers::Offset<flatbuffers::String> ack;
  if (message) msg = builder::bytes(fbb, *message);
  if (ack_token) ack = builder::string(fbb, *ack_token);
  fbb.Finish(generated::CreateMessagePayload(fbb, msg, request_ack, ack));
  return builder::finished(fbb);
}

const verifier::TableDescriptor& chat_message_descriptor() { return chat_message::kDescriptor; }

}  // namespace relay_lib::schema::application_payload
