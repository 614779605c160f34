#include "relay_lib/crypto/asymmetric/session_authentication/live_session_wait.h"

#include "common/rt/deadline.h"

namespace relay_lib::crypto::asymmetric::session_authentication {

boost::asio::awaitable<void> wait_retired(std::shared_ptr<const LiveSession> session) {
  // The initiator form waits on a token nobody cancels.
  common::rt::CancellationToken token = session ? retirement_token(*session).value_or(common::rt::CancellationToken())
                                                : common::rt::CancellationToken();
  co_await token.cancelled();
}

boost::asio::awaitable<void> wait_changed(LiveHandle handle) {
  if (!handle.session || !handle.active) co_return;
  auto [value, version] = handle.active->snapshot();  // read without marking it seen
  if (!value || version != handle.seen) co_return;
  auto token = retirement_token(*handle.session);
  if (!token) {
    (void)co_await handle.active->changed(handle.seen);
    co_return;
  }
  // Either event ends the wait; which one is not reported.
  (void)co_await common::rt::until_cancelled(handle.active->changed(handle.seen), *token);
}

}  // namespace relay_lib::crypto::asymmetric::session_authentication
