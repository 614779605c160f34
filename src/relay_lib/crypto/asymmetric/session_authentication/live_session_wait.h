// Waiting on a peer session's live handle: the session as accepted from the peer together with
// the peer session's activity flag. The wait ends when the flag changes (a value stored since the
// version the handle last saw, even the same value) or the session is retired; a flag that is
// already false ends it at once.
//
//   co_await session_authentication::wait_changed(handle);   // then look at the session again
//
// Include only where it is awaited: it pulls in Asio.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/rt/cancellation.h"
#include "common/rt/watch.h"
#include "relay_lib/crypto/asymmetric/session_authentication/session_authentication.h"

namespace relay_lib::crypto::asymmetric::session_authentication {

struct LiveHandle {
  std::shared_ptr<const LiveSession> session;
  std::shared_ptr<common::rt::Watch<bool>> active;
  std::uint64_t seen = 0;  // the version of `active` the handle last saw
};

// The token cancelled when a responder-form session is retired; none for the initiator form.
std::optional<common::rt::CancellationToken> retirement_token(const LiveSession& session);

// Completes once the session is retired, at once when it already is. An initiator-form session
// is never retired: the wait lasts until it is aborted (it is raced against other stops).
boost::asio::awaitable<void> wait_retired(std::shared_ptr<const LiveSession> session);

// Takes the handle by value: the wait keeps its own clones, released when it ends or is dropped.
boost::asio::awaitable<void> wait_changed(LiveHandle handle);

}  // namespace relay_lib::crypto::asymmetric::session_authentication
