// POST /api/access, /api/host-name and /api/file-sharing over the loopback server: their
// refusals in their own words, the one host action lock that the access and name changes hold in
// tasks of their own, and the file-sharing switch with its file.
#include <sys/stat.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/log.h"
#include "mesh_vpn/home_runtime/home_runtime.h"
#include "ostrevane_host/web_admin/scripted_admin.h"
#include "support/paths.h"

namespace ostrevane_host::web_admin::supervisor {
namespace web_admin_settings_routes_test {

using namespace scripted_admin;
namespace log = common::log;

constexpr std::string_view kNameRefused = "Choose a short host name without control characters.";
constexpr std::string_view kAccessBusy = "Another host action is in progress. Refresh status and try again.";
constexpr std::string_view kNameBusy = "Another host action is in progress. Try again when it finishes.";
constexpr std::string_view kNotReady = "Your host is not ready to change file sharing yet. Try again in a moment.";

std::string message(std::string_view text) { return Json{{"message", text}}.dump(); }

class SettingsRoutes : public ScriptedAdmin {
 protected:
  Answer post_json(std::string_view path, std::string_view session, std::string_view body) {
    return send("POST", path, fmt::format("{}Content-Type: application/json\r\n", session), body);
  }
  std::string session() {
    const auto cookie = sign_in();
    return with(cookie, csrf_of(cookie));
  }
  std::filesystem::path dns_file() const { return files_.root() / "dns.toml"; }
  std::string saved() const {
    return std::filesystem::exists(dns_file()) ? support::read_text(dns_file()) : std::string("(none)");
  }
  // The Home state directory, which a host start has made before the runtime is attached.
  std::filesystem::path sharing_file() const {
    std::filesystem::create_directories(files_.root() / "home");
    return files_.root() / "home" / "home-file-sharing.toml";
  }
  // Retries while the lock is still taken (bounded).
  int once_free(const std::function<int()>& attempt) {
    int status = 0;
    for (int i = 0; i < 400; ++i) {
      status = attempt();
      if (status != 409) break;
      std::this_thread::sleep_for(10ms);
    }
    return status;
  }
};

struct Captured {
  std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
  Captured() {
    log::install(*log::Filter::parse("info"), {});
    log::add_sink(sink);
  }
  ~Captured() { log::remove_sink(sink); }
};

// Each route refuses a caller without a session, and one without the CSRF header, in its own words.
TEST_F(SettingsRoutes, EachRouteRefusesAMissingSessionOrCsrfInItsOwnWords) {
  struct Case {
    std::string_view path, body, sentence;
  };
  const Case cases[] = {
      {"/api/access", R"({"host_access":"lan_only"})", "Sign in to your host before changing VPN access."},
      {"/api/host-name", R"({"name":"Home"})", "This name change could not be authorized."},
      {"/api/file-sharing", R"({"enabled":false})", "Sign in to your host before changing file sharing."},
  };
  const auto cookie = sign_in();
  const auto before = saved();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto unsigned_in = post_json(c.path, "", c.body);
    EXPECT_EQ(unsigned_in.status, 401);
    EXPECT_EQ(unsigned_in.body, message(c.sentence));
    auto no_csrf = post_json(c.path, with(cookie), c.body);
    EXPECT_EQ(no_csrf.status, 403);
    EXPECT_EQ(no_csrf.body, message(c.sentence));
    auto wrong_csrf = post_json(c.path, with(cookie, std::string(43, 'A')), c.body);
    EXPECT_EQ(wrong_csrf.status, 403);
  }
  EXPECT_EQ(saved(), before);
  EXPECT_FALSE(std::filesystem::exists(sharing_file()));
  // The body is read first: a value other than the two words is the reader's 422.
  EXPECT_EQ(post_json("/api/access", with(cookie, csrf_of(cookie)), R"({"host_access":"everything"})").status, 422);
}

TEST_F(SettingsRoutes, TheNameIsTrimmedAndCheckedBeforeItIsSaved) {
  const auto s = session();
  auto renamed = post_json("/api/host-name", s, Json{{"name", " Home "}}.dump());
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(Json::parse(renamed.body)["host_name"], "Home");
  EXPECT_FALSE(Json::parse(renamed.body).value("csrf", "").empty()) << "the document carries the caller's token";
  EXPECT_NE(saved().find("host_name = \"Home\""), std::string::npos) << saved();

  const auto before = saved();
  for (const std::string& name : {std::string(49, 'n'), std::string("Ho\tme"), std::string("Ho\nme"),
                                  std::string("   "), std::string(""), std::string("Ho\xC2\x85me")}) {
    SCOPED_TRACE(name);
    auto refused = post_json("/api/host-name", s, Json{{"name", name}}.dump());
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(refused.body, message(kNameRefused));
  }
  EXPECT_EQ(saved(), before);
  // 48 bytes of UTF-8 (24 two-byte characters) are a name.
  std::string longest;
  for (int i = 0; i < 24; ++i) longest += "\xC3\xA9";
  EXPECT_EQ(post_json("/api/host-name", s, Json{{"name", longest}}.dump()).status, 200);
  EXPECT_EQ(status_of(s.substr(8, s.find("\r\n") - 8))["host_name"], longest);
}

// A configuration with neither an account binding nor a home policy has no field for the name:
// the name saved in dns.toml is what the status shows, also after the administration restarts.
TEST_F(SettingsRoutes, ANameWithNoSectionToHoldItIsStillTheOneShown) {
  files_.config().home_host.reset();
  files_.config().ostrevane.reset();
  start_admin(argon2_hash(kPassword));
  auto renamed = post_json("/api/host-name", session(), R"({"name":"Prague home"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(Json::parse(renamed.body)["host_name"], "Prague home");
  EXPECT_NE(saved().find("host_name = \"Prague home\""), std::string::npos) << saved();
  start_admin(argon2_hash(kPassword));
  EXPECT_EQ(status_of(sign_in())["host_name"], "Prague home");
}

// The value already saved still takes the lock and answers the document; a change reconnects a
// running host once.
TEST_F(SettingsRoutes, AccessTakesTheLockAlsoForTheValueInForce) {
  const auto s = session();
  auto same = post_json("/api/access", s, R"({"host_access":"internet"})");
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(Json::parse(same.body)["host_access"], "internet");

  ASSERT_EQ(send("POST", "/api/start", s).status, 200);
  ASSERT_EQ(runs_->started.load(), 1);
  auto changed = post_json("/api/access", s, R"({"host_access":"lan_only"})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(Json::parse(changed.body)["host_access"], "lan_only");
  EXPECT_EQ(Json::parse(changed.body)["state"], "running");
  EXPECT_EQ(runs_->started.load(), 2) << "reconnected once";
  EXPECT_NE(saved().find("host_access = \"lan_only\""), std::string::npos) << saved();

  // While a start that has not settled holds the lock, even the value in force is refused.
  ASSERT_EQ(send("POST", "/api/stop", s).status, 200);
  script_->store(Script::Hang);
  const auto deadline = clock_->now() + 90s;
  auto start = std::async(std::launch::async, [&] { return send("POST", "/api/start", s); });
  ASSERT_TRUE(clock_->wait_for_sleeper(deadline));
  auto busy = post_json("/api/access", s, R"({"host_access":"lan_only"})");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, message(kAccessBusy));
  clock_->advance(90s);
  ASSERT_EQ(start.wait_for(20s), std::future_status::ready);
}

// An access change whose reconnect does not settle, sent by a client that then goes: the name
// change meanwhile gets its route's 409, and so does the access route, until the task has ended.
TEST_F(SettingsRoutes, TwoChangesAtOnceAndAnAbandonedOneKeepsTheLockUntilItsTaskEnds) {
  const auto s = session();
  ASSERT_EQ(send("POST", "/api/start", s).status, 200);
  script_->store(Script::Hang);
  const auto deadline = clock_->now() + 90s;
  {
    const std::string body = R"({"host_access":"lan_only"})";
    auto fd = admin_client::connect_from(admin_->port());
    ASSERT_TRUE(fd);
    ASSERT_TRUE(admin_client::send_all(
        fd.get(), admin_client::request("POST", "/api/access", kOrigin,
                                        fmt::format("{}Content-Type: application/json\r\nContent-Length: {}\r\n", s,
                                                    body.size())) +
                      body));
    ASSERT_TRUE(clock_->wait_for_sleeper(deadline));
  }  // gone
  std::vector<std::future<Answer>> racing;
  for (int i = 0; i < 6; ++i) {
    racing.push_back(std::async(std::launch::async, [&, i] {
      return i % 2 == 0 ? post_json("/api/host-name", s, R"({"name":"Other"})")
                        : post_json("/api/access", s, R"({"host_access":"internet"})");
    }));
  }
  for (int i = 0; i < 6; ++i) {
    auto answer = racing[i].get();
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(answer.body, message(i % 2 == 0 ? kNameBusy : kAccessBusy));
  }
  EXPECT_NE(saved().find("lan_only"), std::string::npos) << "the abandoned change was saved";
  clock_->advance(90s);
  // The task ends with its timed-out reconnect; only then is the lock free.
  EXPECT_EQ(once_free([&] { return send("POST", "/api/stop", s).status; }), 200);
  EXPECT_EQ(post_json("/api/host-name", s, R"({"name":"Other"})").status, 200);
  EXPECT_NE(saved().find("host_name = \"Other\""), std::string::npos);
}

TEST_F(SettingsRoutes, FileSharingWritesTheFileEveryTimeAndTellsOnlyAChange) {
  Captured captured;
  const auto s = session();
  auto home = *controller_->home_runtime();
  ASSERT_TRUE(home->file_sharing->snapshot().first) << "on while the file is absent";
  ASSERT_FALSE(std::filesystem::exists(sharing_file()));

  auto off = post_json("/api/file-sharing", s, R"({"enabled":false})");
  ASSERT_EQ(off.status, 200) << off.body << [&] {
    std::string all;
    for (const auto& r : captured.sink->records()) all += r.message + (r.field("error") ? " " + *r.field("error") : "") + "\n";
    return all;
  }();
  EXPECT_EQ(Json::parse(off.body)["file_sharing_enabled"], false);
  EXPECT_FALSE(home->file_sharing->snapshot().first);
  EXPECT_EQ(support::read_text(sharing_file()), "enabled = false\n");
  std::size_t infos = 0;
  for (const auto& r : captured.sink->records()) {
    if (r.message != "Home file sharing changed in the host administration") continue;
    ++infos;
    EXPECT_EQ(r.target, "mesh_vpn::home_runtime::file_sharing");
    ASSERT_NE(r.field("enabled"), nullptr);
    EXPECT_EQ(*r.field("enabled"), "false");
  }
  EXPECT_EQ(infos, 1u);

  struct stat first {};
  ASSERT_EQ(::stat(sharing_file().c_str(), &first), 0);
  const auto switched = home->file_sharing->snapshot().second;
  captured.sink->clear();
  auto same = post_json("/api/file-sharing", s, R"({"enabled":false})");
  ASSERT_EQ(same.status, 200);
  struct stat second {};
  ASSERT_EQ(::stat(sharing_file().c_str(), &second), 0);
  EXPECT_NE(second.st_ino, first.st_ino) << "rewritten through a new file";
  EXPECT_EQ(home->file_sharing->snapshot().second, switched) << "the switch was not stored again";
  EXPECT_FALSE(captured.sink->contains("Home file sharing changed in the host administration"));
}

// A directory where the file belongs makes the write fail: 507, with the WARN, and the switch
// keeps its value.
TEST_F(SettingsRoutes, FileSharingThatCannotBeSavedIs507AndKeepsTheSwitch) {
  Captured captured;
  const auto s = session();
  auto home = *controller_->home_runtime();
  std::filesystem::create_directories(sharing_file() / "inside");
  auto refused = post_json("/api/file-sharing", s, R"({"enabled":false})");
  EXPECT_EQ(refused.status, 507);
  EXPECT_EQ(refused.body, message("This host could not save the file sharing choice. Check its storage and try again."));
  EXPECT_TRUE(home->file_sharing->snapshot().first);
  EXPECT_TRUE(std::filesystem::is_directory(sharing_file() / "inside"));
  EXPECT_TRUE(captured.sink->contains("Home file sharing setting could not be saved"));
}

// Without a Home runtime the status document cannot be built, so the session's CSRF token is read
// from the administration state, which a stand-in watch hands over.
class SettingsRoutesWithoutHome : public SettingsRoutes {
 protected:
  void SetUp() override {
    attach_home_ = false;
    home_network_watch_ = [slot = state_](std::shared_ptr<AdminState> state)
        -> asio::awaitable<common::Result<void, common::Error>> {
      {
        std::lock_guard lock(slot->mutex);
        slot->state = state;
      }
      co_await state->shutdown.cancelled();
      co_return common::Result<void, common::Error>{};
    };
    SettingsRoutes::SetUp();
  }
  std::string csrf_of_session() {
    std::lock_guard lock(state_->mutex);
    auto state = state_->state.lock();
    if (!state) return {};
    std::lock_guard sessions(state->authentication->sessions.mutex);
    for (const auto& slot : state->authentication->sessions.slots) {
      if (slot) return std::string(slot->csrf_token.view());
    }
    return {};
  }
  struct Slot {
    std::mutex mutex;
    std::weak_ptr<AdminState> state;
  };
  std::shared_ptr<Slot> state_ = std::make_shared<Slot>();
};

TEST_F(SettingsRoutesWithoutHome, FileSharingWithoutAHomeRuntimeIs503AndTouchesNoFile) {
  const auto cookie = sign_in();
  const auto csrf = csrf_of_session();
  ASSERT_FALSE(csrf.empty());
  auto refused = post_json("/api/file-sharing", with(cookie, csrf), R"({"enabled":false})");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, message(kNotReady));
  EXPECT_FALSE(std::filesystem::exists(files_.root() / "home"));
}

}  // namespace web_admin_settings_routes_test
}  // namespace ostrevane_host::web_admin::supervisor
