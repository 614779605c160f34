// Account links applied to the host, over the administration's loopback server with a real
// controller whose VPN run the test scripts and a hand-moved clock for the 90 s waits: the saved
// binding checked against the link byte for byte, a stopped host started, a running one stopped
// and started behind the one host action lock, and the outcome shown as the status's
// pairing_error.
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "mesh_vpn/storage/account_binding.h"
#include "ostrevane_host/web_admin/account_linking.h"
#include "ostrevane_host/web_admin/scripted_admin.h"

namespace ostrevane_host::web_admin::supervisor::scripted_admin {
namespace {

using account_linking::kNotApplied;
using account_linking::kNotRunning;

constexpr std::array<std::uint8_t, 16> kHostId{0x1b, 0x4e, 0x28, 0xba, 0x2f, 0xa1, 0x4d, 0x2e,
                                               0x88, 0x3f, 0x00, 0x16, 0xd3, 0xcc, 0xa4, 0x27};
constexpr std::string_view kName = "Living room";

class AccountLinking : public ScriptedAdmin {
 protected:
  void SetUp() override {
    ScriptedAdmin::SetUp();
    save_binding(kHostId, std::string(kName));
    cookie_ = sign_in();
    csrf_ = csrf_of(cookie_);
  }
  // The account binding file as the host pairing service saves it before it records the link.
  void save_binding(const std::array<std::uint8_t, 16>& host_id, const std::string& name) {
    auto config = files_.config();
    config.ostrevane = mesh_vpn::config::OstrevaneHostConfig{host_id, name};
    auto written = mesh_vpn::storage::account_binding::write(files_.admin(), config);
    ASSERT_TRUE(written) << written.error().text();
  }
  // A completed link recorded, as the registration task does: the slot, then the wake signal.
  void complete(std::string name = std::string(kName), std::array<std::uint8_t, 16> host_id = kHostId) {
    auto& pairing = *controller_->status()->host_pairing();
    pairing.set_linked_account({.display_name = std::move(name), .host_id = host_id});
    pairing.changed().notify_waiters();
  }
  // Waits (a bounded real time) until the status document satisfies `wanted`.
  bool eventually(const std::function<bool(const Json&)>& wanted) {
    for (int i = 0; i < 2000; ++i) {
      if (wanted(status_of(cookie_))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  static bool shows(const Json& status, std::string_view text) { return status["pairing_error"] == text; }
  static bool running_without_error(const Json& status) {
    return status["state"] == "running" && status["pairing_error"].is_null();
  }
  std::string cookie_;
  std::string csrf_;
};

// Stopped: started, never stopped, and the link's error text of an earlier failure cleared.
TEST_F(AccountLinking, AStoppedHostIsStartedAsALinkedHost) {
  complete("Another name");
  ASSERT_TRUE(eventually([](const Json& s) { return shows(s, kNotApplied); }));
  EXPECT_EQ(runs_->started, 0);
  complete();
  ASSERT_TRUE(eventually(running_without_error));
  EXPECT_EQ(runs_->started, 1);
  EXPECT_EQ(runs_->ended, 0);
  const auto status = status_of(cookie_);
  EXPECT_EQ(status["account_linked"], true);
  EXPECT_EQ(status["host_name"], kName);
}

// Running: one stop, one start; the lock is held throughout, so the start and DNS routes are busy.
TEST_F(AccountLinking, ARunningHostIsStoppedAndStartedOnceBehindTheLock) {
  ASSERT_EQ(send("POST", "/api/start", with(cookie_, csrf_)).status, 200);
  ASSERT_TRUE(eventually([](const Json& s) { return s["state"] == "running"; }));
  runs_->hold_stop = true;
  complete();
  ASSERT_TRUE(eventually([](const Json& s) { return s["state"] == "stopping"; }));
  EXPECT_EQ(send("POST", "/api/start", with(cookie_, csrf_)).status, 409);
  auto dns = send("POST", "/api/dns", with(cookie_, csrf_) + "Content-Type: application/json\r\n",
                  R"({"dns_servers":["192.0.2.53"]})");
  EXPECT_EQ(dns.status, 409) << dns.body;
  runs_->hold_stop = false;
  ASSERT_TRUE(eventually([this](const Json& s) { return running_without_error(s) && runs_->started == 2; }));
  EXPECT_EQ(runs_->ended, 1);
  EXPECT_EQ(status_of(cookie_)["account_linked"], true);
}

// A binding that is not the link's, or settings that do not load: the host keeps running as it
// was, untouched, and the first text shows. Each case follows a good link that cleared the text.
TEST_F(AccountLinking, ASavedStateThatDoesNotFitTheLinkLeavesTheHostUntouched) {
  struct Case {
    const char* name;
    std::function<void()> arrange;  // before the link
    std::string link_name;
    std::array<std::uint8_t, 16> link_host = kHostId;
  };
  auto other_host = kHostId;
  other_host[15] ^= 1;
  const std::filesystem::path dns_toml = files_.root() / "dns.toml";
  const std::vector<Case> cases = {
      {"another host id", [] {}, std::string(kName), other_host},
      {"another display name", [] {}, "Living rooms"},
      {"a combining accent more", [] {}, std::string(kName) + "\xcc\x81"},
      {"a trailing space", [] {}, std::string(kName) + " "},
      {"no binding saved", [&] { std::filesystem::remove(files_.admin() / mesh_vpn::storage::account_binding::kFileName); },
       std::string(kName)},
      {"a dns.toml that does not read", [&] { support::write_file(dns_toml, "dns_servers = [\n"); }, std::string(kName)},
      {"a dns.toml naming an invalid host name", [&] { support::write_file(dns_toml, "host_name = \"\"\n"); }, std::string(kName)},
  };
  ASSERT_EQ(send("POST", "/api/start", with(cookie_, csrf_)).status, 200);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dns_toml);
    save_binding(kHostId, std::string(kName));
    const int before = runs_->started;
    complete();
    ASSERT_TRUE(eventually([&](const Json& s) { return running_without_error(s) && runs_->started == before + 1; }));
    const auto settled = status_of(cookie_);
    c.arrange();
    complete(c.link_name, c.link_host);
    ASSERT_TRUE(eventually([](const Json& s) { return shows(s, kNotApplied); }));
    EXPECT_EQ(runs_->started, before + 1) << "no restart";
    EXPECT_EQ(runs_->ended, before);
    auto now = status_of(cookie_);
    EXPECT_EQ(now["state"], "running");
    EXPECT_EQ(now["dns_servers"], settled["dns_servers"]);
    EXPECT_EQ(now["host_name"], settled["host_name"]);
  }
}

TEST_F(AccountLinking, AStartThatFailsShowsTheSecondText) {
  *script_ = Script::Fail;
  complete();
  ASSERT_TRUE(eventually([](const Json& s) { return shows(s, kNotRunning); }));
  EXPECT_EQ(runs_->started, 1);
  // The host stays linked: the next Start uses the rebuilt settings.
  EXPECT_EQ(status_of(cookie_)["account_linked"], true);
}

// A stop that takes more than 90 s: the second text, and no start.
TEST_F(AccountLinking, AStopPast90SecondsIsNotFollowedByAStart) {
  ASSERT_EQ(send("POST", "/api/start", with(cookie_, csrf_)).status, 200);
  ASSERT_TRUE(eventually([](const Json& s) { return s["state"] == "running"; }));
  runs_->hold_stop = true;
  const auto deadline = clock_->now() + account_linking::kSettleDeadline;
  complete();
  ASSERT_TRUE(clock_->wait_for_sleeper(deadline));
  clock_->advance(account_linking::kSettleDeadline);
  ASSERT_TRUE(eventually([](const Json& s) { return shows(s, kNotRunning); }));
  runs_->hold_stop = false;
  ASSERT_TRUE(eventually([](const Json& s) { return s["state"] == "stopped"; }));
  EXPECT_EQ(runs_->started, 1);
  // The lock is free again: the owner can start the host.
  EXPECT_EQ(send("POST", "/api/start", with(cookie_, csrf_)).status, 200);
}

// A link completed while a DNS change restarts the host waits for it, then is applied once.
TEST_F(AccountLinking, ALinkWaitsBehindADnsChangeThenAppliesOnce) {
  ASSERT_EQ(send("POST", "/api/start", with(cookie_, csrf_)).status, 200);
  ASSERT_TRUE(eventually([](const Json& s) { return s["state"] == "running"; }));
  runs_->hold_stop = true;
  auto dns = std::async(std::launch::async, [this] {
    return send("POST", "/api/dns", with(cookie_, csrf_) + "Content-Type: application/json\r\n", R"({"dns_servers":["192.0.2.53"]})");
  });
  ASSERT_TRUE(eventually([](const Json& s) { return s["state"] == "stopping"; }));
  complete();
  EXPECT_EQ(runs_->started, 1);
  runs_->hold_stop = false;
  ASSERT_EQ(dns.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(dns.get().status, 200);
  ASSERT_TRUE(eventually([this](const Json& s) { return running_without_error(s) && runs_->started == 3; }));
  EXPECT_EQ(runs_->ended, 2);
  EXPECT_EQ(controller_->status()->host_pairing()->take_linked_account(), std::nullopt);
  EXPECT_EQ(status_of(cookie_)["dns_servers"], (Json{"192.0.2.53"})) << "the link's rebuild reads the saved change";
}

}  // namespace
}  // namespace ostrevane_host::web_admin::supervisor::scripted_admin
