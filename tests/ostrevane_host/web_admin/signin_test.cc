// Sign-in, the session routes and the host routes over the loopback server, against a real
// controller whose VPN run the test scripts, a hand-moved clock for the 90 s waits and a fake
// interface lister for the home-network detection.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "mesh_vpn/home_runtime/allowlist.h"
#include "mesh_vpn/home_runtime/home_runtime.h"
#include "mesh_vpn/storage/identity.h"
#include "mesh_vpn_runtime/admission/admission_fixture.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "ostrevane_host/web_admin/admin_client.h"
#include "ostrevane_host/web_admin/admin_harness.h"
#include "ostrevane_host/web_admin/scripted_admin.h"
#include "support/paths.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"

namespace ostrevane_host::web_admin::supervisor {
namespace web_admin_signin_test {

namespace asio = boost::asio;
namespace log = common::log;
namespace status = mesh_vpn::status;
using namespace std::chrono_literals;
using admin_client::Answer;
using Json = nlohmann::ordered_json;

using scripted_admin::argon2_hash;
using scripted_admin::shell;
using scripted_admin::kPassword;
using scripted_admin::Script;
using SignIn = scripted_admin::ScriptedAdmin;

// Counts attempts as it goes: one right and one wrong are verified, four malformed ones are not
// counted, six more wrong ones make eight, and the ninth gets 429 although its password is right.
TEST_F(SignIn, TheLoginRouteAnswersEachKindOfAttempt) {
  auto right = login(Json{{"password", kPassword}}.dump());
  EXPECT_EQ(right.status, 204);
  EXPECT_TRUE(right.body.empty());
  const auto cookie = right.header("Set-Cookie").value_or("");
  constexpr std::string_view name = "ostrevane_admin=";
  constexpr std::string_view attributes = "; Path=/; HttpOnly; SameSite=Strict; Max-Age=1200";
  // Pins the length first, so that the token can be cut out at a known place: 43 characters, as 32
  // bytes give in unpadded URL-safe base64.
  ASSERT_EQ(cookie.size(), name.size() + 43 + attributes.size()) << cookie;
  EXPECT_TRUE(cookie.starts_with(name) && cookie.ends_with(attributes)) << cookie;
  EXPECT_EQ(cookie.substr(name.size(), 43).find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);

  auto wrong = login(R"({"password":"wrong"})");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_TRUE(wrong.body.empty());
  EXPECT_FALSE(wrong.header("Set-Cookie"));
  // Refused before the throttle: none of these counts.
  EXPECT_EQ(login(Json{{"password", std::string(300, 'p')}}.dump()).status, 413);
  auto empty = login("{}");
  EXPECT_EQ(empty.status, 422);
  EXPECT_EQ(empty.body, "Failed to deserialize the JSON body into the target type: missing field `password` at line 1 column 2");
  EXPECT_EQ(login(R"({"password":"x"})", "text/plain").status, 415);
  EXPECT_EQ(login("").status, 400);
  // Eight verified attempts per loopback window: six more, then the ninth is refused.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(login(R"({"password":"wrong"})").status, 401) << i;
  EXPECT_EQ(login(Json{{"password", kPassword}}.dump()).status, 429);
  // The window is measured on the moved clock, so no real minute passes.
  clock_->advance(60s);
  EXPECT_EQ(login(Json{{"password", kPassword}}.dump()).status, 204) << "a new window";
}

TEST_F(SignIn, ASecondSignInDuringAVerificationIsRefusedAndThePageStillServes) {
  // In the argon2 tool's options this is 8 passes over 2^16 KiB, or 64 MiB, in one lane.
  start_admin(argon2_hash(kPassword, "-t 8 -m 16 -p 1"));  // slow enough to be caught verifying
  const auto right = Json{{"password", kPassword}}.dump();
  auto first = std::async(std::launch::async, [&] { return login(right).status; });
  // Whichever of the two reaches the verification first holds it; the other is refused at once,
  // even with the right password, while the page goes on being served.
  int second = 0;
  // Tries until the second sign-in has met the first one's verification or the first has finished,
  // for at most 200 rounds. The page is fetched in each round, so a verification that blocked the
  // server's loop would show up here.
  for (int i = 0; i < 200 && first.wait_for(0s) != std::future_status::ready; ++i) {
    EXPECT_EQ(send("GET", "/").status, 200);
    second = login(right).status;
    if (second == 429) break;
  }
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  const int first_status = first.get();
  // Both orders are right. If this thread's sign-in gets to the verification first, the one in the
  // other thread is the one refused.
  EXPECT_TRUE((first_status == 204 && second == 429) || (first_status == 429 && second == 204))
      << first_status << " " << second;
}

TEST_F(SignIn, AVerifierPastTheCostBoundsIsUnreadableAndNeverRun) {
  // 4 GiB of Argon2 memory, which the host would otherwise allocate for every attempt.
  start_admin("$argon2id$v=19$m=4194304,t=2,p=1$b3N0cmV2YW5lLXNhbHQ$4wS8b2qWZl6H3w6s3m5mV0m3k6m2x5Y8v1QJ0aZbq0A");
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  // The password does not matter here: a verifier outside the bounds answers 401, the same as a
  // wrong password.
  EXPECT_EQ(login(Json{{"password", kPassword}}.dump()).status, 401);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  // Linux gives ru_maxrss in KiB, as the highest value the process has reached, and the host runs
  // inside the test process. The limit is 64 MiB, while running the verifier would add about
  // 4194304 KiB.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KiB of peak memory grown by one sign-in";
}

TEST_F(SignIn, OnTheFirstRunEverySignInIs401AndUncounted) {
  start_admin(std::nullopt);
  // Twelve goes past the eight attempts that a window allows, so a counted attempt would turn the
  // ninth answer into 429.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(login(Json{{"password", kPassword}}.dump()).status, 401) << i;
}

TEST_F(SignIn, TheStatusDocumentNeedsASessionAndCarriesItsCsrfToken) {
  auto anonymous = send("GET", "/api/status");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_TRUE(anonymous.body.empty());
  const auto cookie = sign_in();
  auto answer = send("GET", "/api/status", with(cookie));
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Content-Type"), "application/json");
  // The ordered JSON type keeps the members as they were sent. The comparison below therefore
  // checks their order, and that none is missing or extra, besides their names.
  auto document = Json::parse(answer.body);
  std::vector<std::string> members;
  for (const auto& item : document.items()) members.push_back(item.key());
  const std::vector<std::string> order = {
      "host_name", "host_name_max_bytes", "home_network", "state", "message", "state_revision", "identity",
      "relays", "bytes_sent", "bytes_received", "administration_url", "allowed_network", "pairing_code_command",
      "dns_servers", "host_access", "host_forwarding", "startup", "account_linked", "account_unrecognised",
      "pending_account_pairing", "home_pairing", "pairing_error", "password_access", "file_sharing_enabled",
      "file_transfer_frames_refused", "lan_administration_url", "support_report", "csrf"};
  EXPECT_EQ(members, order);
  // The expected identity is read from the identity file directly, not through the host, so the
  // two can disagree.
  auto identity = mesh_vpn::storage::identity::public_id_of_file(files_.config().identity_path);
  ASSERT_TRUE(identity);
  EXPECT_EQ(document["identity"], *identity);
  EXPECT_EQ(document["state"], "stopped");
  EXPECT_EQ(document["startup"], "linux_foreground");  // a foreground host, not the user service
  EXPECT_EQ(document["administration_url"], "http://127.0.0.1:58443");
  EXPECT_EQ(document["home_network"]["interface"], "eth0");
  EXPECT_EQ(document["home_pairing"]["state"], "idle");
  // The member is present with a null value; it is not left out when there is no report.
  EXPECT_TRUE(document["support_report"].is_null());
  const std::string csrf = document["csrf"];
  EXPECT_EQ(csrf.size(), 43u);
  EXPECT_EQ(send("POST", "/api/logout", with(cookie, csrf)).status, 204) << "the token opens the next write";
}

TEST_F(SignIn, LogoutExpiresTheCookieOnlyWithTheCsrfToken) {
  const auto cookie = sign_in();
  const auto csrf = csrf_of(cookie);
  auto refused = send("POST", "/api/logout", with(cookie));
  EXPECT_EQ(refused.status, 403);
  EXPECT_TRUE(refused.body.empty());
  // A write refused for its missing CSRF token must not end the session, or another site could
  // sign the user out.
  EXPECT_EQ(send("GET", "/api/status", with(cookie)).status, 200) << "the session stays";
  auto answer = send("POST", "/api/logout", with(cookie, csrf));
  EXPECT_EQ(answer.status, 204);
  // The name and path match those of the sign-in cookie, which a browser needs in order to replace
  // it; an age of zero makes it drop the cookie.
  EXPECT_EQ(answer.header("Set-Cookie"), "ostrevane_admin=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  // The old cookie is sent again on purpose: the session has to end on the host as well, not just
  // in the browser.
  EXPECT_EQ(send("GET", "/api/status", with(cookie)).status, 401);
}

TEST_F(SignIn, StartAndStopFollowTheRunToItsPhase) {
  const auto cookie = sign_in();
  const auto csrf = csrf_of(cookie);
  auto stop = send("POST", "/api/stop", with(cookie, csrf));
  EXPECT_EQ(stop.status, 200) << "already stopped: at once";
  EXPECT_EQ(Json::parse(stop.body)["state"], "stopped");
  // The session alone does not allow a write; without the CSRF token the start is refused before
  // it reaches the controller.
  EXPECT_EQ(send("POST", "/api/start", with(cookie)).status, 403);

  auto started = send("POST", "/api/start", with(cookie, csrf));
  ASSERT_EQ(started.status, 200);
  // The answer already says running, so the route waited for the phase and did not reply as soon
  // as the run was launched.
  EXPECT_EQ(Json::parse(started.body)["state"], "running");
  EXPECT_EQ(Json::parse(started.body)["csrf"], csrf);
  EXPECT_EQ(send("POST", "/api/start", with(cookie, csrf)).status, 409) << "the controller refuses a second run";
  EXPECT_EQ(send("POST", "/api/stop", with(cookie, csrf)).status, 200);

  // A run that fails as it starts: 503 as soon as the failure is published, with no clock moved.
  script_->store(Script::Fail);
  EXPECT_EQ(send("POST", "/api/start", with(cookie, csrf)).status, 503);
  EXPECT_EQ(send("POST", "/api/stop", with(cookie, csrf)).status, 503) << "stopped in the failed phase";
}

TEST_F(SignIn, OneHostActionAtATimeAndNinetySecondsForTheRun) {
  const auto cookie = sign_in();
  const auto csrf = csrf_of(cookie);
  script_->store(Script::Hang);  // starts, never runs
  // Taken before the request is sent. The clock stands still until the test moves it, so the route
  // works out the same deadline.
  const auto deadline = clock_->now() + 90s;
  auto first = std::async(std::launch::async, [&] { return send("POST", "/api/start", with(cookie, csrf)); });
  // Waits until the route sleeps on that deadline. Only then is it certain that the first start
  // holds the host action. Without this wait the requests below could overtake it, or the clock
  // could move before the 90 s began.
  ASSERT_TRUE(clock_->wait_for_sleeper(deadline));
  EXPECT_EQ(send("POST", "/api/start", with(cookie, csrf)).status, 409) << "the first holds the host action";
  EXPECT_EQ(send("POST", "/api/stop", with(cookie, csrf)).status, 409);
  // Reading the status does not take the host action, so the page can follow a start that is still
  // waiting.
  EXPECT_EQ(send("GET", "/api/status", with(cookie)).status, 200);
  clock_->advance(90s);
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first.get().status, 504);
  // Shows two things: the timeout gave the host action back, and the run that never came up can
  // still be stopped.
  EXPECT_EQ(send("POST", "/api/stop", with(cookie, csrf)).status, 200) << "the lock was given back";
}

TEST_F(SignIn, AStartWhoseHomeNetworkCannotBeDetectedIsRefusedAndLogged) {
  auto capture = std::make_shared<log::CaptureSink>();
  log::install(*log::Filter::parse("warn"), {});
  log::add_sink(capture);
  const auto cookie = sign_in();
  const auto csrf = csrf_of(cookie);
  // Set after the sign-in, so that the failure meets only the detection made by the start.
  lister_->adapter_failure = common::Error("netlink is unavailable");
  EXPECT_EQ(send("POST", "/api/start", with(cookie, csrf)).status, 503);
  // The sink is removed before its records are read, so nothing more is added while the loop goes
  // through them.
  log::remove_sink(capture);
  bool warned = false;
  for (const auto& r : capture->records()) {
    if (r.message != "Ostrevane home-network detection could not complete") continue;
    warned = true;
    EXPECT_EQ(r.level, log::Level::Warn);
    EXPECT_EQ(r.target, "ostrevane_host::web_admin::home_network");
    ASSERT_NE(r.field("error"), nullptr);
    // The cause given by the lister must survive into the log field, since the 503 alone does not
    // tell which step failed.
    EXPECT_NE(r.field("error")->find("netlink is unavailable"), std::string::npos) << *r.field("error");
  }
  EXPECT_TRUE(warned);
  // Detection comes before the run, so a failed detection leaves the controller as it was.
  EXPECT_EQ(controller_->status_snapshot().phase, status::kStopped);
}

TEST_F(SignIn, AStartSavesAndAppliesOnlyAChangedHomeNetwork) {
  const auto cookie = sign_in();
  const auto csrf = csrf_of(cookie);
  const auto dns = files_.root() / "dns.toml";
  ASSERT_EQ(send("POST", "/api/start", with(cookie, csrf)).status, 200);
  // The absence of the file is the evidence: it would exist if the start had saved an unchanged
  // network.
  EXPECT_FALSE(std::filesystem::exists(dns)) << "nothing saved when detection changes nothing";
  ASSERT_EQ(send("POST", "/api/stop", with(cookie, csrf)).status, 200);
  // A second address on the interface is a changed home network: saved, then applied.
  lister_->adapters[0].addresses.push_back({support::raw_address("192.168.7.20"), 24});
  auto started = send("POST", "/api/start", with(cookie, csrf));
  ASSERT_EQ(started.status, 200);
  EXPECT_TRUE(std::filesystem::exists(dns));
  EXPECT_EQ(Json::parse(started.body)["home_network"]["networks"].size(), 2u);
  // Changed again while the run is active: the run restarts with it, and the start answers the
  // document of the restarted run rather than the refusal of a second run.
  lister_->adapters[0].addresses.push_back({support::raw_address("192.168.9.20"), 24});
  // A start during a run normally gets 409. Here the changed network makes it a restart, and the
  // third network in the answer shows that the new run has it.
  auto restarted = send("POST", "/api/start", with(cookie, csrf));
  ASSERT_EQ(restarted.status, 200);
  EXPECT_EQ(Json::parse(restarted.body)["state"], "running");
  EXPECT_EQ(Json::parse(restarted.body)["home_network"]["networks"].size(), 3u);
  EXPECT_EQ(send("POST", "/api/start", with(cookie, csrf)).status, 409) << "unchanged now: the run is refused";
}

TEST_F(SignIn, TheIdentityQrCodeReadsBackAsTheIdentity) {
  const auto cookie = sign_in();
  auto answer = send("GET", "/api/identity", with(cookie));
  ASSERT_EQ(answer.status, 200);
  auto document = Json::parse(answer.body);
  EXPECT_EQ(document["identity"], status_of(cookie)["identity"]);
  const std::string svg = document["qr_svg"];
  // Finds an attribute by a space, its name, an equals sign and a quote. The leading space keeps
  // width from matching inside a longer name such as stroke-width. The number starts after the
  // name plus those three characters: for width, 8 past the match. A missing attribute gives 0,
  // which fails the check of the width.
  auto attribute = [&svg](std::string_view name) {
    const auto at = svg.find(fmt::format(" {}=\"", name));
    return at == std::string::npos ? 0 : std::atoi(svg.c_str() + at + name.size() + 3);
  };
  EXPECT_GE(attribute("width"), 320);
  EXPECT_EQ(attribute("width"), attribute("height"));
  const auto svg_path = files_.root() / "identity.svg";
  const auto png_path = files_.root() / "identity.png";
  support::write_file(svg_path, svg);
  // The code is drawn and then read by independent tools, so rsvg-convert and zbarimg must be
  // installed. The echo runs only if the conversion succeeded, which turns its exit status into
  // text to compare.
  ASSERT_EQ(shell(fmt::format("rsvg-convert -o '{}' '{}' && echo converted", png_path.string(), svg_path.string())),
            "converted");
  EXPECT_EQ(shell(fmt::format("zbarimg --raw -q '{}'", png_path.string())), document["identity"]);
  EXPECT_EQ(send("GET", "/api/identity").status, 401);
}

std::string new_identity() {
  return relay_lib::crypto::asymmetric::encode_identity(relay_lib::crypto::asymmetric::generate_signing_key().second);
}

// Removing a Home device: each answer of the route, and a removal that a VPN run is attached to.
TEST_F(SignIn, RemovingADevice) {
  auto home = *controller_->home_runtime();
  auto& registry = *home->device_registry;
  // Identities in URL-safe text that hold a "-", so that the standard alphabet writes them
  // otherwise.
  auto dashed = [] {
    for (;;)
      if (auto id = new_identity(); id.find('-') != std::string::npos && id.find('_') == std::string::npos) return id;
  };
  const std::string phone = dashed(), tablet = dashed(), laptop = dashed();
  std::uint8_t tag = 1;
  // The tag gives each device its own identifiers: the first has 1 in the pairing bytes and 101 in
  // the request bytes. Each device is registered as pending and then confirmed, two writes, so the
  // registry stands at revision 6 after the three.
  for (const auto& id : {phone, tablet, laptop}) {
    mesh_vpn::home_runtime::DeviceRegistration r;
    r.client_identity = id;
    r.display_name = "Device " + std::to_string(tag);
    r.pairing_id.fill(tag);
    r.confirmation_request_id.fill(static_cast<std::uint8_t>(tag + 100));
    ++tag;
    ASSERT_TRUE(registry.register_pending(r));
    ASSERT_TRUE(registry.confirm(id, r.pairing_id, r.confirmation_request_id));
  }
  const auto cookie = sign_in();
  const auto csrf = csrf_of(cookie);
  auto remove = [&](std::string_view identity, std::string extra) {
    return send("POST", fmt::format("/api/devices/{}/remove", identity), extra);
  };
  // Parsing is told not to throw. A body that is not JSON becomes a discarded value that fails the
  // comparison instead of ending the test with an exception.
  auto error_of = [](const Answer& a) { return Json::parse(a.body, nullptr, false); };

  EXPECT_EQ(remove(phone, "").status, 401);
  EXPECT_EQ(remove(phone, with(cookie)).status, 403);
  std::string standard = phone;
  std::replace(standard.begin(), standard.end(), '-', '+');
  // The padded text and the one in the standard alphabet stand for the same key as the phone, yet
  // they are refused: a device is named by one exact text only. The other two do not form a key at
  // all.
  for (const std::string& text : {phone + "=", standard, std::string("not-a-key"), phone.substr(1)}) {
    SCOPED_TRACE(text);
    auto refused = remove(text, with(cookie, csrf));
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(error_of(refused), (Json{{"error", nullptr}, {"message", "Unprocessable Entity"}}));
  }
  // A well-formed identity that nobody registered gets past the text check and fails at the
  // lookup, hence 404 and not 422.
  auto unknown = remove(new_identity(), with(cookie, csrf));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(error_of(unknown),
            (Json{{"error", "unknown_device"}, {"message", "The device is not registered on this host."}}));
  EXPECT_EQ(registry.revision(), 6u) << "nothing written";

  // No VPN run: removed, the list answered.
  auto removed = remove(phone, with(cookie, csrf));
  ASSERT_EQ(removed.status, 200);
  EXPECT_FALSE(registry.lookup(phone));
  const auto list = error_of(removed)["devices"];
  ASSERT_EQ(list.size(), 2u);
  for (const auto& device : list) {
    EXPECT_TRUE(device["identity"] == tablet || device["identity"] == laptop);
    EXPECT_EQ(device["confirmed"], true);
    EXPECT_EQ(device["connected"], false);
  }

  // A run attached with the tablet and the laptop admitted. While the first removal waits for
  // the allowlist, a second one is busy; once applied, only the removed device's session ended.
  mesh_vpn::admission::testing::AdmissionFixture run;
  run.make_state();
  run.index(run.lease(tablet, 2, true, 0x51));
  run.index(run.lease(laptop, 3, true, 0x52));
  mesh_vpn::home_runtime::HomeRuntimeAttachment attachment;
  attachment.run = run.state;
  home->attach(attachment);
  // The test holds the allowlist lock itself, which stops the first removal halfway for as long as
  // needed.
  auto held = mesh_vpn::home_runtime::allowlist_lock(*home).try_acquire();
  ASSERT_TRUE(held);
  auto first = std::async(std::launch::async, [&] { return remove(tablet, with(cookie, csrf)); });
  // The device leaves the registry before the removal waits for the allowlist. Once the lookup
  // fails, the first removal is therefore known to be under way, and the second request meets it.
  // The wait is at most 1000 times 10 ms, or 10 s.
  for (int i = 0; i < 1000 && registry.lookup(tablet); ++i) std::this_thread::sleep_for(10ms);
  auto busy = remove(laptop, with(cookie, csrf));
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(error_of(busy), (Json{{"error", "busy"}, {"message", "Another device pairing is already in progress."}}));
  // Must come before the result is fetched, since the first removal cannot finish while the test
  // holds the lock.
  held->release();
  ASSERT_EQ(first.get().status, 200);
  auto leases = run.state->leases.try_read();
  ASSERT_TRUE(leases);
  // Only the tablet's lease may go. The laptop keeps its lease and, after its busy answer, its
  // place in the registry too.
  EXPECT_FALSE((*leases)->by_identity.contains(tablet));
  EXPECT_TRUE((*leases)->by_identity.contains(laptop));
  EXPECT_TRUE(registry.lookup(laptop));
}

// A removal path whose segment is not the device's identity in its canonical text removes
// nothing, whatever the segment holds; the session and CSRF checks come before the identity and
// refuse the same way in every combination; two removals of one device at once remove it once.
TEST_F(SignIn, RemovalPathsThatDoNotNameADeviceAndRemovalsAtOnce) {
  auto home = *controller_->home_runtime();
  auto& registry = *home->device_registry;
  const std::string phone = new_identity();
  mesh_vpn::home_runtime::DeviceRegistration r;
  r.client_identity = phone;
  r.display_name = "Phone";
  r.pairing_id.fill(7);
  r.confirmation_request_id.fill(8);
  ASSERT_TRUE(registry.register_pending(r));
  ASSERT_TRUE(registry.confirm(phone, r.pairing_id, r.confirmation_request_id));
  // Kept as a baseline, so the checks below speak of changes and not of a fixed number.
  const auto revision = registry.revision();
  const auto cookie = sign_in();
  const auto csrf = csrf_of(cookie);
  const std::string session = with(cookie, csrf);

  std::string percent_encoded;
  // Encodes each character, even those that need no escape: A becomes %41. If the route decoded
  // its segment, this would name the phone and remove it.
  for (unsigned char c : phone) percent_encoded += fmt::format("%{:02X}", c);
  std::string pairing_id_hex;
  for (auto byte : r.pairing_id) pairing_id_hex += fmt::format("{:02x}", byte);
  struct Case {
    std::string name, method, path, extra;
    int status;  // 0: the connection closed unanswered
  };
  const std::string path = "/api/devices/" + phone + "/remove";
  // Three groups: texts that stay within one segment but are not the exact identity get 422, paths
  // that do not have the route's shape get 404, and refused sessions or CSRF tokens get 401 or
  // 403. The last two rows pair a bad identity with a bad session, so a 422 there would mean that
  // the identity was looked at too early.
  const Case cases[] = {
      {"huge segment", "POST", "/api/devices/" + std::string(64 * 1024, 'A') + "/remove", session, 0},
      {"NUL byte", "POST", "/api/devices/" + phone.substr(0, 20) + std::string(1, '\0') + phone.substr(20) + "/remove",
       session, 0},
      {"encoded NUL", "POST", "/api/devices/" + phone + "%00/remove", session, 422},
      {"encoded slash", "POST", "/api/devices/" + phone.substr(0, 20) + "%2F" + phone.substr(20) + "/remove", session,
       422},
      {"percent-encoded identity", "POST", "/api/devices/" + percent_encoded + "/remove", session, 422},
      {"pairing identifier", "POST", "/api/devices/" + pairing_id_hex + "/remove", session, 422},
      {"two segments", "POST", "/api/devices/" + phone + "/x/remove", session, 404},
      {"empty segment", "POST", "/api/devices//remove", session, 404},
      {"trailing slash", "POST", path + "/", session, 404},
      {"GET", "GET", path, session, 405},
      {"HEAD", "HEAD", path, session, 405},
      {"no cookie, no CSRF", "POST", path, "", 401},
      {"CSRF without a cookie", "POST", path, fmt::format("x-ostrevane-csrf: {}\r\n", csrf), 401},
      {"another CSRF token", "POST", path, with(cookie, std::string(csrf.size(), 'A')), 403},
      {"a session refusal before a bad identity", "POST", "/api/devices/not-a-key/remove", "", 401},
      {"a CSRF refusal before a bad identity", "POST", "/api/devices/not-a-key/remove", with(cookie), 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = send(c.method, c.path, c.extra);
    EXPECT_EQ(answer.status, c.status);
    // A 405 has to name the methods that the path does accept.
    if (c.method == "GET" || c.method == "HEAD") {
      EXPECT_EQ(answer.header("Allow").value_or(""), "POST");
    }
  }
  // Checked once after all the cases, the lookup and the revision together show that none of them
  // touched the registry.
  EXPECT_TRUE(registry.lookup(phone));
  EXPECT_EQ(registry.revision(), revision) << "nothing written";

  // Two removals of the device at once: one removes it, the other is busy or finds it gone.
  auto first = std::async(std::launch::async, [&] { return send("POST", path, session).status; });
  auto second = std::async(std::launch::async, [&] { return send("POST", path, session).status; });
  std::vector<int> statuses{first.get(), second.get()};
  // Sorting puts the 200 first, since both possible refusals are larger. The other request gets
  // 409 if it arrives during the removal and 404 if it arrives after it.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses[0], 200);
  EXPECT_TRUE(statuses[1] == 404 || statuses[1] == 409) << statuses[1];
  EXPECT_FALSE(registry.lookup(phone));
  // One removal is one write, so a rise of two would mean that the device was removed twice.
  EXPECT_EQ(registry.revision(), revision + 1);
}

TEST_F(SignIn, NoSecretReachesATraceCapture) {
  auto capture = std::make_shared<log::CaptureSink>();
  // The filter lets through the lowest level, and the sink is in place before the sign-in, so the
  // password, the new session and its CSRF token all pass while the capture is running.
  log::install(*log::Filter::parse("trace"), {});
  log::add_sink(capture);
  const auto cookie = sign_in();
  const auto csrf = csrf_of(cookie);
  EXPECT_EQ(send("POST", "/api/logout", with(cookie, csrf)).status, 204);
  log::remove_sink(capture);
  // The logger is shared by the whole process; this keeps the trace level from carrying over into
  // later tests.
  log::install(*log::Filter::parse("warn"), {});
  // Keeps only the value after the equals sign. Searching for the whole cookie would miss a token
  // logged without its name.
  const std::string token = cookie.substr(cookie.find('=') + 1);
  // Today nothing on this path logs at any level; the capture keeps that so.
  for (const auto& r : capture->records()) {
    // Joins the target, the message and the field values into one text, since a secret could leak
    // through any of them.
    std::string all = r.target + " " + r.message;
    for (const auto& f : r.fields) all += " " + fmt::format("{}", f.value);
    for (const std::string_view secret : {std::string_view(kPassword), std::string_view(token), std::string_view(csrf)}) {
      EXPECT_EQ(all.find(secret), std::string::npos) << all;
    }
  }
}

}  // namespace web_admin_signin_test
}  // namespace ostrevane_host::web_admin::supervisor
