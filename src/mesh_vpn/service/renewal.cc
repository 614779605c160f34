/*
 * Keeps an admitted Home session alive by sending renewal requests to the host until the run is
 * cancelled or fails. `run` is a single loop over shared timing state: it encodes a request frame,
 * sends it from one task slot, and takes a new version of the acceptances watch as the host's
 * acknowledgement. When acknowledgements stay away or a send fails, it enters a reconnecting
 * episode, which drops the peer session and starts a relay refresh in a second slot. The timing
 * decisions are plain functions of a `RenewalTiming` and an instant, so the loop acts only on what
 * `next_action` returns and sleeps no later than `wake_instant`.
 */
#include "mesh_vpn/service/renewal.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "common/result.h"
#include "common/rt/notify.h"
#include "common/rt/optional_arm.h"
#include "common/rt/select.h"
#include "common/rt/task_set.h"
#include "mesh_vpn/service/home.h"

namespace mesh_vpn::service::renewal {
namespace {

constexpr std::string_view kTarget = "mesh_vpn::service::renewal";

// Sets the flag when the refresh's frame goes, whether it ended, failed or was never resumed.
struct EndMark {
  std::shared_ptr<std::atomic<bool>> ended;
  ~EndMark() { ended->store(true); }
};

// The function object is a copy held by this frame, so that a refresh whose body captures state
// outlives the slot that started it.
boost::asio::awaitable<bool> run_refresh(TopologyRefreshSlot::Refresh refresh, std::shared_ptr<RenewalEngine> engine,
                                         std::shared_ptr<std::atomic<bool>> ended) {
  EndMark mark{std::move(ended)};
  co_await refresh(std::move(engine));
  co_return true;
}

}  // namespace

RenewalFrame::RenewalFrame(RenewalSession session, std::shared_ptr<const common::rt::Watch<bool>> sharing_hidden,
                           std::shared_ptr<const sharing::link::DirectoryState> directory)
    : session_(std::move(session)),
      sharing_hidden_source_(std::move(sharing_hidden)),
      directory_source_(std::move(directory)) {}

// A missing source is not an error: without a directory the revision reads 0, and without the
// sharing watch the flag reads false and `seen_version_` keeps its value.
RenewalFrame::Inputs RenewalFrame::read_inputs() {
  bool hidden = false;
  if (sharing_hidden_source_) std::tie(hidden, seen_version_) = sharing_hidden_source_->snapshot();
  return {directory_source_ ? directory_source_->highest_revision.load() : 0, hidden};
}

// Each call draws a fresh attempt id. The members are replaced only after the encoding succeeded,
// so a failure leaves the previous frame, its attempt and the inputs it was built from in step
// with one another.
common::Result<void, VpnError> RenewalFrame::encode(Inputs inputs) {
  auto attempt = HomeAttemptId::draw();
  if (!attempt) return std::unexpected(attempt.error());
  const HomeAdmissionRequest request{
      .version = 1,
      .supported_capabilities = 31,
      .required_capabilities = 31,
      .attempt_id = *attempt,
      .operation = HomeOperation::Renew,
      .mode = session_.mode,
      .strict_dns = session_.strict_dns,
      .session_id = session_.session_id,
      .known_policy_generation = session_.known_policy_generation,
      .access_password = std::nullopt,
      .sharing_hidden = inputs.sharing_hidden,
      .directory_revision = inputs.directory_revision,
  };
  auto frame = wire::control::encode_home_request(request);
  if (!frame) return std::unexpected(frame.error());
  frame_ = std::move(*frame);
  attempt_ = *attempt;
  // What the frame was built from is kept for `refresh` to compare. With a frame built at revision
  // 7, a refresh that reads 7 and the same sharing flag keeps the frame and its attempt; one that
  // reads 8 encodes again under a new attempt.
  directory_revision_ = inputs.directory_revision;
  sharing_hidden_ = inputs.sharing_hidden;
  return {};
}

// Encodes even when the inputs are unchanged, because a new renewal needs a new attempt id;
// `refresh` is the call that may keep the old one.
common::Result<void, VpnError> RenewalFrame::build() { return encode(read_inputs()); }

common::Result<void, VpnError> RenewalFrame::refresh() {
  const Inputs inputs = read_inputs();
  if (!frame_.empty() && inputs.directory_revision == directory_revision_ && inputs.sharing_hidden == sharing_hidden_) {
    return {};
  }
  return encode(inputs);
}

struct TopologyRefreshSlot::Tasks {
  explicit Tasks(boost::asio::any_io_executor executor) : set(std::move(executor)) {}
  common::rt::TaskSet<bool> set;
};

TopologyRefreshSlot::TopologyRefreshSlot(Refresh refresh) : refresh_(std::move(refresh)) {}
// Defaulted here, where `Tasks` is a complete type, which destroying the owned pointer requires.
TopologyRefreshSlot::~TopologyRefreshSlot() = default;

// Starts at most one refresh at a time: false means one is still running and nothing was started.
// The task set is made on the first start, since the executor comes from the engine.
bool TopologyRefreshSlot::start(const std::shared_ptr<RenewalEngine>& engine) {
  if (running()) return false;
  if (!tasks_) tasks_ = std::make_unique<Tasks>(engine->executor());
  (void)tasks_->set.try_join_next();  // the end of the one before, if nobody took it
  // A flag of its own for each refresh, so that the frame of an earlier one can only mark its own
  // end and never that of the one started here.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  tasks_->set.spawn(run_refresh(refresh_, engine, ended));
  ended_ = std::move(ended);
  return true;
}

boost::asio::awaitable<void> TopologyRefreshSlot::stop() {
  if (!tasks_) co_return;
  tasks_->set.abort_all();
  co_await tasks_->set.join_all();
}

// Only waits; the result stays for `take_end`. With no refresh started, it waits on a local notify
// that nothing signals, so in a race this arm never wins.
boost::asio::awaitable<void> TopologyRefreshSlot::ended() const {
  if (tasks_ && !tasks_->set.empty()) {
    co_await tasks_->set.wait_ended();
    co_return;
  }
  common::rt::Notify never;
  co_await never.notified();
}

bool TopologyRefreshSlot::has_refresh() const { return tasks_ && !tasks_->set.empty(); }
// This and `has_ended` dereference `tasks_` without a check, so ask `has_refresh` first.
common::rt::Notify::Waiter TopologyRefreshSlot::end_waiter() const { return tasks_->set.ended_waiter().waiter(); }
bool TopologyRefreshSlot::has_ended() const { return tasks_->set.ended_waiter().look(); }

// The outer optional says whether an end was taken, the inner one holds the error text. Outer none
// is nothing to take, inner none is a refresh that completed, and a string is a task that failed.
// `run_refresh` returns true on every completion, so a string stands for a failure of the task
// itself.
std::optional<std::optional<std::string>> TopologyRefreshSlot::take_end() {
  if (!tasks_) return std::nullopt;
  auto joined = tasks_->set.try_join_next();
  if (!joined) return std::nullopt;
  if (*joined) return std::optional<std::string>{};
  return std::optional<std::string>(joined->error().text());
}

// Opens a reconnecting episode; the callers set `timing.reconnecting` first. A peer session that
// cannot be dropped is only logged and the refresh starts all the same. If one is already running,
// `start` refuses and that one serves.
void recover_unacknowledged(const std::shared_ptr<RenewalEngine>& engine, std::string_view host_identity,
                            status::VpnRuntimeState& status, common::Duration elapsed,
                            TopologyRefreshSlot& refresh) {
  status.set_status(status::kStarting, "Restoring authenticated VPN route", std::nullopt);
  common::log::warn(kTarget, "VPN host has not acknowledged admission renewal; refreshing relay topology",
                    {{"elapsed_seconds", elapsed.secs()}});
  if (auto dropped = engine->drop_peer_session(host_identity); !dropped) {
    common::log::warn(kTarget, "VPN host peer session invalidation failed",
                      {{"error", VpnError::from_relay_error(dropped.error()).text()}});
  }
  refresh.start(engine);
}

namespace {

// The earlier of the two instants. With `next_renewal` at 30, a `renewal_due` of 20 gives 20,
// while one of 40, or none, gives 30.
RenewalTiming::Instant due(const RenewalTiming& timing) {
  return timing.renewal_due && *timing.renewal_due < timing.next_renewal ? *timing.renewal_due : timing.next_renewal;
}

}  // namespace

// Expiry is looked at first and wins over everything else. Neither expiry nor the acknowledgement
// timeout waits for a worker; only sending does. Beyond returning the action, this updates
// `timing`, so call it once per decision.
std::optional<RenewalAction> next_action(RenewalTiming& timing, RenewalTiming::Instant now, bool no_worker) {
  if (now >= timing.expiry) return RenewalAction::Expired;
  // The `reconnecting` flag makes this fire once per episode. Setting `next_renewal` to now makes
  // a request due as soon as no worker is left.
  if (!timing.reconnecting && now >= timing.last_acknowledgement + kAcknowledgementTimeout) {
    timing.reconnecting = true;
    timing.next_renewal = now;
    return RenewalAction::StartReconnecting;
  }
  if (!no_worker) return std::nullopt;
  if (now >= due(timing)) {
    // Counted from now rather than from the missed instant, so a long delay leads to one request
    // and not a burst. `renewal_due` is cleared because, once past, it would make every later pass
    // due; `run` sets it again after an acceptance.
    timing.next_renewal = now + kRenewalInterval;
    timing.renewal_due.reset();
    return timing.reconnecting ? RenewalAction::SendReconnecting : RenewalAction::Send;
  }
  return std::nullopt;
}

// Must use the same conditions as `next_action`. With expiry at 100, the acknowledgement timeout
// at 60 and a request due at 50, the wake is 50 without a worker but 60 with one. Returning 50 in
// the second case would have `run` spin: the instant has passed, yet there is no action to take.
RenewalTiming::Instant wake_instant(const RenewalTiming& timing, bool no_worker) {
  RenewalTiming::Instant wake = timing.expiry;
  if (!timing.reconnecting) wake = std::min(wake, timing.last_acknowledgement + kAcknowledgementTimeout);
  if (no_worker) wake = std::min(wake, due(timing));
  return wake;
}

}  // namespace mesh_vpn::service::renewal

namespace mesh_vpn::service::renewal {
namespace {

namespace asio = boost::asio;
namespace rt = common::rt;
using SendTasks = rt::TaskSet<common::Result<void, VpnError>>;

// Aborts the slot's task and waits until it has ended, its result dropped.
asio::awaitable<void> stop_worker(SendTasks& slot) {
  slot.abort_all();
  co_await slot.join_all();
}

// Wakes on whatever may change the decision; the caller then looks at each in its order. One
// race of callback arms, in that order: no coroutine per source.
asio::awaitable<void> wake_on(const rt::CancellationToken& token, std::shared_ptr<rt::Watch<bool>> revoked,
                              const rt::Watch<std::uint64_t>& acceptances, std::uint64_t seen, const SendTasks& send,
                              const TopologyRefreshSlot& topology, rt::Clock& clock, RenewalTiming::Instant until) {
  // Without the flag, its watch answers at once (that the updates stopped): nothing to wait for.
  if (!revoked) co_return;
  namespace arm = rt::arm;
  // The reference stays valid because the `revoked` parameter, held in this coroutine's frame,
  // owns the watch.
  const auto& flag = *revoked;
  auto denied = arm::when([&flag] { return flag.change_waiter(); }, [&flag] { return flag.snapshot().first; });
  // Compared with the version the caller has already handled, so an acceptance that arrived before
  // the wait began ends it too.
  auto accepted = arm::when([&acceptances] { return acceptances.change_waiter(); },
                            [&acceptances, seen] { return acceptances.snapshot().second != seen; });
  // An empty send slot and a slot with no refresh started never end the wait.
  auto sent = send.empty() ? std::nullopt : std::optional(send.ended_waiter());
  auto refreshed = topology.has_refresh() ? std::optional(arm::when([&topology] { return topology.end_waiter(); },
                                                                    [&topology] { return topology.has_ended(); }))
                                          : std::nullopt;
  auto first = rt::first_of(rt::Race::Fixed, arm::cancelled(token), std::move(denied), std::move(accepted),
                            arm::optional(std::move(sent)), arm::optional(std::move(refreshed)), arm::timer(clock, until));
  (void)co_await std::move(first);
}

// The relay recovery of one reconnecting episode, bounded at 8 s; its failure is only logged.
asio::awaitable<void> refresh_topology(std::shared_ptr<RenewalMesh> mesh, std::shared_ptr<rt::Clock> clock) {
  // Index 0 is the recovery, index 1 the timer. The bound matters because `run` sends no request
  // while a refresh is running, so an endless recovery would hold back every renewal.
  auto raced = co_await rt::select_biased(mesh->recover_relay(), clock->sleep_until(clock->now() + kRelayRecoveryWait));
  std::optional<VpnError> failed;
  if (raced.index() == 1) {
    failed = VpnError::mesh(fmt::format("no relay recovered within {} seconds: {}", kRelayRecoveryWait.count(),
                                        "deadline has elapsed"));
  } else if (auto& recovered = std::get<0>(raced); !recovered) {
    failed = std::move(recovered.error());
  }
  if (failed)
    common::log::warn(kTarget, "VPN relay topology refresh did not recover a relay", {{"error", failed->text()}});
}

// Takes the mesh and the bytes by value: the task runs on after the statement that spawned it and
// must own both.
asio::awaitable<common::Result<void, VpnError>> send_request(std::shared_ptr<RenewalMesh> mesh,
                                                            std::vector<std::uint8_t> frame, bool first) {
  co_return co_await mesh->send_request(std::move(frame), first);
}

}  // namespace

// Each pass handles one event and then starts over, so the sources are always looked at in the
// same order: cancellation, revocation, acceptance, end of a send, end of a refresh, timers. Only
// a pass that finds nothing waits. Cancellation is the one way to a successful result.
asio::awaitable<common::Result<void, VpnError>> run(RenewalInputs inputs) {
  using Result = common::Result<void, VpnError>;
  auto clock = inputs.clock ? inputs.clock : rt::Clock::steady();
  auto mesh = inputs.mesh;
  const auto& authorization = inputs.authorization;
  auto executor = co_await asio::this_coro::executor;
  SendTasks send(executor);
  TopologyRefreshSlot topology([mesh, clock](std::shared_ptr<RenewalEngine>) { return refresh_topology(mesh, clock); });
  auto stop_all = [&]() -> asio::awaitable<void> {
    co_await stop_worker(send);
    co_await topology.stop();
  };

  // The authorization's expiry and renewal-due instant, and the peer session's end, as of now.
  RenewalTiming timing;
  // `timing` changes only after all three reads succeeded. The renewal is due at the earlier of
  // the endpoint deadline and the peer session's end: 90 and 70 give 70, and with no session
  // expiry it is 90.
  auto revalidate = [&]() -> Result {
    auto expiry = authorization.revalidate_for_renewal();
    if (!expiry) return std::unexpected(std::move(expiry.error()));
    auto due = authorization.endpoint_deadline();
    if (!due) return std::unexpected(std::move(due.error()));
    auto session = mesh->host_session_expiry();
    if (!session) return std::unexpected(std::move(session.error()));
    timing.expiry = *expiry;
    timing.renewal_due = *session && **session < *due ? **session : *due;
    return {};
  };
  RenewalFrame frame(inputs.session, inputs.sharing_hidden, inputs.directory);
  // Each new frame's attempt is the authorization's pending renewal, which the host loop matches.
  auto rebuild = [&](bool always) -> Result {
    // `begin_renewal` is called only when the attempt changed. A frame that `refresh` kept goes on
    // under the renewal already pending.
    const auto before = frame.attempt();
    auto built = always ? frame.build() : frame.refresh();
    if (!built) return built;
    if (frame.attempt() != before) return authorization.begin_renewal(*frame.attempt());
    return {};
  };

  const auto start = clock->now();
  if (auto ok = revalidate(); !ok) co_return ok;
  if (auto ok = rebuild(true); !ok) co_return ok;
  timing.next_renewal = start + kRenewalInterval;
  timing.last_acknowledgement = start;
  bool request_outstanding = false;
  auto revoked = inputs.status->watch_relay_revocation();
  // Acceptances up to this version predate the first request and do not count as its
  // acknowledgement.
  std::uint64_t seen = inputs.acceptances->snapshot().second;

  for (;;) {
    if (inputs.token.is_cancelled()) {
      co_await stop_all();
      co_return Result{};
    }
    // A missing watch is handled like a revocation; `watch_access_updates` supplies the error for
    // both.
    if (!revoked || revoked->snapshot().first) {
      co_await stop_all();
      common::log::warn(kTarget, "Home session ended: Ostrevane relays revoked this device");
      co_return std::unexpected(co_await home::watch_access_updates(revoked));
    }
    // No variable declared in a condition below: g++ 12 destroys one twice when a coroutine
    // leaves its block with `continue`.
    const std::uint64_t version = inputs.acceptances->snapshot().second;
    // Several acceptances between two passes count as one: with 4 seen and 6 read, this runs once
    // and goes on from 6. Both workers are stopped before the rebuild, so no send of the old
    // attempt is still running when the new one becomes pending.
    if (version != seen) {
      seen = version;
      co_await stop_all();
      request_outstanding = false;
      if (auto ok = rebuild(true); !ok) co_return ok;
      const auto now = clock->now();
      if (auto ok = revalidate(); !ok) co_return ok;
      const bool was_reconnecting = timing.reconnecting;
      timing.reconnecting = false;
      timing.last_acknowledgement = now;
      timing.next_renewal = now + kRenewalInterval;
      if (was_reconnecting) {
        mesh->mark_connected();
        inputs.status->set_status(status::kRunning, "Connected", std::nullopt);
      }
      continue;
    }
    auto sent = send.try_join_next();
    if (sent) {
      auto& ended = sent;
      // Two levels of failure: here the task itself failed, which ends the run. An error returned
      // by the mesh is handled below and only leads to reconnecting.
      if (!*ended) {
        co_await topology.stop();
        co_return std::unexpected(VpnError::state("VPN admission renewal send worker failed: " + ended->error().text()));
      }
      if (**ended) {
        // The request went out but is not yet accepted; only the acceptances watch tells that.
        // From here on the same attempt is repeated.
        request_outstanding = true;
      } else {
        common::log::warn(kTarget, "VPN admission renewal could not reach host", {{"error", (**ended).error().text()}});
        // Only the first failed send of an episode starts a recovery. Later ones are logged, and
        // the next try comes at the `next_renewal` that `next_action` set when it ordered the
        // send.
        if (!timing.reconnecting) {
          timing.reconnecting = true;
          timing.next_renewal = clock->now();
          recover_unacknowledged(mesh, inputs.gateway_identity, *inputs.status,
                                 common::Duration::from_chrono(clock->now() - timing.last_acknowledgement), topology);
        }
      }
      continue;
    }
    auto refreshed = topology.take_end();
    if (refreshed) {
      auto& ended = refreshed;
      // Only a failed task arrives here as an error; `refresh_topology` logs a relay that did not
      // recover and completes normally.
      if (*ended) {
        co_await stop_worker(send);
        co_return std::unexpected(VpnError::state("VPN relay topology refresh worker failed: " + **ended));
      }
      continue;
    }
    // A request waits for both slots to be free, so two sends never overlap and none runs beside a
    // refresh that this loop knows to be running.
    const bool no_worker = send.empty() && !topology.running();
    const auto wake = wake_instant(timing, no_worker);
    const auto now = clock->now();
    if (now >= wake) {
      const auto action = next_action(timing, now, no_worker);
      if (action == RenewalAction::Expired) {
        co_await stop_all();
        inputs.status->set_status(status::kStarting, "VPN host authorization expired while reconnecting", std::nullopt);
        co_return std::unexpected(VpnError::connection_timeout(inputs.gateway_identity));
      }
      if (action == RenewalAction::StartReconnecting) {
        recover_unacknowledged(mesh, inputs.gateway_identity, *inputs.status,
                               common::Duration::from_chrono(now - timing.last_acknowledgement), topology);
      } else if (action) {
        // Once a send of this attempt has succeeded, the frame is repeated unchanged, even if the
        // directory revision or sharing flag moved on, so the pending attempt stays the one the
        // host was sent. Before that, `rebuild(false)` picks up changed inputs. The last argument
        // of the send stays true until a send succeeds.
        if (!request_outstanding) {
          if (auto ok = rebuild(false); !ok) co_return ok;
        }
        send.spawn(send_request(mesh, frame.frame(), !request_outstanding));
      }
      continue;
    }
    co_await wake_on(inputs.token, revoked, *inputs.acceptances, seen, send, topology, *clock, wake);
  }
}

}  // namespace mesh_vpn::service::renewal
