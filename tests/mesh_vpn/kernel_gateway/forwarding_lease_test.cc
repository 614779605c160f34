// The native forwarding lease against the real stand-in: its watcher, its journal entry and boot
// task, and every way it is released (by its owner, by its drop, by the watcher after the host
// is killed), each run in a network namespace of its own.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "mesh_vpn/kernel_gateway/windows/boot_tasks.h"
#include "mesh_vpn/kernel_gateway/windows/network.h"
#include "mesh_vpn/kernel_gateway/windows/powershell.h"
#include "mesh_vpn/kernel_gateway/windows/scripts.h"
#include "platform/contained_process.h"
#include "platform/key_store.h"
#include "support/windows_sysroot.h"

namespace kernel_gateway_forwarding_lease_test {

namespace fs = std::filesystem;
namespace windows = mesh_vpn::kernel_gateway::windows;
namespace network = windows::network;
namespace ks = platform::key_store;
using mesh_vpn::VpnError;
using namespace std::chrono_literals;

constexpr std::string_view kJournal = "SOFTWARE/Ostrevane/NativeForwarding";

template <typename T>
T run_to_end(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  io.run();
  return done.get();
}

void in_namespace(const std::function<void()>& work) {
  std::thread thread([&] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "a network namespace";
    work();
  });
  thread.join();
}

// Polls `done` every 20 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class ForwardingLease : public ::testing::Test {
 protected:
  std::optional<support::WindowsSysroot> sysroot;
  struct sigaction old_pipe {};

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the key store and network namespaces need root";
    sysroot.emplace();
    sysroot->install_winshim();
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old_pipe);
  }
  void TearDown() override {
    if (sysroot) ::sigaction(SIGPIPE, &old_pipe, nullptr);
  }
  fs::path lease_dir(const std::string& id) const { return ks::state_root() / "registry/HKLM" / kJournal / id; }
  fs::path task_file(const std::string& id) const { return sysroot->system() / "Tasks" / ("Ostrevane-" + id); }
  std::optional<std::string> value(const std::string& id, std::string_view name) const {
    auto v = ks::read_value(ks::state_root(), "HKLM", std::string(kJournal) + "/" + id, name, 65'536);
    return v ? *v : std::nullopt;
  }
  bool gone(const std::string& id) const { return !fs::exists(lease_dir(id)) && !fs::exists(task_file(id)); }
};

// A host that takes a lease, loses its watcher (`kill_watcher`) and reports the lease's
// identifier, then waits to be killed: as a machine crash leaves it, the entry and task stay.
struct Host {
  pid_t pid = -1;
  std::string id;
  explicit Host(bool kill_watcher) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      auto lease = run_to_end(network::ForwardingLease::acquire("home"));
      if (!lease) ::_exit(1);
      if (kill_watcher) (void)lease->watcher->terminate();
      (void)!::write(ready[1], lease->id.data(), lease->id.size());
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    id.assign(36, '\0');
    if (::read(ready[0], id.data(), id.size()) != 36) id.clear();
    ::close(ready[0]);
  }
  void kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }
  ~Host() { kill(); }
};

TEST_F(ForwardingLease, AcquiredLeaseIsPreparedWithItsBootTaskAndReleasesOnce) {
  in_namespace([&] {
    auto lease = run_to_end(network::ForwardingLease::acquire("home"));
    ASSERT_TRUE(lease) << lease.error().text();
    const std::string id = lease->id;
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4') << "a version-4 identifier";
    EXPECT_EQ(lease->adapter_name, "home-" + id);
    EXPECT_EQ(value(id, "State"), "REG_SZ\nPrepared");
    EXPECT_EQ(value(id, "OwnerPid"), "REG_DWORD\n" + std::to_string(::getpid()));
    // The boot task's command is the lease's own owner-checked release.
    const std::string encoded = *windows::powershell::encoded_command(*windows::scripts::release(id, true));
    EXPECT_EQ(value(id, "TaskArguments"), "REG_SZ\n" + std::string(network::kTaskArgumentsHead) + encoded);
    EXPECT_TRUE(fs::exists(task_file(id)));

    EXPECT_TRUE(run_to_end(network::watch_lease_cleanup(*lease)));
    EXPECT_TRUE(gone(id));
    auto again = run_to_end(network::watch_lease_cleanup(*lease));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "Windows native forwarding cleanup failed: native forwarding lease lost its cleanup watcher");
  });
}

TEST_F(ForwardingLease, ADroppedLeaseIsReleasedOnItsExecutor) {
  in_namespace([&] {
    boost::asio::io_context io;
    std::string id;
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
      auto lease = co_await network::ForwardingLease::acquire("home");
      EXPECT_TRUE(lease) << lease.error().text();
      if (lease) id = lease->id;
    }, boost::asio::detached);
    io.run();
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(gone(id)) << "the release task ran before the executor ran out of work";
  });
}

TEST_F(ForwardingLease, AKilledHostsWatcherReleasesWithinTenSeconds) {
  in_namespace([&] {
    Host host(/*kill_watcher=*/false);
    ASSERT_EQ(host.id.size(), 36u) << "the host took its lease";
    EXPECT_TRUE(fs::exists(lease_dir(host.id)));
    host.kill();
    EXPECT_TRUE(eventually([&] { return gone(host.id); }, 10s)) << "the watcher released the killed host's lease";
  });
}

TEST_F(ForwardingLease, BootTasksReleaseWhatACrashLeftAndOnlyTheirOwnTaskFiles) {
  in_namespace([&] {
    Host live(/*kill_watcher=*/true);
    ASSERT_EQ(live.id.size(), 36u) << "the host took its lease";
    // Its owner still runs: the boot task refuses, and a second host sees it.
    auto refused = windows::run_boot_tasks_to_end();
    ASSERT_TRUE(refused) << refused.error().text();
    EXPECT_EQ(refused->failed, 1u);
    EXPECT_TRUE(fs::exists(lease_dir(live.id)));
    auto second = run_to_end(network::ForwardingLease::acquire("home"));
    ASSERT_FALSE(second);
    // The Acquire script stops at the live owner before it reads its input: its own line, not
    // the undelivered input, reaches the host.
    const std::string refusal = second.error().text();
    EXPECT_NE(refusal.find("Another live Ostrevane process owns native forwarding."), std::string::npos) << refusal;
    EXPECT_EQ(refusal.find("could not be delivered"), std::string::npos) << refusal;
    EXPECT_TRUE(fs::exists(lease_dir(live.id))) << "the live host's lease is kept";

    // A task file that is not root's alone, or a link to one, is never run.
    const fs::path task = task_file(live.id);
    const fs::path planted = sysroot->system() / "Tasks" / "Ostrevane-00000000-0000-4000-8000-0000000000b2";
    fs::create_symlink(task, planted);
    live.kill();
    ::chmod(task.c_str(), 0644);
    auto loose = windows::run_boot_tasks_to_end();
    ASSERT_TRUE(loose);
    EXPECT_EQ(loose->ran, 0u);
    EXPECT_EQ(loose->failed, 2u);
    EXPECT_TRUE(fs::exists(lease_dir(live.id)));
    fs::remove(planted);

    ::chmod(task.c_str(), 0600);
    auto ran = windows::run_boot_tasks_to_end();
    ASSERT_TRUE(ran) << ran.error().text();
    EXPECT_EQ(ran->ran, 1u);
    EXPECT_EQ(ran->failed, 0u);
    EXPECT_TRUE(gone(live.id)) << "the boot task removed the dead host's lease and itself";
  });
}

// The readiness line as the host reads it from a stand-in watcher that writes `output` and then
// waits for its input (or, silent, never writes).
TEST_F(ForwardingLease, TheWatchersReadinessLine) {
  const struct {
    const char* what;
    const char* output;  // nullptr: writes nothing and keeps running
    bool ready;
  } rows[] = {
      {"the line as written", "Ostrevane watcher ready\\r\\n", true},
      {"without the carriage return", "Ostrevane watcher ready\\n", true},
      {"one byte off", "Ostrevane watcher readY\\r\\n", false},
      {"cut short, then exits", "Ostrevane watcher", false},
      {"longer than the line", "Ostrevane watcher ready now\\r\\n", false},
      {"silent", nullptr, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    int output[2], input[2], errors[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(errors, O_CLOEXEC), 0);
    const std::string script = row.output ? std::string("printf '") + row.output + "'; cat >/dev/null" : "cat >/dev/null";
    auto started = platform::contained_process::start({.program = "/bin/sh",
                                                       .arguments = {"-c", script},
                                                       .standard_output = output[1],
                                                       .standard_input = input[0],
                                                       .standard_error = errors[1]});
    ::close(output[1]);
    ::close(input[0]);
    ::close(errors[1]);
    ASSERT_TRUE(started);
    windows::process::Child child(std::move(*started), true, common::UniqueFd(input[1]), common::UniqueFd(output[0]),
                                  common::UniqueFd(errors[0]));
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(run_to_end(network::await_watcher_ready(child, 300ms)), row.ready);
    if (!row.output) {
      EXPECT_GE(std::chrono::steady_clock::now() - begun, 300ms) << "it waited the whole time-out";
    }
  }
}

}  // namespace kernel_gateway_forwarding_lease_test
