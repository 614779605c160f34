// The home-network routes and watch over the loopback server, against the kernel's own links:
// the host side of a HomeLan (home0 on 192.168.77.0/24) and a second veth, guest0, that is an
// Ethernet device without a network and so never eligible. The lister reads them inside the
// namespace, with a sysfs of the test's saying which links have a device behind them (in a
// namespace /sys/class/net shows the machine's own links). The watch is the real one, opened
// inside the namespace.
#include <chrono>
#include <future>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "mesh_vpn/native_home/windows/watch.h"
#include "ostrevane_host/web_admin/home_network.h"
#include "ostrevane_host/web_admin/scripted_admin.h"
#include "platform/network_interfaces.h"
#include "support/home_lan.h"
#include "support/temp_dir.h"

namespace ostrevane_host::web_admin::supervisor::scripted_admin {
namespace {

namespace net = platform::network_interfaces;
namespace watch = mesh_vpn::native_home::windows::watch;

// The system lister, each call made from inside the namespace.
class NamespacedLister final : public net::InterfaceLister {
 public:
  NamespacedLister(std::string ns, net::SystemPaths paths) : ns_(std::move(ns)), inner_(std::move(paths)) {}
  common::Result<std::vector<net::Adapter>, common::Error> list_adapters() override {
    support::InNamespace inside(ns_);
    return inner_.list_adapters();
  }
  common::Result<std::string, common::Error> default_interface() override {
    support::InNamespace inside(ns_);
    return inner_.default_interface();
  }
  common::Result<std::vector<net::Route>, common::Error> list_routes(std::size_t limit) override {
    support::InNamespace inside(ns_);
    return inner_.list_routes(limit);
  }

 private:
  std::string ns_;
  net::SystemInterfaceLister inner_;
};

class HomeNetworkLan : public ScriptedAdmin {
 protected:
  void SetUp() override {
    auto lan = support::HomeLan::create();
    if (!lan) GTEST_SKIP() << lan.error();
    lan_ = std::move(*lan);
    ASSERT_EQ(lan_->run_in_host("ip link add guest0 type veth peer name guest1 && ip link set guest0 up && "
                                "ip link set guest1 up"),
              0);
    // The fake sysfs: both links are Ethernet devices with hardware behind them.
    for (const char* link : {"home0", "guest0"}) {
      const auto entry = sys_.path() / "class-net" / link;
      std::filesystem::create_directories(entry / "device");
      support::write_file(entry / "ifindex", host_shell(fmt::format("cat /sys/class/net/{}/ifindex 2>/dev/null || "
                                                                    "ip -o link show {} | cut -d: -f1", link, link)) + "\n");
      support::write_file(entry / "address", host_shell(fmt::format("ip -o link show {} | sed 's/.*link\\/ether //; s/ .*//'", link)) + "\n");
    }
    support::write_file(sys_.path() / "resolv.conf", "nameserver 192.168.77.53\n");
    net::SystemPaths paths;
    paths.sys_class_net = sys_.path() / "class-net";
    paths.resolved_links = sys_.path() / "no-resolved";
    paths.resolv_conf = sys_.path() / "resolv.conf";
    system_lister_ = std::make_shared<NamespacedLister>(lan_->host_ns(), paths);
    prepare();
    start_admin(argon2_hash(kPassword));
    cookie_ = sign_in();
    csrf_ = csrf_of(cookie_);
  }
  virtual void prepare() {}
  std::string host_shell(const std::string& command) {
    return shell(fmt::format("ip netns exec {} sh -c \"{}\"", lan_->host_ns(), command));
  }
  Answer choose(const Json& body) {
    return send("POST", "/api/home-network", with(cookie_, csrf_) + "Content-Type: application/json\r\n", body.dump());
  }
  std::string dns_toml() const {
    auto bytes = support::read_file(files_.root() / "dns.toml");
    return std::string(bytes.begin(), bytes.end());
  }
  std::unique_ptr<support::HomeLan> lan_;
  support::TempDir sys_;
  std::string cookie_;
  std::string csrf_;
};

TEST_F(HomeNetworkLan, TheListHoldsOnlyEligibleConnectionsAndAnExcludedOneIsRefusedUnsaved) {
  auto listed = send("GET", "/api/home-network", with(cookie_));
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(Json::parse(listed.body), Json::parse(R"([{"interface": "home0", "name": "home0"}])"));
  EXPECT_EQ(Json::parse(send("GET", "/api/home-network").body)["message"], "Sign in to view this host’s connections.");

  const auto before = dns_toml();
  auto refused = choose(Json{{"interface", "guest0"}});
  ASSERT_EQ(refused.status, 422) << refused.body;
  const std::string message = Json::parse(refused.body)["message"];
  EXPECT_EQ(message,
            "Network interface guest0 is not an eligible home connection. Connect to your home Wi-Fi or Ethernet, "
            "then refresh connections here.");
  EXPECT_EQ(dns_toml(), before);
  EXPECT_EQ(runs_->started.load(), 0);

  auto chosen = choose(Json{{"interface", "home0"}});
  ASSERT_EQ(chosen.status, 200) << chosen.body;
  EXPECT_NE(dns_toml().find("home0"), std::string::npos) << dns_toml();
}

TEST_F(HomeNetworkLan, AChangeWhileAnotherHostActionRunsIsRefusedWithoutWaiting) {
  runs_->hold_stop = true;
  ASSERT_EQ(send("POST", "/api/start", with(cookie_, csrf_)).status, 200);
  // The stop holds the lock while its run does not end.
  auto stopping = std::async(std::launch::async, [this] { return send("POST", "/api/stop", with(cookie_, csrf_)).status; });
  for (int i = 0; i < 1000 && controller_->status_snapshot().phase != status::kStopping; ++i)
    std::this_thread::sleep_for(5ms);
  auto busy = choose(Json{{"interface", "home0"}});
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(Json::parse(busy.body)["message"], "Another host action is in progress. Try again when it finishes.");
  runs_->hold_stop = false;
  EXPECT_EQ(stopping.get(), 200);
}

// The real change watch, opened inside the namespace before the administration starts.
class HomeNetworkWatch : public HomeNetworkLan {
 protected:
  void prepare() override {
    {
      support::InNamespace inside(lan_->host_ns());
      ASSERT_TRUE(inside.entered());
      auto opened = watch::open_network_watch({sys_.path() / "resolv.conf"});
      ASSERT_TRUE(opened) << opened.error();
      signal_ = opened->signal();
      opened_ = std::make_shared<std::optional<watch::NetworkWatch>>(std::move(*opened));
    }
    home_network_watch_ = [opened = opened_, ended = ended_](std::shared_ptr<AdminState> state)
        -> asio::awaitable<common::Result<void, common::Error>> {
      auto result = co_await home_network::follow_home_network(std::move(state), std::move(**opened));
      ended->set_value(result ? std::string("ended") : result.error().full_text());
      co_return result;
    };
  }
  // Waits (bounded) until `done` holds.
  template <typename F>
  static bool eventually(F done) {
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }
  std::shared_ptr<std::optional<watch::NetworkWatch>> opened_;
  std::shared_ptr<watch::ChangeSignal> signal_;
  std::shared_ptr<std::promise<std::string>> ended_ = std::make_shared<std::promise<std::string>>();
};

TEST_F(HomeNetworkWatch, ANewAddressRewritesTheSettingsAndRestartsARunningHostOnce) {
  ASSERT_EQ(send("POST", "/api/start", with(cookie_, csrf_)).status, 200);
  ASSERT_EQ(runs_->started.load(), 1);
  ASSERT_EQ(lan_->run_in_host("ip addr add 192.168.78.1/24 dev home0"), 0);
  EXPECT_TRUE(eventually([&] { return dns_toml().find("192.168.78.0/24") != std::string::npos; })) << dns_toml();
  EXPECT_TRUE(eventually([&] { return runs_->started.load() == 2 && controller_->is_running(); }));
  // Nothing changed since: the later notifications of the same change restart nothing.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(runs_->started.load(), 2);
}

TEST_F(HomeNetworkWatch, AStoppedHostStaysStoppedAndOneThatFailedIsStarted) {
  ASSERT_EQ(lan_->run_in_host("ip addr add 192.168.78.1/24 dev home0"), 0);
  EXPECT_TRUE(eventually([&] { return dns_toml().find("192.168.78.0/24") != std::string::npos; })) << dns_toml();
  EXPECT_EQ(runs_->started.load(), 0) << "stopped by the owner";

  script_->store(Script::Fail);
  // The watch may still be handling the later notifications of that change: a start meanwhile
  // is refused as busy, and asked again.
  int started = 409;
  for (int i = 0; i < 200 && started == 409; ++i) {
    started = send("POST", "/api/start", with(cookie_, csrf_)).status;
    if (started == 409) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(started, 503);
  ASSERT_TRUE(eventually([&] { return controller_->status_snapshot().phase == status::kError; }));
  const int failed_runs = runs_->started.load();
  script_->store(Script::Run);
  ASSERT_EQ(lan_->run_in_host("ip addr add 192.168.79.1/24 dev home0"), 0);
  EXPECT_TRUE(eventually([&] { return runs_->started.load() == failed_runs + 1 && controller_->is_running(); }));
}

TEST_F(HomeNetworkWatch, AWatchThatStopsEndsTheTaskInWords) {
  {
    std::lock_guard lock(signal_->mutex);
    signal_->failed = true;
  }
  signal_->woken.notify_waiters();
  auto ended = ended_->get_future();
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ended.get(), "Home network setup failed: Home DNS configuration watch stopped");
}

}  // namespace
}  // namespace ostrevane_host::web_admin::supervisor::scripted_admin
