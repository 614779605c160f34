// The `service` mode under a test notify socket: the real executable when another host owns the
// administration port, and the service entry itself (this test binary started again as the
// service process) for a full run, where the home network comes from a fake adapter inventory.
#include "ostrevane_host/windows_service.h"

#include <signal.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "common/log.h"
#include "ostrevane_host/loopback_http.h"
#include "support/child_process.h"
#include "support/fake_lister.h"
#include "support/notify_receiver.h"
#include "support/paths.h"
#include "support/windows_sysroot.h"
#include "support/temp_dir.h"

namespace ostrevane_host_port_service_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ostrevane_host_test::http_get;
using ostrevane_host_test::port_free;

constexpr std::uint16_t kPort = 58443;
constexpr const char* kScenario = "OSTREVANE_HOST_SERVICE_SCENARIO";
const std::string kStartPending = "EXTEND_TIMEOUT_USEC=30000000";
const std::string kStopPending = "STOPPING=1\nEXTEND_TIMEOUT_USEC=30000000";

fs::path service_log(const fs::path& program_data) {
  return program_data / "Ostrevane" / "host" / "logs" / "ostrevane-host.log";
}

std::vector<std::string> service_environment(const support::NotifyReceiver& notify, const fs::path& program_data,
                                             std::vector<std::string> extra = {}) {
  extra.push_back("NOTIFY_SOCKET=" + notify.path().string());
  extra.push_back("ProgramData=" + program_data.string());
  support::install_winshim_under(program_data);
  return support::child_environment(extra, {kScenario});
}

// The service process of the full run: the service entry with the fake home network.
TEST(HostServiceChild, DISABLED_Run) {
  if (std::getenv(kScenario) == nullptr) GTEST_SKIP();
  support::FakeLister lister = support::home_lister();
  ostrevane_host::windows_service::HostServiceOptions options;
  options.lister = &lister;
  auto ran = ostrevane_host::windows_service::run_host_service(std::move(options));
  std::fflush(stdout);
  std::_Exit(ran ? 0 : 1);
}

TEST(HostService, AnotherHostOnThePortIsACleanStop) {
  std::uint16_t port = kPort;
  auto held = ostrevane_host_test::listen_on(port);
  ASSERT_TRUE(held) << "127.0.0.1:58443 is taken by something else on this computer";
  support::TempDir dir;
  support::NotifyReceiver notify;
  support::ChildProcess service(support::host_executable(), {"service"}, service_environment(notify, dir.path()));
  EXPECT_EQ(notify.next(), kStartPending);
  EXPECT_EQ(service.wait(60s), 0) << service.errors();
  EXPECT_EQ(service.errors(), "");
  auto log = support::read_text(service_log(dir.path()));
  EXPECT_NE(log.find("ERROR ostrevane_host::windows_service: the Ostrevane service stopped without restarting because "
                     "another Ostrevane host owns this computer error=another program already uses the Ostrevane "
                     "administration port 127.0.0.1:58443"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Windows service stopped after a failure"), std::string::npos) << log;
}

TEST(HostService, AClientConfigurationStopsTheServiceWithAFailure) {
  support::TempDir dir;
  support::NotifyReceiver notify;
  // The protected directories hold a client's configuration.
  const auto config = dir.path() / "Ostrevane" / "host" / "ostrevane-host.toml";
  fs::create_directories(config.parent_path());
  fs::permissions(dir.path() / "Ostrevane", fs::perms::owner_all);
  fs::permissions(config.parent_path(), fs::perms::owner_all);
  support::write_file(config, "identity_path = \"k.key\"\ninterface_name = \"vantorlink\"\nmode = \"client\"\nmtu = 1500\nroutes = []\n");
  fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
  support::ChildProcess service(support::host_executable(), {"service"}, service_environment(notify, dir.path()));
  EXPECT_EQ(service.wait(60s), 1);
  const std::string failure = "service state error: existing configuration belongs to a VPN client";
  EXPECT_EQ(service.errors(), "Ostrevane could not complete this action: " + failure + "\n");
  auto log = support::read_text(service_log(dir.path()));
  EXPECT_NE(log.find("ERROR mesh_vpn::windows_service: Windows service stopped after a failure error=" + failure),
            std::string::npos)
      << log;
  EXPECT_TRUE(port_free(kPort));
}

TEST(HostService, RunsTheHostUntilTheServiceIsStopped) {
  support::TempDir dir;
  support::NotifyReceiver notify;
  auto env = service_environment(notify, dir.path(), {"OSTREVANE_LOG=info", std::string(kScenario) + "=run"});
  std::string exe = fs::read_symlink("/proc/self/exe");
  support::ChildProcess service(exe, {"--gtest_filter=HostServiceChild.DISABLED_Run", "--gtest_also_run_disabled_tests"},
                                env);
  std::string message;
  while (!(message = notify.next(60s)).empty() && message != "READY=1") EXPECT_EQ(message, kStartPending);
  ASSERT_EQ(message, "READY=1") << service.errors();
  ASSERT_TRUE(service.wait_for_line("Ostrevane administration ready. Press Ctrl+C to stop.", 30s)) << service.output();
  EXPECT_EQ(http_get(kPort).status, 200);

  service.signal(SIGTERM);
  EXPECT_EQ(notify.next(), kStopPending);
  EXPECT_EQ(service.wait(60s), 0) << service.errors();
  EXPECT_NE(service.output().find("Ostrevane host stopped cleanly.\n"), std::string::npos) << service.output();
  EXPECT_TRUE(port_free(kPort));
  auto log = support::read_text(service_log(dir.path()));
  auto starting = log.find("INFO ostrevane_host::windows_service: Ostrevane host service starting");
  auto stopped = log.find("INFO ostrevane_host::windows_service: Ostrevane host service stopped cleanly");
  EXPECT_NE(starting, std::string::npos) << log;
  EXPECT_NE(stopped, std::string::npos) << log;
  EXPECT_LT(starting, stopped);
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "Ostrevane" / "host" / "ostrevane-host.toml"));
}

}  // namespace ostrevane_host_port_service_test
