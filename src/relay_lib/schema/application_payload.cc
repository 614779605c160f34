#include "relay_lib/schema/application_payload.h"

#include "application_payload_generated.h"
#include "application_payload_tables.h"
#include "common/result.h"
#include "flatbuf/builder.h"

namespace relay_lib::schema::application_payload {
namespace verifier = flatbuf::verifier;
namespace table_reader = flatbuf::table_reader;
namespace {

using DataPacketTable = generated::tables::DataPacket;
using MessagePayloadTable = generated::tables::MessagePayload;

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

common::Result<DataPacket, std::string> decode_data_packet(std::span<const std::uint8_t> bytes) {
  auto root = verifier::verify_root(bytes, DataPacketTable::kDescriptor, {});
  if (!root) return std::unexpected("FlatBuffer DataPacket error: " + root.error().text());
  DataPacketTable t(table_reader::Table(bytes, *root));
  auto data = t.data().value_or(std::span<const std::uint8_t>());
  Bytes owned(data.begin(), data.end());
  switch (t.packet_type()) {
    case 0: return Data{std::move(owned)};
    case 1: {
      std::uint8_t kind = t.media_type();
      if (kind > 1) return std::unexpected(std::string("Unknown media type"));
      return Media{.kind = kind, .bytes = std::move(owned)};
    }
    case 2: {
      std::uint8_t kind = t.signal_type();
      if (kind > 3) return std::unexpected(std::string("Unknown signal type"));
      // A signal carries no bytes: what `data` held is dropped.
      return CallSignal{.kind = static_cast<CallSignal::Kind>(kind),
                        .video = kind == 0 && t.signal_video()};
    }
    case 3: return StreamData{std::move(owned)};
    default: return std::unexpected(std::string("Unknown packet type"));
  }
}

common::Result<MessagePayloadView, verifier::Failure> verify_ack_table(std::span<const std::uint8_t> bytes) {
  auto root = verifier::verify_root(bytes, MessagePayloadTable::kDescriptor, {});
  if (!root) return std::unexpected(std::move(root.error()));
  MessagePayloadTable t(table_reader::Table(bytes, *root));
  return MessagePayloadView{.msg = t.msg(), .rack = t.rack(), .ack = t.ack()};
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

const verifier::TableDescriptor& chat_message_descriptor() { return generated::tables::ChatMessage::kDescriptor; }

}  // namespace relay_lib::schema::application_payload
