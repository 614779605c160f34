// GET and POST /api/network and POST /api/firewall over the loopback server, with the LAN
// listener on the host side of a home network (192.168.77.1 on home0) whose firewall blocks the
// administration port by default, and the real Windows tool stand-in in a platform root of the
// test's own: the LAN side (curl, openssl) shows what the permission opened.
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "ostrevane_host/web_admin/network/network.h"
#include "ostrevane_host/web_admin/scripted_admin.h"
#include "ostrevane_winshim/firewall.h"
#include "platform/key_store.h"
#include "support/home_lan.h"
#include "support/windows_sysroot.h"

namespace ostrevane_host::web_admin::supervisor {
namespace network_control_test {

using namespace scripted_admin;
namespace fs = std::filesystem;
namespace ks = platform::key_store;

constexpr std::string_view kName = "Ostrevane-Host-Administration-LAN";
constexpr std::string_view kBusy = "Another host action is in progress. Refresh status and try again.";

std::string message_of(const Answer& answer) { return Json::parse(answer.body, nullptr, false).value("message", ""); }

class NetworkControl : public ScriptedAdmin {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces, nftables and the key store need root";
    auto lan = support::HomeLan::create();
    if (!lan) GTEST_SKIP() << lan.error();
    lan_ = std::move(*lan);
    ASSERT_EQ(lan_->run_in_host("ip link set lo up"), 0);
    ASSERT_EQ(lan_->run_in_lan("ip link set lo up"), 0);
    ASSERT_TRUE(lan_->block_administration_port());
    sysroot_.emplace();
    sysroot_->install_winshim();
    category("Private");
    inside_.emplace(lan_->host_ns());
    ASSERT_TRUE(inside_->entered());
    home_network_watch_ = [slot = slot_](std::shared_ptr<AdminState> state)
        -> asio::awaitable<common::Result<void, common::Error>> {
      {
        std::lock_guard lock(slot->mutex);
        slot->state = state;
      }
      co_await state->shutdown.cancelled();
      co_return common::Result<void, common::Error>{};
    };
    prepare();
    start_admin(argon2_hash(kPassword));
    cookie_ = sign_in();
    write_ = with(cookie_, csrf_of(cookie_));
  }
  virtual void prepare() {}

  void category(const std::string& value) const {
    ASSERT_TRUE(ks::write_value(ks::state_root(), "HKLM", std::string(ostrevane_winshim::firewall::kCategoryKey) + "/home0",
                                "Category", value));
  }
  void save_lan(std::string_view settings) const {
    support::write_file(files_.admin() / "network.toml", std::string(settings));
  }
  std::shared_ptr<AdminState> state() {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(slot_->mutex);
        if (auto s = slot_->state.lock()) return s;
      }
      std::this_thread::sleep_for(5ms);
    }
    return nullptr;
  }
  // GET /api/network once the saved settings were applied (or the bounded wait ran out).
  Json network_view() {
    Json view;
    for (int i = 0; i < 1200; ++i) {
      auto answer = send("GET", "/api/network", with(cookie_));
      EXPECT_EQ(answer.status, 200) << answer.body;
      view = Json::parse(answer.body, nullptr, false);
      if (view.value("active", false) || !view["error"].is_null() || !view.value("enabled", false)) return view;
      std::this_thread::sleep_for(50ms);
    }
    return view;
  }
  Answer post(std::string_view path, const Json& body) {
    return send("POST", path, write_ + "Content-Type: application/json\r\n", body.dump());
  }
  void record_mode(const std::vector<std::pair<std::string, std::string>>& tables = {}) {
    record_ = sysroot_->record_mode(tables);
  }
  int calls() const { return sysroot_->recorded_calls(); }
  std::string ruleset() const { return shell("ip netns exec " + lan_->host_ns() + " nft -j list ruleset"); }
  std::size_t owned_rules() const {
    std::size_t n = 0;
    const Json listed = Json::parse(ruleset());
    for (const auto& object : listed["nftables"]) {
      if (object.contains("rule") && object["rule"].value("comment", "").starts_with(kName)) ++n;
    }
    return n;
  }
  int lan_curl() const {
    return lan_->run_in_lan("curl -sk -o /dev/null --connect-timeout 3 --max-time 10 https://192.168.77.1:58443/");
  }

  struct Slot {
    std::mutex mutex;
    std::weak_ptr<AdminState> state;
  };
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
  std::unique_ptr<support::HomeLan> lan_;
  std::optional<support::WindowsSysroot> sysroot_;
  std::optional<support::InNamespace> inside_;
  fs::path record_;
  std::string cookie_, write_;
};

class NetworkControlOn : public NetworkControl {
 protected:
  void prepare() override {
    save_lan("enabled = true\naddress = \"192.168.77.1\"\nallowed_network = \"192.168.77.0/24\"\n");
  }
};

TEST_F(NetworkControlOn, AllowingOpensTheLanPageToItsSubnetAndRemovingClosesIt) {
  auto view = network_view();
  ASSERT_TRUE(view.value("active", false)) << view.dump();
  EXPECT_EQ(view["lan_administration_url"], "https://192.168.77.1:58443");
  EXPECT_EQ(view["port"], 58443);
  EXPECT_EQ(view["firewall"].dump(),
            R"({"kind":"windows","status":{"exists":false,"matches":false,"private_profile_active":true},"error":null})");
  EXPECT_NE(lan_curl(), 0) << "the default inbound block holds";

  auto allowed = post("/api/firewall", {{"action", "allow"}});
  ASSERT_EQ(allowed.status, 200) << allowed.body;
  EXPECT_EQ(allowed.body, R"({"exists":true,"matches":true,"private_profile_active":true})");
  EXPECT_EQ(owned_rules(), 1u) << ruleset();
  EXPECT_EQ(lan_curl(), 0);

  // The fingerprint shown is the one the LAN listener serves.
  const std::string pem = shell(fmt::format(
      "ip netns exec {} sh -c 'printf \"\" | timeout 20 openssl s_client -connect 192.168.77.1:58443 2>/dev/null | "
      "openssl x509 -noout -fingerprint -sha256'",
      lan_->lan_ns()));
  std::string fingerprint = pem.substr(pem.find('=') + 1);
  std::erase(fingerprint, ':');
  for (auto& c : fingerprint) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(network_view()["certificate_sha256"], fingerprint);

  auto removed = post("/api/firewall", {{"action", "remove"}});
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.body, R"({"exists":false,"matches":false,"private_profile_active":true})");
  EXPECT_EQ(owned_rules(), 0u);
  EXPECT_EQ(Json::parse(support::read_text(ostrevane_winshim::firewall::persistent_store(sysroot_->root()))), Json::array());
  EXPECT_NE(lan_curl(), 0);

  record_mode();
  auto again = post("/api/firewall", {{"action", "remove"}});
  EXPECT_EQ(again.body, R"({"exists":false,"matches":false,"private_profile_active":true})");
  EXPECT_EQ(calls(), 1) << "the status read alone";
}

TEST_F(NetworkControlOn, APublicNetworkOrAnUnreadableStatusIsNeverTakenForPermission) {
  ASSERT_TRUE(network_view().value("active", false));
  category("Public");
  const std::string before = ruleset();
  auto refused = post("/api/firewall", {{"action", "allow"}});
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(message_of(refused),
            "The permission change could not be confirmed. Review the current Windows firewall status before relying on "
            "LAN access.");
  EXPECT_EQ(ruleset(), before);

  record_mode({{"code", "powershell.exe 1"}});
  auto view = send("GET", "/api/network", with(cookie_));
  ASSERT_EQ(view.status, 200);
  EXPECT_EQ(Json::parse(view.body)["firewall"].dump(),
            R"({"kind":"windows","status":null,"error":"Windows firewall status could not be confirmed. Review the current permission before relying on LAN access."})");
}

// The change outlives its request: the guard gives up on the first POST (a bound of 2 s here, 200 s
// in the host), and a second one still finds the host action taken while the first change runs.
class NetworkControlSlow : public NetworkControlOn {
 protected:
  void prepare() override {
    NetworkControlOn::prepare();
    handler_bound_ = 2s;
  }
};

TEST_F(NetworkControlSlow, ASecondChangeWaitsForTheFirstEvenAfterTheGuardGaveUp) {
  ASSERT_TRUE(network_view().value("active", false));
  record_mode({{"sleep", "powershell.exe 8"}});
  auto first = std::async(std::launch::async, [this] {
    support::InNamespace inside(lan_->host_ns());
    return post("/api/firewall", {{"action", "allow"}});
  });
  // The first holds the lock from before its status script starts.
  for (int i = 0; i < 400 && calls() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(calls(), 1);
  auto second = post("/api/network", {{"enabled", false}, {"address", nullptr}, {"allowed_network", nullptr}});
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(message_of(second), kBusy);
  EXPECT_EQ(first.get().status, 504);
  auto third = post("/api/firewall", {{"action", "remove"}});
  EXPECT_EQ(third.status, 409);
  EXPECT_EQ(message_of(third), kBusy);
}

class NetworkControlFailed : public NetworkControl {
 protected:
  // Enabled and saved, but for an address this host does not have: the listener cannot bind.
  void prepare() override {
    save_lan("enabled = true\naddress = \"192.168.77.7\"\nallowed_network = \"192.168.77.0/24\"\n");
  }
};

TEST_F(NetworkControlFailed, AListenerThatDidNotStartShowsItsErrorAndRefusesTheFirewall) {
  auto view = network_view();
  EXPECT_FALSE(view.value("active", true));
  EXPECT_EQ(view["error"],
            "The LAN address is unavailable or its administration port is already in use. Local administration remains "
            "available.");
  EXPECT_TRUE(view["lan_administration_url"].is_null());
  EXPECT_TRUE(view["firewall"].is_null());
  auto refused = post("/api/firewall", {{"action", "allow"}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(message_of(refused),
            "Home-network administration is not listening. Review its settings before changing firewall permission.");
}

TEST_F(NetworkControl, OffByDefaultAndOnlyValidSettingsWithAPasswordTurnItOn) {
  auto off = send("GET", "/api/network", with(cookie_));
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(off.body,
            R"({"enabled":false,"address":null,"allowed_network":null,"active":false,"error":null,"certificate_sha256":null,"port":58443,"lan_administration_url":null,"firewall":null})");
  auto firewall = post("/api/firewall", {{"action", "allow"}});
  EXPECT_EQ(firewall.status, 409);
  EXPECT_EQ(message_of(firewall), "Enable home-network administration before changing its firewall permission.");

  const std::string invalid(network::kInvalidSettings);
  struct Case {
    Json body;
    unsigned status;
  } cases[] = {
      {{{"enabled", true}, {"address", "192.168.1.1"}, {"allowed_network", "192.168.1.1/24"}}, 422},
      {{{"enabled", false}, {"address", "192.168.77.1"}, {"allowed_network", nullptr}}, 422},
      {{{"enabled", true}, {"address", "192.168.77.255"}, {"allowed_network", "192.168.77.0/24"}}, 422},
      {{{"enabled", true}, {"address", "10.0.0.5"}, {"allowed_network", "10.0.0.0/7"}}, 422},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto answer = post("/api/network", c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(message_of(answer), invalid);
  }
  // Without a session nothing is looked at.
  auto anonymous = send("POST", "/api/network", "Content-Type: application/json\r\n", R"({"enabled":false,"address":null,"allowed_network":null})");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(message_of(anonymous), "This administration request could not be authorized.");

  auto on = post("/api/network", {{"enabled", true}, {"address", "192.168.77.1"}, {"allowed_network", "192.168.77.0/24"}});
  ASSERT_EQ(on.status, 200) << on.body;
  auto view = Json::parse(on.body);
  EXPECT_TRUE(view["active"].get<bool>());
  EXPECT_EQ(view["firewall"]["status"]["exists"], false);

  // Passwordless local administration: enabling is refused, disabling is not.
  auto s = state();
  ASSERT_TRUE(s);
  ASSERT_TRUE(authentication::set_administration_access(*s->authentication, std::nullopt));
  auto refused = post("/api/network", {{"enabled", true}, {"address", "192.168.77.1"}, {"allowed_network", "192.168.77.0/24"}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(message_of(refused), "Home-network administration requires an administration password. Local access remains available.");
  auto disabled = post("/api/network", {{"enabled", false}, {"address", nullptr}, {"allowed_network", nullptr}});
  ASSERT_EQ(disabled.status, 200) << disabled.body;
  EXPECT_FALSE(Json::parse(disabled.body)["enabled"].get<bool>());
}

}  // namespace network_control_test
}  // namespace ostrevane_host::web_admin::supervisor
