#include "mesh_vpn/pairing/host_task.h"

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "mesh_vpn/pairing/pairing_rig.h"
#include "support/test_clock.h"

namespace pairing_task_test {

using namespace pairing_rig;
namespace asio = boost::asio;

// The pairing host task of one run on a thread of its own, over a rig on a clock that tells when
// the task sleeps on it, with the phone comparing (its session bound).
struct TaskRig {
  Rig<support::TestClock> rig;
  support::PairingPeer phone = rig.device();
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  common::rt::CancellationToken token;
  std::future<common::Result<void, mesh_vpn::VpnError>> task;
  std::thread thread;
  std::size_t base = 0;

  // The begin's change left its stored wake-up, which the task takes at once: its first push
  // shows the comparison; `pushed` counts from after it.
  TaskRig() {
    EXPECT_EQ(rig.answer(phone, phone.begin()), "challenge");
    task = asio::co_spawn(io, host::run(rig.pairing, token), asio::use_future);
    thread = std::thread([this] { io.run(); });
    EXPECT_EQ(pushed(0), "comparing");
    base = 1;
  }
  ~TaskRig() {
    token.cancel();
    if (task.valid()) (void)task.wait_for(std::chrono::seconds(10));
    work.reset();
    io.stop();
    thread.join();
  }
  // The task waits for its next change or deadline: it sleeps until the pairing's deadline.
  bool waiting() {
    const auto deadline = host::lock_state(*rig.pairing)->active->deadline;
    return rig.clock->wait_for_sleeper(deadline);
  }
  // Whether a push from the `index`th on reads `label` (within 10 s of each push).
  bool pushed_from(std::size_t index, std::string_view label) {
    for (;; ++index) {
      const auto read = pushed(index);
      if (read == label) return true;
      if (read == "nothing pushed") return false;
    }
  }
  // What the phone read of the `index`th push.
  std::string pushed(std::size_t index) {
    index += base;
    auto sent = rig.transport->sends(index + 1);
    if (sent.size() <= index) return "nothing pushed";
    EXPECT_EQ(sent[index].first, phone.identity());
    return phone.take(sent[index].second);
  }
};

// Each change reaches the bound device as the pairing stands then: an administrator's decline,
// a failure with its kind, a deadline that passed while it waited.
TEST(PairingHostTask, PushesEachChangeAndTheDeadlineToTheBoundDevice) {
  {
    TaskRig t;
    ASSERT_TRUE(t.waiting());
    ASSERT_TRUE(host::decide(*t.rig.pairing, t.phone.challenge().pair_id, host::DeclineDecision{}));
    EXPECT_EQ(t.pushed(0), "rejected");
  }
  {
    TaskRig t;
    ASSERT_TRUE(t.waiting());
    host::fail_invitation(*t.rig.pairing, t.rig.invitation->invitation_id, 5);
    EXPECT_EQ(t.pushed(0), "failed registration_unavailable");
    EXPECT_EQ(std::get<mesh_vpn::pairing::StatusFailed>(*t.phone.last()).failure, 5);
  }
  {
    TaskRig t;
    ASSERT_TRUE(t.waiting());
    t.rig.clock->advance(host::kInvitationLifetime);
    EXPECT_EQ(t.pushed(0), "expired");
    EXPECT_EQ(t.rig.shown().state, host::PairingAuthorizationState(host::Expired{}));
  }
}

// A device whose session ended gets nothing, and the task goes on; once committed, the pairing has
// no deadline to wake at, only its changes.
TEST(PairingHostTask, AnEndedSessionGetsNothingAndACommittedPairingWakesOnlyOnChanges) {
  TaskRig t;
  ASSERT_TRUE(t.waiting());
  t.rig.transport->refusal = mesh_vpn::VpnError::security("Home payload has no matching live authenticated endpoint");
  host::limit_invitation(*t.rig.pairing, t.rig.invitation->invitation_id, t.rig.clock->now() + 100s).value();
  // The task took the change (it sleeps until the new deadline) and sent nothing.
  ASSERT_TRUE(t.waiting());
  EXPECT_EQ(t.rig.transport->sends(0).size(), 1u) << "only the first push";
  EXPECT_EQ(t.task.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  t.rig.transport->refusal.reset();
  ASSERT_EQ(t.rig.answer(t.phone, t.phone.approve()), "comparing");
  ASSERT_TRUE(host::commit_confirmed(*t.rig.pairing, t.phone.challenge().pair_id));
  ASSERT_NE(t.pushed(0), "nothing pushed");
  // The approval's and the commit's pushes end the task's sleeps, and none follows.
  bool asleep = true;
  for (int i = 0; i < 10'000 && asleep; ++i) {
    asleep = t.rig.clock->sleepers() != 0;
    if (asleep) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(asleep) << "a committed pairing has no deadline to wake at";
  t.rig.clock->advance(host::kInvitationLifetime);
  ASSERT_TRUE(host::finish(*t.rig.pairing, t.phone.challenge().pair_id, std::nullopt));
  EXPECT_TRUE(t.pushed_from(0, "paired"));
}

// A stop in the middle of a send ends the task without waiting for the send.
TEST(PairingHostTask, AStopDuringASendEndsTheTask) {
  TaskRig t;
  ASSERT_TRUE(t.waiting());
  {
    std::lock_guard lock(t.rig.transport->mutex);
    t.rig.transport->hold_sends = true;
  }
  ASSERT_TRUE(host::decide(*t.rig.pairing, t.phone.challenge().pair_id, host::DeclineDecision{}));
  {
    std::unique_lock lock(t.rig.transport->mutex);
    ASSERT_TRUE(t.rig.transport->changed.wait_for(lock, std::chrono::seconds(10),
                                                  [&] { return t.rig.transport->sends_started > 0; }));
  }
  t.token.cancel();
  ASSERT_EQ(t.task.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto ended = t.task.get();
  EXPECT_TRUE(ended) << ended.error().text();
}

}  // namespace pairing_task_test
