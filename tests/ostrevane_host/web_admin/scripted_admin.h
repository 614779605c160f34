// The administration over its loopback server as the sign-in and settings tests drive it: a real
// controller whose VPN run the test scripts (runs, fails or hangs; its starts and ends counted),
// a hand-moved clock for the 90 s waits, a fake interface lister for the home-network detection,
// and an administration password.
//
//   class SignIn : public scripted_admin::ScriptedAdmin {};
//   const auto cookie = sign_in();
//   auto answer = send("POST", "/api/stop", with(cookie, csrf_of(cookie)));
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mesh_vpn/controller/controller.h"
#include "ostrevane_host/web_admin/admin_state.h"
#include "ostrevane_host/web_admin/admin_client.h"
#include "ostrevane_host/web_admin/admin_harness.h"
#include "support/paths.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"

namespace ostrevane_host::web_admin::supervisor::scripted_admin {

namespace asio = boost::asio;
namespace status = mesh_vpn::status;
using namespace std::chrono_literals;
using admin_client::Answer;
using Json = nlohmann::ordered_json;

constexpr std::string_view kOrigin = "http://127.0.0.1:58443";
constexpr std::string_view kPassword = "correct horse battery";

// The output of a shell command (it must succeed), its last line break dropped.
inline std::string shell(const std::string& command) {
  auto out = support::run_command(command);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A verifier made by Debian's argon2 program.
inline std::string argon2_hash(std::string_view password, std::string_view costs = "-t 2 -m 14 -p 1") {
  return shell(fmt::format("printf %s '{}' | argon2 ostrevane-salt -id {} -e", password, costs));
}

// What the scripted VPN run does when it starts.
enum class Script { Run, Fail, Hang };

// How many scripted runs began and ended, and whether a run asked to stop holds its end.
struct RunCounts {
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  std::atomic<bool> hold_stop{false};
};

class ScriptedAdmin : public ::testing::Test {
 protected:
  void SetUp() override { start_admin(argon2_hash(kPassword)); }

  void start_admin(std::optional<std::string> verifier) {
    admin_.reset();
    controller_.reset();
    mesh_vpn::controller::VpnController::Options options;
    options.body = [script = script_, runs = runs_](mesh_vpn::controller::RunInputs inputs)
        -> asio::awaitable<common::Result<void, mesh_vpn::VpnError>> {
      ++runs->started;
      struct Ended {
        std::shared_ptr<RunCounts> runs;
        ~Ended() { ++runs->ended; }
      } ended{runs};
      switch (script->load()) {
        case Script::Fail: co_return std::unexpected(mesh_vpn::VpnError::state("the scripted run failed"));
        case Script::Run: inputs.status->set_status_text(status::kRunning, "VPN running"); break;
        case Script::Hang: break;
      }
      co_await inputs.token.cancelled();
      // A run asked to hold its stop ends only once let go.
      while (runs->hold_stop.load()) {
        asio::steady_timer pause(co_await asio::this_coro::executor, 5ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
      co_return common::Result<void, mesh_vpn::VpnError>{};
    };
    options.shards = 2;
    options.shutdown_grace = 2s;
    options.download_folder = support::test_downloads();
    auto created = mesh_vpn::controller::VpnController::create(std::move(options));
    ASSERT_TRUE(created);
    controller_ = std::move(*created);
    auto checked = mesh_vpn::config::ValidatedConfig::check(files_.config());
    ASSERT_TRUE(checked);
    if (attach_home_) {
      ASSERT_TRUE(controller_->configure_home_host(files_.root() / "home", *checked, files_.signing_key()));
    }
    auto notifier = std::make_shared<StatusChangeNotifier>();
    controller_->set_status_observer([notifier] { notifier->notify_waiters(); });
    auto opts = Running::fast();
    if (timings_) opts.timings = *timings_;
    opts.clock = clock_;
    opts.timings.handler = handler_bound_;
    // The network change watch follows this machine's own network, which other tests change at
    // any time: only a test that drives a watch of its own gets one.
    opts.home_network_watch = home_network_watch_ ? home_network_watch_ : [](std::shared_ptr<AdminState> state)
        -> asio::awaitable<common::Result<void, common::Error>> {
      co_await state->shutdown.cancelled();
      co_return common::Result<void, common::Error>{};
    };
    admin_storage::Configuration settings;
    settings.password_hash = std::move(verifier);
    admin_.emplace(files_, std::move(opts), RunningInputs{controller_, settings, system_lister_ ? system_lister_ : lister_, notifier});
    ASSERT_TRUE(admin_->wait_ready());
  }

  Answer send(std::string_view method, std::string_view path, std::string_view extra = "", std::string_view body = "") {
    std::string head = admin_client::request(method, path, method == "GET" ? std::nullopt : std::optional(kOrigin),
                                             std::string(extra) + fmt::format("Content-Length: {}\r\n", body.size()));
    return admin_client::parse(admin_client::exchange(admin_->port(), head + std::string(body)));
  }
  Answer login(std::string_view body, std::string_view type = "application/json") {
    return send("POST", "/api/login", fmt::format("Content-Type: {}\r\n", type), body);
  }
  // The session cookie "ostrevane_admin=<token>" of a sign-in.
  std::string sign_in() {
    auto answer = login(Json{{"password", kPassword}}.dump());
    EXPECT_EQ(answer.status, 204);
    auto cookie = answer.header("Set-Cookie").value_or("");
    return cookie.substr(0, cookie.find(';'));
  }
  static std::string with(std::string_view cookie, std::optional<std::string> csrf = std::nullopt) {
    std::string extra = fmt::format("Cookie: {}\r\n", cookie);
    if (csrf) extra += fmt::format("x-ostrevane-csrf: {}\r\n", *csrf);
    return extra;
  }
  Json status_of(std::string_view cookie) {
    auto answer = send("GET", "/api/status", with(cookie));
    EXPECT_EQ(answer.status, 200);
    return Json::parse(answer.body, nullptr, false);
  }
  std::string csrf_of(std::string_view cookie) { return status_of(cookie).value("csrf", ""); }

  HostFiles files_;
  std::shared_ptr<support::TestClock> clock_ = std::make_shared<support::TestClock>();
  std::shared_ptr<support::FakeLister> lister_ = std::make_shared<support::FakeLister>(support::home_lister());
  std::shared_ptr<std::atomic<Script>> script_ = std::make_shared<std::atomic<Script>>(Script::Run);
  std::shared_ptr<RunCounts> runs_ = std::make_shared<RunCounts>();
  // Set before start_admin: a lister in place of the fake one, and the home-network watch.
  std::shared_ptr<platform::network_interfaces::InterfaceLister> system_lister_;
  Member home_network_watch_;
  // In place of the fast connection bounds, set before start_admin.
  std::optional<transport::Timings> timings_;
  // Whether the controller gets its Home host runtime, set before start_admin.
  bool attach_home_ = true;
  // The handlers' deadline in place of the guard's 95 s, set before start_admin.
  std::optional<std::chrono::steady_clock::duration> handler_bound_;
  std::shared_ptr<mesh_vpn::controller::VpnController> controller_;
  std::optional<Running> admin_;
};

}  // namespace ostrevane_host::web_admin::supervisor::scripted_admin
