// What the download delivery (receive.h) takes from the live receive engine, stated on the client
// side so that the client stands below the network layer that feeds it: the opened session
// packet, the frame as the delivery reads it, the stop signals it races (an interface the
// receive engine implements over its lane signals) and the packet-path trace record of the
// commit.
//
//   struct MyStops final : receive::StopRace {
//     std::optional<receive::Stop> first_stop() const override { ... }
//     common::rt::Notify& wake() const override { return notify; }
//   };
//   auto outcome = co_await receive::deliver_download({.stops = &stops, .clock = clock},
//       {.packet = opened, .timer = timer, .download_pacing = pacing.get(), .byte_size = size});
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/instant.h"
#include "common/rt/notify.h"
#include "relay_lib/metrics/send_phase_metrics.h"
#include "relay_lib/telemetry/packet_path.h"
#include "vantor_client_lib/application.h"

namespace relay_lib::crypto::asymmetric::session_authentication {
class LiveSession;
}

namespace vantor_client_lib::client::session::receive {

// The receive phase of a frame's delivery: from its download admission to its commit.
inline constexpr std::size_t kDownloadAdmissionCommit = 1;

// One session packet opened for a local recipient.
struct OpenedSessionPacket {
  std::string sender;                  // the owner's identity text
  // The owner's key as read from `sender` when the envelope was decoded, so that the session
  // check after delivery need not read the text again; none: read it there.
  std::optional<std::array<std::uint8_t, 32>> sender_key{};
  std::vector<std::uint8_t> payload;   // the plaintext
  std::shared_ptr<const relay_lib::crypto::asymmetric::session_authentication::LiveSession> session;
  std::uint64_t sequence = 0;          // the endpoint proof's, committed at delivery
  std::int64_t signed_timestamp = 0;   // the block's, Unix nanoseconds
  common::Instant session_deadline{};  // the session's
  std::optional<relay_lib::telemetry::packet_path::Digest> trace;  // the block digest when traced
};

// A live frame as its delivery reads it: the opened packet (the commit takes its payload), the
// receive-phase measurement running since the frame was classified (the delivery finishes it),
// the recipient's download pacing (none: not paced) and the envelope's length. The frame that
// holds them outlives the delivery.
struct DownloadFrame {
  OpenedSessionPacket& packet;
  std::optional<relay_lib::metrics::receive_phases::ReceivePhaseTimer>& timer;
  DownloadPacing* download_pacing = nullptr;
  std::uint32_t byte_size = 0;
};

// The five stop signals of the live road, in the order they are looked at.
enum class Stop : std::uint8_t { Shutdown, ConnectionClosed, IdentityChanged, LaneRetired, EndpointRetired };
// "live receive shutdown", "live receive connection closed", "live receive identity changed",
// "live receive lane retired", "live receive endpoint retired".
std::string_view text(Stop stop);

// The stop signals a delivery races, owned by the worker that runs it: read afresh at each look,
// with one notification raised whenever any of them changes (and whenever work is queued).
class StopRace {
 public:
  virtual ~StopRace() = default;
  // The first fired signal in the fixed order; none while every one holds.
  virtual std::optional<Stop> first_stop() const = 0;
  virtual common::rt::Notify& wake() const = 0;
};

// What the download delivery supplies for its commit record: the trace clock when the delivery
// began, from which the record's `admission_commit_us` is measured (0 when the clock went back).
struct DeliveryCommit {
  std::string_view stage;
  relay_lib::telemetry::packet_path::Digest block_digest;
  bool successful;
  std::uint64_t trace_start_us;
};
// One TRACE record on "vantorlink::packet_path", without a message, when tracing takes it.
void trace_delivery_commit(const DeliveryCommit& commit);

}  // namespace vantor_client_lib::client::session::receive
