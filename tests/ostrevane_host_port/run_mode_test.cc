// `ostrevane-host run`, the real executable on the real administration port 127.0.0.1:58443.
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/version.h"
#include "ostrevane_host/loopback_http.h"
#include "support/child_process.h"
#include "support/paths.h"
#include "support/temp_dir.h"
#include "support/test_relay.h"
#include "support/test_relay_handshake.h"

namespace ostrevane_host_port_run_mode_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ostrevane_host_test::http_get;
using ostrevane_host_test::port_free;

constexpr std::uint16_t kPort = 58443;
const std::string kBanner = "Ostrevane host starting · " + std::string(common::version::release());
const std::string kReady = "Ostrevane administration ready. Press Ctrl+C to stop.";
const std::string kPortOwned = "another program already uses the Ostrevane administration port 127.0.0.1:58443";

// A user's environment of its own below `dir`.
std::vector<std::string> user_environment(const fs::path& dir, std::vector<std::string> extra = {}) {
  extra.push_back("HOME=" + (dir / "home").string());
  extra.push_back("XDG_DATA_HOME=" + (dir / "home" / ".local" / "share").string());
  extra.push_back("XDG_CONFIG_HOME=" + (dir / "home" / ".config").string());
  extra.push_back("LOCALAPPDATA=" + (dir / "local").string());
  return support::child_environment(extra);
}

support::ChildProcess run_mode(const fs::path& dir, std::vector<std::string> extra = {}) {
  return support::ChildProcess(support::host_executable(), {"--config", (dir / "ostrevane-host.toml").string(), "run"},
                               user_environment(dir, std::move(extra)));
}

TEST(RunMode, ServesTheAdministrationPortUntilCtrlCOrTermThenStopsCleanly) {
  for (int stop_signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(stop_signal == SIGINT ? "SIGINT" : "SIGTERM");
    support::TempDir dir;
    auto host = run_mode(dir.path());
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(host.wait_for_line(kReady, 60s)) << host.output() << host.errors();
    EXPECT_TRUE(host.output().starts_with(kBanner + "\n" + kReady + "\n")) << host.output();
    auto page = http_get(kPort);
    EXPECT_EQ(page.status, 200) << page.head;
    EXPECT_NE(page.body.find("<title>Your Home Host · Ostrevane</title>"), std::string::npos) << page.body;

    host.signal(stop_signal);
    EXPECT_EQ(host.wait(30s), 0) << host.errors();
    EXPECT_EQ(host.output(), kBanner + "\n" + kReady + "\nOstrevane host stopped cleanly.\n");
    EXPECT_EQ(host.errors(), "");
    EXPECT_TRUE(port_free(kPort));

    // The log directory beside the configuration file, restricted to its owner.
    struct stat logs {};
    ASSERT_EQ(::stat((dir.path() / "logs").c_str(), &logs), 0);
    EXPECT_EQ(logs.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "logs" / "ostrevane-host.log"));
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "ostrevane-host.toml"));
  }
}

TEST(RunMode, AStandardOutputWithoutReaderDoesNotStopTheHost) {
  support::TempDir dir;
  auto host = run_mode(dir.path());
  host.close_output();  // the banner, the readiness and the clean-stop lines meet a broken pipe
  int status = 0;
  for (int i = 0; i < 600 && status != 200; ++i) {
    status = http_get(kPort).status;
    if (status != 200) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(status, 200) << host.errors();
  host.signal(SIGINT);
  EXPECT_EQ(host.wait(30s), 0) << host.errors();
  EXPECT_TRUE(port_free(kPort));
}

TEST(RunMode, AHeldPortEndsWithTheReportAndTheMessageBox) {
  support::TempDir dir;
  std::uint16_t port = kPort;
  auto held = ostrevane_host_test::listen_on(port);
  ASSERT_TRUE(held) << "127.0.0.1:58443 is taken by something else on this computer";

  // A desktop whose message box records what it was asked to show.
  const auto bin = dir.path() / "bin";
  fs::create_directories(bin);
  const auto shown = dir.path() / "shown";
  {
    std::ofstream zenity(bin / "zenity");
    zenity << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << shown.string() << "'\n";
  }
  fs::permissions(bin / "zenity", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  auto host = run_mode(dir.path(), {"DISPLAY=:77", "PATH=" + bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")});
  EXPECT_EQ(host.wait(60s), 1);
  EXPECT_EQ(host.output(), "");
  EXPECT_EQ(host.errors(), "Ostrevane could not complete this action: " + kPortOwned + "\n");
  EXPECT_EQ(support::read_text(shown), "--error\n--title=Ostrevane\n--no-markup\n--text=" + kPortOwned + "\n");
}

TEST(RunMode, AFailureAfterTheBindFreesThePort) {
  support::TempDir dir;
  support::write_file(dir.path() / "dns.toml", "servers = []\n");
  auto host = run_mode(dir.path());
  EXPECT_EQ(host.wait(60s), 1);
  EXPECT_TRUE(host.errors().starts_with("Ostrevane could not complete this action: saved DNS settings are malformed"))
      << host.errors();
  EXPECT_EQ(host.output(), "");
  EXPECT_TRUE(port_free(kPort));
}

TEST(RunMode, JoinsTheSeedRelayOfATestBuildAndLeavesItOnStop) {
  // A relay that asks the cheapest hello the relay network allows, and the host started with the
  // configuration that asks no more: mining at the compiled-in difficulty could outlast the
  // readiness wait on a loaded machine.
  auto side = std::make_shared<support::RelayHandshake>(nullptr, support::cheapest_client_handshake());
  support::TestRelay relay({.protocol = "vantorlink-session-v2", .handshake = side});
  support::TempDir dir;
  const auto seeds = dir.path() / "seeds.toml";
  support::write_file(seeds, "[[relay]]\naddress = \"127.0.0.1:" + std::to_string(relay.address().port) +
                                 "\"\nname = \"test relay\"\nregion = \"loopback\"\n");
  fs::permissions(seeds, fs::perms::owner_read | fs::perms::owner_write);
  const auto configuration = dir.path() / "relay-configuration.toml";
  support::write_file(configuration, std::string(support::cheapest_relay_configuration()));
  fs::permissions(configuration, fs::perms::owner_read | fs::perms::owner_write);
  auto host = run_mode(dir.path(), {"OSTREVANE_TEST_SEED_RELAYS=" + seeds.string(),
                                    "OSTREVANE_TEST_RELAY_CONFIGURATION=" + configuration.string()});
  ASSERT_TRUE(host.wait_for_line(kReady, 60s)) << host.output() << host.errors();

  const auto log_file = dir.path() / "logs" / "ostrevane-host.log";
  auto logged = [&](std::string_view line) { return support::read_text(log_file).find(line) != std::string::npos; };
  ASSERT_TRUE(support::TestRelay::wait([&] { return logged("first relay ready"); }, 60s)) << support::read_text(log_file);
  EXPECT_TRUE(logged("connected_relays=1 client_max_bytes_per_second=125000000")) << support::read_text(log_file);
  EXPECT_TRUE(logged("test seed relay list in use"));
  EXPECT_TRUE(logged("test relay configuration in use"));
  auto records = side->records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().error, std::nullopt);
  EXPECT_TRUE(logged("VPN identity ready identity=" + records.back().identity)) << "the host's own identity joined";

  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(30s), 0) << host.errors();
  EXPECT_EQ(host.output(), kBanner + "\n" + kReady + "\nOstrevane host stopped cleanly.\n");
  const std::string log = support::read_text(log_file);
  EXPECT_EQ(log.find("VPN transport stopping"), log.rfind("VPN transport stopping")) << "one stop";
  EXPECT_NE(log.find("VPN transport stopping"), std::string::npos) << log;
  EXPECT_TRUE(support::TestRelay::wait([&] {
    auto connections = relay.connections();
    return !connections.empty() && connections.back().closed.has_value();
  })) << "the host closed its relay connection";
}

}  // namespace ostrevane_host_port_run_mode_test
