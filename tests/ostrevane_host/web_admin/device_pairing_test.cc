// Starting and following a device pairing over the administration's loopback server, with a real
// controller and Home runtime whose run state, host report and website the test sets: the start's
// refusals and its one host action lock, the relay-confirmation wait and the website's window on
// a hand-moved clock, the pairing view and its long poll, and the invitation's secret kept out of
// the log and the live stream.
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/hex.h"
#include "common/log.h"
#include "common/rt/channel.h"
#include "mesh_vpn/home_runtime/device_pairing/device_pairing.h"
#include "mesh_vpn/home_runtime/home_runtime.h"
#include "mesh_vpn/host_pairing/website_client.h"
#include "mesh_vpn/pairing/host.h"
#include "ostrevane_host/web_admin/devices/device_list.h"
#include "ostrevane_host/web_admin/devices/pairing.h"
#include "ostrevane_host/web_admin/devices/pairing_view.h"
#include "ostrevane_host/web_admin/scripted_admin.h"
#include "support/device_pairing_window.h"
#include "support/pairing_peer.h"
#include "support/pairing_phases.h"
#include "support/websocket_client.h"
#include "support/website_server.h"

namespace ostrevane_host::web_admin::supervisor::scripted_admin {
namespace {

namespace log = common::log;
namespace host = mesh_vpn::pairing::host;
namespace home_runtime = mesh_vpn::home_runtime;
using Report = mesh_vpn::mesh::host_reporting::HostReportState;
using mesh_vpn::controller::DevicePairingRefusal;

// The same sixteen bytes return in dashed text form in the path of the website call,
// 1b4e28ba-2fa1-4d2e-883f-0016d3cca427, so a change here must be made there too.
constexpr std::array<std::uint8_t, 16> kHost{0x1b, 0x4e, 0x28, 0xba, 0x2f, 0xa1, 0x4d, 0x2e,
                                             0x88, 0x3f, 0x00, 0x16, 0xd3, 0xcc, 0xa4, 0x27};

// Collects the log for as long as the object lives. It has to be created before the action under
// test, since records written earlier never reach its sink.
struct Capture {
  std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
  Capture() {
    // The trace filter lets the most detailed records through as well. A search that finds nothing
    // in the log would prove little at a narrower level.
    log::install(*log::Filter::parse("trace"), {});
    log::add_sink(sink);
  }
  // The sink was handed to the logger as a shared pointer, so it must be taken out explicitly;
  // otherwise it would go on collecting after this object is gone.
  ~Capture() { log::remove_sink(sink); }
  // Matches the whole message text and keeps the order of the records, so tests can tell by index
  // which start caused which warning.
  std::vector<log::CaptureSink::Record> named(std::string_view message) const {
    std::vector<log::CaptureSink::Record> found;
    for (auto& r : sink->records())
      if (r.message == message) found.push_back(r);
    return found;
  }
  // Flattens messages and fields into one searchable text, one "name=value" line for each field,
  // so that a value hidden in a field is found as well as one in a message. Level and target are
  // not part of it.
  std::string all() const {
    std::string text;
    for (const auto& r : sink->records()) {
      text += r.message + "\n";
      for (const auto& f : r.fields) text += f.name + "=" + f.value + "\n";
    }
    return text;
  }
};

// Joins the parts of a pairing start: a request passes through the administration to the Home
// runtime in home_, which asks website_ to open the window and keeps the outcome in its pairing
// host. Tests steer it through report(), window_, during_window_ and the clock, then read the
// result from the answer, the view or the recorded website calls. SetUp leaves everything ready,
// so an unchanged fixture gives a successful start, and each test spoils just the condition it is
// about.
class DevicePairing : public ScriptedAdmin {
 protected:
  void SetUp() override {
    // The base comes first because the controller, clock and file settings used below belong to
    // it.
    ScriptedAdmin::SetUp();
    auto runtime = controller_->home_runtime();
    ASSERT_TRUE(runtime);
    home_ = *runtime;
    // The test website's own PEM is given as the trusted root, which lets the client complete TLS
    // with a local server.
    auto http = mesh_vpn::host_pairing::website_client::WebsiteClient::create(
        {.origin = website_.origin(), .request_timeout = std::chrono::seconds(20), .trusted_roots_pem = website_.certificate_pem()});
    ASSERT_TRUE(http) << http.error();
    // The runtime as a VPN run leaves it: the website's client, a pairing host on the test's
    // clock with the run's enrollment queue, the run's record linked to the account.
    home_->reporting = {*http, std::make_shared<const std::string>(website_.origin())};
    home_->pairing = host::new_pairing_host(clock_);
    // The host takes the sending end, while the fixture keeps the receiving end in queue_ for the
    // whole test, as a running host would have both ends present.
    auto [sender, receiver] = common::rt::bounded_channel<host::PairId>(1);
    host::attach_enrollment_queue(*home_->pairing, std::move(sender));
    queue_.emplace(std::move(receiver));
    home_runtime::HomeRuntimeAttachment record;
    const std::string path = files_.config().identity_path.string();
    record.identity_path.assign(path.begin(), path.end());
    // The account link, `linked` and a linked_host_id equal to host_id together make the host
    // count as linked. The precheck test removes just the last of them and gets
    // account_not_linked.
    record.account_link = 1;
    record.display_name = "Living room";
    record.host_id = kHost;
    record.linked = true;
    record.linked_host_id = kHost;
    // Attaching the record is what makes the host count as running; attaching nullopt later turns
    // the same start into host_stopped.
    home_->attach(record);
    // A settled report with nothing pending lets a start go straight on to the website instead of
    // waiting on the clock.
    report(Report::Status::Available, false);
    cookie_ = sign_in();
    csrf_ = csrf_of(cookie_);
  }
  // Stores a report for the registry's current revision, the one a start looks for. With
  // Available, `pending` decides what happens: false lets the start continue, while nullopt makes
  // it wait for up to 60 seconds. A rejection goes with the status Rejected and ends the start at
  // once.
  void report(Report::Status status, std::optional<bool> pending,
              std::optional<mesh_vpn::mesh::host_reporting::HostReportRejection> rejection = std::nullopt) {
    home_->report_state->store(Report{.revision = home_->device_registry->revision(),
                                      .confirmed = {},
                                      .status = status,
                                      .rejection = rejection,
                                      .pending = pending});
  }
  // Blocks until the answer is there, so it suits only starts that need no clock movement in
  // between.
  Answer start() { return send("POST", "/api/devices/pairing", with(cookie_, csrf_)); }
  // Runs the start on a thread of its own, leaving the test thread free to move the clock. A
  // future from std::async waits for its thread when destroyed, so the test has to let the request
  // finish before the future goes out of scope.
  std::future<Answer> start_later() {
    return std::async(std::launch::async, [this] { return start(); });
  }
  // Sends the session cookie without a CSRF header, since reading the view needs only the session.
  // Without a query the view is answered at once.
  Answer pairing(std::string_view query = "") { return send("GET", "/api/devices/pairing" + std::string(query), with(cookie_)); }
  // Naming a revision turns the read into a long poll, which holds the request while the pairing
  // still has that revision. It therefore needs its own thread, like start_later().
  std::future<Answer> poll_later(std::uint64_t revision) {
    return std::async(std::launch::async, [this, revision] { return pairing("?revision=" + std::to_string(revision)); });
  }
  // Parsing with exceptions switched off yields a discarded value for text that is not JSON, so
  // parse itself does not throw out of the test.
  Json body(const Answer& answer) { return Json::parse(answer.body, nullptr, false); }
  // Counts by the end of the path, whatever host the path names. Zero shows that a start was
  // refused before the website was asked.
  std::size_t window_calls() const {
    std::size_t n = 0;
    for (const auto& r : website_.requests()) n += r.target.ends_with("/device-pairing") ? 1 : 0;
    return n;
  }
  // The revision moves with a change of the pairing, so equal values before and after a request
  // show that the request changed nothing.
  std::uint64_t revision() { return host::current_snapshot(*home_->pairing).revision; }

  // Atomic because the test thread sets it while the website's thread reads it.
  std::atomic<support::Window> window_{support::Window::Proposed};
  // Runs while the website answers a window call (on its thread).
  std::function<void()> during_window_;
  // Declared after window_ and during_window_ on purpose: members are destroyed in reverse order,
  // so the server, whose handler uses both through `this`, goes before them. Moving it above them
  // would let a late request reach destroyed members.
  support::WebsiteServer website_{[this](const support::WebsiteRequest& r) {
    if (r.method == "POST" && r.target.ends_with("/device-pairing")) {
      // The hook runs before window_ is read and before the answer leaves, so whatever it changes
      // has happened by the time the start sees the website's reply.
      if (during_window_) during_window_();
      return support::window_answer(window_.load(), r);
    }
    // Requests other than the window call get 404, so a start that asked for a different path
    // could not succeed by accident.
    support::WebsiteAnswer missing;
    missing.status = 404;
    return missing;
  }};
  // Shared with the controller, so a change made through this pointer is what the next request
  // sees.
  std::shared_ptr<home_runtime::HomeHostRuntime> home_;
  std::optional<host::EnrollmentReceiver> queue_;
  std::string cookie_;
  std::string csrf_;
};

// Follows one invitation through each place that names it: the start's answer, the invitation text
// as a device reads it, the website call and the status document. All must carry the same
// identifier.
TEST_F(DevicePairing, AStartAnswersTheInvitationItsPictureAndThePairingAndOpensTheWindow) {
  auto answer = start();
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto document = body(answer);
  // The comparison includes the order of the members, so moving one in the answer fails here even
  // when its value is right.
  std::vector<std::string> keys;
  for (const auto& [key, value] : document.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"invitation", "invitation_id", "expires_in_millis", "qr_svg", "pairing"}));
  support::PairingPeer device("device");
  // Reading returns an error if there is one, so nullopt means that a device accepts the text. The
  // checks after it use what the device read, not what the host claims.
  ASSERT_EQ(device.read_invitation(document["invitation"].get<std::string>()), std::nullopt);
  EXPECT_EQ(device.invitation().host_identity, home_->host_identity);
  EXPECT_EQ(device.invitation().remaining_millis, 300000u);
  EXPECT_EQ(document["invitation_id"], common::hex::encode(device.invitation().invitation_id));
  EXPECT_EQ(document["pairing"]["invitation_id"], document["invitation_id"]);
  EXPECT_EQ(document["pairing"]["state"], "inviting");
  // Accepts 299001 to 300000: never more than the full five minutes, and at most a second already
  // used up.
  EXPECT_LE(document["expires_in_millis"].get<std::uint64_t>(), 300000u);
  EXPECT_GT(document["expires_in_millis"].get<std::uint64_t>(), 299000u);
  EXPECT_NE(document["qr_svg"].get<std::string>().find("<svg"), std::string::npos) << document["qr_svg"];
  // Must stop the test when it fails, because back() on an empty list in the next line would be
  // undefined.
  ASSERT_EQ(window_calls(), 1u);
  const auto call = website_.requests().back();
  EXPECT_EQ(call.target, "/api/hosts/1b4e28ba-2fa1-4d2e-883f-0016d3cca427/device-pairing");
  // The invitation's identifier doubles as the operation id, which ties the website's window to
  // this one invitation.
  EXPECT_EQ(Json::parse(call.body)["operation_id"], document["invitation_id"]);
  EXPECT_EQ(support::token_claims(call)["scope"], "home:device-pairing");
  EXPECT_EQ(call.token_problem, "");
  // The view follows: the status document carries the same pairing.
  EXPECT_EQ(status_of(cookie_)["home_pairing"], document["pairing"]);
}

// The window refused or unreachable: the invitation ends as failed with byte 5, and the start
// answers 503 with the warning naming why.
TEST_F(DevicePairing, AWindowTheWebsiteDoesNotGiveWithdrawsTheInvitation) {
  Capture capture;
  // Each round starts a new pairing on the same host. That works because a failed invitation is no
  // longer open; one still inviting would make the next start answer 409.
  for (auto kind : {support::Window::PendingRelays, support::Window::ProposedPlusOne, support::Window::NotFound}) {
    SCOPED_TRACE(static_cast<int>(kind));
    window_ = kind;
    auto answer = start();
    EXPECT_EQ(answer.status, 503) << answer.body;
    EXPECT_EQ(body(answer), (Json{{"error", "pairing_unavailable"},
                                  {"message", "Ostrevane could not prepare device pairing. Try again shortly."}}));
    // The caller sees only the general 503, so the reason is checked in the view, where the
    // withdrawn invitation stays visible as failed.
    auto view = body(pairing());
    EXPECT_EQ(view["state"], "failed");
    EXPECT_EQ(view["failure"], "registration_unavailable");
    EXPECT_EQ(view["failure_message"], "Ostrevane could not confirm the device registration in time.");
  }
  {
    SCOPED_TRACE("a website with another authority's certificate");
    window_ = support::Window::Proposed;
    support::WebsiteServer impostor([](const support::WebsiteRequest& r) { return support::window_answer(support::Window::Proposed, r); },
                                    support::WebsiteCertificate::ForeignAuthority);
    auto http = mesh_vpn::host_pairing::website_client::WebsiteClient::create(
        {.origin = impostor.origin(), .request_timeout = std::chrono::seconds(20), .trusted_roots_pem = impostor.certificate_pem()});
    ASSERT_TRUE(http);
    // Client and origin are replaced together, so the next start goes to the impostor and checks
    // it against the root given to this client.
    home_->reporting = {*http, std::make_shared<const std::string>(impostor.origin())};
    auto answer = start();
    EXPECT_EQ(answer.status, 503) << answer.body;
    EXPECT_EQ(body(pairing())["failure"], "registration_unavailable");
    // The connection is given up during the TLS handshake, so no HTTP request, and with it no
    // token, reaches the server.
    EXPECT_TRUE(impostor.requests().empty());
  }
  auto warnings = capture.named("Ostrevane device pairing preparation failed");
  // Three refused windows and the impostor give four warnings, in that order: index 0 is
  // PendingRelays, 2 is NotFound and 3 is the failed connection. The count is asserted before the
  // list is indexed.
  ASSERT_EQ(warnings.size(), 4u);
  // Comparing only the end of the field leaves room for whatever context comes before the reason.
  EXPECT_TRUE(warnings[3].field("error")->ends_with("device pairing service unavailable"));
  EXPECT_EQ(warnings[0].target, "mesh_vpn::home_runtime::device_pairing");
  EXPECT_EQ(warnings[0].level, log::Level::Warn);
  EXPECT_TRUE(warnings[0].field("error")->ends_with("device pairing window unavailable")) << *warnings[0].field("error");
  EXPECT_TRUE(warnings[2].field("error")->ends_with("device pairing refused: 404 Not Found"));
}

// What changes while the website opens the window: the host reported unknown meanwhile fails the
// invitation with byte 3 (403), an invitation cancelled meanwhile answers 409 "changed".
TEST_F(DevicePairing, AChangeDuringTheWindowCallIsFoundAfterIt) {
  // At this moment the start has already passed its first readiness check, so the 403 can only
  // come from a second check after the website's answer.
  during_window_ = [this] { home_->status->set_unrecognised_host(kHost); };
  auto unlinked = start();
  EXPECT_EQ(unlinked.status, 403) << unlinked.body;
  EXPECT_EQ(body(unlinked)["error"], "account_not_linked");
  auto view = body(pairing());
  EXPECT_EQ(view["state"], "failed");
  EXPECT_EQ(view["failure"], "account_not_linked");
  EXPECT_EQ(view["failure_message"], "The Home host is not linked to a Ostrevane account.");

  // Has to be cleared before the second start, which would otherwise be refused by the first check
  // and never reach the hook.
  home_->status->set_unrecognised_host(std::nullopt);
  during_window_ = [this] {
    // The snapshot needs a name of its own, because get_if returns a pointer into it that must
    // stay valid through the cancel.
    auto current = host::current_snapshot(*home_->pairing);
    if (auto* inviting = std::get_if<host::Inviting>(&current.state)) {
      EXPECT_TRUE(host::cancel_invitation(*home_->pairing, inviting->invitation_id));
    }
  };
  auto changed = start();
  EXPECT_EQ(changed.status, 409) << changed.body;
  EXPECT_EQ(body(changed)["error"], "changed");
  EXPECT_EQ(body(pairing())["state"], "rejected") << "the cancel stands: the withdrawal finds no invitation";
}

// Both rejections are final for the current revision, but they reach the caller differently: an
// unknown host is an account problem (403), while refused metadata is reported as pairing being
// unavailable (503).
TEST_F(DevicePairing, TheReportDecidesBeforeAnyInvitation) {
  struct Case {
    const char* name;
    Report::Status status;
    std::optional<mesh_vpn::mesh::host_reporting::HostReportRejection> rejection;
    unsigned code;
    const char* error;
  };
  using Rejection = mesh_vpn::mesh::host_reporting::HostReportRejection;
  const Case cases[] = {
      {"unknown host", Report::Status::Rejected, Rejection::UnknownHost, 403, "account_not_linked"},
      {"invalid metadata", Report::Status::Rejected, Rejection::InvalidMetadata, 503, "pairing_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    report(c.status, false, c.rejection);
    auto answer = start();  // no wait: the report settles the registry's revision
    EXPECT_EQ(answer.status, c.code) << answer.body;
    EXPECT_EQ(body(answer)["error"], c.error);
  }
  // Checked once after both cases: no website call, an idle view and revision 0 together show that
  // neither start got as far as an invitation.
  EXPECT_EQ(window_calls(), 0u);
  EXPECT_EQ(body(pairing())["state"], "idle");
  EXPECT_EQ(revision(), 0u) << "no invitation was made";
}

// Asks the precheck directly and, at two points, the route as well, to show that a refusal there
// becomes the start's answer: 403 for an unlinked account and 409 for a stopped host.
TEST_F(DevicePairing, TheReadinessPrecheckFollowsTheRunStateAndTheUnrecognisedHost) {
  EXPECT_TRUE(home_runtime::device_pairing::precheck(*home_));
  // The array is 9 followed by fifteen zeros, which differs from kHost, so this host stays ready.
  // Only its own identifier counts against it.
  home_->status->set_unrecognised_host(std::array<std::uint8_t, 16>{9});
  EXPECT_TRUE(home_runtime::device_pairing::precheck(*home_)) << "another host's identifier";
  home_->status->set_unrecognised_host(kHost);
  EXPECT_EQ(home_runtime::device_pairing::precheck(*home_).error(), DevicePairingRefusal::account_not_linked());
  EXPECT_EQ(start().status, 403);
  home_->status->set_unrecognised_host(std::nullopt);  // an accepted report clears it
  EXPECT_TRUE(home_runtime::device_pairing::precheck(*home_));
  // Works on a copy, so the runtime sees the missing link only once the changed record is
  // attached. `linked` stays true here, which shows that the flag alone is not enough.
  auto record = *home_->state_snapshot();
  record.linked_host_id.reset();
  home_->attach(record);
  EXPECT_EQ(home_runtime::device_pairing::precheck(*home_).error(), DevicePairingRefusal::account_not_linked());
  home_->attach(std::nullopt);
  EXPECT_EQ(home_runtime::device_pairing::precheck(*home_).error(), DevicePairingRefusal::host_stopped());
  auto answer = start();
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(body(answer)["error"], "host_stopped");
}

// While a start waits for the relays, the host action lock is held: a second start and a DNS
// change are refused at once; the wait ends after 60 s on the clock with 503 and its warning.
TEST_F(DevicePairing, AStartWaitingForTheRelaysHoldsTheHostActionLock) {
  Capture capture;
  report(Report::Status::Available, std::nullopt);  // nothing reported yet
  // The clock stands still until the test moves it, so this deadline equals the one the start
  // computes for itself a moment later.
  const auto until = clock_->now() + std::chrono::seconds(60);
  auto waiting = start_later();
  // Waiting for the sleeper proves that the first start has taken the lock and is waiting. Without
  // this step the second start could come first and take the lock itself.
  ASSERT_TRUE(clock_->wait_for_sleeper(until));
  auto second = start();
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(body(second)["error"], "busy");
  auto dns = send("POST", "/api/dns", with(cookie_, csrf_) + "Content-Type: application/json\r\n",
                  R"({"dns_servers":["192.0.2.53"]})");
  EXPECT_EQ(dns.status, 409) << dns.body;
  // A report for an older revision, even accepted, does not end the wait.
  Report older;
  older.revision = home_->device_registry->revision() + 1;
  older.status = Report::Status::Available;
  older.pending = false;
  home_->report_state->store(older);
  ASSERT_TRUE(clock_->wait_for_sleeper(until));
  // Lands exactly on the deadline, which is enough to end the wait.
  clock_->advance(std::chrono::seconds(60));
  auto answer = waiting.get();
  EXPECT_EQ(answer.status, 503) << answer.body;
  EXPECT_EQ(body(answer)["error"], "pairing_unavailable");
  auto warnings = capture.named("Ostrevane device changes did not reach relay confirmation before pairing");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "mesh_vpn::home_runtime::device_pairing");
  // The wait lies before the website call, so a start that times out has opened no window.
  EXPECT_EQ(window_calls(), 0u);
  // The lock is free again, and a confirmed report lets the next start through.
  report(Report::Status::Available, false);
  EXPECT_EQ(start().status, 200);
  // The lock is free by now, so this refusal has another cause than the one above: the open
  // invitation itself.
  EXPECT_EQ(start().status, 409) << "a pairing is inviting: busy";
}

// The reverse: a stop that holds the lock refuses a start at once.
TEST_F(DevicePairing, AStartWhileAStopHoldsTheLockIsBusy) {
  // There must be a running host, since the stop below has to have something to hold on to.
  ASSERT_EQ(send("POST", "/api/start", with(cookie_, csrf_)).status, 200);
  // Set before the stop is sent, so that the stop stays in its "stopping" phase with the lock held
  // until the flag is cleared.
  runs_->hold_stop = true;
  auto stop = std::async(std::launch::async, [this] { return send("POST", "/api/stop", with(cookie_, csrf_)); });
  bool stopping = false;
  // Watches the status in real time, up to 1000 times 10 ms, or about ten seconds, because the
  // stop runs on another thread and the hand-moved clock has no say in it.
  for (int i = 0; i < 1000 && !stopping; ++i) {
    stopping = status_of(cookie_)["state"] == "stopping";
    if (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(stopping);
  auto answer = start();
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(body(answer)["error"], "busy");
  EXPECT_EQ(window_calls(), 0u);
  // Cleared before the result is awaited, since the stop cannot finish while it is held.
  runs_->hold_stop = false;
  ASSERT_EQ(stop.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(stop.get().status, 200);
}

// One host goes through four polls in turn, and the later blocks build on the earlier ones: the
// invitation made in the second block is the one that expires in the third.
TEST_F(DevicePairing, TheLongPollAnswersOnAChangeAtTheDeadlineOrAfter55Seconds) {
  const auto seen = revision();
  {
    SCOPED_TRACE("unchanged");
    auto polling = poll_later(seen);
    const auto until = clock_->now() + std::chrono::seconds(55);
    // The poll must be asleep before the clock moves. If it began afterwards, it would count its
    // 55 seconds from the new time and nothing would wake it.
    ASSERT_TRUE(clock_->wait_for_sleeper(until));
    clock_->advance(std::chrono::seconds(55));
    auto answer = polling.get();
    ASSERT_EQ(answer.status, 200) << answer.body;
    // Running out of time is a normal answer: 200 with the unchanged view, from which the client
    // can poll again.
    EXPECT_EQ(body(answer)["revision"], seen);
    EXPECT_EQ(body(answer)["state"], "idle");
  }
  std::optional<host::PairingInvitation> invitation;
  {
    SCOPED_TRACE("a change");
    auto polling = poll_later(seen);
    ASSERT_TRUE(clock_->wait_for_sleeper(clock_->now() + std::chrono::seconds(55)));
    // Made directly on the pairing host, past the route and the website, so the new revision alone
    // has to wake the poll; the clock is not moved in this block.
    auto started = host::start_invitation(*home_->pairing, home_->host_identity);
    ASSERT_TRUE(started);
    invitation = *started;
    auto answer = polling.get();
    // Starting an invitation is one change and raises the revision by exactly one.
    EXPECT_EQ(body(answer)["revision"], seen + 1);
    EXPECT_EQ(body(answer)["state"], "inviting");
    EXPECT_EQ(body(answer)["invitation_id"], common::hex::encode(invitation->invitation_id));
  }
  {
    SCOPED_TRACE("the invitation's deadline");
    // Ten seconds lie well before the poll's own limit of 55, so the poll has to sleep until the
    // earlier of the two times.
    const auto deadline = clock_->now() + std::chrono::seconds(10);
    ASSERT_TRUE(host::limit_invitation(*home_->pairing, invitation->invitation_id, deadline));
    // Reads the revision after the deadline was shortened, so the poll starts from the current
    // state and does not return at once.
    auto polling = poll_later(revision());
    // Finding a sleeper at the invitation's deadline, not at 55 seconds, shows which limit the
    // poll chose.
    ASSERT_TRUE(clock_->wait_for_sleeper(deadline));
    clock_->advance(std::chrono::seconds(10));
    auto answer = polling.get();
    EXPECT_EQ(body(answer)["state"], "expired") << answer.body;
  }
  {
    SCOPED_TRACE("a logout during the poll");
    // The session is valid when the poll begins and gone when it ends. The 401 shows that it is
    // checked again before the view is handed out.
    auto polling = poll_later(revision());
    const auto until = clock_->now() + std::chrono::seconds(55);
    ASSERT_TRUE(clock_->wait_for_sleeper(until));
    // Integer division accepts any 2xx status, for example 204 / 100 = 2.
    EXPECT_EQ(send("POST", "/api/logout", with(cookie_, csrf_)).status / 100, 2);
    clock_->advance(std::chrono::seconds(55));
    auto answer = polling.get();
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(body(answer), (Json{{"error", nullptr}, {"message", "Unauthorized"}}));
  }
}

// Each bad query gets the same 400 with and without a cookie, while the plain request without a
// cookie gets 401; together they show that the query is read before the session.
TEST_F(DevicePairing, AMalformedQueryIsRefusedBeforeTheSession) {
  for (std::string query : {"?revision=1&revision=2", "?revision=x", "?revision=-1"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(pairing(query).status, 400);
    EXPECT_EQ(send("GET", "/api/devices/pairing" + query).status, 400) << "no session";
  }
  EXPECT_EQ(send("GET", "/api/devices/pairing").status, 401);
  // The start needs its CSRF header.
  EXPECT_EQ(send("POST", "/api/devices/pairing", with(cookie_)).status, 403);
}

// The invitation's text and secret reach the start's answer only: not the log, not the live
// stream.
TEST_F(DevicePairing, TheInvitationStaysOutOfTheLogAndTheLiveStream) {
  // Set up ahead of the live connection and the start, so the log of both is searched.
  Capture capture;
  support::WebSocketClient live;
  // 101 is the HTTP status for switching protocols, so the stream is open before the start is sent
  // and cannot miss it.
  ASSERT_EQ(live.connect(admin_->port(), {.cookie = cookie_, .origin = std::string(kOrigin)}), 101);
  std::vector<std::string> messages;
  if (auto first = live.next()) messages.push_back(*first);
  auto answer = start();
  ASSERT_EQ(answer.status, 200) << answer.body;
  const std::string text = body(answer)["invitation"];
  support::PairingPeer device("device");
  ASSERT_EQ(device.read_invitation(text), std::nullopt);
  const auto& secret = device.invitation().secret.bytes();
  // The secret is searched for in two spellings beside the invitation text, hexadecimal and
  // URL-safe base64 without padding, because a leak need not use the form in which the invitation
  // carries it.
  const std::string secret_hex = common::hex::encode(secret);
  const std::string secret_base64 = common::base64::encode(secret, common::base64::kUrlSafeNoPad);
  // Until the live stream shows the invitation (its next status is due a moment later).
  clock_->advance(std::chrono::seconds(1));
  // Stops at the first message that shows the invitation, after twenty messages, or when the
  // client has none to give.
  for (int i = 0; i < 20; ++i) {
    auto next = live.next();
    if (!next) break;
    messages.push_back(*next);
    if (next->find("\"inviting\"") != std::string::npos) break;
  }
  std::string stream;
  for (const auto& m : messages) stream += m;
  // Gives the absence checks below their meaning: the stream did report this invitation, so its
  // text and secret were left out of a message that could have held them.
  EXPECT_NE(stream.find("\"inviting\""), std::string::npos) << stream;
  for (const auto& haystack : {stream, capture.all()}) {
    EXPECT_EQ(haystack.find(text), std::string::npos);
    EXPECT_EQ(haystack.find(secret_hex), std::string::npos);
    EXPECT_EQ(haystack.find(secret_base64), std::string::npos);
  }
}

// An administration state whose controller has no Home runtime, with a signed-in session: what a
// route answers it, run to its end.
struct WithoutHomeRuntime {
  WithoutHomeRuntime() {
    state->authentication = std::make_shared<authentication::AuthenticationState>(admin_storage::Configuration{}, clock);
    mesh_vpn::controller::VpnController::Options options;
    // The controller is given a run body that ends at once with success; these tests never start a
    // run.
    options.body = [](mesh_vpn::controller::RunInputs) -> asio::awaitable<common::Result<void, mesh_vpn::VpnError>> {
      co_return common::Result<void, mesh_vpn::VpnError>{};
    };
    // Static, so the folder is created on first use and shared by every instance, and it outlives
    // each controller that was given its path.
    static const support::TempDir downloads;
    options.download_folder = downloads.path();
    auto controller = mesh_vpn::controller::VpnController::create(std::move(options));
    EXPECT_TRUE(controller);
    if (controller) state->controller = std::move(*controller);
    // Issues the session straight from the authentication state, so the refusal under test cannot
    // be mistaken for a missing login.
    auto issued = authentication::issue_session(*state->authentication, authentication::CookieSecurity::Plain);
    EXPECT_TRUE(issued);
    // Keeps only the part before the first semicolon, since a request sends back the name and
    // value without the attributes: "a=b; Path=/" becomes "a=b". Without a semicolon the whole
    // text is kept.
    if (issued) cookie = std::string(issued->view().substr(0, issued->view().find(';')));
  }
  // Takes the route as a plain function pointer, so the pairing view and the device list share
  // this one way of being called.
  Response get(std::string target, asio::awaitable<Response> (*route)(ApiRequest)) {
    Request request{boost::beast::http::verb::get, target, 11};
    request.set(boost::beast::http::field::cookie, cookie);
    asio::io_context io;
    auto answer = asio::co_spawn(
        io, route(ApiRequest{state, authentication::CookieSecurity::Plain, asio::ip::make_address("127.0.0.1"), request}),
        asio::use_future);
    // The loop has to run before get(), because no other thread would carry the coroutine forward
    // and get() would wait forever.
    io.run();
    return answer.get();
  }
  std::shared_ptr<support::TestClock> clock = std::make_shared<support::TestClock>();
  std::shared_ptr<AdminState> state = std::make_shared<AdminState>();
  std::string cookie;
};

// Compared as a whole document, so the pairing view and the device list must refuse with the same
// code and the same sentence.
const Json kHostStopped{{"error", "host_stopped"}, {"message", "Start the Home host before adding a device."}};

// A controller without a Home runtime: the view is refused as host_stopped, with or without a
// revision, for a valid session.
TEST(PairingRoute, WithoutAHomeRuntimeTheViewIsHostStopped) {
  // The second target names a revision, yet it must be refused just as directly: without a pairing
  // host there is nothing to wait for.
  WithoutHomeRuntime admin;
  for (std::string target : {"/api/devices/pairing", "/api/devices/pairing?revision=0"}) {
    SCOPED_TRACE(target);
    auto response = admin.get(target, devices::get_pairing);
    EXPECT_EQ(response.result_int(), 409u);
    EXPECT_EQ(Json::parse(response.body()), kHostStopped);
  }
}

// Calls the view function alone, without a server. Bytes 0, 2 and 7 share the general word and
// sentence, so a byte without a meaning of its own still gives a readable answer.
TEST(PairingView, EachFailureByteHasItsWordAndSentence) {
  struct Case {
    std::uint8_t byte;
    const char* word;
    const char* message;
  };
  const Case cases[] = {
      {0, "unspecified", "The Home host could not finish enrolling this device."},
      {1, "capacity", "This Home host has no free device slot. Remove a device before adding another."},
      {2, "unspecified", "The Home host could not finish enrolling this device."},
      {3, "account_not_linked", "The Home host is not linked to a Ostrevane account."},
      {4, "identity_ownership", "This device already belongs to another Ostrevane host or account."},
      {5, "registration_unavailable", "Ostrevane could not confirm the device registration in time."},
      {6, "rejected", "Ostrevane rejected the device registration."},
      {7, "unspecified", "The Home host could not finish enrolling this device."},
  };
  for (const auto& c : cases) {
    // Converted to int because a std::uint8_t would be printed as a character.
    SCOPED_TRACE(int(c.byte));
    auto view = devices::pairing_view({.revision = 9, .state = host::Failed{.kind = c.byte}});
    EXPECT_EQ(view["state"], "failed");
    EXPECT_EQ(view["failure"], c.word);
    EXPECT_EQ(view["failure_message"], c.message);
  }
  host::Comparing comparing;
  comparing.client_identity = "client";
  comparing.client_name = "Phone";
  comparing.verification_code = "01234567";
  // Filled with a repeated byte so that the expected text is easy to derive: sixteen times 0xAB
  // becomes "ab" sixteen times, 32 digits in all.
  comparing.invitation_id.fill(0xAB);
  comparing.pair_id.fill(0x0C);
  comparing.transcript_digest.fill(0xEF);
  comparing.remaining_millis = 1234;
  auto view = devices::pairing_view({.revision = 4, .state = comparing});
  auto repeat = [](std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  EXPECT_EQ(view["invitation_id"], repeat("ab", 16));
  // The byte 0x0C must keep its leading zero; dropping it would shorten the identifier to sixteen
  // digits.
  EXPECT_EQ(view["pair_id"], "0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c");
  EXPECT_EQ(view["transcript_digest"], repeat("ef", 32));
  EXPECT_EQ(view["expires_in_millis"], 1234);
  EXPECT_EQ(view["host_approved"], true);
  EXPECT_EQ(view["failure"], nullptr);
}


// The device list, the cancel and the decision routes over the same administration.
class PairingAnswers : public DevicePairing {
 protected:
  // Has to differ from all zeros, which the decision route refuses as malformed, and its
  // hexadecimal text must contain letters, or the row with capitals would test nothing.
  static constexpr host::Bytes32 kDigest{0x5e, 0x11, 0xa0, 0x0d, 0x9c, 0x4b, 0x77, 0x21, 0x30, 0x6f, 0xe2, 0x8a, 0x01, 0xcd, 0x93, 0x44,
                                         0xb5, 0x02, 0x6a, 0xf1, 0x88, 0x3e, 0xd7, 0x19, 0x40, 0xab, 0x65, 0x0c, 0x27, 0xfe, 0x9d, 0x53};
  // Uses the signed-in session's token unless another is passed, and always declares the body as
  // JSON, even where a test sends broken text.
  Answer post(std::string_view path, const std::string& body, std::optional<std::string> csrf = std::nullopt) {
    return send("POST", path, with(cookie_, csrf.value_or(csrf_)) + "Content-Type: application/json\r\n", body);
  }
  Answer decide(const Json& body) { return post("/api/devices/pairing/decision", body.dump()); }
  Answer cancel(const std::string& id) { return post("/api/devices/pairing/cancel", Json{{"invitation_id", id}}.dump()); }
  // An invitation with a device comparing it; its pair id as hexadecimal text.
  std::string comparing() {
    // Keeps the invitation's identifier in the fixture, because the return value carries only the
    // pair id. Each call invites again, so no pairing may be open when it is made.
    invitation_ = support::pairing_phases::invite(*home_->pairing, home_->host_identity);
    return common::hex::encode(support::pairing_phases::compare(*home_->pairing, kDigest));
  }
  host::InvitationId invitation_{};
};

// These documents are compared whole. A malformed identifier has a null error code, while busy and
// changed name theirs, so a client can tell a bad request from a pairing that moved on.
const Json kUnprocessable{{"error", nullptr}, {"message", "Unprocessable Entity"}};
const Json kBusy{{"error", "busy"}, {"message", "Another device pairing is already in progress."}};
const Json kChanged{{"error", "changed"}, {"message", "The pairing changed. Check and compare the current code."}};

TEST_F(PairingAnswers, TheDeviceListAnswersTheRegistryAfterTheReadSession) {
  // The fixture registers no device, so the list is empty but still present as an array.
  auto answer = send("GET", "/api/devices", with(cookie_));
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(body(answer), (Json{{"devices", Json::array()}}));
  auto anonymous = send("GET", "/api/devices");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(body(anonymous), (Json{{"error", nullptr}, {"message", "Unauthorized"}}));
}

// Each body of the decision route against a device comparing with kDigest.
TEST_F(PairingAnswers, ADecisionIsRejectAloneOrOneNonZeroDigestOfTheCurrentTranscript) {
  const std::string digest = common::hex::encode(kDigest);
  auto upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto other = digest;
  // Changes one digit and keeps the text well formed: the digest starts with "5e", so the copy
  // starts with "0e". It is therefore refused as a different transcript (409) and not as malformed
  // (422).
  other[0] = other[0] == '0' ? '1' : '0';
  struct Case {
    const char* name;
    // A function instead of a finished document, because the pair id exists only after comparing()
    // has run for that case.
    std::function<Json(const std::string& pair)> body;
    int status;
    Json answer;  // null: the pairing view, in `state`
    const char* state;
  };
  // The order of checks shows in the status: a wrong length, a zero value, a non-hexadecimal digit
  // or a wrong mix of members gives 422, and only a well-formed body that names another pair or
  // digest gives 409. The identifier of 31 zeros and a 1 is the smallest that is not zero.
  const std::vector<Case> cases = {
      {"digest of 63", [&](auto& p) { return Json{{"pair_id", p}, {"digest", digest.substr(1)}}; }, 422, kUnprocessable, ""},
      {"digest of 65", [&](auto& p) { return Json{{"pair_id", p}, {"digest", digest + "0"}}; }, 422, kUnprocessable, ""},
      {"digest of 64 zeros", [&](auto& p) { return Json{{"pair_id", p}, {"digest", std::string(64, '0')}}; }, 422, kUnprocessable, ""},
      {"digest not hexadecimal", [&](auto& p) { return Json{{"pair_id", p}, {"digest", "g" + digest.substr(1)}}; }, 422, kUnprocessable, ""},
      {"digest and reject", [&](auto& p) { return Json{{"pair_id", p}, {"digest", digest}, {"reject", true}}; }, 422, kUnprocessable, ""},
      {"digest and reject false", [&](auto& p) { return Json{{"pair_id", p}, {"digest", digest}, {"reject", false}}; }, 422, kUnprocessable, ""},
      {"reject false alone", [&](auto& p) { return Json{{"pair_id", p}, {"reject", false}}; }, 422, kUnprocessable, ""},
      {"neither", [&](auto& p) { return Json{{"pair_id", p}}; }, 422, kUnprocessable, ""},
      {"pair id of 32 zeros", [&](auto&) { return Json{{"pair_id", std::string(32, '0')}, {"reject", true}}; }, 422, kUnprocessable, ""},
      {"pair id of 31", [&](auto& p) { return Json{{"pair_id", p.substr(1)}, {"reject", true}}; }, 422, kUnprocessable, ""},
      {"another pair id", [&](auto&) { return Json{{"pair_id", std::string(31, '0') + "1"}, {"reject", true}}; }, 409, kChanged, ""},
      {"another digest", [&](auto& p) { return Json{{"pair_id", p}, {"digest", other}}; }, 409, kChanged, ""},
      {"the digest, in capitals", [&](auto& p) { return Json{{"pair_id", p}, {"digest", upper}}; }, 200, nullptr, "comparing"},
      {"reject true alone", [&](auto& p) { return Json{{"pair_id", p}, {"reject", true}}; }, 200, nullptr, "rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pair = comparing();
    // Read after comparing(), which itself changes the pairing; taken earlier, the check for an
    // unchanged revision would fail.
    const auto before = revision();
    auto answer = decide(c.body(pair));
    ASSERT_EQ(answer.status, c.status) << answer.body;
    if (!c.answer.is_null()) {
      EXPECT_EQ(body(answer), c.answer);
      EXPECT_EQ(revision(), before) << "a refusal changes nothing";
    } else {
      // An approval leaves the state at "comparing", since the device still has to approve on its
      // side, whereas a rejection ends the pairing at once.
      EXPECT_EQ(body(answer)["state"], c.state);
      EXPECT_EQ(body(answer), status_of(cookie_)["home_pairing"]) << "the answer is the fresh view";
    }
    // Close what is left open for the next case.
    host::abort_active(*home_->pairing);
  }
}

// The comparing view as the approval answers it: every member in its place, the identifiers and
// the digest as lowercase hexadecimal of their full length.
TEST_F(PairingAnswers, AnApprovalAnswersTheComparingViewInItsOrder) {
  const auto pair = comparing();
  // Approving means sending back the digest the host is comparing; there is no separate approve
  // member.
  auto answer = decide(Json{{"pair_id", pair}, {"digest", common::hex::encode(kDigest)}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto view = body(answer);
  std::vector<std::string> keys;
  for (const auto& [key, value] : view.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"revision", "state", "invitation_id", "expires_in_millis", "pair_id", "client_identity",
                                            "client_name", "verification_code", "transcript_digest", "host_approved",
                                            "client_approved", "failure", "failure_message"}));
  // Checks length and alphabet together, so a capital letter or a dropped leading zero fails. The
  // expected lengths are two digits a byte: 32 for the sixteen-byte identifiers and 64 for the
  // digest.
  const auto lower_hex = [](const Json& text, std::size_t length) {
    const auto s = text.get<std::string>();
    return s.size() == length && s.find_first_not_of("0123456789abcdef") == std::string::npos;
  };
  EXPECT_TRUE(lower_hex(view["invitation_id"], 32)) << view["invitation_id"];
  EXPECT_TRUE(lower_hex(view["pair_id"], 32)) << view["pair_id"];
  EXPECT_TRUE(lower_hex(view["transcript_digest"], 64)) << view["transcript_digest"];
  EXPECT_EQ(view["pair_id"], pair);
  EXPECT_EQ(view["invitation_id"], common::hex::encode(invitation_));
  EXPECT_EQ(view["client_name"], "Kitchen tablet");
  EXPECT_EQ(view["verification_code"], "40718256");
}

TEST_F(PairingAnswers, ACancelClosesTheOpenInvitationOnly) {
  invitation_ = support::pairing_phases::invite(*home_->pairing, home_->host_identity);
  const auto id = common::hex::encode(invitation_);
  // The zero identifier and the one cut to 30 digits are refused for their form, while 31 zeros
  // and a 1 has the right form but names no open invitation, hence 409. None of the three closes
  // the real one, which the cancel after them still finds.
  EXPECT_EQ(body(cancel(std::string(32, '0'))), kUnprocessable);
  EXPECT_EQ(cancel(id.substr(2)).status, 422);
  auto other = cancel(std::string(31, '0') + "1");
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(body(other), kChanged);
  auto answer = cancel(id);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(body(answer)["state"], "rejected");
  // The same identifier succeeds only once, since the first cancel leaves no open invitation
  // behind.
  EXPECT_EQ(body(cancel(id)), kChanged) << "cancelled already";
  // An invitation that expired meanwhile is no longer the open one.
  invitation_ = support::pairing_phases::invite(*home_->pairing, home_->host_identity);
  // Moves the clock by the full lifetime and does nothing else, so the cancel itself has to notice
  // that time ran out.
  clock_->advance(host::kInvitationLifetime);
  auto late = cancel(common::hex::encode(invitation_));
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(body(late), kChanged);
  // The late cancel must not rewrite the outcome: the view says "expired", not "rejected".
  EXPECT_EQ(status_of(cookie_)["home_pairing"]["state"], "expired");
}

// The frame's order: the session before the identifiers, the lock before them too; without a
// pairing host, host_stopped.
TEST_F(PairingAnswers, TheSessionAndTheLockComeBeforeTheIdentifiers) {
  // A body that would earn 422 if it were read that far, so the 403 shows that the missing CSRF
  // header is found first.
  const Json zeros{{"invitation_id", std::string(32, '0')}};
  auto no_csrf = send("POST", "/api/devices/pairing/cancel", with(cookie_) + "Content-Type: application/json\r\n", zeros.dump());
  EXPECT_EQ(no_csrf.status, 403) << no_csrf.body;
  EXPECT_EQ(body(no_csrf)["error"], nullptr);
  // The single brace is not complete JSON and is answered in plain text, unlike the JSON refusals
  // that come from the route itself.
  auto not_json = post("/api/devices/pairing/decision", "{");
  EXPECT_EQ(not_json.status, 400) << "the body reader refuses first";
  EXPECT_EQ(not_json.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
  // Takes away only the pairing host while the session and the run record stay. The identifiers
  // sent next are well formed, so the 409 is not about their form.
  home_->pairing = nullptr;
  auto stopped = cancel(std::string(31, '0') + "1");
  EXPECT_EQ(stopped.status, 409);
  EXPECT_EQ(body(stopped)["error"], "host_stopped");
  EXPECT_EQ(decide(Json{{"pair_id", std::string(31, '0') + "1"}, {"reject", true}}).status, 409);
}

// A pairing start waiting for the relays holds the one lock: cancel and decision, even with
// bodies that would not parse, answer busy.
TEST_F(PairingAnswers, ACancelOrDecisionWhileAStartWaitsIsBusy) {
  // Without a pending state the start settles into its wait for the relays and keeps the lock,
  // which gives the requests below a steady moment to arrive in.
  report(Report::Status::Available, std::nullopt);
  const auto until = clock_->now() + std::chrono::seconds(60);
  auto waiting = start_later();
  ASSERT_TRUE(clock_->wait_for_sleeper(until));
  EXPECT_EQ(body(cancel(std::string(32, '1'))), kBusy);
  // Malformed values that answer 422 when the lock is free answer busy here, so the lock is tried
  // before the body's content is judged.
  EXPECT_EQ(body(cancel(std::string(32, '0'))), kBusy) << "the lock before the identifier";
  EXPECT_EQ(body(decide(Json{{"pair_id", std::string(32, '1')}, {"reject", true}})), kBusy);
  EXPECT_EQ(body(decide(Json{{"pair_id", std::string(32, '1')}, {"digest", std::string(64, '0')}})), kBusy);
  // Lets the waiting start run into its time limit; its thread must end before the fixture is
  // taken down.
  clock_->advance(std::chrono::seconds(60));
  EXPECT_EQ(waiting.get().status, 503);
}

// A DNS change restarting the running host holds the lock through its restart.
TEST_F(PairingAnswers, ACancelOrDecisionDuringADnsChangeIsBusy) {
  ASSERT_EQ(send("POST", "/api/start", with(cookie_, csrf_)).status, 200);
  // The DNS change has to stop the running host in order to restart it, so holding the stop keeps
  // that request, and its lock, in the middle of the restart.
  runs_->hold_stop = true;
  auto dns = std::async(std::launch::async, [this] { return post("/api/dns", R"({"dns_servers":["192.0.2.53"]})"); });
  bool stopping = false;
  // Polls in real time for up to 2000 times 10 ms, about twenty seconds, until the status shows
  // that the restart has reached its stop.
  for (int i = 0; i < 2000 && !stopping; ++i) {
    stopping = status_of(cookie_)["state"] == "stopping";
    if (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(stopping);
  // A zero identifier again, which shows that the order of lock and identifier does not depend on
  // which action holds the lock.
  EXPECT_EQ(body(cancel(std::string(32, '0'))), kBusy);
  EXPECT_EQ(body(decide(Json{{"pair_id", std::string(32, '1')}, {"reject", true}})), kBusy);
  // Once released, the DNS change must still complete with 200: the refused requests have not
  // disturbed it.
  runs_->hold_stop = false;
  ASSERT_EQ(dns.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(dns.get().status, 200);
}

// Without a Home runtime the device list is refused as host_stopped.
TEST(DeviceList, WithoutAHomeRuntimeItIsHostStopped) {
  WithoutHomeRuntime admin;
  // The list route is called with the same kind of session as the pairing view, so the 409 comes
  // from the missing runtime and not from authentication.
  auto response = admin.get("/api/devices", devices::list_devices);
  EXPECT_EQ(response.result_int(), 409u);
  EXPECT_EQ(Json::parse(response.body()), kHostStopped);
}

}  // namespace
}  // namespace ostrevane_host::web_admin::supervisor::scripted_admin
