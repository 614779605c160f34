// RecvStream: the receiving half of one QUIC stream, as a handle that names the stream on its
// connection. Reads hand out received data as shared buffers, in order or as it arrived; read to
// end gathers the whole stream into one buffer within a size limit. Dropping the handle before the
// end of the stream asks the peer to stop sending (STOP_SENDING with code 0).
//
//   auto recv = co_await connection.accept_uni();
//   while (auto chunk = co_await recv->read_chunk(65536, /*ordered=*/true)) {
//     if (!*chunk) break;                        // end of the stream
//     consume((*chunk)->offset, (*chunk)->bytes);
//   }
//   auto all = co_await other->read_to_end(1 << 20);   // or "stream too long"
//
// The awaitable operations refer to the handle: it must outlive them. A handle is used by one
// task at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "quic/core/stream_id.h"
#include "quic/runtime/connection/connection.h"
#include "quic/runtime/runtime/poll.h"
#include "quic/runtime/stream_errors.h"

namespace quic::runtime {

class RecvStream;

// What read to end has gathered so far: the chunks with their offsets, the lowest offset and the
// highest end received. Dropping it releases the chunks.
class ReadToEnd {
 public:
  explicit ReadToEnd(std::size_t size_limit) : limit_(size_limit) {}

 private:
  friend class RecvStream;
  // Most streams arrive in one chunk: it is kept apart, and only further ones go to the list.
  std::optional<Chunk> first_;
  std::vector<Chunk> chunks_;
  std::uint64_t start_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t end_ = 0;
  std::size_t limit_;
};

class RecvStream {
 public:
  RecvStream(Connection connection, core::StreamId stream, bool zero_rtt)
      : connection_(std::move(connection)), stream_(stream), zero_rtt_(zero_rtt) {}
  RecvStream(RecvStream&&) noexcept;
  RecvStream& operator=(RecvStream&& other) noexcept;
  // Before the end of the stream, and unless the connection has failed or its 0-RTT was
  // rejected: STOP_SENDING with code 0.
  ~RecvStream();

  core::StreamId id() const { return stream_; }
  bool zero_rtt() const { return zero_rtt_; }
  const Connection& connection() const { return connection_; }

  // One read step: a chunk of at most `max_length` bytes, none at the end of the stream, or the
  // error; pending until data arrives (the waker is woken then). Data already received is
  // delivered even after the connection failed. After the end or a reset, every read reports the
  // end.
  runtime::Poll<common::Result<std::optional<Chunk>, ReadError>> poll_read_chunk(const runtime::Waker& waker,
                                                                               std::size_t max_length, bool ordered);
  boost::asio::awaitable<common::Result<std::optional<Chunk>, ReadError>> read_chunk(std::size_t max_length,
                                                                                   bool ordered);
  // One step of read to end over `state`: the whole stream once its end is read, "stream too
  // long" as soon as what was received spans more than the limit, or the read error.
  runtime::Poll<common::Result<std::vector<std::uint8_t>, ReadToEndError>> poll_read_to_end(
      const runtime::Waker& waker, ReadToEnd& state);
  boost::asio::awaitable<common::Result<std::vector<std::uint8_t>, ReadToEndError>> read_to_end(
      std::size_t size_limit);
  // The name the relay transport's callers use for read_to_end.
  boost::asio::awaitable<common::Result<std::vector<std::uint8_t>, ReadToEndError>> read_chunks(
      std::size_t size_limit) {
    return read_to_end(size_limit);
  }

 private:
  runtime::WakeSignal& signal();
  void drop();

  Connection connection_;
  core::StreamId stream_;
  bool zero_rtt_ = false;
  bool all_data_read_ = false;
  std::optional<runtime::WakeSignal> signal_;  // made by the first read that may wait
};

}  // namespace quic::runtime
