/*
 * Exercises two parts of a Home session's renewal: the frame that holds an encoded renew request,
 * and the step taken when the host stops acknowledging renewals. The frame tests change a real
 * sharing service and directory between calls, then decode the stored bytes to see which inputs
 * reached them. The recovery tests go through Harness::recover, which runs one step and then polls
 * an io_context by hand; the engine records each peer-session drop, and the refresh body parks on
 * a watch until the test releases it. That parked refresh lets a test run a second step while the
 * first one's refresh is still going.
 */
#include "mesh_vpn/service/renewal.h"

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/log.h"
#include "common/result.h"
#include "mesh_vpn/controller/sharing.h"

namespace mesh_vpn::service::renewal {
namespace service_renewal_test {

namespace asio = boost::asio;
using relay_lib::errors::PeerSessionError;

HomeSessionId session_id() {
  std::array<std::uint8_t, 16> bytes{};
  bytes.fill(0x5a);
  return *HomeSessionId::create(bytes);
}

// Generation 9 is an arbitrary non-zero value that the decoded request must carry unchanged.
// Passing 0 gives a session that cannot be encoded as a renewal, which the error test relies on.
RenewalSession session(std::uint64_t generation = 9) {
  return {.session_id = session_id(),
          .mode = config::HomeConnectionMode::HomeInternet,
          .strict_dns = true,
          .known_policy_generation = generation};
}

// EXPECT_TRUE records a failed decode without leaving the function, so a request still has to be
// returned; the one built here lets the caller's comparisons go on to fail normally. A frame that
// decodes to another kind of message makes std::get throw, which also fails the test.
HomeAdmissionRequest decode(const std::vector<std::uint8_t>& frame) {
  auto message = wire::control::decode_home_control(frame);
  EXPECT_TRUE(message) << (message ? "" : message.error().text());
  if (!message) return {.attempt_id = *HomeAttemptId::create(std::array<std::uint8_t, 16>{1})};
  return std::get<HomeAdmissionRequest>(*message);
}

// The run's sharing settings and sharing-link directory, as the frame reads them.
struct Sources {
  std::shared_ptr<controller::sharing::HomeSharingService> sharing =
      controller::sharing::HomeSharingService::create([] {});
  std::shared_ptr<sharing::link::DirectoryState> directory = std::make_shared<sharing::link::DirectoryState>();
  // The aliasing constructor of shared_ptr: the pointer is to the watch inside the service, but
  // the ownership is of the service itself. A frame that keeps this handle therefore keeps the
  // service alive too.
  std::shared_ptr<const common::rt::Watch<bool>> hidden() const { return {sharing, &sharing->hidden_watch()}; }
  // ASSERT_TRUE returns from this helper only, not from the calling test. The directory is applied
  // with no members, so between calls the revision alone differs.
  void apply_revision(std::uint64_t revision) {
    ASSERT_TRUE(sharing::link::apply_directory(*directory, {.revision = revision, .sharing = 0, .members = {}}));
  }
};

TEST(RenewalFrame, BuildEncodesARenewRequestOfTheSessionWithTheCurrentInputs) {
  Sources sources;
  sources.apply_revision(7);
  sources.sharing->set_visibility(config::SharingVisibility::Hidden);
  RenewalFrame frame(session(), sources.hidden(), sources.directory);
  // Constructing the frame encodes nothing; the bytes appear with the first successful build().
  EXPECT_TRUE(frame.frame().empty());
  ASSERT_TRUE(frame.build());

  const auto request = decode(frame.frame());
  EXPECT_EQ(request.version, 1);
  // 31 is 0b11111, the five lowest bits. The same mask is both offered and required, so the
  // request demands every capability it supports.
  EXPECT_EQ(request.supported_capabilities, 31u);
  EXPECT_EQ(request.required_capabilities, 31u);
  EXPECT_EQ(request.operation, HomeOperation::Renew);
  EXPECT_EQ(request.mode, config::HomeConnectionMode::HomeInternet);
  EXPECT_TRUE(request.strict_dns);
  EXPECT_EQ(request.session_id, session_id());
  EXPECT_EQ(request.known_policy_generation, 9u);
  EXPECT_FALSE(request.access_password);
  EXPECT_TRUE(request.sharing_hidden);
  EXPECT_EQ(request.directory_revision, 7u);
  EXPECT_EQ(frame.directory_revision(), 7u);
  EXPECT_TRUE(frame.sharing_hidden());
  // snapshot() yields the value and its version; the frame must remember the version it read, so
  // that a later change can be told from this state.
  EXPECT_EQ(frame.seen_version(), sources.sharing->hidden_watch().snapshot().second);
}

TEST(RenewalFrame, RefreshReencodesWithANewAttemptOnlyWhenAnInputChanged) {
  Sources sources;
  sources.apply_revision(3);
  RenewalFrame frame(session(), sources.hidden(), sources.directory);
  ASSERT_TRUE(frame.build());
  // A copy, not a reference: refresh() may replace the stored bytes, and the comparisons below
  // need them as first built.
  const auto built = frame.frame();

  // Unchanged inputs: the frame stays byte for byte, its attempt identifier included.
  ASSERT_TRUE(frame.refresh());
  ASSERT_TRUE(frame.refresh());
  EXPECT_EQ(frame.frame(), built);

  // Hidden and back to visible between two refreshes: the value is what counts, not the
  // version, though the version read is recorded.
  sources.sharing->set_visibility(config::SharingVisibility::Hidden);
  sources.sharing->set_visibility(config::SharingVisibility::Visible);
  ASSERT_TRUE(frame.refresh());
  EXPECT_EQ(frame.frame(), built);
  EXPECT_EQ(frame.seen_version(), sources.sharing->hidden_watch().snapshot().second);

  // From here the value really differs from the encoded one (visible), so the refresh must encode
  // again under a new attempt identifier.
  sources.sharing->set_visibility(config::SharingVisibility::Hidden);
  ASSERT_TRUE(frame.refresh());
  const auto hidden = decode(frame.frame());
  EXPECT_TRUE(hidden.sharing_hidden);
  EXPECT_NE(hidden.attempt_id, decode(built).attempt_id);

  // The visibility stays hidden, so the directory revision going from 3 to 4 is the only reason
  // for this re-encoding. The attempt is compared with the previous frame's, not with the first
  // one's.
  sources.apply_revision(4);
  ASSERT_TRUE(frame.refresh());
  const auto newer = decode(frame.frame());
  EXPECT_EQ(newer.directory_revision, 4u);
  EXPECT_TRUE(newer.sharing_hidden);
  EXPECT_NE(newer.attempt_id, hidden.attempt_id);
}

TEST(RenewalFrame, AnEncodingErrorIsReturnedAndNothingIsStored) {
  Sources sources;
  RenewalFrame frame(session(/*generation=*/0), sources.hidden(), sources.directory);  // a renewal needs one
  // Both calls run, in this order, while the list is built and before the first assertion. The
  // refresh thus meets a frame whose build failed: it must try to encode again and report the same
  // error, not take the inputs as unchanged.
  for (auto result : {frame.build(), frame.refresh()}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "VPN protocol error: Home admission operation fields are inconsistent");
  }
  EXPECT_TRUE(frame.frame().empty());
}

// The engine side: records the peer-session drops, fails them when told to.
class RecordingEngine final : public RenewalEngine {
 public:
  explicit RecordingEngine(asio::io_context& context) : executor_(context.get_executor()) {}
  asio::any_io_executor executor() const override { return executor_; }
  // The peer is recorded before the failure is returned, so a failed drop still shows in
  // `dropped`. The failure is copied out and stays set for later calls.
  common::Result<void, PeerSessionError> drop_peer_session(std::string_view peer) override {
    dropped.emplace_back(peer);
    if (failure) return std::unexpected(*failure);
    return {};
  }
  std::vector<std::string> dropped;
  std::optional<PeerSessionError> failure;

 private:
  asio::any_io_executor executor_;
};

// A refresh body that counts its starts and runs until released.
struct Refreshes {
  // The counter and the watch are shared pointers so that a running refresh owns them itself and
  // does not depend on this struct.
  std::shared_ptr<int> started = std::make_shared<int>(0);
  std::shared_ptr<common::rt::Watch<bool>> release = std::make_shared<common::rt::Watch<bool>>(false);

  // A static function with by-value parameters: a coroutine keeps its parameters in its own frame,
  // whereas the captures of a lambda coroutine would go with the closure. Holding `engine` this
  // way is what keeps the engine alive until the refresh ends.
  static asio::awaitable<void> body(std::shared_ptr<int> started, std::shared_ptr<common::rt::Watch<bool>> release,
                                    std::shared_ptr<RenewalEngine> engine) {
    ++*started;
    // If already released, the body ends without waiting. Otherwise it waits for one change after
    // the version just read and does not look at the value again, so the next store() after the
    // start is what ends it.
    auto [released, version] = release->snapshot();
    if (!released) co_await release->changed(version);
    (void)engine;  // held until the refresh ends
  }
  TopologyRefreshSlot::Refresh refresh() const {
    return [started = started, release = release](std::shared_ptr<RenewalEngine> engine) {
      return body(started, release, std::move(engine));
    };
  }
};

// Member order matters: `slot` is built from `refreshes`, and `context` comes first so that it is
// destroyed last, after the engine and the slot that use its executor.
struct Harness {
  asio::io_context context;
  std::shared_ptr<RecordingEngine> engine = std::make_shared<RecordingEngine>(context);
  std::shared_ptr<status::VpnRuntimeState> status = status::VpnRuntimeState::create();
  Refreshes refreshes;
  TopologyRefreshSlot slot{refreshes.refresh()};
  std::shared_ptr<common::log::CaptureSink> capture = std::make_shared<common::log::CaptureSink>();
  int notifications = 0;

  Harness() {
    common::log::install(*common::log::Filter::parse("warn"), {});
    common::log::add_sink(capture);
    status->set_observer([this] { ++notifications; });
  }
  ~Harness() { common::log::remove_sink(capture); }

  // poll() runs only what is ready, which takes the refresh as far as its wait on the watch. A
  // context that has run out of work is stopped and would run nothing more, hence the restart
  // before the next step.
  void recover(std::uint64_t elapsed_seconds) {
    recover_unacknowledged(engine, "host-identity", *status, common::Duration::from_secs(elapsed_seconds), slot);
    context.poll();
    context.restart();
  }
  std::vector<common::log::CaptureSink::Record> warnings(std::string_view message) const {
    std::vector<common::log::CaptureSink::Record> found;
    for (auto& record : capture->records()) {
      if (record.message == message) found.push_back(record);
    }
    return found;
  }
};

constexpr std::string_view kUnacknowledged = "VPN host has not acknowledged admission renewal; refreshing relay topology";
constexpr std::string_view kDropFailed = "VPN host peer session invalidation failed";

TEST(RecoverUnacknowledged, TwoRenewalsDuringOneRefreshSetTheStatusTwiceLogTwiceAndStartOneRefresh) {
  Harness h;
  // A baseline, so the count below does not depend on whether installing the observer already
  // notified.
  const int notified_at_start = h.notifications;

  h.recover(42);
  ASSERT_TRUE(h.slot.running());
  EXPECT_EQ(*h.refreshes.started, 1);
  auto first = h.status->snapshot();
  EXPECT_EQ(first.phase, status::kStarting);
  EXPECT_EQ(first.message, "Restoring authenticated VPN route");
  EXPECT_FALSE(first.refusal_reason);
  EXPECT_EQ(first.revision, 1u);

  h.recover(52);  // the refresh is still running
  EXPECT_EQ(*h.refreshes.started, 1);
  auto second = h.status->snapshot();
  EXPECT_EQ(second.revision, 1u) << "the second status is unchanged";
  EXPECT_EQ(second.message, first.message);
  // Two steps but one notification: setting the same status again neither moves the revision nor
  // calls the observer.
  EXPECT_EQ(h.notifications - notified_at_start, 1);

  auto warnings = h.warnings(kUnacknowledged);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].level, common::log::Level::Warn);
  EXPECT_EQ(warnings[0].target, "mesh_vpn::service::renewal");
  EXPECT_EQ(*warnings[0].field("elapsed_seconds"), "42");
  EXPECT_EQ(*warnings[1].field("elapsed_seconds"), "52");
  // The peer session is dropped at each step, even when the slot refuses a second refresh.
  EXPECT_EQ(h.engine->dropped, (std::vector<std::string>{"host-identity", "host-identity"}));
  EXPECT_TRUE(h.warnings(kDropFailed).empty());

  // The refresh holds the engine: it outlives the test's handle until the refresh ends.
  std::weak_ptr<RecordingEngine> engine = h.engine;
  // Moving empties the harness's handle and the reset drops the moved one, so what still holds the
  // engine afterwards is the parked refresh.
  auto kept = std::move(h.engine);
  kept.reset();
  EXPECT_FALSE(engine.expired());
  h.refreshes.release->store(true);
  h.context.run();
  EXPECT_TRUE(engine.expired());
  EXPECT_FALSE(h.slot.running());
}

TEST(RecoverUnacknowledged, AnEndedRefreshFreesTheSlotForTheNextOne) {
  Harness h;
  h.recover(20);
  h.refreshes.release->store(true);
  h.context.run();
  h.context.restart();
  EXPECT_FALSE(h.slot.running());

  // The watch must be false again before the next step; left at true, the second refresh would end
  // at once and the slot would not be seen running.
  h.refreshes.release->store(false);
  h.recover(30);
  EXPECT_EQ(*h.refreshes.started, 2);
  EXPECT_TRUE(h.slot.running());
  h.refreshes.release->store(true);
  h.context.run();
}

TEST(RecoverUnacknowledged, AFailedPeerSessionDropIsLoggedAndTheStepGoesOn) {
  using Kind = PeerSessionError::Kind;
  // The kinds are logged differently: a timeout appears as a security failure around the error's
  // own text, a transport failure as a mesh error with just its detail.
  const struct {
    PeerSessionError failure;
    std::string logged;
  } cases[] = {
      {{.kind = Kind::Timeout}, "security validation failed: " + PeerSessionError{.kind = Kind::Timeout}.text()},
      {{.kind = Kind::Transport, .detail = "relay connection closed"}, "mesh transport error: relay connection closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    Harness h;
    h.engine->failure = c.failure;
    h.recover(61);
    EXPECT_EQ(h.status->snapshot().message, "Restoring authenticated VPN route");
    EXPECT_EQ(*h.refreshes.started, 1);
    auto failed = h.warnings(kDropFailed);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].target, "mesh_vpn::service::renewal");
    EXPECT_EQ(*failed[0].field("error"), c.logged);
    EXPECT_EQ(h.warnings(kUnacknowledged).size(), 1u);
    // Lets the parked refresh end before the harness is destroyed.
    h.refreshes.release->store(true);
    h.context.run();
  }
}

}  // namespace service_renewal_test
}  // namespace mesh_vpn::service::renewal
