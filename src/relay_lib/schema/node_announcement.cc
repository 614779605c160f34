#include "relay_lib/schema/node_announcement.h"

#include "flatbuf/table_reader.h"
#include "flatbuf/verifier.h"
#include "relay_lib/crypto/asymmetric.h"

namespace relay_lib::schema::node_announcement {
namespace verifier = flatbuf::verifier;
namespace table_reader = flatbuf::table_reader;
namespace {

using verifier::Field;
using verifier::FieldType;

// Slots and verifier descriptor of node_announcement.fbs.
constexpr std::uint16_t kPubKey = 4, kNodeType = 6, kAddress = 8, kHomeRelay = 10, kEventId = 12;
constexpr Field kFields[] = {
    {.name = "pub_key", .slot = kPubKey, .type = FieldType::String},
    {.name = "node_type", .slot = kNodeType, .type = FieldType::U8},
    {.name = "address", .slot = kAddress, .type = FieldType::String},
    {.name = "home_relay", .slot = kHomeRelay, .type = FieldType::String},
    {.name = "event_id", .slot = kEventId, .type = FieldType::Bytes},
};
constexpr verifier::TableDescriptor kDescriptor{kFields};

std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

}  // namespace

std::expected<Announcement, Error> decode(std::uint8_t event_kind, std::span<const std::uint8_t> bytes) {
  auto root = verifier::verify_root(bytes, kDescriptor, {});
  if (!root) return std::unexpected(Error::Malformed);
  table_reader::Table t(bytes, *root);
  auto pub_key = t.string(kPubKey);
  if (!pub_key || pub_key->empty()) return std::unexpected(Error::InvalidIdentity);
  std::uint8_t node_type = t.scalar<std::uint8_t>(kNodeType);
  if (node_type > 1) return std::unexpected(Error::InvalidIdentity);
  if (!crypto::asymmetric::parse_verifying_key(*pub_key)) return std::unexpected(Error::InvalidIdentity);
  auto home_relay = t.string(kHomeRelay);
  if (home_relay && !crypto::asymmetric::parse_verifying_key(*home_relay)) return std::unexpected(Error::InvalidHomeRelay);
  return Announcement{.pub_key = std::string(*pub_key),
                      .address = owned(t.string(kAddress)),
                      .home_relay = owned(home_relay),
                      .node_type = node_type,
                      .event_kind = event_kind};
}

}  // namespace relay_lib::schema::node_announcement
