// The tray of `ostrevane-host run`, the real executable on 127.0.0.1:58443, driven through the
// test build's tray socket: "Open Ostrevane" with a recording xdg-open, "Stop VPN" on a linked
// host that joined the test relay, Quit and Ctrl+C.
#include <signal.h>

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "ostrevane_host/loopback_http.h"
#include "support/child_process.h"
#include "support/home_host_process.h"
#include "support/paths.h"
#include "support/temp_dir.h"
#include "support/test_relay.h"
#include "support/tray_socket.h"
#include "support/windows_sysroot.h"

namespace ostrevane_host_port_tray_run_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ostrevane_host_test::http_get;
using ostrevane_host_test::port_free;

constexpr std::uint16_t kPort = 58443;
const std::string kReady = "Ostrevane administration ready. Press Ctrl+C to stop.";

using support::TestRelay;

// "Open Ostrevane" greys the three items until the browser has been handed the page and has
// ended; a choice meanwhile is dropped, so the page opens once. The browser is a recording
// xdg-open that holds until the test lets it go.
TEST(TrayRunMode, OpenGreysTheItemsUntilTheBrowserHasThePageAndDropsChoicesMeanwhileThenQuitEndsWithZero) {
  support::TempDir dir;
  const fs::path bin = dir.path() / "bin", runtime = dir.path() / "runtime";
  const fs::path record = dir.path() / "opened", gate = dir.path() / "gate";
  fs::create_directories(bin);
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  support::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record.string() + "'\n"
                                        "i=0; while [ ! -e '" + gate.string() + "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n");
  fs::permissions(bin / "xdg-open", fs::perms(0755));
  support::TraySocket tray(dir.path() / "tray.sock");
  ASSERT_TRUE(tray.listening());
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  support::ChildProcess host(support::host_executable(), {"--config", (dir.path() / "ostrevane-host.toml").string(), "run"},
                             support::user_environment(dir.path(), {"PATH=" + bin.string() + ":" + path,
                                                                    "XDG_RUNTIME_DIR=" + runtime.string(), tray.variable()}));
  ASSERT_EQ(tray.next_line(60s), "ready") << host.errors();
  ASSERT_TRUE(host.wait_for_line(kReady, 60s)) << host.output() << host.errors();

  ASSERT_TRUE(tray.choose("open"));
  EXPECT_EQ(tray.next_line(30s), "disabled");
  for (const char* again : {"open", "stop", "quit"}) ASSERT_TRUE(tray.choose(again));
  ASSERT_TRUE(TestRelay::wait([&] { return fs::exists(record); }, 60s)) << host.errors();
  EXPECT_EQ(tray.next_line(300ms), "(nothing)") << "the items stay grey while the browser runs";
  EXPECT_EQ(http_get(kPort).status, 200) << "the dropped Quit left the host serving";
  support::write_file(gate, "");
  EXPECT_EQ(tray.next_line(60s), "enabled");
  const fs::path page = runtime / "ostrevane-launcher" / "setup-link.html";
  EXPECT_EQ(support::read_text(record), "file://" + page.string() + "\n");

  ASSERT_TRUE(tray.choose("quit"));
  EXPECT_EQ(tray.next_line(30s), "disabled");
  EXPECT_EQ(host.wait(60s), 0) << host.errors();
  EXPECT_EQ(tray.next_line(10s), "(closed)");
  EXPECT_EQ(support::read_text(record), "file://" + page.string() + "\n") << "one opening, no queued second one";
  EXPECT_TRUE(port_free(kPort));
}

// "Stop VPN" on a host that joined the relay ends its VPN run and keeps the page serving; Ctrl+C
// then ends the host, and with it the tray, with status 0.
TEST(TrayRunMode, StopVpnStopsTheRunThePageStillServesAndCtrlCEndsWithZero) {
  support::HomeHostProcess run(true);
  if (run.skip) GTEST_SKIP() << *run.skip;
  support::TraySocket tray(run.dir.path() / "tray.sock");
  ASSERT_TRUE(tray.listening());
  run.environment.push_back(tray.variable());
  ASSERT_EQ(run.start(), "");
  ASSERT_EQ(tray.next_line(10s), "ready");
  ASSERT_FALSE(run.logged("VPN transport stopping")) << run.log();

  ASSERT_TRUE(tray.choose("stop"));
  EXPECT_EQ(tray.next_line(30s), "disabled");
  EXPECT_EQ(tray.next_line(30s), "enabled");
  EXPECT_TRUE(TestRelay::wait([&] { return run.logged("VPN transport stopping"); }, 60s)) << run.log();
  EXPECT_EQ(http_get(kPort).status, 200) << "the host goes on serving its page";

  run.host->signal(SIGINT);
  EXPECT_EQ(run.host->wait(60s), 0) << run.host->errors();
  EXPECT_EQ(tray.next_line(10s), "(closed)");
  EXPECT_TRUE(port_free(kPort));
}

// The service tray (`tray` with the service's unit file, in a mount namespace of its own) through
// the test socket: Open finds the service's host (a `run` host on the service's configuration
// here, the recording systemctl answering that the service runs) and hands its page to the
// browser; Quit stops the service and ends the tray with 0.
TEST(TrayServiceMode, OpenHandsTheServicesPageToTheBrowserAndQuitStopsTheServiceAndEnds) {
  support::TempDir dir;
  const fs::path program_data = dir.path() / "programdata", bin = dir.path() / "bin", runtime = dir.path() / "runtime";
  const fs::path record = dir.path() / "opened", calls = dir.path() / "systemctl-calls", stopped = dir.path() / "stopped";
  fs::create_directories(bin);
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  support::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record.string() + "'\n");
  support::write_file(bin / "systemctl",
                      "#!/bin/sh\necho \"$*\" >> '" + calls.string() + "'\n"
                      "if [ \"$1\" = show ]; then\n  state=active; [ -e '" + stopped.string() + "' ] && state=inactive\n"
                      "  printf 'LoadState=loaded\\nActiveState=%s\\nExecMainStatus=0\\n' $state\nfi\n"
                      "[ \"$1\" = stop ] && touch '" + stopped.string() + "'\nexit 0\n");
  fs::permissions(bin / "xdg-open", fs::perms(0755));
  fs::permissions(bin / "systemctl", fs::perms(0755));
  support::install_winshim_under(program_data);  // the Windows tools the tray's directory restriction runs
  const fs::path service_config = program_data / "Ostrevane" / "host" / "ostrevane-host.toml";
  support::ChildProcess service(support::host_executable(), {"--config", service_config.string(), "run"},
                                support::user_environment(dir.path()));
  ASSERT_TRUE(service.wait_for_line(kReady, 60s)) << service.output() << service.errors();

  support::TraySocket tray(dir.path() / "tray.sock");
  ASSERT_TRUE(tray.listening());
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  support::ChildProcess process(
      "/usr/bin/unshare",
      {"-m", "--propagation", "private", "sh", "-c",
       "mount -t tmpfs tray-test /etc/systemd/system || exit 97; touch /etc/systemd/system/ostrevane-host.service; "
       "exec \"$0\" --config \"$1\" tray",
       support::host_executable(), (dir.path() / "user" / "ostrevane-host.toml").string()},
      support::user_environment(dir.path(), {"PATH=" + bin.string() + ":" + path, "ProgramData=" + program_data.string(),
                                             "XDG_RUNTIME_DIR=" + runtime.string(), tray.variable()}));
  ASSERT_EQ(tray.next_line(60s), "ready") << process.errors();
  ASSERT_TRUE(tray.choose("open"));
  EXPECT_EQ(tray.next_line(30s), "disabled");
  EXPECT_EQ(tray.next_line(60s), "enabled") << process.errors();
  EXPECT_EQ(support::read_text(record), "file://" + (runtime / "ostrevane-launcher" / "setup-link.html").string() + "\n");

  ASSERT_TRUE(tray.choose("quit"));
  EXPECT_EQ(tray.next_line(30s), "disabled");
  EXPECT_EQ(process.wait(60s), 0) << process.errors();
  EXPECT_EQ(tray.next_line(10s), "(closed)");
  EXPECT_NE(support::read_text(calls).find("stop --no-block ostrevane-host.service"), std::string::npos) << support::read_text(calls);
  EXPECT_TRUE(fs::exists(dir.path() / "user" / "service-tray.lock"));
  service.signal(SIGINT);
  EXPECT_EQ(service.wait(30s), 0) << service.errors();
}

}  // namespace ostrevane_host_port_tray_run_test
