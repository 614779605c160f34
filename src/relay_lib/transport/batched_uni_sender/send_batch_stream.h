// The write of one batch to the relay: the members whose requesters still wait go on one new
// unidirectional stream, a lone member as its envelope exactly, two to 32 as one "VLSB" stream
// batch frame in batch order; then the stream is finished and offered to the connection's
// completion observer. The open and the write are bounded by 5 seconds each. A member whose
// requester leaves before the bytes go out is removed, and the rest is prepared again (a stream
// opened for the larger batch is reset with code 0): a batch stream ends finished with all its
// bytes or reset.
//
//   auto [destination, members, outcome] =
//       co_await send_batch_stream(connection, observer, batch.destination, std::move(batch.members));
//   queue.finish(destination);               // then each member learns `outcome`
#pragma once

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/clock.h"
#include "quic/runtime/connection/connection.h"
#include "relay_lib/transport/batched_uni_sender/members.h"
#include "relay_lib/transport/completion_observer/completion_observer.h"
#include "relay_lib/transport/send_error.h"

namespace relay_lib::transport::batched_uni_sender {

inline constexpr std::string_view kStreamTimedOut = "batch sender stream timed out";

struct BatchStreamResult {
  DestinationKey destination;
  std::vector<QueuedMember> members;  // less those whose requesters left
  common::Result<void, SendError> outcome;
};

// `observer` may be null (the finished stream is then only released).
boost::asio::awaitable<BatchStreamResult> send_batch_stream(
    quic::runtime::Connection connection, std::shared_ptr<completion_observer::CompletionObserver> observer,
    DestinationKey destination, std::vector<QueuedMember> members,
    std::shared_ptr<common::rt::Clock> clock = common::rt::Clock::steady());

}  // namespace relay_lib::transport::batched_uni_sender
