/*
 * Checks when coroutines waiting on a live session wake up: wait_changed ends on a store to the
 * flag or on retirement, wait_retired on retirement alone. Waiting drives an io_context by hand on
 * the test's own thread, so a wait makes progress only inside start() or settle(), and done counts
 * those that have finished. A test therefore changes the state, calls settle(), and then reads
 * done.
 */
#include "relay_lib/crypto/asymmetric/session_authentication/live_session_wait.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace crypto_live_session_wait_test {

namespace sa = relay_lib::crypto::asymmetric::session_authentication;
namespace asym = relay_lib::crypto::asymmetric;
namespace asio = boost::asio;

// The responder form is needed because retire() fails on a session without replay state.
std::shared_ptr<sa::LiveSession> accepted_session() {
  auto [owner_key, owner] = asym::generate_signing_key();
  auto [local_key, local] = asym::generate_signing_key();
  return sa::LiveSession::responder(asym::prepare_sender_with_fresh_key(owner).value(),
                                    common::Instant::now().saturating_add(common::Duration::from_secs(60)), {}, owner, local,
                                    {}, {}, sa::peer_session_binding());
}

struct Waiting {
  asio::io_context io;
  std::shared_ptr<sa::LiveSession> session = accepted_session();
  std::shared_ptr<common::rt::Watch<bool>> active = std::make_shared<common::rt::Watch<bool>>(true);
  int waits = 0;
  int done = 0;

  void start() {
    ++waits;
    // The handle carries the flag's snapshot from this moment, so a store made after start()
    // counts as a change for this wait.
    sa::LiveHandle handle{session, active, active->snapshot().second};
    asio::co_spawn(io, [this, handle]() -> asio::awaitable<void> {
      co_await sa::wait_changed(handle);
      ++done;
    }, asio::detached);
    // An io_context that has run out of work stays stopped, and poll() would then run nothing
    // until restart() is called.
    io.restart();
    io.poll();
  }
  void settle() {
    io.restart();
    io.poll();
  }
};

TEST(LiveSessionWait, EndsAtOnceWhenInactiveElseOnAStoreOrRetirement) {
  {
    Waiting w;
    w.active->store(false);
    w.start();
    EXPECT_EQ(w.done, 1);  // the flag is already false
  }
  {
    Waiting w;
    w.start();
    w.start();
    EXPECT_EQ(w.done, 0);
    w.active->store(true);  // the same value still counts as a change
    w.settle();
    EXPECT_EQ(w.done, 2);
  }
  {
    Waiting w;
    w.start();
    w.start();
    ASSERT_TRUE(sa::retire(*w.session));
    w.settle();
    EXPECT_EQ(w.done, 2);  // every pending wait over the session ends
    w.start();
    EXPECT_EQ(w.done, 3);  // a retired session's token is already cancelled
  }
}

TEST(LiveSessionWait, RetiredWaitsForTheRetirementOnlyAndEndsAtOnceAfterIt) {
  Waiting w;
  auto start = [&w] {
    asio::co_spawn(w.io, [&w]() -> asio::awaitable<void> {
      co_await sa::wait_retired(w.session);
      ++w.done;
    }, asio::detached);
    w.settle();
  };
  start();
  w.active->store(false);  // a change of the flag is not a retirement
  w.settle();
  EXPECT_EQ(w.done, 0);
  ASSERT_TRUE(sa::retire(*w.session));
  w.settle();
  EXPECT_EQ(w.done, 1);
  // A wait begun after the retirement finishes within the single settle() in start, without a
  // further event.
  start();
  EXPECT_EQ(w.done, 2);
}

}  // namespace crypto_live_session_wait_test
