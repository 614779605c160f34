#include "relay_lib/schema/node_announcement.h"

#include "common/result.h"
#include "common/utf8.h"
#include "flatbuf/table_reader.h"
#include "flatbuf/verifier.h"
#include "node_announcement_tables.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"

namespace relay_lib::schema::node_announcement {
namespace verifier = flatbuf::verifier;
namespace table_reader = flatbuf::table_reader;
namespace {

using AnnouncementTable = generated::tables::NodeAnnouncement;

std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

}  // namespace

common::Result<Announcement, Error> decode(std::uint8_t event_kind, std::span<const std::uint8_t> bytes) {
  auto root = verifier::verify_root(bytes, AnnouncementTable::kDescriptor, {});
  if (!root) return std::unexpected(Error::Malformed);
  AnnouncementTable t(table_reader::Table(bytes, *root));
  auto pub_key = t.pub_key();
  if (!pub_key || pub_key->empty()) return std::unexpected(Error::InvalidIdentity);
  std::uint8_t node_type = t.node_type();
  if (node_type > 1) return std::unexpected(Error::InvalidIdentity);
  if (!crypto::asymmetric::parse_verifying_key(*pub_key)) return std::unexpected(Error::InvalidIdentity);
  auto home_relay = t.home_relay();
  if (home_relay && !crypto::asymmetric::parse_verifying_key(*home_relay)) return std::unexpected(Error::InvalidHomeRelay);
  std::string event_id;
  if (auto id = t.event_id()) {
    std::string text(reinterpret_cast<const char*>(id->data()), id->size());
    if (common::utf8::is_valid(text)) event_id = std::move(text);
  }
  return Announcement{.pub_key = std::string(*pub_key),
                      .address = owned(t.address()),
                      .home_relay = owned(home_relay),
                      .node_type = node_type,
                      .event_kind = event_kind,
                      .event_id = std::move(event_id)};
}

}  // namespace relay_lib::schema::node_announcement
