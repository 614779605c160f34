#include "relay_lib/schema/stream_batch.h"

#include <limits>

#include "common/kind_table.h"
#include "common/result.h"
#include "flatbuf/builder.h"
#include "stream_batch_generated.h"
#include "stream_batch_tables.h"

namespace relay_lib::schema::stream_batch {

namespace kind_table = common::kind_table;
namespace verifier = flatbuf::verifier;
namespace table_reader = flatbuf::table_reader;
namespace builder = flatbuf::builder;
namespace {

using Kind = StreamBatchError::Kind;
using BatchTable = generated::tables::StreamBatch;
using MessageTable = generated::tables::StreamMessage;
constexpr std::uint16_t kVersion = 1;

std::unexpected<StreamBatchError> error(Kind kind) { return std::unexpected(StreamBatchError{.kind = kind}); }

}  // namespace

namespace {

constexpr kind_table::Entry<Kind> kErrorKinds[] = {
    {Kind::Malformed, "Malformed", "stream batch is malformed: "},
    {Kind::PayloadTooLarge, "PayloadTooLarge", "stream batch exceeds maximum receive size"},
    {Kind::InvalidMessageCount, "InvalidMessageCount", "stream batch has an invalid message count"},
    {Kind::EmptyMessage, "EmptyMessage", "stream batch contains an empty message"},
    {Kind::UnsupportedVersion, "UnsupportedVersion", "stream batch has an unsupported version"},
};
static_assert(kind_table::complete(kErrorKinds, Kind::UnsupportedVersion));

}  // namespace

std::string StreamBatchError::text() const {
  auto out = kind_table::text(kErrorKinds, kind);
  if (kind == Kind::Malformed) return out + (failure ? failure->text() : std::string());
  return out;
}

std::string StreamBatchError::debug() const {
  if (kind == Kind::Malformed) return kind_table::name_of_carrying(kErrorKinds, kind, failure ? failure->text() : std::string());
  return kind_table::name(kErrorKinds, kind);
}

Batch::Batch(std::span<const std::uint8_t> bytes, std::size_t root)
    : messages_(BatchTable(table_reader::Table(bytes, root)).messages().raw()) {}

std::span<const std::uint8_t> Batch::message(std::size_t i) const { return MessageTable(messages_.at(i)).payload(); }

common::Result<std::vector<std::uint8_t>, StreamBatchError> encode(std::span<const std::span<const std::uint8_t>> messages) {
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

common::Result<std::variant<Batch, NotBatch>, StreamBatchError> decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxFrame) return error(Kind::PayloadTooLarge);
  if (!verifier::has_identifier(bytes, "VLSB")) return NotBatch{bytes};
  auto root = verifier::verify_root(bytes, BatchTable::kDescriptor, {});
  if (!root) return std::unexpected(StreamBatchError{.kind = Kind::Malformed, .failure = std::move(root.error())});
  if (BatchTable(table_reader::Table(bytes, *root)).version() != kVersion) return error(Kind::UnsupportedVersion);
  Batch batch(bytes, *root);
  if (batch.size() < kMinMessages || batch.size() > kMaxMessages) return error(Kind::InvalidMessageCount);
  for (std::size_t i = 0; i < batch.size(); ++i)
    if (batch.message(i).empty()) return error(Kind::EmptyMessage);
  return batch;
}

}  // namespace relay_lib::schema::stream_batch
