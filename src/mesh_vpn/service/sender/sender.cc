#include "mesh_vpn/service/sender/sender.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "common/blake3.h"
#include "common/hex.h"
#include "common/log.h"
#include "common/rt/race.h"
#include "ipstack_bridge/device.h"
#include "mesh_vpn/service/sender/queue.h"
#include "mesh_vpn/status.h"
#include "mesh_vpn/wire/vpn_batch.h"
#include "relay_lib/telemetry/packet_path.h"

namespace mesh_vpn::service::sender {
namespace {

namespace packet_path = relay_lib::telemetry::packet_path;

constexpr std::string_view kTarget = "mesh_vpn::service::sender";
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }

std::uint16_t read_u16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}

// Counts a refused packet; warns when the last warning is a second old.
void refuse(status::VpnRuntimeState& runtime, common::rt::Clock& clock, Instant& warn_after, std::string_view message,
            const VpnError& error) {
  runtime.record_activity();
  Instant now = clock.now();
  if (now < warn_after) return;
  warn_after = now + std::chrono::seconds(1);
  common::log::warn(kTarget, message, {{"error", error.text()}});
}

void trace_enqueue(std::span<const std::uint8_t> bytes, Instant enqueued_at, Instant now) {
  if (!packet_path::enabled()) return;
  auto fingerprint = packet_path::trace_envelope(bytes);
  if (!fingerprint) return;
  auto stamp = packet_path::record_stage();
  if (!stamp) return;
  auto waited = now > enqueued_at ? std::chrono::duration_cast<std::chrono::microseconds>(now - enqueued_at).count() : 0;
  common::log::trace(packet_path::kTarget, "",
                     {{"trace_sequence", stamp->trace_sequence},
                      {"trace_us", stamp->trace_us},
                      {"stage", "vpn_packet_enqueue_started"},
                      {"packet_fingerprint", common::hex::encode(*fingerprint)},
                      {"packet_bytes", bytes.size()},
                      {"receive_policy_us", static_cast<std::uint64_t>(waited)},
                      {"fingerprint_stage", "before_queue_codel"}});
}

// The member records of one batch, while the packet-path trace is on and its budget lasts.
void trace_members(const std::vector<Bytes>& packets, std::span<const std::uint8_t> frame, std::uint64_t ip_bytes) {
  if (!packet_path::enabled()) return;
  std::optional<std::string> batch_digest;
  for (std::size_t member = 0; member < packets.size(); ++member) {
    auto fingerprint = packet_path::trace_envelope(packets[member]);
    if (!fingerprint) continue;
    auto stamp = packet_path::record_stage();
    if (!stamp) return;
    if (!batch_digest) batch_digest = common::hex::encode(common::Blake3::hash(frame));
    common::log::trace(packet_path::kTarget, "",
                       {{"trace_sequence", stamp->trace_sequence},
                        {"trace_us", stamp->trace_us},
                        {"stage", "vpn_batch_member"},
                        {"batch_digest", *batch_digest},
                        {"packet_fingerprint", common::hex::encode(*fingerprint)},
                        {"member_index", member},
                        {"packet_bytes", packets[member].size()},
                        {"packet_count", packets.size()},
                        {"ip_bytes", ip_bytes},
                        {"encoded_bytes", frame.size()},
                        {"fingerprint_stage", "after_queue_codel"}});
  }
}

}  // namespace

std::uint8_t traffic_class(std::span<const std::uint8_t> p) {
  if (p.empty()) return 0;
  std::size_t ports;
  switch (p[0] >> 4) {
    case 6:
      if (p.size() < 48 || p[6] != 17) return 0;
      ports = 40;
      break;
    case 4: {
      if (p.size() < 20) return 0;
      bool fragment = (p[6] & 0x20) != 0 || ((p[6] & 0x1F) << 8 | p[7]) != 0;
      std::size_t header = 4u * (p[0] & 0x0F);
      if (fragment || p[9] != 17 || header < 20 || p.size() < header + 8) return 0;
      ports = header;
      break;
    }
    default:
      return 0;
  }
  return read_u16(p, ports) == 53 || read_u16(p, ports + 2) == 53 ? 1 : 0;
}

boost::asio::awaitable<common::Result<void, VpnError>> enqueue_packets(EnqueueSources sources,
                                                                       std::shared_ptr<VpnOutboundQueue> queue,
                                                                       common::rt::CancellationToken cancel,
                                                                       std::shared_ptr<status::VpnRuntimeState> runtime,
                                                                       std::uint16_t mtu) {
  std::vector<std::uint8_t> buffer(kReadBuffer, 0);
  common::rt::Clock& clock = *queue->clock();
  Instant warn_after = clock.now();
  for (;;) {
    // Whatever is at hand is taken without a frame; only a read that waits awaits one.
    std::optional<ReadOutcome> now = sources.device->read_device_now(cancel, buffer);
    if (!now) {
      auto reading = sources.device->read_device(cancel, buffer);
      now.emplace(co_await std::move(reading));
    }
    ReadOutcome& outcome = *now;
    if (std::holds_alternative<ReadCancelled>(outcome)) co_return common::Result<void, VpnError>();
    if (auto* failed = std::get_if<VpnError>(&outcome)) co_return std::unexpected(std::move(*failed));
    auto* packet = std::get_if<DevicePacket>(&outcome);
    if (packet == nullptr) continue;
    const Instant enqueued_at = clock.now();

    std::span<const std::uint8_t> bytes;
    switch (packet->form) {
      case DevicePacket::Form::Parsed: bytes = packet->summary.bytes; break;
      case DevicePacket::Form::InReadBuffer: bytes = std::span(buffer).first(std::min(packet->length, buffer.size())); break;
      case DevicePacket::Form::Owned: bytes = packet->owned; break;
    }
    InspectedPacket inspected;
    if (packet->form == DevicePacket::Form::Parsed && packet->summary.length <= mtu) {
      inspected = packet->summary;
    } else {
      auto checked = sources.checks.inspect(bytes, mtu);
      if (!checked) {
        refuse(*runtime, clock, warn_after, "local tunnel packet dropped", checked.error());
        continue;
      }
      inspected = *checked;
    }

    // (Named first: g++ 12 destroys a braced temporary argument of a co_await twice.)
    const PacketOrigin origin{.authorization = packet->context, .destination = packet->destination};
    auto destination = sources.destinations->tunnel_destination_now(inspected, origin);
    if (!destination) {
      auto looking = sources.destinations->tunnel_destination(inspected, origin);
      destination.emplace(co_await std::move(looking));
    }
    if (!*destination) {
      refuse(*runtime, clock, warn_after, "local tunnel policy drop", destination->error());
      continue;
    }

    QueuedPacket queued;
    queued.traffic_class = traffic_class(bytes);
    queued.flow = sources.checks.flow_key(inspected);
    trace_enqueue(bytes, enqueued_at, clock.now());
    queued.data = packet->form == DevicePacket::Form::Owned ? std::move(packet->owned) : Bytes(bytes.begin(), bytes.end());
    queued.enqueued_at = enqueued_at;
    queued.destination = std::move(**destination);
    queued.context = std::move(packet->context);
    queued.context_extra = std::move(packet->context_extra);
    auto dropped = flow_queue::insert(*queue, std::move(queued));
    if (!dropped) co_return std::unexpected(std::move(dropped.error()));
    for (std::uint64_t i = 0; i < *dropped; ++i) runtime->record_activity();
  }
}

namespace {

// The frame's send, under the guard when the batch carries an authorization, as plain calls: its
// outcome when nothing had to wait, else what is left to await, made but not started. Tried
// without a wait first, between the guard's two checks, with the guard's hold taken before the
// first and kept until after the second (a revocation on another thread waits for it, so none can
// return between them, and one seen after the step wins as it would over the guarded send); only
// a send that waits, or whose rest does, runs under the guard's watch. `context` and
// `live_session` must outlive the rest (the guard's wait holds them by reference).
common::rt::NowOrRest<common::Result<void, VpnError>> start_guarded(VpnPayloadSender& engine, HomeSendGuard* guard,
                                                                    const AuthorizationHandle& context,
                                                                    const std::shared_ptr<const void>& live_session,
                                                                    const SharedBytes& destination, Bytes frame) {
  using Step = common::rt::NowOrRest<common::Result<void, VpnError>>;
  const bool guarded = static_cast<bool>(context);
  std::optional<common::Result<void, VpnError>> before;
  NowHold hold;
  if (guarded) {
    hold = guard->hold_now(context);
    before = guard->check_held_now(hold, context, live_session);
  }
  if (guarded && before && !*before) return Step(std::in_place_index<1>, std::move(*before));
  if (!guarded || (before && !hold.refused)) {
    auto step = engine.send_vpn_payload_now(destination, frame);
    if (common::rt::now_outcome(step) != nullptr) {
      if (guarded) {
        // The outcome counts only while the authorization still holds.
        if (auto after = guard->check_held_now(hold, context, live_session); after && !*after)
          return Step(std::in_place_index<1>, std::move(*after));
      }
      return step;
    }
    if (auto* rest = common::rt::now_rest(step)) {
      if (!guarded) return step;
      return Step(std::in_place_index<2>, guard->run_while_valid(context, live_session, std::move(*rest)));
    }
  }
  auto plain = engine.send_vpn_payload(destination, std::move(frame));
  if (!guarded) return Step(std::in_place_index<2>, std::move(plain));
  return Step(std::in_place_index<2>, guard->run_while_valid(context, live_session, std::move(plain)));
}

// What a batch's send counts beside its frame. The destination, authorization and live session
// stay in the batch, whose address holds while its send may wait (the guard's wait refers to
// them), so this moves freely from the caller's turn into the rest of the send.
struct Outgoing {
  BatchSendTotals totals;
  std::uint64_t packet_count = 0;
  std::uint64_t ip_bytes = 0;
  bool refused = false;  // the encoder refused the batch (the step holds its error)
};

// Encodes the batch and starts its send (see start_guarded); its packets list goes back to the
// batch, so that only the frame lives through the network wait.
common::rt::NowOrRest<common::Result<void, VpnError>> start_batch(VpnPayloadSender& engine, HomeSendGuard* guard,
                                                                  SelectedBatch& batch, Outgoing& out) {
  using Step = common::rt::NowOrRest<common::Result<void, VpnError>>;
  std::vector<Bytes> packets = std::move(batch.packets);
  batch.packets.clear();

  auto frame = wire::vpn_batch::encode(packets);
  if (!frame) {
    out.refused = true;
    return Step(std::in_place_index<1>, std::unexpected(std::move(frame.error())));
  }
  for (const auto& p : packets) out.ip_bytes += p.size();
  trace_members(packets, *frame, out.ip_bytes);
  out.totals += BatchSendTotals{1, packets.size(), out.ip_bytes, frame->size()};
  out.packet_count = packets.size();
  // The frame holds the bytes now: the buffers serve the next packets a stack on this thread builds.
  ipstack_bridge::device::give_back_spent(packets);
  packets.clear();
  batch.packets = std::move(packets);

  // No guard: nothing leaves.
  if (batch.context && !guard) return Step(std::in_place_index<1>, std::unexpected(VpnError::home_readmission_required()));
  return start_guarded(engine, guard, batch.context, batch.context_extra, batch.destination, std::move(*frame));
}

// The send's outcome counted or logged.
void account_send(status::VpnRuntimeState& runtime, const HomeSendGuard* guard, const SelectedBatch& batch,
                  const Outgoing& out, const common::Result<void, VpnError>& sent) {
  if (sent) {
    runtime.packets_sent.fetch_add(out.packet_count, std::memory_order_relaxed);
    runtime.bytes_sent.fetch_add(out.ip_bytes, std::memory_order_relaxed);
    runtime.notify_activity();
    return;
  }
  const bool retired = batch.context && guard && guard->retired(batch.context);
  if (sent.error().kind() == VpnError::Kind::HomeReadmissionRequired && retired) {
    common::log::debug(kTarget, "VPN batch dropped with its retired Home session", {{"error", sent.error().text()}});
  } else {
    common::log::warn(kTarget, "VPN batch send failed", {{"error", sent.error().text()}});
  }
}

// The batch's send ended: counted, and the batch retired (delivered exactly when it went).
common::Result<BatchSendTotals, VpnError> finish_sent(status::VpnRuntimeState& runtime, const HomeSendGuard* guard,
                                                      std::unique_ptr<SelectedBatch> batch, const Outgoing& out,
                                                      const common::Result<void, VpnError>& sent) {
  account_send(runtime, guard, *batch, out, sent);
  batch->delivered = sent.has_value();
  batch.reset();
  return out.totals;
}

// The rest of a send begun on the caller's turn. It holds the engine and the guard the begun
// send goes through, and the batch its guard's wait refers to, until the send ends.
boost::asio::awaitable<common::Result<BatchSendTotals, VpnError>> finish_batch(
    std::shared_ptr<VpnPayloadSender> engine, std::shared_ptr<HomeSendGuard> guard,
    std::shared_ptr<status::VpnRuntimeState> runtime, std::unique_ptr<SelectedBatch> batch, Outgoing out,
    boost::asio::awaitable<common::Result<void, VpnError>> rest) {
  const common::Result<void, VpnError> sent = co_await std::move(rest);
  (void)engine;
  co_return finish_sent(*runtime, guard.get(), std::move(batch), out, sent);
}

}  // namespace

BatchSendTotals& BatchSendTotals::operator+=(const BatchSendTotals& other) {
  batches = saturating_add(batches, other.batches);
  packets = saturating_add(packets, other.packets);
  ip_bytes = saturating_add(ip_bytes, other.ip_bytes);
  encoded_bytes = saturating_add(encoded_bytes, other.encoded_bytes);
  return *this;
}

// The work is in the plain calls above: this frame holds only what lives through the wait, which
// keeps it within the size Asio recycles.
boost::asio::awaitable<common::Result<BatchSendTotals, VpnError>> send_batch(
    std::shared_ptr<VpnPayloadSender> engine, std::shared_ptr<HomeSendGuard> guard,
    std::shared_ptr<status::VpnRuntimeState> runtime, std::unique_ptr<SelectedBatch> batch) {
  // A run of sends that never wait still lets the rest of the thread's work in now and then.
  if (common::rt::race_detail::budget_spent()) {
    auto yielding = common::rt::race_detail::yield_now();
    co_await std::move(yielding);
  }
  Outgoing out;
  auto step = start_batch(*engine, guard.get(), *batch, out);
  if (out.refused) {
    batch.reset();  // retired undelivered
    co_return std::unexpected(std::move(std::get<1>(step).error()));
  }
  if (auto* rest = common::rt::now_rest(step)) {
    auto sending = std::move(*rest);
    step.emplace<1>(co_await std::move(sending));
  }
  co_return finish_sent(*runtime, guard.get(), std::move(batch), out, std::get<1>(step));
}

common::rt::NowOrRest<common::Result<BatchSendTotals, VpnError>> send_batch_now(
    const std::shared_ptr<VpnPayloadSender>& engine, const std::shared_ptr<HomeSendGuard>& guard,
    const std::shared_ptr<status::VpnRuntimeState>& runtime, std::unique_ptr<SelectedBatch>& batch) {
  using Step = common::rt::NowOrRest<common::Result<BatchSendTotals, VpnError>>;
  // As send_batch would yield first, the thread's other work goes first.
  if (common::rt::race_detail::budget_spent()) return Step(std::in_place_index<0>);
  std::unique_ptr<SelectedBatch> taken = std::move(batch);
  Outgoing out;
  auto step = start_batch(*engine, guard.get(), *taken, out);
  if (out.refused) {
    taken.reset();  // retired undelivered
    return Step(std::in_place_index<1>, std::unexpected(std::move(std::get<1>(step).error())));
  }
  if (auto* rest = common::rt::now_rest(step))
    return Step(std::in_place_index<2>, finish_batch(engine, guard, runtime, std::move(taken), out, std::move(*rest)));
  return Step(std::in_place_index<1>, finish_sent(*runtime, guard.get(), std::move(taken), out, std::get<1>(step)));
}

}  // namespace mesh_vpn::service::sender
