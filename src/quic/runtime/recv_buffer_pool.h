// RecvBufferPool: the endpoint's receive buffers, reused. The socket receives straight into a
// buffer of the pool and the batch is handed on as a view of it (core::Bytes); the datagrams,
// packets and stream pieces cut from it keep the buffer alive. A buffer holds the room of several
// receives: each batch goes behind the last one in the same buffer while a receive's room is left,
// so that small batches do not each pin a buffer of their own. A buffer is received into from its
// start again once the pool holds the only reference to it. While every buffer is held the pool
// makes another, up to its bound; past the bound a batch is received into a spare buffer and
// copied out, so the buffers that views pin never exceed `max_buffers` of their size.
//
//   quic::runtime::RecvBufferPool pool(64 * 1472, 16, 4);  // 16 buffers, each of 4 receives' room
//   auto into = pool.next();                  // receive into `into` (64 * 1472 bytes)
//   quic::core::Bytes batch = pool.take(len); // the `len` bytes received, without a copy
//
// A receive of several batches in one call asks for the room of each: next(2) gives two rooms
// one behind the other (one only where the current buffer has no more), and take(room, len)
// takes the batch received into the second.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "quic/core/bytes.h"

namespace quic::runtime {

class RecvBufferPool {
 public:
  // `receive_size` bytes of room for each receive, in buffers of `receives_per_buffer` times that.
  RecvBufferPool(std::size_t receive_size, std::size_t max_buffers, std::size_t receives_per_buffer = 1);

  // Where the next receive goes (`receive_size` bytes, times up to `receives` for a call that
  // receives that many batches; at most `receives_per_buffer`): behind the last batch of the
  // current buffer while it has one receive's room (as many receives' room as it has, up to
  // `receives`), else the start of a buffer no view holds, else a new buffer while the pool is
  // below its bound, else the spare buffer (each of these three with the room of all `receives`). The room given is
  // always a whole number of receives': its size over buffer_size() is how many batches the call
  // may bring. Each call chooses again.
  std::span<std::uint8_t> next(std::size_t receives = 1);
  // The `len` bytes at `offset` of the room the last next() chose, as a view of its buffer (a
  // copy when that was the spare buffer). The room behind the last batch taken is free for the
  // next receive.
  core::Bytes take(std::size_t len) { return take(0, len); }
  core::Bytes take(std::size_t offset, std::size_t len);

  // The room of one receive.
  std::size_t buffer_size() const { return room_; }
  // The buffers made so far.
  std::size_t buffers() const { return buffers_.size(); }
  // The batches copied out of the spare buffer because every buffer was held.
  std::size_t copies() const { return copies_; }

 private:
  static constexpr std::size_t kSpare = static_cast<std::size_t>(-1);

  std::vector<std::shared_ptr<std::vector<std::uint8_t>>> buffers_;
  std::vector<std::uint8_t> spare_;
  std::size_t max_buffers_;
  std::size_t room_;              // of one receive
  std::size_t pooled_size_;       // of each buffer
  std::size_t chosen_ = kSpare;
  std::size_t fill_ = 0;          // where the next batch goes in the chosen buffer
  std::size_t start_ = 0;         // where the room the last next() chose begins
  std::size_t copies_ = 0;
};

}  // namespace quic::runtime
