#include "quic/runtime/recv_stream.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/result.h"
#include "quic/core/recv_stream.h"
#include "quic/core/varint.h"

namespace quic::runtime {

namespace {

using ChunkRead = common::Result<std::optional<Chunk>, ReadError>;
using WholeStream = common::Result<std::vector<std::uint8_t>, ReadToEndError>;

}  // namespace

RecvStream::RecvStream(RecvStream&& other) noexcept
    : connection_(std::move(other.connection_)),
      stream_(other.stream_),
      zero_rtt_(other.zero_rtt_),
      all_data_read_(other.all_data_read_),
      signal_(std::exchange(other.signal_, std::nullopt)) {}

RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
  if (this != &other) {
    drop();
    connection_ = std::move(other.connection_);
    stream_ = other.stream_;
    zero_rtt_ = other.zero_rtt_;
    all_data_read_ = other.all_data_read_;
    signal_ = std::exchange(other.signal_, std::nullopt);
  }
  return *this;
}

RecvStream::~RecvStream() { drop(); }

void RecvStream::drop() {
  if (!connection_.has_state() || all_data_read_) return;
  ConnectionState& state = connection_.state();
  std::lock_guard lock(state.mutex);
  (void)state.inner.blocked_readers.erase(stream_);
  if (!state.inner.error && !state.zero_rtt_rejected(zero_rtt_)) {
    (void)state.inner.core->recv_stream(stream_).stop(core::VarInt::from_u32(0));  // a closed stream needs nothing
    state.wake_driver();
  }
}

runtime::WakeSignal& RecvStream::signal() {
  if (!signal_) signal_.emplace();
  return *signal_;
}

runtime::Poll<ChunkRead> RecvStream::poll_read_chunk(const runtime::Waker& waker, std::size_t max_length,
                                                     bool ordered) {
  if (all_data_read_) return ChunkRead(std::nullopt);
  ConnectionState& state = connection_.state();
  std::lock_guard lock(state.mutex);
  auto& in = state.inner;
  if (state.zero_rtt_rejected(zero_rtt_)) return ChunkRead(std::unexpected(ReadError::of(ReadError::Kind::ZeroRttRejected)));
  auto session = in.core->recv_stream(stream_).read(ordered);
  if (!session) {
    return ChunkRead(std::unexpected(ReadError::of(session.error().kind == core::ReadStartError::Kind::ClosedStream
                                                       ? ReadError::Kind::ClosedStream
                                                       : ReadError::Kind::IllegalOrderedRead)));
  }
  auto next = session->next(max_length);
  // The credit of what was read goes back first; a window update to send wakes the driver.
  if (session->finalize()) state.wake_driver();
  if (next) {
    if (!*next) all_data_read_ = true;
    return ChunkRead(std::move(*next));
  }
  if (next.error().kind == core::StreamReadError::Kind::Reset) {
    all_data_read_ = true;
    return ChunkRead(std::unexpected(ReadError::reset(next.error().error_code)));
  }
  if (in.error) return ChunkRead(std::unexpected(ReadError::connection_lost(*in.error)));
  auto [entry, inserted] = in.blocked_readers.try_emplace(stream_, waker);
  if (!inserted) *entry = waker;
  return runtime::kPending;
}

boost::asio::awaitable<ChunkRead> RecvStream::read_chunk(std::size_t max_length, bool ordered) {
  co_return co_await runtime::poll_with(
      signal(), [&](const runtime::Waker& waker) { return poll_read_chunk(waker, max_length, ordered); });
}

runtime::Poll<WholeStream> RecvStream::poll_read_to_end(const runtime::Waker& waker, ReadToEnd& state) {
  for (;;) {
    auto read = poll_read_chunk(waker, std::numeric_limits<std::size_t>::max(), false);
    if (!read) return runtime::kPending;
    if (!*read) return WholeStream(std::unexpected(ReadToEndError::of(std::move(read->error()))));
    if (!**read) break;
    Chunk& chunk = ***read;
    const std::uint64_t chunk_end = chunk.offset + chunk.bytes.size();
    const std::uint64_t start = std::min(state.start_, chunk.offset);
    const std::uint64_t end = std::max(state.end_, chunk_end);
    // The limit holds for everything received, whatever the order the chunks came in.
    if (end - start > state.limit_) return WholeStream(std::unexpected(ReadToEndError::too_long()));
    state.start_ = start;
    state.end_ = end;
    if (!state.first_)
      state.first_.emplace(std::move(chunk));
    else
      state.chunks_.push_back(std::move(chunk));
  }
  if (state.end_ == 0) return WholeStream(std::vector<std::uint8_t>());
  // The chunks by offset, each appended behind the bytes before it: every byte is written once,
  // with no zero fill of the whole first (a 44 KB stream is written twice so). A stream read to
  // its end has no gap; one would read as zeros, as before. Where chunks overlap, the bytes are
  // the stream's same bytes, kept from the first.
  if (!state.chunks_.empty()) {
    if (state.first_) state.chunks_.insert(state.chunks_.begin(), std::move(*state.first_));
    state.first_.reset();
    std::ranges::stable_sort(state.chunks_, {}, &Chunk::offset);
  }
  std::vector<std::uint8_t> whole;
  whole.reserve(state.end_ - state.start_);
  const auto append = [&](const Chunk& chunk) {
    const std::uint64_t at = chunk.offset - state.start_;
    if (at > whole.size()) whole.resize(at);
    const std::uint64_t skip = whole.size() - at;
    if (skip < chunk.bytes.size()) whole.insert(whole.end(), chunk.bytes.data() + skip, chunk.bytes.data() + chunk.bytes.size());
  };
  if (state.first_) append(*state.first_);
  for (const Chunk& chunk : state.chunks_) append(chunk);
  whole.resize(state.end_ - state.start_);  // a gap at the end reads as zeros too
  state.first_.reset();
  state.chunks_.clear();
  return WholeStream(std::move(whole));
}

boost::asio::awaitable<WholeStream> RecvStream::read_to_end(std::size_t size_limit) {
  ReadToEnd state(size_limit);
  co_return co_await runtime::poll_with(signal(),
                                        [&](const runtime::Waker& waker) { return poll_read_to_end(waker, state); });
}

}  // namespace quic::runtime
