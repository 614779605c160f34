/*
 * Decodes mailbox messages, encodes the acknowledgement for a message id and renders mailbox
 * errors as text. `decode_message` verifies the buffer before it reads a field, then checks
 * presence and length itself, so its failures are InvalidFlatBuffer or CorruptMetadata.
 */
#include "relay_lib/schema/mailbox.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/result.h"
#include "flatbuf/builder.h"
#include "flatbuf/table_reader.h"
#include "mailbox_tables.h"
#include "relay_lib/schema/table_builders.h"

namespace relay_lib::schema::mailbox {
namespace verifier = flatbuf::verifier;
namespace table_reader = flatbuf::table_reader;
namespace {

using MessageTable = generated::tables::MailboxMessage;

// `detail` follows the prefix that `text` adds, as in "corrupt mailbox metadata: mailbox message
// id".
std::unexpected<MailboxError> corrupt(const char* detail) {
  return std::unexpected(MailboxError{.kind = MailboxError::Kind::CorruptMetadata, .detail = detail});
}

}  // namespace

std::string MailboxError::text() const {
  switch (kind) {
    case Kind::Database: return "mailbox database error: " + detail;
    case Kind::Transaction: return "mailbox transaction error: " + detail;
    // `failure` may be unset for an error built elsewhere; the prefix then stands alone.
    case Kind::InvalidFlatBuffer: return "invalid mailbox FlatBuffer: " + (failure ? failure->text() : std::string());
    case Kind::InvalidIdentityPublicKey: return "invalid mailbox identity public key";
    case Kind::InvalidLimits: return "invalid mailbox limits";
    case Kind::InvalidRetention: return "invalid mailbox message retention";
    case Kind::QuotaExceeded: return fmt::format("mailbox message size {} exceeds identity quota {}", size, quota);
    case Kind::IdentityNotRegistered: return "identity has not registered with this relay";
    case Kind::CorruptMetadata: return "corrupt mailbox metadata: " + detail;
    case Kind::ClockBeforeEpoch: return "system clock is before the Unix epoch";
  }
  return {};
}

common::Result<Message, MailboxError> decode_message(std::span<const std::uint8_t> bytes) {
  // Has to come first: the table reader follows offsets held in the bytes, and only verification
  // shows that they stay inside the buffer.
  auto root = verifier::verify_root(bytes, MessageTable::kDescriptor, {});
  if (!root) return std::unexpected(MailboxError{.kind = MailboxError::Kind::InvalidFlatBuffer, .failure = std::move(root.error())});
  MessageTable t(table_reader::Table(bytes, *root));
  auto id = t.message_id();
  // A missing id is refused like one of the wrong length; the copy below needs exactly 32 bytes.
  if (!id || id->size() != 32) return corrupt("mailbox message id");
  auto payload = t.payload();
  // Only absence is refused: a payload that is present but has zero bytes passes.
  if (!payload) return corrupt("mailbox delivery payload");
  Message out{.message_id = {}, .payload = *payload};
  std::ranges::copy(*id, out.message_id.begin());
  return out;
}

std::vector<std::uint8_t> encode_ack(const std::array<std::uint8_t, 32>& message_id) {
  // 64 is the starting size, not a limit; the builder grows when it needs more.
  flatbuffers::FlatBufferBuilder fbb(64);
  auto id = flatbuf::builder::bytes(fbb, message_id);
  fbb.Finish(table_builders::mailbox_ack(fbb, id));
  return flatbuf::builder::finished(fbb);
}

}  // namespace relay_lib::schema::mailbox
