#include "relay_lib/schema/stream_batch.h"

#include <limits>

#include "flatbuf/builder.h"
#include "stream_batch_generated.h"

namespace relay_lib::schema::stream_batch {
namespace verifier = flatbuf::verifier;
namespace table_reader = flatbuf::table_reader;
namespace builder = flatbuf::builder;
namespace {

using Kind = StreamBatchError::Kind;
using verifier::Field;
using verifier::FieldType;

constexpr std::uint16_t kVersionSlot = 4, kMessagesSlot = 6, kPayloadSlot = 4;
constexpr std::uint16_t kVersion = 1;

const Field kMessageFields[] = {{.name = "payload", .slot = kPayloadSlot, .type = FieldType::Bytes, .required = true}};
const verifier::TableDescriptor kMessage{kMessageFields};
const Field kBatchFields[] = {
    {.name = "version", .slot = kVersionSlot, .type = FieldType::U16},
    {.name = "messages", .slot = kMessagesSlot, .type = FieldType::TableVector, .required = true, .table = &kMessage},
};
const verifier::TableDescriptor kBatch{kBatchFields};

std::unexpected<StreamBatchError> error(Kind kind) { return std::unexpected(StreamBatchError{.kind = kind}); }

}  // namespace

std::string StreamBatchError::display() const {
  switch (kind) {
    case Kind::Malformed: return "stream batch is malformed: " + (failure ? failure->description() : std::string());
    case Kind::PayloadTooLarge: return "stream batch exceeds maximum receive size";
    case Kind::InvalidMessageCount: return "stream batch has an invalid message count";
    case Kind::EmptyMessage: return "stream batch contains an empty message";
    case Kind::UnsupportedVersion: return "stream batch has an unsupported version";
  }
  return {};
}

std::string StreamBatchError::debug() const {
  switch (kind) {
    case Kind::Malformed: return "Malformed(" + (failure ? failure->description() : std::string()) + ")";
    case Kind::PayloadTooLarge: return "PayloadTooLarge";
    case Kind::InvalidMessageCount: return "InvalidMessageCount";
    case Kind::EmptyMessage: return "EmptyMessage";
    case Kind::UnsupportedVersion: return "UnsupportedVersion";
  }
  return {};
}

Batch::Batch(std::span<const std::uint8_t> bytes, std::size_t root)
    : messages_(*table_reader::Table(bytes, root).tables(kMessagesSlot)) {}

std::span<const std::uint8_t> Batch::message(std::size_t i) const { return *messages_.at(i).bytes(kPayloadSlot); }

std::expected<std::vector<std::uint8_t>, StreamBatchError> encode(std::span<const std::span<const std::uint8_t>> messages) {
  if (messages.size() < kMinMessages || messages.size() > kMaxMessages) return error(Kind::InvalidMessageCount);
  std::size_t total = 0;
  for (auto m : messages) {
    if (m.empty()) return error(Kind::EmptyMessage);
    if (m.size() > kMaxFrame - total) return error(Kind::PayloadTooLarge);
    total += m.size();
  }
  namespace gen = relay_lib::schema::generated;
  flatbuffers::FlatBufferBuilder fbb(total + 64 * messages.size() + 128);
  std::vector<flatbuffers::Offset<gen::StreamMessage>> tables;
  tables.reserve(messages.size());
  for (auto m : messages) tables.push_back(gen::CreateStreamMessage(fbb, builder::bytes(fbb, m)));
  auto vector = fbb.CreateVector(tables);
  gen::FinishStreamBatchBuffer(fbb, gen::CreateStreamBatch(fbb, kVersion, vector));
  if (fbb.GetSize() > kMaxFrame) return error(Kind::PayloadTooLarge);
  return builder::finished(fbb);
}

std::expected<std::variant<Batch, NotBatch>, StreamBatchError> decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxFrame) return error(Kind::PayloadTooLarge);
  if (!verifier::has_identifier(bytes, "VLSB")) return NotBatch{bytes};
  auto root = verifier::verify_root(bytes, kBatch, {});
  if (!root) return std::unexpected(StreamBatchError{.kind = Kind::Malformed, .failure = std::move(root.error())});
  table_reader::Table t(bytes, *root);
  if (t.scalar<std::uint16_t>(kVersionSlot) != kVersion) return error(Kind::UnsupportedVersion);
  Batch batch(bytes, *root);
  if (batch.size() < kMinMessages || batch.size() > kMaxMessages) return error(Kind::InvalidMessageCount);
  for (std::size_t i = 0; i < batch.size(); ++i)
    if (batch.message(i).empty()) return error(Kind::EmptyMessage);
  return batch;
}

}  // namespace relay_lib::schema::stream_batch
