// The chunk window of a transfer, without waits: a receiving side that reorders chunks in a ring
// of 64, hands them in order to the sink writer and answers with Acks (cumulative count, credit,
// selective bitmap), at once or after `ack_delay`; and a sending side that keeps the chunks in
// flight, takes Acks, samples the round trip, declares losses (three later chunks acknowledged,
// or the retransmission timer) and sizes its congestion window between 2 and 64 under a cap from
// the upload rate and the round trip. Every operation takes the engine's `now` in its Env.
//
//   window::Env env{.out = frames, .timers = timers, .timings = timings, .now = now};
//   auto incoming = window::new_incoming(env, peer, id, offer);
//   window::start_receiving(incoming, env, io::spawn_sink_writer(runtime, id, file, events));
//   if (auto outcome = window::on_frame(incoming, env, frame)) apply(*outcome);
//
//   window::SendWindow out(timings, chunk_count, accept.window);
//   auto ack = window::on_ack(out, cumulative, bitmap, now);
//
// Not synchronised: the engine's task owns every window.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/blake3.h"
#include "common/duration.h"
#include "common/instant.h"
#include "common/rt/channel.h"
#include "vantor_client_lib/file_transfer/context.h"
#include "vantor_client_lib/file_transfer/deadline_queue.h"
#include "vantor_client_lib/file_transfer/io.h"
#include "vantor_client_lib/file_transfer/outcome.h"
#include "vantor_client_lib/file_transfer/registry.h"
#include "vantor_client_lib/file_transfer/timings.h"

namespace vantor_client_lib::file_transfer::window {

inline constexpr std::size_t kRing = 64;             // reorder slots, and in-order chunks kept for the sink
inline constexpr std::uint16_t kMaxCredit = 64;
inline constexpr std::uint16_t kMinWindow = 2, kInitialWindow = 8, kMaxWindow = 64;
inline constexpr std::uint32_t kMaxTransmissions = 11;
inline constexpr std::uint8_t kRetransmitTimer = 0, kDelayedAckTimer = 1, kPhaseDeadline = 2;
inline constexpr common::Duration kVerifyDeadline = common::Duration::from_secs(512);

// The timing record by name.
inline common::Duration decision_timeout(const TransferTimings& t) { return t.durations[1]; }
inline common::Duration commit_timeout(const TransferTimings& t) { return t.durations[2]; }
inline common::Duration idle_timeout(const TransferTimings& t) { return t.durations[3]; }
inline common::Duration retransmit_initial(const TransferTimings& t) { return t.durations[4]; }
inline common::Duration retransmit_min(const TransferTimings& t) { return t.durations[5]; }
inline common::Duration retransmit_max(const TransferTimings& t) { return t.durations[6]; }
inline common::Duration ack_delay(const TransferTimings& t) { return t.durations[7]; }

// What the operations reach: the frames' way out, the engine's timers, its timings and now.
struct Env {
  context::FrameContext& out;
  DeadlineQueue& timers;
  const TransferTimings& timings;
  common::Instant now;
};

// ---- receiving ----

struct OfferFields {
  std::string name;
  std::optional<std::string> media_type;
  std::uint64_t size = 0;
  std::uint32_t chunk_count = 0;
};

struct ReceiveWindow {
  enum State : std::uint8_t { Offered = 0, Receiving = 1, Verifying = 2, Verified = 3 };
  std::string peer;
  io::TransferId transfer{};
  OfferFields offer;
  State state = Offered;
  std::uint32_t next = 0;
  // Slot k holds chunk next + k; slot 0 is always empty (an empty ring: nothing buffered).
  std::deque<std::optional<std::vector<std::uint8_t>>> ring;
  std::deque<std::vector<std::uint8_t>> delivery;  // in order, not yet taken by the sink's channel
  std::optional<common::rt::BoundedSender<io::SinkItem>> sink;
  std::uint16_t unacked = 0;
  std::uint16_t advertised = kMaxCredit;
  bool accepted = false;
  bool first_chunk_seen = false;
  std::optional<common::Blake3::Digest> finish_digest;
  common::Duration resend_interval;
  std::uint64_t bytes_done = 0;
  std::uint64_t rate = 0;  // bytes per second, smoothed: the engine's progress report keeps it
  common::Instant created;
};

// The free room of the delivery queue, never 0 (so the sender keeps probing).
std::uint16_t credit(const ReceiveWindow& window);
// Queues OfferReceived and arms the decision deadline.
ReceiveWindow new_incoming(Env& env, std::string peer, const io::TransferId& transfer, OfferFields offer);
// The local side accepted: `sink` is the new sink writer's channel (any earlier one is dropped).
MaybeOutcome start_receiving(ReceiveWindow& window, Env& env, common::rt::BoundedSender<io::SinkItem> sink);
MaybeOutcome on_frame(ReceiveWindow& window, Env& env, const context::TransferFrame& frame);
// On the retransmit timer: Accept again while no chunk came, the interval doubled up to the maximum.
void resend_accept(ReceiveWindow& window, Env& env);
// Also on the delayed-ack timer.
void send_ack(ReceiveWindow& window, Env& env);
MaybeOutcome flush_to_sink(ReceiveWindow& window, Env& env);
MaybeOutcome try_complete(ReceiveWindow& window, Env& env);
MaybeOutcome on_sink_event(ReceiveWindow& window, Env& env, const io::SinkEvent& event);
// The transfer's record as the engine lists it: incoming, status 4 + state (offered 4, receiving
// 5, verifying 6, verified 7), no ending reason.
TransferSnapshot snapshot(const ReceiveWindow& window);

// ---- sending ----

// The retransmission time-out of one transfer from its round-trip samples. Saturating.
struct RttEstimator {
  std::optional<common::Duration> smoothed;
  common::Duration variation;
  common::Duration timeout;
  common::Duration min, max;

  static RttEstimator create(const TransferTimings& timings);
  void update(common::Duration sample);
  void back_off();
};

// The bandwidth-delay cap in chunks: ⌈rate × (smoothed + 200 ms) / 49,152⌉ within [2, 64]; 64
// without a rate.
std::uint16_t window_cap(std::optional<std::uint64_t> rate, std::optional<common::Duration> smoothed);

struct SendSlot {
  std::vector<std::uint8_t> bytes;  // kept for retransmission
  std::optional<common::Instant> sent;
  std::uint32_t transmissions = 1;
  bool acknowledged = false;
  bool lost = false;
  bool marked_once = false;
};

struct SendWindow {
  SendWindow(const TransferTimings& timings, std::uint32_t chunk_count, std::uint16_t peer_credit)
      : chunk_count(chunk_count), peer_credit(peer_credit), estimator(RttEstimator::create(timings)) {}

  std::uint32_t chunk_count = 0;
  std::deque<SendSlot> slots;  // chunks base .. next - 1
  std::set<std::uint32_t> retransmit;
  std::set<std::pair<common::Instant, std::uint32_t>> outstanding;
  std::uint32_t selectively_acknowledged = 0;
  std::uint32_t base = 0;
  std::uint32_t next = 0;
  std::uint32_t recovery_point = 0;
  std::uint16_t congestion_window = kInitialWindow;
  std::uint16_t peer_credit = 0;
  std::uint16_t cap = kMaxWindow;
  std::uint16_t growth = 0;
  RttEstimator estimator;
};

struct AckResult {
  bool valid = false;
  bool newly_acknowledged = false;
  std::optional<common::Duration> sample;
};

// An Ack's cumulative count and bitmap (bit j: chunk cumulative + 1 + j). Outside [base, next]
// nothing changes.
AckResult on_ack(SendWindow& window, std::uint32_t cumulative, std::span<const std::uint8_t> bitmap,
                 common::Instant now);
std::optional<common::Instant> earliest_outstanding(const SendWindow& window);
// Marks lost every outstanding chunk sent at least `timeout` ago; true when any was.
bool on_retransmit_timeout(SendWindow& window, common::Instant now, common::Duration timeout);
// The time a chunk's send ended (its lane's report, or now for a chunk the lane refused).
void record_send_time(SendWindow& window, std::uint32_t chunk, common::Instant sent);
std::uint32_t in_flight(const SendWindow& window);
// How many chunks may be in flight: min(congestion window, peer credit, cap).
std::uint32_t send_limit(const SendWindow& window);
// A new chunk's slot (the pump checked it may send one).
void push_new(SendWindow& window, std::vector<std::uint8_t> bytes);
// The lowest chunk waiting for retransmission, taken for a new transmission; or the
// retransmission-limit ending when it would need a 12th.
struct Retransmission {
  std::optional<std::uint32_t> chunk;
  MaybeOutcome ending;
};
Retransmission take_retransmission(SendWindow& window);

}  // namespace vantor_client_lib::file_transfer::window
