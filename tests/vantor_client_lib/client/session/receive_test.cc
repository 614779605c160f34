// The download delivery of one live frame on a hand-moved clock: the assigned download rate's
// admission against the packet's and the session's time, the commit, and the stop signals that
// end it first, in their fixed order.
#include "vantor_client_lib/client/session/receive.h"

#include "vantor_client_lib/client/pacing/budgets.h"
#include "vantor_client_lib/download_pacing.h"
#include "vantor_client_lib/network/receiver/live/live_engine_fixture.h"

namespace client_session_receive_test {

using namespace live_engine_fixture;
namespace receive = vantor_client_lib::client::session::receive;
using Answer = ScriptedPacing::Answer;

// stops_ is constructed from signals_ while that is still empty, and the constructor body fills
// signals_ afterwards. The declaration order therefore matters: signals_ and waker_ must come
// before stops_, which is built from both. bench_ must come before waker_, which takes its
// executor from it.
class DownloadDeliveryTest : public ::testing::Test {
 protected:
  DownloadDeliveryTest() {
    recipient_ = bench_.manager->register_identity(new_identity(), std::make_shared<RecordingHandler>());
    session_ = establish(bench_, owner_, recipient_);
    // The second argument matches the value that the tests store to fire a signal: shutdown_ goes
    // from false to true, while identity_ starts true and fires on false.
    signals_ = {.shutdown = live::WatchSignal::subscribe(shutdown_, true),
                .connection_closed = live::WatchSignal::subscribe(closed_),
                .identity_changed = live::WatchSignal::subscribe(identity_, false),
                .lane_retired = live::WatchSignal::subscribe(retired_)};
    waker_->follow(signals_);
  }
  // A frame of a fresh packet, paced by `pacing`.
  live::LiveFrame frame(std::shared_ptr<vantor_client_lib::DownloadPacing> pacing, const Bytes& packet) {
    // Opening a packet leaves its number uncommitted, so the same bytes can be turned into several
    // frames before a delivery commits one of them. The recipient's own pacing is replaced before
    // opening, and the frame carries the size of the whole packet, which is what the pacing is
    // later asked for.
    auto decoded = wire_envelope::decode(packet).value();
    auto to = receiver::recipient_of(*bench_.manager, recipient_).value();
    to.entry.download_pacing = std::move(pacing);
    auto opened = receiver::open_session_packet(to, *decoded);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    return live::frame_of(std::move(to), std::move(*opened), packet.size());
  }
  std::future<receive::DownloadDeliveryOutcome> deliver(live::LiveFrame& f, std::optional<common::Instant> live_deadline = {}) {
    return bench_.start(
        receive::deliver_download({.stops = &stops_, .live_deadline = live_deadline, .clock = bench_.clock}, live::download_of(f)));
  }
  // Flattens both levels of the outcome into one string, so a test can compare a stop ("stop:
  // ..."), a success ("delivered") and an error text in the same way.
  static std::string error_of(receive::DownloadDeliveryOutcome outcome) {
    if (auto* stop = std::get_if<live::Stop>(&outcome)) return "stop: " + std::string(live::text(*stop));
    auto& result = std::get<receive::DeliveryResult>(outcome);
    return result ? "delivered" : result.error();
  }
  // Waits (10 s at most) until nothing sleeps on the clock.
  bool no_sleepers() const {
    // The sleep here is real time, because the bench clock stands still unless a test moves it.
    // The count is read once more after the loop, so running out of tries gives false.
    for (int i = 0; i < 10'000 && bench_.clock->sleepers() > 0; ++i) std::this_thread::sleep_for(1ms);
    return bench_.clock->sleepers() == 0;
  }
  // The packet opens again: its number was not committed.
  bool still_open(const Bytes& packet) { return static_cast<bool>(open(*bench_.manager, recipient_, packet)); }

  ManagerBench bench_{{}, nullptr, nullptr, clock_at_now()};
  Owner owner_;
  std::string recipient_;
  std::shared_ptr<sa::LiveSession> session_;
  std::shared_ptr<rt::Watch<bool>> shutdown_ = std::make_shared<rt::Watch<bool>>(false);
  std::shared_ptr<rt::Watch<bool>> closed_ = std::make_shared<rt::Watch<bool>>(false);
  std::shared_ptr<rt::Watch<bool>> identity_ = std::make_shared<rt::Watch<bool>>(true);
  std::shared_ptr<rt::Watch<bool>> retired_ = std::make_shared<rt::Watch<bool>>(false);
  live::LaneSignals signals_;
  std::shared_ptr<live::StopWaker> waker_ = std::make_shared<live::StopWaker>(bench_.runtime->executor());
  // The null third argument means no endpoint token takes part; the last test builds its own race
  // to add one.
  const live::LaneStopRace stops_{signals_, *waker_, nullptr};
};

TEST_F(DownloadDeliveryTest, AnAdmittedFrameIsCommittedOnceAndComesBackWithItsSender) {
  auto pacing = std::make_shared<ScriptedPacing>(Answer::Admit);
  const Bytes packet = make_packet(owner_, session_, recipient_, {.payload = Bytes{4, 2}});
  // Both frames are opened before either is delivered. The second one therefore gets past opening,
  // and its duplicate number has to be caught by the delivery itself.
  auto first = frame(pacing, packet);
  auto second = frame(pacing, packet);
  auto f = deliver(first);
  auto outcome = ManagerBench::got(f);
  auto* result = std::get_if<receive::DeliveryResult>(&outcome);
  ASSERT_TRUE(result && *result) << error_of(outcome);
  EXPECT_EQ((*result)->payload, (Bytes{4, 2}));
  EXPECT_EQ((*result)->sender, owner_.text());
  EXPECT_LE((*result)->valid_until, first.packet.session_deadline);
  // The pacing is charged for the whole packet as it came in, not for the two payload bytes.
  EXPECT_EQ(pacing->last_bytes.load(), packet.size());
  EXPECT_FALSE(still_open(packet));
  auto again = deliver(second);
  EXPECT_EQ(error_of(ManagerBench::got(again)), "Session record is duplicate or stale");
}

TEST_F(DownloadDeliveryTest, ThePacingDeadlineIsThePacketsTimeAndTheSessionsDeadline) {
  struct Case {
    Answer answer;
    std::string error;
  };
  // Both answers come when the pacing's deadline is reached. An admission at that moment is still
  // refused, since the time is checked again after the pacing has answered; the differing error
  // texts show which check ended the delivery.
  const std::vector<Case> cases = {
      {Answer::ExpireAtDeadline, "assigned download rate admission expired"},
      {Answer::AdmitAtDeadline, "authenticated session expired before download delivery"},
  };
  for (const auto& c : cases) {
    const Bytes packet = make_packet(owner_, session_, recipient_);
    auto paced = frame(std::make_shared<ScriptedPacing>(c.answer), packet);
    auto f = deliver(paced);
    // The delivery must already be sleeping on the clock before it moves. If the 10 s passed
    // first, the packet would be stale at the start and the pacing would not be reached.
    ASSERT_TRUE(bench_.clock->wait_for_sleepers(1)) << c.error;
    bench_.clock->advance(10s);
    EXPECT_EQ(error_of(ManagerBench::got(f)), c.error);
    EXPECT_TRUE(still_open(packet)) << c.error << ": the window is unchanged";
  }
  // A frame signed 9 s ago is stale before the pacing is asked.
  auto pacing = std::make_shared<ScriptedPacing>(Answer::Admit);
  auto stale = frame(pacing, make_packet(owner_, session_, recipient_));
  // The timestamp counts nanoseconds, so this is 9 s. It is changed after the packet was opened,
  // which means the refusal comes from the delivery's own check and not from opening.
  stale.packet.signed_timestamp -= 9'000'000'000;
  auto f = deliver(stale);
  EXPECT_EQ(error_of(ManagerBench::got(f)), "Signed packet timestamp is stale or too far in the future");
  EXPECT_EQ(pacing->calls.load(), 0);
}

// The budget the network manager gives each identity in the running host, paced by a relay's
// rate: a frame larger than its burst waits for credit on the clock and is delivered once it has
// accrued; one whose credit would come after the packet's deadline expires unadmitted.
TEST_F(DownloadDeliveryTest, TheIdentitysOwnDownloadBudgetPacesTheFrameAtTheRelaysRate) {
  struct Case {
    std::uint64_t bytes_per_second;
    std::chrono::seconds moved;
    std::string outcome;
  };
  // At 1,000 bytes per second, 1.6 s stands for about 1,600 missing bytes; moving 2 s covers that
  // and stays inside the packet's 9 s. At 100 bytes per second, 25 s stands for about 2,500 bytes,
  // so moving 10 s passes the deadline long before the credit is there.
  const std::vector<Case> cases = {
      {1'000, 2s, "delivered"},                                // about 1.6 s for the missing credit
      {100, 10s, "assigned download rate admission expired"},  // about 25 s, past the packet's 9 s
  };
  for (const auto& c : cases) {
    // Each case takes its budget from a new PacingBudgets, so credit spent or accrued in one case
    // does not carry over to the next. The returned pointer keeps the budget alive after the
    // temporary is gone.
    auto pacing = vantor_client_lib::client::pacing::PacingBudgets(bench_.clock).download(recipient_);
    // The cast is needed to see the budget's waiters; the raw pointer stays valid as long as
    // pacing is held.
    auto* budget = dynamic_cast<vantor_client_lib::download_pacing::DownloadBudget*>(pacing.get());
    ASSERT_NE(budget, nullptr);
    pacing->apply_assignment(1, vantor_client_lib::PacingPolicy{c.bytes_per_second, 4'096});
    const Bytes packet = make_packet(owner_, session_, recipient_, {.payload = Bytes(2'000, 7)});
    auto paced = frame(pacing, packet);
    auto f = deliver(paced);
    // Two waits must be in place before the clock moves: the budget's wait for credit, polled here
    // in real time, and the packet's deadline, which brings the clock's sleepers to two.
    for (int i = 0; i < 10'000 && budget->deadlines().waiters() != 1; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(budget->deadlines().waiters(), 1u) << c.outcome << ": waits for credit";
    ASSERT_TRUE(bench_.clock->wait_for_sleepers(2)) << c.outcome << ": and for the packet's deadline";
    bench_.clock->advance(c.moved);
    EXPECT_EQ(error_of(ManagerBench::got(f)), c.outcome);
    EXPECT_EQ(still_open(packet), c.outcome != "delivered") << c.outcome << ": committed only once delivered";
    // Whichever wait ends the delivery, the other one must be cancelled and not left on the clock.
    EXPECT_TRUE(no_sleepers()) << c.outcome;
  }
}

TEST_F(DownloadDeliveryTest, TheLiveDeadlineOfAStagedFrameEndsAPacingThatNeverAnswers) {
  const Bytes packet = make_packet(owner_, session_, recipient_);
  auto paced = frame(std::make_shared<ScriptedPacing>(Answer::Never), packet);
  // The deadline lies 500 ms ahead. Moving 1 s passes it but stays well short of the packet's 9 s,
  // so the expiry can be put down to the live deadline alone.
  auto f = deliver(paced, common::Instant(bench_.clock->now()).saturating_add(common::Duration::from_millis(500)));
  ASSERT_TRUE(bench_.clock->wait_for_sleepers(2));
  bench_.clock->advance(1s);
  EXPECT_EQ(error_of(ManagerBench::got(f)), "live receive deadline expired");
  EXPECT_TRUE(no_sleepers()) << "the pacing's timer was cancelled";
  EXPECT_TRUE(still_open(packet));
}

TEST_F(DownloadDeliveryTest, AShutdownWhilePacingEndsTheDeliveryAndItsTimer) {
  const Bytes packet = make_packet(owner_, session_, recipient_);
  auto paced = frame(std::make_shared<ScriptedPacing>(Answer::Never), packet);
  auto f = deliver(paced);
  // Without a live deadline there is one sleeper, the pacing's. The clock is not moved in this
  // test, so the stop signal is what ends the delivery.
  ASSERT_TRUE(bench_.clock->wait_for_sleepers(1));
  shutdown_->store(true);
  auto outcome = ManagerBench::got(f);
  ASSERT_TRUE(std::holds_alternative<live::Stop>(outcome)) << error_of(outcome);
  EXPECT_EQ(std::get<live::Stop>(outcome), live::Stop::Shutdown);
  EXPECT_TRUE(no_sleepers()) << "the pacing's timer was cancelled";
  EXPECT_TRUE(still_open(packet));
}

TEST_F(DownloadDeliveryTest, SignalsThatFiredAlreadyStopItBeforeThePacingIsAskedFirstInOrder) {
  auto pacing = std::make_shared<ScriptedPacing>(Answer::Admit);
  const Bytes packet = make_packet(owner_, session_, recipient_);
  auto paced = frame(pacing, packet);
  // Signals stay fired, and each step adds one that ranks higher: with retirement and identity
  // change both set, identity change is reported; once the connection is closed too, that is
  // reported instead.
  retired_->store(true);
  identity_->store(false);
  auto f = deliver(paced);
  auto outcome = ManagerBench::got(f);
  ASSERT_TRUE(std::holds_alternative<live::Stop>(outcome)) << error_of(outcome);
  EXPECT_EQ(std::get<live::Stop>(outcome), live::Stop::IdentityChanged);
  closed_->store(true);
  // The same frame is delivered again: a delivery that was stopped has committed nothing, so the
  // frame is still usable.
  auto f2 = deliver(paced);
  EXPECT_EQ(error_of(ManagerBench::got(f2)), "stop: live receive connection closed");
  // An endpoint's retirement comes last.
  rt::CancellationToken endpoint;
  endpoint.cancel();
  // The fixture's signals have fired by now and would win the race, so this one gets default
  // signals that follow no watch. That leaves the cancelled token as the reason to stop.
  live::LaneSignals quiet{};
  const live::LaneStopRace endpoint_only(quiet, *waker_, &endpoint);
  auto f3 = bench_.start(receive::deliver_download({.stops = &endpoint_only, .live_deadline = {}, .clock = bench_.clock},
                                                   live::download_of(paced)));
  EXPECT_EQ(error_of(ManagerBench::got(f3)), "stop: live receive endpoint retired");
  // Checked after three attempts, so none of the stops let a delivery reach the pacing, although
  // it would have admitted the frame.
  EXPECT_EQ(pacing->calls.load(), 0);
  EXPECT_TRUE(still_open(packet));
}

}  // namespace client_session_receive_test
