// The connection handle's operations and the stream handles on a connection established by hand
// (handle_fixture.h): opening and accepting with their waits, the close on the last handle, the
// write path with its blocked writers and pacing admission, finish, reset, the stopped query,
// reads, read to end with its limit, the drop of either half, and the 0-RTT rejection.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "quic/runtime/handle_fixture.h"

namespace runtime_handles_test {

using namespace quic_runtime_test;
using quic::runtime::BiStreams;
using quic::runtime::ReadError;
using quic::runtime::ReadToEndError;
using quic::runtime::RecvStream;
using quic::runtime::SendStream;
using quic::runtime::StoppedError;
using quic::runtime::TransmissionSampleError;
using quic::runtime::WriteError;
namespace asio = boost::asio;

// Returns a view, not a copy: the characters must outlive every use of the span. Literals always
// do; a local payload has to be declared before the task that reads it and outlive that task's
// wait.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string text_of(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// The timer lives in the coroutine's own frame and on the awaiting coroutine's executor, so
// cancelling the sleep, as the losing side of an `||`, ends the timer with it.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

class Handles : public HandleTest {
 protected:
  // The connection is established here and not in a constructor, because a derived fixture's
  // constructor runs first and can still replace `limits_`.
  void SetUp() override { establish(limits_); }

  // A task running on its own; its result is read with `*future.get()`.
  template <typename T>
  std::future<std::optional<T>> spawn(asio::awaitable<T> task) {
    // The task runs on the runtime's executor and reports through a future, which leaves the
    // test's thread free to play the peer while the task waits.
    return asio::co_spawn(runtime_->executor(), optional_result(std::move(task)), asio::use_future);
  }
  // Waits out the whole of `d` when the task is indeed waiting, so each use costs 50 ms. It shows
  // only that nothing completed within that time. Ask before `get()`, which leaves the future
  // without a state to wait on.
  template <typename T>
  static bool still_pending(std::future<T>& f, std::chrono::milliseconds d = 50ms) {
    return f.wait_for(d) == std::future_status::timeout;
  }

  // Read once, by SetUp. A later change to it has no effect on the connection; the tests raise
  // limits through the peer_raises_ helpers instead.
  PeerLimits limits_;
};

// ---- opening and accepting --------------------------------------------------------------------

class NoStreamCredit : public Handles {
 protected:
  // With no bidirectional credit the first open_bi has to wait, while exactly one open_uni passes
  // before the next one waits.
  NoStreamCredit() { limits_ = PeerLimits{.bidi = 0, .uni = 1}; }
};

TEST_F(NoStreamCredit, OpenWaitsForThePeersLimitThenYieldsBothHalvesWithTwoHandles) {
  auto opening = spawn(connection_->open_bi());
  EXPECT_TRUE(still_pending(opening));
  // Counted while the open already waits, so the difference of two at the end is what the open
  // yields, one handle for each half. `opened` still has to be alive at that check.
  const std::size_t before = handle_count();
  peer_raises_streams(core::Dir::Bi, 1);
  ASSERT_EQ(opening.wait_for(5s), std::future_status::ready);
  auto opened = *opening.get();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->first.id(), core::StreamId::make(core::Side::Client, core::Dir::Bi, 0));
  EXPECT_EQ(opened->second.id(), opened->first.id());
  EXPECT_FALSE(opened->first.zero_rtt());  // opened after the handshake
  EXPECT_EQ(handle_count(), before + 2);
  // The waiting open left no waker behind.
  EXPECT_EQ(state_->stream_budget[0].size(), 0u);
}

TEST_F(NoStreamCredit, ConcurrentOpensAllWakeAndGetDistinctStreams) {
  std::vector<std::future<std::optional<quic::runtime::Opened<BiStreams>>>> opening;
  // All four wait on the same budget and the limit is then raised once, to 4. A wake-up that
  // reached only one waiter would leave the others to run into the five-second wait.
  for (int i = 0; i < 4; ++i) opening.push_back(spawn(connection_->open_bi()));
  EXPECT_TRUE(still_pending(opening.front()));
  peer_raises_streams(core::Dir::Bi, 4);
  // A set drops duplicates, so four entries at the end prove four different streams.
  std::set<std::uint64_t> ids;
  for (auto& f : opening) {
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    auto opened = *f.get();
    ASSERT_TRUE(opened);
    ids.insert(opened->first.id().value);
  }
  EXPECT_EQ(ids.size(), 4u);
}

TEST_F(NoStreamCredit, ThePollFormRegistersTheWakerAndAnAbandonedOpenWithdrawsIt) {
  rt::WakeSignal signal;
  // A poll answers in two layers: the outer one is empty while the open has to wait, and the inner
  // one holds the stream or the error. Only the waiting answer leaves the waker registered.
  auto first = connection_->poll_open_uni(signal.waker());
  ASSERT_TRUE(first && *first);  // the one stream the limit allows
  // Armed before the polls that register the waker, so that no wake-up can fall between
  // registering and listening.
  auto armed = signal.arm();
  EXPECT_FALSE(connection_->poll_open_uni(signal.waker()));
  EXPECT_FALSE(connection_->poll_open_uni(signal.waker()));  // polled again: still one entry
  EXPECT_EQ(state_->stream_budget[1].size(), 1u);
  // The limit is a total, as in QUIC's MAX_STREAMS, not an increment: 2 with one stream already
  // open leaves room for one more.
  peer_raises_streams(core::Dir::Uni, 2);
  EXPECT_TRUE(eventually([&] { return armed.notified(); }));
  auto second = connection_->poll_open_uni(signal.waker());
  ASSERT_TRUE(second && *second);

  // An awaited open abandoned by a deadline.
  auto abandoned = [this]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    // The `||` completes with the first side to succeed and cancels the other. Index 0 is the open
    // and index 1 the sleep; with no bidirectional credit the sleep wins, and the cancelled open
    // has to take its waker out of the budget.
    auto r = co_await (connection_->open_bi() || sleep_for(30ms));
    co_return r.index() == 0;
  };
  EXPECT_FALSE(await(abandoned()));
  EXPECT_EQ(state_->stream_budget[0].size(), 0u);
}

TEST_F(Handles, AcceptYieldsTheStreamsAlreadyReceivedThenTheTerminalError) {
  peer_sends(peer_stream(core::Dir::Uni, 0), 0, "first");
  peer_sends(peer_stream(core::Dir::Uni, 1), 0, "second", true);
  connection_times_out();
  // The accepts start only once the end is recorded, so all three run on an ended connection: two
  // drain the queue of received streams and the third, finding it empty, gets the error.
  ASSERT_TRUE(eventually([&] { return terminal_error().has_value(); }));
  auto a = await(connection_->accept_uni());
  auto b = await(connection_->accept_uni());
  auto c = await(connection_->accept_uni());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->id(), peer_stream(core::Dir::Uni, 0));
  EXPECT_EQ(b->id(), peer_stream(core::Dir::Uni, 1));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, core::ConnectionError::Kind::TimedOut);
  // Data received before the end is still read.
  auto chunk = await(b->read_chunk(100, true));
  ASSERT_TRUE(chunk && *chunk);
  EXPECT_EQ((*chunk)->bytes, bytes_of("second"));
  // The open fails with the terminal error too.
  auto opened = await(connection_->open_uni());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, core::ConnectionError::Kind::TimedOut);
}

TEST_F(Handles, AcceptWaitsForThePeersStream) {
  auto accepting = spawn(connection_->accept_bi());
  EXPECT_TRUE(still_pending(accepting));
  peer_sends(peer_stream(core::Dir::Bi, 0), 0, "hello");
  ASSERT_EQ(accepting.wait_for(5s), std::future_status::ready);
  auto accepted = *accepting.get();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->second.id(), peer_stream(core::Dir::Bi, 0));
  // The pair has the same order as one from open_bi: `first` is the half to write on, `second` the
  // half to read from.
  EXPECT_TRUE(await(accepted->first.write_all(bytes_of("answer"))));
}

// ---- the connection ---------------------------------------------------------------------------

TEST_F(Handles, ClosedWaitsForTheEndAndIsReadyAtOnceAfterIt) {
  auto closing = spawn(connection_->closed());
  EXPECT_TRUE(still_pending(closing));
  EXPECT_FALSE(connection_->close_reason()) << "a live connection has no end yet";
  // Another thread looks at the end while it happens: it sees none, or the whole reason.
  std::atomic<bool> closed{false};
  std::atomic<int> wrong{0};
  // The thread gets its own copy of the connection handle and does not touch the fixture's. Its
  // other captures are references to locals, so it has to be joined before they go.
  std::thread watcher([&, connection = *connection_] {
    for (;;) {
      // The flag is read before the reason. If it was already set, close() had returned before the
      // query, so a missing reason is an error. Read the other way round, a close landing between
      // the two reads would be counted as wrong.
      const bool after = closed.load();
      auto reason = connection.close_reason();
      if (reason && reason->kind != core::ConnectionError::Kind::LocallyClosed) ++wrong;
      if (after) {
        if (!reason) ++wrong;
        return;
      }
    }
  });
  connection_->close(42, bytes_of("bye"));
  closed = true;
  // No ASSERT may stand between the thread's start and this join: it would return early and
  // destroy a joinable thread, which terminates the program.
  watcher.join();
  EXPECT_EQ(wrong.load(), 0);
  ASSERT_EQ(closing.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(closing.get()->kind, core::ConnectionError::Kind::LocallyClosed);
  EXPECT_EQ(await(connection_->closed()).kind, core::ConnectionError::Kind::LocallyClosed);
  EXPECT_EQ(connection_->close_reason()->kind, core::ConnectionError::Kind::LocallyClosed);
}

TEST_F(Handles, AStreamHandleKeepsTheConnectionOpenUntilItGoes) {
  auto send = await(connection_->open_uni());
  ASSERT_TRUE(send);
  connection_.reset();  // the last connection handle
  // Gives the driver time to end the connection wrongly; without the pause the check below could
  // pass before a mistaken close had taken place.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(terminal_error());
  EXPECT_TRUE(await(send->write_all(bytes_of("still open"))));
  { auto gone = std::move(*send); }
  // The stream handle that ended in the block above was the last one, so the connection now
  // closes. The drained message follows from the driver's own thread, hence the polling.
  ASSERT_TRUE(eventually([&] {
    for (auto& m : inbox_->take())
      if (is_drained(m)) return true;
    return false;
  }));
}

TEST_F(Handles, PacingAdmissionAndTransmissionSamplesThroughTheHandle) {
  EXPECT_FALSE(connection_->admission_snapshot());
  auto send = await(connection_->open_uni());
  ASSERT_TRUE(send);
  EXPECT_TRUE(await(send->write_all(bytes_of("data"))));
  ASSERT_TRUE(send->finish());  // a sample observes a finished stream
  auto generation = send->register_transmission_sample();
  ASSERT_TRUE(generation) << generation.error().text();
  auto again = send->register_transmission_sample();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, TransmissionSampleError::Kind::RegistrationBusy);
  EXPECT_EQ(again.error().text(), "a transmission sample is already registered");
  // Asking with a generation that is not the registered one yields nothing and consumes nothing,
  // so the next call still finds the sample. Taking it empties the slot: a second take fails, and
  // a new registration is accepted where the earlier one was refused as busy.
  EXPECT_FALSE(connection_->take_recovery_sample(*generation + 1));
  EXPECT_TRUE(connection_->take_recovery_sample(*generation));
  EXPECT_FALSE(connection_->take_recovery_sample(*generation));
  EXPECT_TRUE(send->register_transmission_sample());  // room for a new one

  // Activation has to come before any stream data is accepted. The four bytes written above are
  // enough to refuse it, which is why the tests that need admission activate it before they open a
  // stream.
  auto activated = connection_->activate_pacing_admission();
  ASSERT_FALSE(activated);
  EXPECT_EQ(core::streams::text(activated.error()), "stream data was accepted before pacing admission activation");
}

TEST_F(Handles, TheExporterRefusesAZeroLengthOutput) {
  std::vector<std::uint8_t> none;
  auto r = connection_->export_keying_material(none, bytes_of("label"), bytes_of("context"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "export_keying_material with zero-length output");
  // The session never finished its handshake here, so it cannot export.
  std::vector<std::uint8_t> out(32);
  // A 32-byte output passes the length check, so this failure comes from the session itself and
  // has a different text.
  r = connection_->export_keying_material(out, bytes_of("label"), bytes_of("context"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "keying material export failed");
}

// ---- writes -----------------------------------------------------------------------------------

class SmallStreamCredit : public Handles {
 protected:
  // Only the stream's own credit is small; the other limits keep their defaults. A refused write
  // therefore waits on its stream and not in the connection's admission queue.
  SmallStreamCredit() { limits_ = PeerLimits{.stream_data = 1000}; }
};

TEST_F(SmallStreamCredit, ABlockedWriteWakesTheDriverAndGoesOnWithTheRest) {
  auto send = await(connection_->open_uni());
  ASSERT_TRUE(send);
  const std::string payload(3000, 'x');
  std::span<const std::uint8_t> remaining = bytes_of(payload);
  rt::WakeSignal signal;
  auto armed = signal.arm();
  // The driver registers its waker at the end of every step; the write takes it.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(state_->mutex);
    return state_->inner.driver_waker.has_value();
  }));
  // poll_write takes what the credit allows, moves `remaining` past it and stays pending while
  // anything is left: 3000 bytes less the credit of 1000 leave 2000.
  EXPECT_FALSE(send->poll_write(signal.waker(), remaining));
  EXPECT_EQ(remaining.size(), 2000u);  // the stream's credit was taken
  {
    std::lock_guard lock(state_->mutex);
    EXPECT_TRUE(state_->inner.blocked_writers.contains(send->id()));
  }
  peer_raises_stream_data(send->id(), 5000);
  EXPECT_TRUE(eventually([&] { return armed.notified(); }));
  // The same span is passed again, already advanced. Starting over from `payload` would write the
  // first 1000 bytes twice. The new total of 5000 covers the other 2000, so this call completes.
  auto done = send->poll_write(signal.waker(), remaining);
  ASSERT_TRUE(done && *done);
  EXPECT_TRUE(remaining.empty());
  // Declared after `send`, the lock is released before the handle's destructor runs, which matters
  // because dropping an unfinished half changes the connection's state. The same order holds in
  // the other tests that end under the lock.
  std::lock_guard lock(state_->mutex);
  EXPECT_FALSE(state_->inner.blocked_writers.contains(send->id()));
  EXPECT_EQ(state_->inner.core->streams.send_half(send->id())->buffer.offset, 3000u);
}

TEST_F(SmallStreamCredit, AnOwnedChunkIsHandedOverAsIs) {
  auto send = await(connection_->open_uni());
  ASSERT_TRUE(send);
  auto writing = spawn(send->write_chunk(core::Bytes::copy_of(std::string(1500, 'c'))));
  EXPECT_TRUE(still_pending(writing));
  // The raised total of 1500 equals the chunk's length: 1000 bytes went at once and the remaining
  // 500 fit exactly. A write that counted any byte twice would go on waiting.
  peer_raises_stream_data(send->id(), 1500);
  ASSERT_EQ(writing.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(*writing.get());
  EXPECT_TRUE(await(send->write_chunk(core::Bytes())));  // empty: done at once
}

// The relay transport's write form: it waits for credit as write_all does.
TEST_F(SmallStreamCredit, AWriteWithContextWaitsForCreditAndTakesEveryByte) {
  auto send = await(connection_->open_uni());
  ASSERT_TRUE(send);
  const std::string payload(1500, 'w');
  // The task borrows both the stream and the payload, so both have to stay in place until the
  // future is ready.
  auto writing = spawn(quic::runtime::send_stream::write_with_context(*send, bytes_of(payload)));
  EXPECT_TRUE(still_pending(writing));
  peer_raises_stream_data(send->id(), 1500);
  ASSERT_EQ(writing.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(*writing.get());
  std::lock_guard lock(state_->mutex);
  EXPECT_EQ(state_->inner.core->streams.send_half(send->id())->buffer.offset, 1500u);
}

TEST_F(SmallStreamCredit, AnAbandonedWriteWithdrawsItsAdmissionAndACompletedOneDoesNothing) {
  ASSERT_TRUE(connection_->activate_pacing_admission());
  auto send = await(connection_->open_uni());
  ASSERT_TRUE(send);
  const std::string payload(4000, 'y');
  auto abandoned = [&]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await (send->write_all(bytes_of(payload)) || sleep_for(50ms));
    co_return r.index() == 0;
  };
  EXPECT_FALSE(await(abandoned()));  // the deadline won
  {
    std::lock_guard lock(state_->mutex);
    auto& core = *state_->inner.core;
    // Three places could still name the abandoned writer: the handle layer's waker table, the
    // core's admission queue and the flag on the send half. A leftover in any of them would stand
    // for a write that no longer exists.
    EXPECT_FALSE(state_->inner.blocked_writers.contains(send->id()));
    EXPECT_EQ(core.streams.blocked_writers.node(send->id()), nullptr);
    EXPECT_FALSE(core.streams.find_send_half(send->id())->connection_blocked);
  }
  // A write that completes leaves no entry behind either; the bytes taken stay.
  peer_raises_stream_data(send->id(), 1 << 20);
  EXPECT_TRUE(await(send->write_all(bytes_of("z"))));
  std::lock_guard lock(state_->mutex);
  EXPECT_FALSE(state_->inner.blocked_writers.contains(send->id()));
  // Abandoning a write does not take back what the stream had accepted: the 1000 bytes that fitted
  // the first credit stay, and "z" makes 1001.
  EXPECT_EQ(state_->inner.core->streams.send_half(send->id())->buffer.offset, 1001u);
}

class SmallConnectionCredit : public Handles {
 protected:
  // Here the connection's credit is the small one, so a write is refused by the connection
  // although its stream would still take data.
  SmallConnectionCredit() { limits_ = PeerLimits{.data = 1000}; }
};

// Refused by the connection (its credit, send window or admission budget), a waiting write is
// queued for admission; abandoned, it leaves the queue.
TEST_F(SmallConnectionCredit, AnAbandonedWriteLeavesTheAdmissionQueue) {
  ASSERT_TRUE(connection_->activate_pacing_admission());
  auto send = await(connection_->open_uni());
  ASSERT_TRUE(send);
  const core::StreamId id = send->id();
  const std::string payload(4000, 'q');
  // Takes the mutex itself, so it must not be called with the lock held; the last use below
  // therefore comes before the test locks.
  auto queued = [&] {
    std::lock_guard lock(state_->mutex);
    auto& core = *state_->inner.core;
    return core.streams.blocked_writers.node(id) != nullptr && core.streams.find_send_half(id)->connection_blocked;
  };
  std::atomic<bool> seen_queued = false;
  auto abandoned = [&]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto watch = [&]() -> asio::awaitable<void> {
      // Looks every 2 ms and gives up after 100 looks, about 200 ms, so a write that never queues
      // fails the test and does not hang it.
      for (int i = 0; i < 100 && !seen_queued; ++i) {
        seen_queued = queued();
        co_await sleep_for(2ms);
      }
    };
    // The deadline side completes only when both the watch and the 20 ms sleep have. The write is
    // thus abandoned after it was seen in the queue, or after the watch gave up, and not before it
    // had a chance to wait.
    auto r = co_await (send->write_all(bytes_of(payload)) || (watch() && sleep_for(20ms)));
    co_return r.index() == 0;
  };
  EXPECT_FALSE(await(abandoned()));  // the deadline won
  EXPECT_TRUE(seen_queued) << "the write never waited in the admission queue";
  EXPECT_FALSE(queued());
  std::lock_guard lock(state_->mutex);
  EXPECT_FALSE(state_->inner.blocked_writers.contains(id));
  EXPECT_EQ(state_->inner.core->streams.send_half(id)->buffer.offset, 1000u);  // the credit was taken
}

TEST_F(Handles, FinishResetAndPriorityAnswerForTheStreamAlone) {
  auto send = await(connection_->open_uni());
  ASSERT_TRUE(send);
  EXPECT_TRUE(send->set_priority(-3));
  EXPECT_TRUE(send->finish());
  EXPECT_FALSE(send->finish());  // already finished
  // A finished half may still be reset, but a reset one is closed for good: the next reset and the
  // next write both report a closed stream.
  EXPECT_TRUE(send->reset(9));   // a finishing stream can still be reset
  auto again = send->reset(9);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "closed stream");
  auto write = await(send->write_all(bytes_of("late")));
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().text(), "closed stream");
  // The empty write never looks at the stream, nor at a failed connection.
  connection_times_out();
  ASSERT_TRUE(eventually([&] { return terminal_error().has_value(); }));
  EXPECT_TRUE(await(send->write_all({})));
  // The loss of the connection comes before the state of the stream: the same write on the same
  // reset stream answered "closed stream" while the connection lived.
  auto lost = await(send->write_all(bytes_of("x")));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, WriteError::Kind::ConnectionLost);
  EXPECT_EQ(lost.error().reason->kind, core::ConnectionError::Kind::TimedOut);
}

TEST_F(Handles, ThePeersStopReachesTheWriterTheStoppedQueryAndFinish) {
  auto opened = await(connection_->open_bi());
  ASSERT_TRUE(opened);
  SendStream& send = opened->first;
  auto stopped = spawn(send.stopped());
  EXPECT_TRUE(still_pending(stopped));
  peer_stops(send.id(), 7);
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  auto code = *stopped.get();
  // Success and code are separate layers: the outer check says that the query was answered without
  // an error, the inner optional holds the peer's code, or nothing if the stream closed without a
  // stop.
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, std::optional<std::uint64_t>(7));
  auto write = await(send.write_all(bytes_of("more")));
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error(), WriteError::stopped(7));
  EXPECT_EQ(write.error().text(), "sending stopped by peer: error 7");
  EXPECT_TRUE(send.finish());  // stopped counts as finished
}

TEST_F(Handles, TheStoppedQueryOutlivesItsHandleAndSeesTheEnd) {
  auto send = await(connection_->open_uni());
  ASSERT_TRUE(send);
  auto query = spawn(send->stopped());
  EXPECT_TRUE(still_pending(query));
  ASSERT_TRUE(send->reset(1));
  ASSERT_EQ(query.wait_for(5s), std::future_status::ready);
  auto answer = *query.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::nullopt);  // reset: closed, no code

  auto other = await(connection_->open_uni());
  ASSERT_TRUE(other);
  auto waiting = spawn(other->stopped());
  { auto gone = std::move(*other); }  // the query keeps its own handle
  // Dropping the handle finishes the stream's sending side, but that alone does not answer the
  // query; here only the loss of the connection does.
  EXPECT_TRUE(still_pending(waiting));
  connection_times_out();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto lost = *waiting.get();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, StoppedError::Kind::ConnectionLost);
}

TEST_F(Handles, DroppingAnUnfinishedSendHalfFinishesItOrResetsAStoppedOne) {
  auto plain = await(connection_->open_uni());
  auto stopped = await(connection_->open_uni());
  ASSERT_TRUE(plain && stopped);
  // The IDs are copied now because the handles are moved from and destroyed before the streams are
  // looked up again.
  const core::StreamId plain_id = plain->id(), stopped_id = stopped->id();
  peer_stops(stopped_id, 5);
  { auto a = std::move(*plain), b = std::move(*stopped); }
  std::lock_guard lock(state_->mutex);
  auto& streams = state_->inner.core->streams;
  // A plain drop keeps what was written and ends the stream in order. Once the peer has asked to
  // stop it no longer wants the data, so the drop resets that stream instead.
  EXPECT_EQ(streams.find_send_half(plain_id)->phase, core::streams::SendPhase::Finishing);
  EXPECT_EQ(streams.find_send_half(stopped_id)->phase, core::streams::SendPhase::ResetSent);
}

// ---- reads ------------------------------------------------------------------------------------

TEST_F(Handles, AReadAfterTheResetReportsItOnceThenTheEndAndTheDropStopsNothing) {
  peer_sends(peer_stream(core::Dir::Uni, 0), 0, "abc");
  auto recv = await(connection_->accept_uni());
  ASSERT_TRUE(recv);
  // Code 11 and a final size of 3, the length of "abc". QUIC treats a final size below what has
  // already arrived as an error of the connection.
  peer_resets(recv->id(), 11, 3);
  auto first = await(recv->read_chunk(100, true));
  // Data before the reset may or may not be delivered; the reset is reported once.
  while (first && *first) first = await(recv->read_chunk(100, true));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), ReadError::reset(core::VarInt::from_u32(11)));
  auto later = await(recv->read_chunk(100, true));
  // A successful read with nothing in it is the end of the stream, as distinct from an error. The
  // reset was consumed by the read that reported it.
  ASSERT_TRUE(later);
  EXPECT_FALSE(*later);
  { auto gone = std::move(*recv); }
  std::lock_guard lock(state_->mutex);
  // After the reset there is nothing left for the peer to stop, so the drop must not queue a
  // STOP_SENDING.
  EXPECT_TRUE(state_->inner.core->space(core::SpaceId::Data).pending.stop_sending.empty());
}

TEST_F(Handles, DroppingTheReceiveHalfEarlyStopsThePeerWithCodeZero) {
  peer_sends(peer_stream(core::Dir::Uni, 0), 0, "unread");
  auto recv = await(connection_->accept_uni());
  ASSERT_TRUE(recv);
  const core::StreamId id = recv->id();
  { auto gone = std::move(*recv); }
  // The driver was woken and sent the STOP_SENDING (code 0; its arrival is shown end to end).
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(state_->mutex);
    return state_->inner.core->counters.frame_tx.stop_sending == 1;
  }));
  std::lock_guard lock(state_->mutex);
  EXPECT_TRUE(state_->inner.core->streams.recv_halves.find(id)->half->stopped);
}

TEST_F(Handles, ReadsWaitForDataDeliverWhatCameBeforeTheEndThenTheError) {
  // An empty frame makes the stream exist, so that it can be accepted while there is still nothing
  // to read.
  peer_sends(peer_stream(core::Dir::Uni, 0), 0, "");
  auto recv = await(connection_->accept_uni());
  ASSERT_TRUE(recv);
  auto reading = spawn(recv->read_chunk(4, true));
  EXPECT_TRUE(still_pending(reading));
  peer_sends(recv->id(), 0, "abcdef");
  ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
  auto chunk = *reading.get();
  ASSERT_TRUE(chunk && *chunk);
  // The read takes four of the six bytes. The other two stay buffered at offset 4; after the
  // timeout they are delivered first, and only the read after them gets the error.
  EXPECT_EQ((*chunk)->bytes, bytes_of("abcd"));  // at most the maximum length
  connection_times_out();
  ASSERT_TRUE(eventually([&] { return terminal_error().has_value(); }));
  auto rest = await(recv->read_chunk(100, true));
  ASSERT_TRUE(rest && *rest);
  EXPECT_EQ((*rest)->offset, 4u);
  auto lost = await(recv->read_chunk(100, true));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, ReadError::Kind::ConnectionLost);
  EXPECT_EQ(lost.error().text(), "connection lost");
}

TEST_F(Handles, AnOrderedReadAfterAnUnorderedOneFails) {
  peer_sends(peer_stream(core::Dir::Uni, 0), 0, "abc");
  auto recv = await(connection_->accept_uni());
  ASSERT_TRUE(recv);
  ASSERT_TRUE(await(recv->read_chunk(1, false)));
  // Once a chunk has been read without order, the stream can no longer promise order, so this
  // fails although two of the three bytes are still unread.
  auto ordered = await(recv->read_chunk(1, true));
  ASSERT_FALSE(ordered);
  EXPECT_EQ(ordered.error().text(), "ordered read after unordered read");
}

// Each case: what the peer sends (offset, data, fin) in turn, the limit, and the outcome.
TEST_F(Handles, ReadToEndPlacesChunksByOffsetAndHoldsTheLimitOverAllThatArrived) {
  struct Piece {
    std::uint64_t offset;
    std::string data;
    bool fin;
  };
  // The limit covers the distance from the lowest offset to the highest end. In the last case the
  // first piece alone spans 60 to 110, only 50 bytes, but with the piece at 0 the span is 110,
  // over the limit of 100. In the overlapping case the resend covers 0 to 9 and the final piece 9
  // to 11, so eleven bytes come out, none of them twice.
  const struct {
    const char* name;
    std::size_t limit;
    std::vector<Piece> pieces;
    std::optional<std::string> result;  // none: "stream too long"
  } cases[] = {
      {"in order, exactly the limit", 6, {{0, "abc", false}, {3, "def", true}}, "abcdef"},
      {"in order, one over", 100, {{0, std::string(101, 'a'), true}}, std::nullopt},
      {"empty stream", 100, {{0, "", true}}, ""},
      {"out of order", 100, {{6, "ghi", true}, {0, "abc", false}, {3, "def", false}}, "abcdefghi"},
      // A resend that covers bytes already in hand as well as new ones.
      {"overlapping, out of order", 100, {{3, "def", false}, {9, "jk", true}, {0, "abcdefghi", false}}, "abcdefghijk"},
      // The high chunk first, then a low one: together they span more than the limit although
      // neither ends beyond the limit measured from its own start.
      {"out of order, span over the limit", 100,
       {{60, std::string(50, 'h'), true}, {0, std::string(20, 'l'), false}, {20, std::string(40, 'm'), false}},
       std::nullopt},
  };
  std::uint64_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses the next stream of the same connection. The index has to advance by one for
    // every case, so that the accept yields the stream just sent.
    const core::StreamId id = peer_stream(core::Dir::Uni, index++);
    peer_sends(id, c.pieces.front().offset, c.pieces.front().data, c.pieces.front().fin);
    auto recv = await(connection_->accept_uni());
    ASSERT_TRUE(recv);
    ASSERT_EQ(recv->id(), id);
    auto reading = spawn(recv->read_to_end(c.limit));
    for (std::size_t i = 1; i < c.pieces.size(); ++i) {
      // Without the pause, pieces could be put in order before the read sees any of them, and the
      // placing by offset would go untested.
      std::this_thread::sleep_for(10ms);  // each piece read before the next comes
      peer_sends(id, c.pieces[i].offset, c.pieces[i].data, c.pieces[i].fin);
    }
    ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
    auto whole = *reading.get();
    if (c.result) {
      ASSERT_TRUE(whole) << whole.error().text();
      EXPECT_EQ(text_of(*whole), *c.result);
    } else {
      ASSERT_FALSE(whole);
      EXPECT_EQ(whole.error(), ReadToEndError::too_long());
      EXPECT_EQ(whole.error().text(), "stream too long");
    }
  }
}

// The relay transport's name for read to end, with its limit.
TEST_F(Handles, ReadChunksGathersTheStreamWithinItsLimit) {
  const core::StreamId fits = peer_stream(core::Dir::Uni, 0), over = peer_stream(core::Dir::Uni, 1);
  peer_sends(fits, 0, "abc", true);
  peer_sends(over, 0, "abcd", true);
  auto first = await(connection_->accept_uni());
  auto second = await(connection_->accept_uni());
  ASSERT_TRUE(first && second);
  // The limit is inclusive: three bytes pass a limit of 3, four do not.
  auto whole = await(first->read_chunks(3));
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(text_of(*whole), "abc");
  auto too_long = await(second->read_chunks(3));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), ReadToEndError::too_long());
}

// ---- 0-RTT ------------------------------------------------------------------------------------

// Handles of streams opened during the handshake, on a client whose 0-RTT was not accepted.
TEST_F(Handles, AfterARejectedZeroRttTheStreamsOfTheHandshakeFailButResetSucceeds) {
  ASSERT_FALSE(state_->inner.core->accepted_0rtt);
  auto fresh = await(connection_->open_bi());
  ASSERT_TRUE(fresh);
  // Built by hand on the ID of a live stream, so that only the flag differs from `fresh`. The
  // refusals below therefore come from the flag and the unaccepted 0-RTT, not from the state of
  // the stream.
  SendStream send(*connection_, fresh->first.id(), /*zero_rtt=*/true);
  RecvStream recv(*connection_, fresh->first.id(), /*zero_rtt=*/true);
  auto write = await(send.write_all(bytes_of("early")));
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().kind, WriteError::Kind::ZeroRttRejected);
  EXPECT_EQ(write.error().text(), "0-RTT rejected");
  EXPECT_TRUE(send.reset(3));  // without effect
  EXPECT_EQ(send.register_transmission_sample().error().kind, TransmissionSampleError::Kind::ZeroRttRejected);
  EXPECT_EQ(await(send.stopped()).error().kind, StoppedError::Kind::ZeroRttRejected);
  EXPECT_EQ(await(recv.read_chunk(10, true)).error().kind, ReadError::Kind::ZeroRttRejected);
  std::lock_guard lock(state_->mutex);
  // Still in its first phase: neither the refused write nor the reset that reported success
  // reached the stream.
  EXPECT_EQ(state_->inner.core->streams.send_half(send.id())->phase, core::streams::SendPhase::Ready);
}

TEST(HandleErrors, Texts) {
  EXPECT_EQ(WriteError::of(WriteError::Kind::ConnectionLost).text(), "connection lost");
  EXPECT_EQ(fmt::format("{}", WriteError::stopped(0)), "sending stopped by peer: error 0");
  EXPECT_EQ(ReadToEndError::of(ReadError::reset(core::VarInt::from_u32(4))).text(),
            "read error: stream reset by peer: error 4");
  // The outer parentheses are needed because the macro would otherwise split the braced value at
  // its comma.
  EXPECT_EQ((StoppedError{StoppedError::Kind::ZeroRttRejected, {}}.text()), "0-RTT rejected");
  EXPECT_EQ(TransmissionSampleError{TransmissionSampleError::Kind::GenerationExhausted}.text(),
            "sample generation exhausted");
  // A refused registration reads as the stream table's refusal it comes from.
  using Refusal = core::streams::SampleRefusal;
  // The first three rows compare with the stream table's own texts and not with copies, so the two
  // layers cannot drift apart. The last row has no refusal behind it, as the rejection of 0-RTT is
  // an answer of the handle alone.
  const struct {
    TransmissionSampleError error;
    std::string_view text, debug;
  } samples[] = {
      {TransmissionSampleError::from(Refusal::Busy), core::streams::text(Refusal::Busy), "RegistrationBusy"},
      {TransmissionSampleError::from(Refusal::StreamUnavailable), core::streams::text(Refusal::StreamUnavailable),
       "StreamUnavailable"},
      {TransmissionSampleError::from(Refusal::GenerationExhausted), core::streams::text(Refusal::GenerationExhausted),
       "GenerationExhausted"},
      {TransmissionSampleError{TransmissionSampleError::Kind::ZeroRttRejected}, "0-RTT rejected", "ZeroRttRejected"},
  };
  for (const auto& c : samples) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(debug_string(c.error), c.debug);
  }
}

}  // namespace runtime_handles_test
