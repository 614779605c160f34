// The acceptance of a relay connection's incoming streams within its 16 stream slots, with the
// receive-phase timers of every stream, and the packet-path trace events of a stream's stages.
//
//   StreamAcceptance accept(slots, connection, receiver_waker);
//   if (auto ready = accept.poll(waker)) {            // a stream (uni or bidi) or the accept error
//     if (*ready) readers.spawn(read_stream_task(std::move(**ready)));
//   }                                                 // pending: a slot or a stream will wake us
//
// A slot is held from the acceptance until the last holder of the stream's `StreamPermit` (its
// reader, its stream record, its live frames, its message task) lets go; then the receiver that
// polls the acceptance is woken. An accept takes a stream only when it completes, so a poll that
// is not repeated loses nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "common/rt/semaphore.h"
#include "quic/runtime/connection/connection.h"
#include "quic/runtime/recv_stream.h"
#include "quic/runtime/runtime/poll.h"
#include "quic/runtime/send_stream.h"
#include "relay_lib/metrics/send_phase_metrics.h"
#include "relay_lib/telemetry/packet_path.h"

namespace vantor_client_lib::network::receiver::diagnostics {

using relay_lib::metrics::receive_phases::ReceivePhaseTimer;
using Waker = quic::runtime::runtime::Waker;

// The receive phases by their metric index.
inline constexpr std::size_t kFrameCompleteToClassified = 0;
inline constexpr std::size_t kAcceptedStreamToFrameComplete = 6;
inline constexpr std::size_t kFrameCapacityWait = 7;
inline constexpr std::size_t kReaderDispatchCapacitySaturated = 8;
inline constexpr std::size_t kAcceptedStreamToReaderStart = 9;

ReceivePhaseTimer start_phase(std::size_t index, std::uint64_t frames = 1, std::uint64_t bytes = 0);
// The same, from a reading of the clock that the caller shares with the phases ending or
// starting at the same moment.
ReceivePhaseTimer start_phase_at(relay_lib::metrics::Clock::time_point start, std::size_t index, std::uint64_t frames = 1,
                                 std::uint64_t bytes = 0);

// One stream slot; the receiver is woken when it is given back.
class StreamPermit {
 public:
  StreamPermit(common::rt::Semaphore::Permit permit, Waker receiver) : permit_(std::move(permit)), receiver_(std::move(receiver)) {}
  ~StreamPermit() {
    permit_.release();
    receiver_.wake();
  }
  StreamPermit(const StreamPermit&) = delete;
  StreamPermit& operator=(const StreamPermit&) = delete;

 private:
  common::rt::Semaphore::Permit permit_;
  Waker receiver_;
};

// The trace clock readings of a stream's stages (none while tracing is off), with the
// connection's and the stream's identifiers.
struct StreamStages {
  std::optional<std::uint64_t> accepted = std::nullopt;
  std::optional<std::uint64_t> read_started = std::nullopt;
  std::optional<std::uint64_t> read_completed = std::nullopt;
  std::uint64_t stable_connection_id = 0;
  std::uint64_t stream_id = 0;
};

struct AcceptedStream {
  quic::runtime::RecvStream recv;
  std::optional<quic::runtime::SendStream> send;  // a bidirectional stream's
  std::shared_ptr<StreamPermit> permit;
  StreamStages stages;
  ReceivePhaseTimer to_frame_complete;
  ReceivePhaseTimer to_reader_start;
};

class StreamAcceptance {
 public:
  // `receiver` is woken whenever one of the slots is given back.
  StreamAcceptance(std::shared_ptr<common::rt::Semaphore> slots, quic::runtime::Connection connection, Waker receiver)
      : slots_(std::move(slots)), connection_(std::move(connection)), receiver_(std::move(receiver)) {}

  // Takes a slot (the wait for one is timed once as FrameCapacityWait), then the first of the
  // incoming unidirectional and bidirectional streams, tried in a random order. Ready: the stream,
  // or the connection's error text (the slot is given back); pending: `waker` is registered.
  quic::runtime::runtime::Poll<common::Result<AcceptedStream, std::string>> poll(const Waker& waker);
  // Gives back a slot taken for a stream that has not come yet.
  void reset();

 private:
  std::shared_ptr<common::rt::Semaphore> slots_;
  quic::runtime::Connection connection_;
  Waker receiver_;
  std::optional<common::rt::Semaphore::Permit> permit_;
  std::optional<ReceivePhaseTimer> capacity_wait_;
};

// Up to three TRACE events on "vantorlink::packet_path", one per stage reading present
// (accepted, read started, read completed), each with the member's block digest and index.
void trace_stream_stages(const StreamStages& stages, const relay_lib::telemetry::packet_path::Digest& block_digest,
                         std::size_t member_index);

}  // namespace vantor_client_lib::network::receiver::diagnostics
