// Loss detection's rules (RFC 9002 section 6.1 with the connection's adaptive thresholds): the
// time threshold and packet threshold a space applies, and how a spurious loss widens them. The
// pass itself is Connection::detect_lost_packets.
//
//   auto rule = quic::core::loss_detection::rule_of(connection, SpaceId::Data);
//   bool lost = now - sent >= rule.loss_delay || largest_acked - pn >= rule.packet_threshold;
//   quic::core::loss_detection::update_adaptive_thresholds(connection, SpaceId::Data, summary, previous, now);
#pragma once

#include <cstdint>
#include <optional>

#include "quic/core/connection/lost_packets.h"
#include "quic/core/space_id.h"
#include "quic/core/time.h"

namespace quic::core {

class Connection;

namespace loss_detection {

// The timer granularity of RFC 9002: no loss delay is shorter.
inline constexpr Duration kGranularity = std::chrono::milliseconds(1);

struct Rule {
  Duration rtt{0};         // the RTT the delay is derived from, before the granularity floor
  Duration loss_delay{0};  // a packet this old is lost
  std::uint64_t packet_threshold = 0;  // a packet this many numbers below the largest acknowledged is lost
};

// The rule of `space`: its adaptive thresholds when present, else the configured ones.
Rule rule_of(const Connection& connection, SpaceId space);

// An ACK showed losses spurious (`summary`): widens the space's adaptive thresholds to cover the
// reordering and delay seen. `previous_largest_acked` is the space's value before this ACK. True
// when a threshold changed.
bool update_adaptive_thresholds(Connection& connection, SpaceId space, const SpuriousLossSummary& summary,
                                std::optional<std::uint64_t> previous_largest_acked, Instant now);

}  // namespace loss_detection
}  // namespace quic::core
