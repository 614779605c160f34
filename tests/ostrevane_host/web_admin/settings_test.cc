// POST /api/dns over the loopback server, and the frame it shares with the other state-changing
// routes: the body read before the session, the write authorization, the one host action lock
// (also for a device removal), and a save that outlives its request.
#include <sys/socket.h>
#include <sys/stat.h>

#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mesh_vpn/home_runtime/home_runtime.h"
#include "ostrevane_host/dns_settings.h"
#include "ostrevane_host/web_admin/scripted_admin.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "support/paths.h"

namespace ostrevane_host::web_admin::supervisor {
namespace web_admin_settings_test {

using namespace scripted_admin;

constexpr std::string_view kRefused =
    "Use unique, valid DNS server IP addresses. Unspecified, multicast and VPN tunnel addresses are not allowed.";
constexpr std::string_view kBusy = "Another host action is in progress. Refresh status and try again.";
constexpr std::string_view kUnauthorized = "This settings request could not be authorized.";

std::string message(std::string_view text) { return Json{{"message", text}}.dump(); }

class HostSettings : public ScriptedAdmin {
 protected:
  std::filesystem::path dns_file() const { return files_.root() / "dns.toml"; }
  std::string saved() const {
    return std::filesystem::exists(dns_file()) ? support::read_text(dns_file()) : std::string("(none)");
  }
  Answer set_dns(std::string_view session, std::string_view body, std::string_view type = "application/json") {
    return send("POST", "/api/dns", fmt::format("{}Content-Type: {}\r\n", session, type), body);
  }
  // The session header lines of a sign-in: the cookie and its CSRF token.
  std::string session() {
    const auto cookie = sign_in();
    return with(cookie, csrf_of(cookie));
  }
  Answer post(std::string_view path, std::string_view extra) { return send("POST", path, extra); }
  // The cookie of session header lines, for a read.
  static std::string with_cookie(std::string_view session) {
    const auto line = session.substr(0, session.find("\r\n"));
    return std::string(line.substr(std::string_view("Cookie: ").size()));
  }
  // Waits (bounded) until the run is in `phase`.
  bool phase_is(status::Phase phase) {
    for (int i = 0; i < 2000; ++i) {
      if (controller_->status_snapshot().phase == phase) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // A confirmed device, as a pairing leaves one.
  std::string register_device() {
    auto home = *controller_->home_runtime();
    const auto identity =
        relay_lib::crypto::asymmetric::encode_identity(relay_lib::crypto::asymmetric::generate_signing_key().second);
    mesh_vpn::home_runtime::DeviceRegistration r;
    r.client_identity = identity;
    r.display_name = "Phone";
    r.pairing_id.fill(7);
    r.confirmation_request_id.fill(8);
    EXPECT_TRUE(home->device_registry->register_pending(r));
    EXPECT_TRUE(home->device_registry->confirm(identity, r.pairing_id, r.confirmation_request_id));
    return identity;
  }
};

// What a body that cannot be read gets, before any session check, and what a request without its
// write session gets after a good body.
TEST_F(HostSettings, TheBodyIsReadBeforeTheSessionAndRefusalsHaveTheirForms) {
  const auto plain = "text/plain; charset=utf-8";
  auto empty = set_dns("", "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.header("Content-Type"), plain);
  EXPECT_EQ(empty.body, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0");
  auto shape = set_dns("", R"({"dns_servers":"192.0.2.1"})");
  EXPECT_EQ(shape.status, 422) << shape.body;
  auto type = set_dns("", R"({"dns_servers":[]})", "text/plain");
  EXPECT_EQ(type.status, 415);
  EXPECT_EQ(type.body, "Expected request with `Content-Type: application/json`");
  std::string long_body = R"({"dns_servers":[]})";
  long_body.resize(4097, ' ');
  auto too_long = set_dns("", long_body);
  EXPECT_EQ(too_long.status, 413);
  EXPECT_EQ(too_long.header("Content-Type"), plain);
  EXPECT_EQ(too_long.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(set_dns("", long_body, "text/plain").status, 415) << "the content type is judged first";
  // The same on the sign-in route, whose body reader is the same.
  EXPECT_EQ(login(long_body).body, "Failed to buffer the request body: length limit exceeded");

  auto unsigned_in = set_dns("", R"({"dns_servers":[]})");
  EXPECT_EQ(unsigned_in.status, 401);
  EXPECT_EQ(unsigned_in.body, message(kUnauthorized));
  const auto cookie = sign_in();
  auto no_csrf = set_dns(with(cookie), R"({"dns_servers":[]})");
  EXPECT_EQ(no_csrf.status, 403);
  EXPECT_EQ(no_csrf.header("Content-Type"), "application/json");
  EXPECT_EQ(no_csrf.body, message(kUnauthorized));
  // A device route answers the same refusal in its own body.
  auto removal = post("/api/devices/" + register_device() + "/remove", with(cookie));
  EXPECT_EQ(removal.status, 403);
  EXPECT_EQ(removal.body, R"({"error":null,"message":"Forbidden"})");

  std::string padded = R"({"dns_servers":["192.0.2.53"]})";
  padded.resize(4096, ' ');
  EXPECT_EQ(set_dns(with(cookie, csrf_of(cookie)), padded).status, 200) << "4,096 bytes are read";
}

TEST_F(HostSettings, RefusedListsChangeNothing) {
  const auto s = session();
  ASSERT_EQ(set_dns(s, R"({"dns_servers":["192.0.2.53"]})").status, 200);
  const auto before = saved();
  for (std::string_view list : {
           R"(["192.0.2.1","192.0.2.2","192.0.2.3","192.0.2.4","192.0.2.5"])",
           R"(["0.0.0.0"])",
           R"(["::"])",
           R"(["255.255.255.255"])",
           R"(["224.0.0.251"])",
           R"(["ff02::fb"])",
           R"(["10.77.0.9"])",
           R"(["fd77:a7c1:5e3b::5"])",
           R"(["fd77:a7c1:5e3b:1::5"])",
           R"(["192.0.2.1","192.0.2.1"])",
       }) {
    SCOPED_TRACE(list);
    auto refused = set_dns(s, fmt::format(R"({{"dns_servers":{}}})", list));
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(refused.body, message(kRefused));
  }
  EXPECT_EQ(saved(), before);
  // Outside the tunnel networks, and an empty list, are saved.
  auto near = set_dns(s, R"({"dns_servers":["10.77.1.9","fd77:a7c1:5e3c::5"]})");
  ASSERT_EQ(near.status, 200) << near.body;
  EXPECT_EQ(Json::parse(near.body)["dns_servers"], (Json{"10.77.1.9", "fd77:a7c1:5e3c::5"}));
  ASSERT_EQ(set_dns(s, R"({"dns_servers":[]})").status, 200);
  auto file = dns_settings::deserialize(saved());
  ASSERT_TRUE(file) << file.error();
  EXPECT_TRUE(file->dns_servers.empty());
}

// A stopped host is saved and stays stopped; a running one restarts once with the new list; the
// list in force changes nothing, not even the file's inode or time.
TEST_F(HostSettings, AChangeRestartsARunningHostOnceAndTheListInForceChangesNothing) {
  const auto s = session();
  auto stopped = set_dns(s, R"({"dns_servers":["192.0.2.53"]})");
  ASSERT_EQ(stopped.status, 200);
  EXPECT_EQ(Json::parse(stopped.body)["state"], "stopped");
  EXPECT_EQ(runs_->started.load(), 0);
  EXPECT_NE(saved().find("192.0.2.53"), std::string::npos) << saved();

  ASSERT_EQ(post("/api/start", s).status, 200);
  ASSERT_EQ(runs_->started.load(), 1);
  auto changed = set_dns(s, R"({"dns_servers":["2001:db8::53","192.0.2.54"]})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(Json::parse(changed.body)["state"], "running");
  EXPECT_EQ(Json::parse(changed.body)["dns_servers"], (Json{"2001:db8::53", "192.0.2.54"}));
  EXPECT_EQ(runs_->started.load(), 2) << "one start";
  EXPECT_EQ(runs_->ended.load(), 1) << "one stop";

  struct stat first {};
  ASSERT_EQ(::stat(dns_file().c_str(), &first), 0);
  const auto content = saved();
  auto same = set_dns(s, R"({"dns_servers":["2001:db8::53","192.0.2.54"]})");
  ASSERT_EQ(same.status, 200);
  EXPECT_EQ(Json::parse(same.body)["state"], "running");
  struct stat second {};
  ASSERT_EQ(::stat(dns_file().c_str(), &second), 0);
  EXPECT_EQ(second.st_ino, first.st_ino);
  EXPECT_EQ(second.st_mtim.tv_sec, first.st_mtim.tv_sec);
  EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  EXPECT_EQ(saved(), content);
  EXPECT_EQ(runs_->started.load(), 2) << "no restart";
  // The order is part of the list: the other order is a change.
  ASSERT_EQ(set_dns(s, R"({"dns_servers":["192.0.2.54","2001:db8::53"]})").status, 200);
  EXPECT_EQ(runs_->started.load(), 3);
}

TEST_F(HostSettings, ARestartThatNeverSettlesIsTimedOutWithTheFileAlreadyNew) {
  const auto s = session();
  ASSERT_EQ(post("/api/start", s).status, 200);
  script_->store(Script::Hang);  // the restarted run starts and never runs
  const auto deadline = clock_->now() + 90s;
  auto change = std::async(std::launch::async, [&] { return set_dns(s, R"({"dns_servers":["192.0.2.53"]})"); });
  ASSERT_TRUE(clock_->wait_for_sleeper(deadline));
  EXPECT_NE(saved().find("192.0.2.53"), std::string::npos) << "saved before the restart";
  clock_->advance(90s);
  ASSERT_EQ(change.wait_for(20s), std::future_status::ready);
  auto answer = change.get();
  EXPECT_EQ(answer.status, 504);
  EXPECT_EQ(answer.body,
            message("Host settings were saved, but reconnecting timed out. Refresh status before starting the host again."));
  EXPECT_EQ(post("/api/stop", s).status, 200) << "the lock was given back";
}

// Every host action shares the one lock: a start that has not settled holds off a DNS change (the
// file stays byte for byte), a stop that has not ended holds off a device removal (the device
// stays registered).
TEST_F(HostSettings, OneLockForTheHostAndItsDevices) {
  const auto s = session();
  ASSERT_EQ(set_dns(s, R"({"dns_servers":["192.0.2.53"]})").status, 200);
  script_->store(Script::Hang);
  const auto deadline = clock_->now() + 90s;
  auto start = std::async(std::launch::async, [&] { return post("/api/start", s); });
  ASSERT_TRUE(clock_->wait_for_sleeper(deadline));
  const auto before = saved();  // with the home network the start saved
  auto busy = set_dns(s, R"({"dns_servers":["192.0.2.54"]})");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, message(kBusy));
  EXPECT_EQ(saved(), before);
  clock_->advance(90s);
  ASSERT_EQ(start.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(start.get().status, 504);
  ASSERT_EQ(post("/api/stop", s).status, 200);

  const auto phone = register_device();
  script_->store(Script::Run);
  ASSERT_EQ(post("/api/start", s).status, 200);
  runs_->hold_stop = true;
  auto stop = std::async(std::launch::async, [&] { return post("/api/stop", s); });
  ASSERT_TRUE(phase_is(status::kStopping));
  auto removal = post("/api/devices/" + phone + "/remove", s);
  EXPECT_EQ(removal.status, 409);
  EXPECT_EQ(removal.body, R"({"error":"busy","message":"Another device pairing is already in progress."})");
  EXPECT_TRUE((*controller_->home_runtime())->device_registry->lookup(phone));
  EXPECT_EQ(set_dns(s, R"({"dns_servers":["192.0.2.54"]})").status, 409);
  runs_->hold_stop = false;
  ASSERT_EQ(stop.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(stop.get().status, 200);
  EXPECT_EQ(post("/api/devices/" + phone + "/remove", s).status, 200);
}

// A client that leaves right after sending its change: the save goes on to its end, and until
// then the lock stays taken for everybody, however many try at once.
TEST_F(HostSettings, AClientThatLeavesDoesNotEndTheSaveNorFreeTheLock) {
  const auto s = session();
  ASSERT_EQ(post("/api/start", s).status, 200);
  script_->store(Script::Hang);
  const auto deadline = clock_->now() + 90s;
  {
    const std::string body = R"({"dns_servers":["192.0.2.53"]})";
    auto fd = admin_client::connect_from(admin_->port());
    ASSERT_TRUE(fd);
    ASSERT_TRUE(admin_client::send_all(
        fd.get(), admin_client::request("POST", "/api/dns", kOrigin,
                                        fmt::format("{}Content-Type: application/json\r\nContent-Length: {}\r\n", s,
                                                    body.size())) +
                      body));
    ASSERT_TRUE(clock_->wait_for_sleeper(deadline));
  }  // gone
  std::vector<std::future<int>> racing;
  for (int i = 0; i < 8; ++i) {
    racing.push_back(std::async(std::launch::async, [&, i] {
      return i % 2 == 0 ? set_dns(s, R"({"dns_servers":["192.0.2.54"]})").status : post("/api/stop", s).status;
    }));
  }
  for (auto& r : racing) EXPECT_EQ(r.get(), 409);
  EXPECT_NE(saved().find("192.0.2.53"), std::string::npos);
  clock_->advance(90s);
  // The save ends with its timed-out restart; only then is the lock free.
  int stopped = 0;
  for (int i = 0; i < 400 && stopped != 200; ++i) {
    stopped = post("/api/stop", s).status;
    if (stopped == 409) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(stopped, 200);
  EXPECT_NE(saved().find("192.0.2.53"), std::string::npos);
}

// A request whose handler deadline passes while its save restarts the host: the client has its
// 504, the save goes on, and the lock stays taken until the save has ended.
TEST_F(HostSettings, AHandlerDeadlineDoesNotEndTheSaveNorFreeTheLock) {
  handler_bound_ = 500ms;
  start_admin(argon2_hash(kPassword));
  const auto s = session();
  ASSERT_EQ(post("/api/start", s).status, 200);
  script_->store(Script::Hang);
  const auto deadline = clock_->now() + 90s;
  auto change = set_dns(s, R"({"dns_servers":["192.0.2.53"]})");
  EXPECT_EQ(change.status, 504);
  ASSERT_TRUE(clock_->wait_for_sleeper(deadline)) << "the save still waits for the restart";
  EXPECT_EQ(post("/api/stop", s).status, 409);
  EXPECT_EQ(set_dns(s, R"({"dns_servers":["192.0.2.54"]})").status, 409);
  clock_->advance(90s);
  int stopped = 0;
  for (int i = 0; i < 400 && stopped != 200; ++i) {
    stopped = post("/api/stop", s).status;
    if (stopped == 409) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(stopped, 200);
  EXPECT_NE(saved().find("192.0.2.53"), std::string::npos);
}

// A save whose file would go past the 4,096 bytes a start reads, or that finds no private file in
// its place, is refused with 507: dns.toml stays byte for byte, and so do the current settings.
// (A configuration that passes the check writes at most about 3.8 KB, so the file over the limit
// here is the one already in place, edited by hand.)
TEST_F(HostSettings, ASaveThatCannotBeWrittenIs507AndChangesNothing) {
  const auto s = session();
  ASSERT_EQ(set_dns(s, R"({"dns_servers":["192.0.2.53"]})").status, 200);
  const std::string not_saved =
      message("Host settings could not be saved. Check storage and file permissions before trying again.");

  const auto oversized = saved() + "# " + std::string(4096, 'x') + "\n";
  support::write_file(dns_file(), oversized);
  auto refused = set_dns(s, R"({"dns_servers":["192.0.2.54"]})");
  EXPECT_EQ(refused.status, 507);
  EXPECT_EQ(refused.body, not_saved);
  EXPECT_EQ(saved(), oversized);

  std::filesystem::remove(dns_file());
  const auto elsewhere = files_.root() / "elsewhere.toml";
  support::write_file(elsewhere, "dns_servers = []\n");
  std::filesystem::create_symlink(elsewhere, dns_file());
  EXPECT_EQ(set_dns(s, R"({"dns_servers":["192.0.2.54"]})").body, not_saved);
  EXPECT_TRUE(std::filesystem::is_symlink(dns_file()));
  EXPECT_EQ(support::read_text(elsewhere), "dns_servers = []\n");

  EXPECT_EQ(status_of(with_cookie(s))["dns_servers"], (Json{"192.0.2.53"})) << "the settings in force stay";
  for (const auto& e : std::filesystem::directory_iterator(files_.root())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".dns-")) << e.path();
  }
}

}  // namespace web_admin_settings_test
}  // namespace ostrevane_host::web_admin::supervisor
