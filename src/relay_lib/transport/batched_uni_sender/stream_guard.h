// The rule every relay stream of the send side keeps: a stream that was opened ends either
// finished with all its bytes or reset with application code 0. A plain stream handle that is
// dropped unfinished finishes the stream, and the relay would take a truncated packet or batch for
// a whole one; these guards reset it instead, however the code that opened it ends (an error, a
// timeout, or the task itself being dropped).
//
//   GuardedStream stream(std::move(*opened));           // reset with code 0 unless handed on
//   if (!co_await write(stream.stream())) co_return;    // the guard resets it here
//   hand_over(stream.release_finished());
#pragma once

#include <cstdint>
#include <utility>

#include "quic/runtime/send_stream.h"

namespace relay_lib::transport::batched_uni_sender {

// Watches a stream that someone else holds.
class ResetUnlessFinished {
 public:
  explicit ResetUnlessFinished(quic::runtime::SendStream& stream) : stream_(&stream) {}
  ResetUnlessFinished(const ResetUnlessFinished&) = delete;
  ResetUnlessFinished& operator=(const ResetUnlessFinished&) = delete;
  ~ResetUnlessFinished() { (void)reset_now(); }

  // The stream was finished or handed on: the guard lets it be.
  void disarm() { stream_ = nullptr; }
  // Resets the stream with code 0 unless the guard was disarmed or has reset it already; true
  // when this call did it.
  bool reset_now() {
    if (!stream_) return false;
    (void)std::exchange(stream_, nullptr)->reset(0);  // a stream already closed changes nothing
    return true;
  }

 private:
  quic::runtime::SendStream* stream_;
};

// Owns an opened stream until it is finished and handed on. Not movable: the guard refers to the
// stream it holds (keep it in an optional or on the frame).
class GuardedStream {
 public:
  explicit GuardedStream(quic::runtime::SendStream stream) : stream_(std::move(stream)) {}
  GuardedStream(const GuardedStream&) = delete;
  GuardedStream& operator=(const GuardedStream&) = delete;

  quic::runtime::SendStream& stream() { return stream_; }
  // The finished stream, for its next owner.
  quic::runtime::SendStream release_finished() {
    guard_.disarm();
    return std::move(stream_);
  }

 private:
  quic::runtime::SendStream stream_;
  ResetUnlessFinished guard_{stream_};
};

}  // namespace relay_lib::transport::batched_uni_sender
