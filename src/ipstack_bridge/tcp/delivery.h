// The delivery telemetry of the TCP runner: one INFO event "TCP delivery group stopped" per peer
// (source address) that ends, with the figures of its last delivery snapshot, and the error
// through which every delivery-model inconsistency ends the runner.
//
//   return std::unexpected(delivery_failure(DeliveryError::Accounting));  // "TCP delivery accounting failed: Accounting"
//   delivery_report(peer.snapshot);                                        // nothing without a snapshot
#pragma once

#include <optional>
#include <string_view>

#include "common/io_error.h"
#include "ipstack/socket/tcp/delivery/record.h"

namespace ipstack_bridge::tcp {

inline constexpr std::string_view kDeliveryLogTarget = "ipstack_bridge::tcp::delivery";

// EIO "TCP delivery accounting failed: " followed by the kind's name.
common::IoError delivery_failure(ipstack::socket::tcp::delivery::DeliveryError kind);

// Emits the event for a present snapshot: eighteen fields in a fixed order, the optional ones only
// when they have a value.
void delivery_report(const std::optional<ipstack::socket::tcp::delivery::DeliverySnapshot>& snapshot);

}  // namespace ipstack_bridge::tcp
