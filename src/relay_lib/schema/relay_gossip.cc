/*
 * Validates a relay's announcement from the cheap envelope checks to the block's content, and
 * returns the announced identity. The de-duplication callback runs last, so refused announcements
 * never reach it. Its result is passed on uninterpreted, and a repeat is not an error here.
 */
#include "relay_lib/schema/relay_gossip.h"

#include "common/blake3.h"
#include "common/result.h"
#include "common/utf8.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/schema/block.h"

namespace relay_lib::schema::relay_gossip {
namespace {

using Error = GossipAnnouncementError;

// Both ends count: with the clock at 100 s, timestamps from 91 s to 109 s pass.
bool within_skew(std::uint64_t timestamp_ns, std::chrono::system_clock::time_point now) {
  auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  auto skew = std::chrono::duration_cast<std::chrono::nanoseconds>(kMaxSkew).count();
  // The timestamp is signed 64-bit on the wire.
  auto ts = static_cast<std::int64_t>(timestamp_ns);
  return ts >= now_ns - skew && ts <= now_ns + skew;
}

}  // namespace

common::Result<Announced, GossipAnnouncementError> check_announcement(const EnvelopeFields& envelope,
                                                                    std::span<const std::uint8_t> block_bytes,
                                                                    const Seen& seen,
                                                                    std::chrono::system_clock::time_point now) {
  if (envelope.target) return std::unexpected(Error::HasTarget);
  if (!envelope.signer || *envelope.signer != envelope.relay) return std::unexpected(Error::SignerNotRelay);
  auto record = block::from_bytes(block_bytes);
  if (!record) return std::unexpected(Error::Malformed);
  // The block must name the same relay as the envelope and carry no route.
  if (record->pub_key != envelope.relay || !record->route.empty()) return std::unexpected(Error::Malformed);
  if (!within_skew(record->timestamp, now)) return std::unexpected(Error::StaleTimestamp);
  std::string_view text(reinterpret_cast<const char*>(record->data.data()), record->data.size());
  if (!common::utf8::is_valid(text)) return std::unexpected(Error::Malformed);
  auto trimmed = common::utf8::trim_white_space(text);
  // A relay may not announce itself.
  if (trimmed.empty() || trimmed == envelope.relay || !crypto::asymmetric::parse_verifying_key(trimmed))
    return std::unexpected(Error::Malformed);
  common::Blake3 h;
  h.update(envelope.relay);
  // The explicit length keeps the zero byte, which a plain literal would lose. It separates the
  // two texts, so "ab" with "c" and "a" with "bc" hash differently.
  h.update(std::string_view("\0", 1));
  h.update(trimmed);
  return Announced{.identity = std::string(trimmed), .seen_result = seen(h.finalize())};
}

}  // namespace relay_lib::schema::relay_gossip
