// The Home access password routes over the loopback server of a real administration with a real
// controller and Home runtime: the password rule, the saved verifier (checked by python3-argon2),
// the connection code (read back by flatc and, as a QR code, by zbarimg), replacing, clearing,
// a state directory that cannot take the file, two changes at once, and the secret kept out of
// the log.
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/log.h"
#include "mesh_vpn/admission/password_access.h"
#include "mesh_vpn/home_runtime/home_runtime.h"
#include "mesh_vpn/home_runtime/password_access.h"
#include "mesh_vpn/storage/home_settings.h"
#include "mesh_vpn_runtime/admission/admission_fixture.h"
#include "ostrevane_host/web_admin/scripted_admin.h"
#include "support/flatc_json.h"
#include "support/temp_dir.h"

namespace ostrevane_host::web_admin::supervisor::scripted_admin {
namespace {

namespace log = common::log;

// The refusal tests compare the answer's whole JSON body with this text, so the wording has to
// change here and in the route together. The lower bound counts characters and the upper one
// counts bytes.
constexpr std::string_view kPasswordRule =
    "Use an access password of at least 12 characters, at most 256 bytes, without control characters.";

// Drives the password routes with one signed-in session, so the tests differ in the bodies they
// send and not in how they authenticate.
class PasswordAccess : public ScriptedAdmin {
 protected:
  // The base set-up has to come first because signing in needs a running administration, and the
  // CSRF token is derived from the cookie that sign-in returned.
  void SetUp() override {
    ScriptedAdmin::SetUp();
    cookie_ = sign_in();
    csrf_ = csrf_of(cookie_);
  }
  // Hands back the answer unchecked, since several tests expect a refusal. The content type is
  // appended straight after the text from with(), which therefore has to end its own header line.
  Answer change(const Json& body) {
    return send("POST", "/api/password-access", with(cookie_, csrf_) + "Content-Type: application/json\r\n",
                body.dump());
  }
  // dump() escapes a tab as \t, so the request stays valid JSON and a refusal comes from the
  // password rule rather than from the JSON parser.
  Answer set(std::string_view password) { return change(Json{{"action", "set"}, {"password", password}}); }
  Answer clear() { return change(Json{{"action", "clear"}}); }
  // A wrong status is recorded without stopping the test, and parsing runs with exceptions off, so
  // a body that is not JSON gives a discarded value instead of a throw here.
  Json view() {
    auto answer = send("GET", "/api/password-access", with(cookie_));
    EXPECT_EQ(answer.status, 200) << answer.body;
    return Json::parse(answer.body, nullptr, false);
  }
  std::filesystem::path verifier_file() const { return files_.root() / "home" / "home-access-password.toml"; }
  // The password_hash of the saved file.
  std::string saved_verifier() const {
    auto bytes = support::read_file(verifier_file());
    std::string text(bytes.begin(), bytes.end());
    // Takes what lies between the first and the last quote, which works while the file holds a
    // single quoted string. For password_hash = "abc" the quotes are at 16 and 20, so substr(17,
    // 3) gives abc. Fewer than two quotes give an empty string.
    const auto open = text.find('"'), close = text.rfind('"');
    return open == std::string::npos || close <= open ? "" : text.substr(open + 1, close - open - 1);
  }
  std::string cookie_;
  std::string csrf_;
};

// Records every event of every target while it lives.
struct PasswordLog {
  // Shared with the logger and initialised before the constructor body runs, so add_sink()
  // receives a live sink and the records stay readable through this member.
  std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
  // The filter text has to be one that parses, because the result is dereferenced at once.
  explicit PasswordLog(std::string_view filter = "info") {
    log::install(*log::Filter::parse(filter), {});
    log::add_sink(sink);
  }
  // Ends the recording, so events of a later test do not land in this sink; the filter is left as
  // installed.
  ~PasswordLog() { log::remove_sink(sink); }
  // Matches the whole message, not a part of it, and keeps the order of recording, which lets
  // callers pair the results with the changes they made.
  std::vector<log::CaptureSink::Record> named(std::string_view message) const {
    std::vector<log::CaptureSink::Record> found;
    for (auto& r : sink->records())
      if (r.message == message) found.push_back(r);
    return found;
  }
};

// The counting constructor of std::string repeats a single char; this one repeats a multi-byte
// character whole, so 65 pieces of four bytes give 260 bytes.
std::string repeated_text(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST_F(PasswordAccess, ThePasswordRuleCountsCharactersAndBytesAndRefusesControlCharacters) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, four bytes
  struct Case {
    const char* name;
    std::string password;
    bool accepted;
  };
  // The rows sit on both sides of the bounds: 11 and 12 characters, 256 and 257 bytes. The tab,
  // DEL and U+0085 rows have 13 characters, so length cannot be the cause of their refusal. U+00A0
  // is the twelfth character of its row and no control character, so it passes.
  const std::vector<Case> cases = {
      {"11 characters", "abcdefghijk", false},
      {"12 characters", "abcdefghijkl", true},
      {"257 bytes", std::string(257, 'a'), false},
      {"exactly 256 bytes", std::string(256, 'a'), true},
      {"65 four-byte characters (260 bytes)", repeated_text(emoji, 65), false},
      {"12 four-byte characters (48 bytes)", repeated_text(emoji, 12), true},
      {"a tab", "abcdefghijk\tl", false},
      {"DEL", "abcdefghijk\x7Fl", false},
      {"U+0085", "abcdefghijk\xC2\x85l", false},
      {"U+00A0", "abcdefghijk\xC2\xA0", true},
  };
  // The rows share one administration, so a password accepted in one row is still set when the
  // next is sent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = set(c.password);
    if (c.accepted) {
      ASSERT_EQ(answer.status, 200) << answer.body;
      EXPECT_EQ(Json::parse(answer.body)["configured"], true);
    } else {
      ASSERT_EQ(answer.status, 422) << answer.body;
      // Comparing the whole object also fails on an extra member, such as one that echoes the
      // password.
      EXPECT_EQ(Json::parse(answer.body), (Json{{"error", "invalid_password"}, {"message", kPasswordRule}}));
    }
  }
}

TEST_F(PasswordAccess, TheSavedVerifierIsArgon2idOfThePasswordAndTheCodeReadsBackAsTheHostAddress) {
  EXPECT_EQ(view()["configured"], false);
  const std::string password = "correct horse battery staple";
  ASSERT_EQ(set(password).status, 200);
  const auto verifier = saved_verifier();
  // The prefix pins the cost settings: m is in KiB, so 19456 is 19 MiB, with two passes and one
  // lane.
  EXPECT_TRUE(verifier.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << verifier;
  // The single quotes keep the shell from expanding the $ signs of the verifier and from splitting
  // the password at its blanks. verify() raises on a mismatch, so the word is printed on success
  // alone.
  EXPECT_EQ(shell(fmt::format("/usr/bin/python3 -c 'import argon2,sys; argon2.PasswordHasher().verify(sys.argv[1], sys.argv[2]); "
                              "print(\"verified\")' '{}' '{}'",
                              verifier, password)),
            "verified");

  auto document = view();
  EXPECT_EQ(document["configured"], true);
  const std::string code = document["host_address"];
  auto frame = common::base64::decode(code, common::base64::kUrlSafeNoPad);
  ASSERT_TRUE(frame);
  // The next check reads bytes 4 to 7, where FlatBuffers puts the file identifier after the
  // four-byte root offset, so a shorter frame has to stop the test here.
  ASSERT_GE(frame->size(), 8u);
  EXPECT_EQ(std::string(frame->begin() + 4, frame->begin() + 8), "VLHA");
  auto decoded = Json::parse(support::flatc_json("home_host_address.fbs", *frame));
  EXPECT_EQ(decoded["version"], 1);
  // Ties the code to this host: the identity inside the frame must be the one the status route
  // reports.
  EXPECT_EQ(decoded["host_identity"], status_of(cookie_)["identity"]);

  const auto svg_path = files_.root() / "code.svg";
  const auto png_path = files_.root() / "code.png";
  support::write_file(svg_path, document["qr_svg"].get<std::string>());
  // The echo runs only if rsvg-convert exits with zero, so the compared word stands for its exit
  // status.
  ASSERT_EQ(shell(fmt::format("rsvg-convert -o '{}' '{}' && echo converted", png_path.string(), svg_path.string())),
            "converted");
  // --raw leaves out the symbology prefix and -q the summary, so the output can be compared with
  // the code directly.
  EXPECT_EQ(shell(fmt::format("zbarimg --raw -q '{}'", png_path.string())), code);

  // Neither route answers without a session, and a change needs its CSRF header too.
  EXPECT_EQ(send("GET", "/api/password-access").status, 401);
  EXPECT_EQ(send("POST", "/api/password-access", with(cookie_) + "Content-Type: application/json\r\n",
                 Json{{"action", "clear"}}.dump())
                .status,
            403);
  // The refused request carried a valid clear, so a password that is still configured shows that
  // the 403 came before any change.
  EXPECT_EQ(view()["configured"], true);
}

TEST_F(PasswordAccess, ReplacingAndClearingAreLoggedWithTheEarlierState) {
  PasswordLog log;
  auto cleared = clear();  // none set: still a change, the file stays absent
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(Json::parse(cleared.body)["configured"], false);
  // The connection code is part of the answer even when no password is set.
  EXPECT_FALSE(Json::parse(cleared.body)["host_address"].get<std::string>().empty());
  EXPECT_FALSE(std::filesystem::exists(verifier_file()));
  ASSERT_EQ(set("first password here").status, 200);
  const auto first = saved_verifier();
  ASSERT_EQ(set("second password here").status, 200);
  EXPECT_NE(saved_verifier(), first);
  ASSERT_EQ(clear().status, 200);
  EXPECT_FALSE(std::filesystem::exists(verifier_file()));

  auto changes = log.named("Home access password changed in the host administration");
  ASSERT_EQ(changes.size(), 4u);
  // Each pair is the state after the change and whether a set took the place of an earlier
  // password. Clearing with none gives false/false, the first set true/false, the second
  // true/true. The last clear removes a password and still reports replaced as false.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"false", "false"}, {"true", "false"}, {"true", "true"}, {"false", "false"}};
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(changes[i].target, "mesh_vpn::home_runtime::password_access");
    // field() is dereferenced below, so a missing field has to end the test first.
    ASSERT_NE(changes[i].field("configured"), nullptr);
    ASSERT_NE(changes[i].field("replaced"), nullptr);
    EXPECT_EQ(*changes[i].field("configured"), expected[i].first);
    EXPECT_EQ(*changes[i].field("replaced"), expected[i].second);
  }
  // No run is attached: no password client can be there to disconnect.
  EXPECT_TRUE(log.named("Home password clients disconnected because password access changed").empty());
}

TEST_F(PasswordAccess, EveryChangeDisconnectsThePasswordClientsOfTheAttachedRunAndNoPairedDevice) {
  // A run attached to the Home runtime, with two password clients and one paired device.
  mesh_vpn::admission::testing::AdmissionFixture run;
  run.make_state();
  auto home = controller_->home_runtime();
  // Both levels are checked because the handle is dereferenced twice below.
  ASSERT_TRUE(home && *home);
  mesh_vpn::home_runtime::HomeRuntimeAttachment attachment;
  attachment.run = run.state;
  (*home)->attach(attachment);
  // Called again before each change, since the change before it has removed both clients.
  auto admit_clients = [&run] {
    run.index(run.lease("password-phone", 2, true, 0x51, /*password_admitted=*/true));
    run.index(run.lease("password-laptop", 3, true, 0x52, /*password_admitted=*/true));
  };
  // try_read() is dereferenced unchecked, which relies on no writer holding the leases; set() has
  // already returned when this runs.
  auto admitted = [&run](const std::string& identity) {
    return (*run.state->leases.try_read())->by_identity.contains(identity);
  };
  // Indexed once, outside the loop, so the tablet has to outlast both changes.
  run.index(run.lease("paired-tablet", 4, true, 0x53));
  PasswordLog log;
  // The first round goes from no password to one and the second replaces it; both have to
  // disconnect.
  for (const char* password : {"first password here", "second password here"}) {
    SCOPED_TRACE(password);
    admit_clients();
    ASSERT_EQ(set(password).status, 200);
    EXPECT_FALSE(admitted("password-phone") || admitted("password-laptop"));
    EXPECT_TRUE(admitted("paired-tablet"));
  }
  auto changes = log.named("Home access password changed in the host administration");
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(*changes[1].field("replaced"), "true");
  auto disconnected = log.named("Home password clients disconnected because password access changed");
  ASSERT_EQ(disconnected.size(), 2u) << "one for each change";
  // One event carries the count of both clients, rather than one event for each client.
  for (const auto& d : disconnected) {
    EXPECT_EQ(d.target, "mesh_vpn::admission");
    EXPECT_EQ(*d.field("disconnected"), "2");
  }
  (*home)->attach(std::nullopt);
}

TEST_F(PasswordAccess, AFileThatCannotBeWrittenIsAStorageFailureAndTheRunningVerifierStays) {
  // A password has to be in force first; otherwise "configured" could not show below that the
  // running verifier was kept.
  ASSERT_EQ(set("first password here").status, 200);
  // A directory where the file belongs: neither a new file nor a removal can take its place.
  std::filesystem::remove(verifier_file());
  // The child directory matters: a plain remove can delete an empty directory, but not one with an
  // entry in it.
  std::filesystem::create_directories(verifier_file() / "occupied");
  PasswordLog log("warn");
  for (const auto& body : {Json{{"action", "set"}, {"password", "second password here"}}, Json{{"action", "clear"}}}) {
    SCOPED_TRACE(body.dump());
    auto answer = change(body);
    ASSERT_EQ(answer.status, 507) << answer.body;
    EXPECT_EQ(Json::parse(answer.body),
              (Json{{"error", "storage"},
                    {"message", "The access password could not be saved. Check the host storage and try again."}}));
    // The file is gone by now, so this answer reflects the verifier in memory and not the disk.
    EXPECT_EQ(view()["configured"], true);
  }
  EXPECT_EQ(log.named("Home access password verifier could not be saved").size(), 2u);
}

TEST_F(PasswordAccess, TwoChangesAtOnceRunOneAfterTheOther) {
  PasswordLog log;
  // std::launch::async forces a thread for each call. Under the default policy both could be
  // deferred to get() and run in turn, which would prove nothing about the lock.
  auto first = std::async(std::launch::async, [this] { return set("first password here").status; });
  auto second = std::async(std::launch::async, [this] { return set("second password here").status; });
  EXPECT_EQ(first.get(), 200);
  EXPECT_EQ(second.get(), 200);
  auto changes = log.named("Home access password changed in the host administration");
  ASSERT_EQ(changes.size(), 2u);
  // Serialised on the change lock: the later change saw the earlier one installed.
  std::vector<std::string> replaced;
  // A missing field becomes "?", so it shows up as a mismatch instead of a null dereference.
  for (const auto& c : changes) replaced.push_back(c.field("replaced") ? *c.field("replaced") : "?");
  // Which password wins is left open, but the flags are not: the earlier change found none and the
  // later one found the other's. Overlapping changes could both report false.
  EXPECT_EQ(replaced, (std::vector<std::string>{"false", "true"}));
}

TEST_F(PasswordAccess, TheSubmittedPasswordReachesNoLogEvenAtTrace) {
  PasswordLog log("trace");
  const std::string password = "zebra-unicorn-marmalade-7";
  ASSERT_EQ(set(password).status, 200);
  // The text is 37 characters long, so the tab alone causes the refusal, and the refused path is
  // searched for the password as well.
  ASSERT_EQ(set("abcdefghijk" + std::string("\t") + password).status, 422);
  // Without any record the loop below would pass without checking anything.
  ASSERT_FALSE(log.sink->records().empty());
  for (const auto& r : log.sink->records()) {
    EXPECT_EQ(r.message.find("zebra-unicorn"), std::string::npos) << r.message;
    for (const auto& f : r.fields) EXPECT_EQ(f.value.find("zebra-unicorn"), std::string::npos) << f.name;
  }
}

// A /proc/self/status value in KiB.
long status_kib(std::string_view key) {
  auto bytes = support::read_file("/proc/self/status");
  std::string text(bytes.begin(), bytes.end());
  // The colon ends the key, and atol() skips the blanks after it and stops at the unit: "VmRSS:
  // 5120 kB" gives 5120. A missing key gives -1.
  const auto at = text.find(std::string(key) + ":");
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + key.size() + 1);
}

TEST(StoredAccessPassword, AVerifierNamingFourGibibytesIsRefusedBeforeAnythingIsAllocated) {
  support::TempDir dir;
  // m counts KiB, so 4194304 asks for 4 GiB.
  const std::string verifier = "$argon2id$v=19$m=4194304,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2g";
  support::write_file(dir.path() / "home-access-password.toml", "password_hash = \"" + verifier + "\"\n");
  // The peak resident size starts again from the present one.
  support::write_file("/proc/self/clear_refs", "5");
  // Taken after the reset and before the verifier is loaded, so the later difference covers
  // loading, installing and checking.
  const long before = status_kib("VmRSS");
  auto stored = mesh_vpn::storage::home_settings::load_access_password(dir.path());
  ASSERT_TRUE(stored && *stored);
  // Loading accepts the text as it stands; the refusal comes at this step, before the verifier is
  // installed.
  auto installed = mesh_vpn::admission::password_access::new_verifier_state(**stored);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text(), "configuration error: Home access password verifier is invalid");
  // Checking a password against the same verifier gives an error rather than a plain mismatch,
  // under a different error prefix from the one above.
  auto checked = mesh_vpn::home_runtime::password_access::verify_password("any password at all", verifier);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text(), "service state error: Home access password verifier is invalid");
  const long peak = status_kib("VmHWM");
  // Guards against the -1 of a missing key, which would distort the difference.
  ASSERT_GT(before, 0);
  // The margin is 64 MiB, wide enough for ordinary growth and far below the 4 GiB that the
  // verifier names.
  EXPECT_LT(peak - before, 64 * 1024) << "peak " << peak << " KiB from " << before << " KiB";
}

}  // namespace
}  // namespace ostrevane_host::web_admin::supervisor::scripted_admin
