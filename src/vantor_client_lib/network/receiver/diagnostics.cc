#include "vantor_client_lib/network/receiver/diagnostics.h"

#include <array>
#include <string_view>

#include "common/hex.h"
#include "common/log.h"
#include "common/random.h"
#include "common/rt/block_pool.h"
#include "quic/core/connection_error.h"

namespace vantor_client_lib::network::receiver::diagnostics {

namespace metrics = relay_lib::metrics;
namespace packet_path = relay_lib::telemetry::packet_path;
using metrics::ReceiveItem;
using metrics::Outcome;

ReceivePhaseTimer start_phase(std::size_t index, std::uint64_t frames, std::uint64_t bytes) {
  return start_phase_at(metrics::Clock::now(), index, frames, bytes);
}

ReceivePhaseTimer start_phase_at(metrics::Clock::time_point start, std::size_t index, std::uint64_t frames,
                                 std::uint64_t bytes) {
  auto timer = metrics::receive_phases::start_phase(metrics::SendPhaseMetrics::global(), index, start);
  if (frames) timer.add(ReceiveItem::Frames, frames);
  if (bytes) timer.add(ReceiveItem::EncodedBytes, bytes);
  return timer;
}

namespace {

template <typename Accepted>
common::Result<AcceptedStream, std::string> take(Accepted accepted, common::rt::Semaphore::Permit permit,
                                                 const quic::runtime::Connection& connection, const Waker& receiver) {
  if (!accepted) return std::unexpected(accepted.error().text());
  std::optional<quic::runtime::SendStream> send;
  std::optional<quic::runtime::RecvStream> recv;
  if constexpr (std::is_same_v<Accepted, quic::runtime::Opened<quic::runtime::BiStreams>>) {
    send.emplace(std::move(accepted->first));
    recv.emplace(std::move(accepted->second));
  } else {
    recv.emplace(std::move(*accepted));
  }
  const auto stream_id = recv->id().value;
  const auto accepted_at = metrics::Clock::now();  // both of the stream's timers start here
  return AcceptedStream{.recv = std::move(*recv),
                        .send = std::move(send),
                        // From the thread's pooled blocks: one a stream, freed wherever its last holder lets go.
                        .permit = std::allocate_shared<StreamPermit>(common::rt::PoolAllocator<StreamPermit>(), std::move(permit), receiver),
                        .stages = {.accepted = packet_path::now_us(),
                                   .stable_connection_id = connection.stable_connection_id(),
                                   .stream_id = stream_id},
                        .to_frame_complete = start_phase_at(accepted_at, kAcceptedStreamToFrameComplete),
                        .to_reader_start = start_phase_at(accepted_at, kAcceptedStreamToReaderStart)};
}

}  // namespace

quic::runtime::runtime::Poll<common::Result<AcceptedStream, std::string>> StreamAcceptance::poll(const Waker& waker) {
  if (!permit_) {
    if (slots_->closed()) {
      if (capacity_wait_) capacity_wait_->finish(Outcome::Failed);
      capacity_wait_.reset();
      return common::Result<AcceptedStream, std::string>(std::unexpected(std::string("stream slots closed")));
    }
    auto permit = slots_->try_acquire();
    if (!permit) {
      // Woken when a stream's permit is given back.
      if (!capacity_wait_) capacity_wait_ = start_phase(kFrameCapacityWait);
      return quic::runtime::runtime::kPending;
    }
    permit_ = std::move(*permit);
    if (capacity_wait_) capacity_wait_->finish(Outcome::Succeeded);
    capacity_wait_.reset();
  }
  const bool bidi_first = (common::random::u64() & 1) != 0;
  for (int i = 0; i < 2; ++i) {
    if ((i == 0) == bidi_first) {
      if (auto bi = connection_.poll_accept_bi(waker)) {
        auto slot = std::move(*permit_);
        permit_.reset();
        return take(std::move(*bi), std::move(slot), connection_, receiver_);
      }
    } else if (auto uni = connection_.poll_accept_uni(waker)) {
      auto slot = std::move(*permit_);
      permit_.reset();
      return take(std::move(*uni), std::move(slot), connection_, receiver_);
    }
  }
  return quic::runtime::runtime::kPending;
}

void StreamAcceptance::reset() {
  permit_.reset();
  capacity_wait_.reset();
}

void trace_stream_stages(const StreamStages& stages, const packet_path::Digest& block_digest, std::size_t member_index) {
  const std::array<std::pair<std::string_view, const std::optional<std::uint64_t>*>, 3> order{{
      {"endpoint_stream_accepted", &stages.accepted},
      {"endpoint_stream_read_started", &stages.read_started},
      {"endpoint_stream_read_completed", &stages.read_completed},
  }};
  for (const auto& [stage, reading] : order) {
    if (!*reading) continue;
    auto stamp = packet_path::record_stage();
    if (!stamp) continue;
    common::log::trace(packet_path::kTarget, "",
                       {{"trace_sequence", stamp->trace_sequence},
                        {"trace_us", **reading},
                        {"emitted_trace_us", stamp->trace_us},
                        {"stage", stage},
                        {"block_digest", common::hex::encode(block_digest)},
                        {"stable_connection_id", stages.stable_connection_id},
                        {"stream_id", stages.stream_id},
                        {"member_index", static_cast<std::uint64_t>(member_index)}});
  }
}

}  // namespace vantor_client_lib::network::receiver::diagnostics
