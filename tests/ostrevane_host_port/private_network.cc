// The tests of this executable bind the fixed administration port 127.0.0.1:58443. Before the
// first test runs, the process moves into a network namespace of its own with only its loopback
// interface up, so that a host already running on this computer (or another test process) never
// holds the port. The host processes that the tests start inherit the namespace.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "ostrevane_host/loopback_http.h"
#include "support/child_process.h"

namespace ostrevane_host_port_private_network_test {

// Set once the namespace is made; a test process started again by a test stays in it.
constexpr const char* kMarker = "OSTREVANE_TEST_PRIVATE_NETWORK";

bool write_proc(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// Without the rights for a network namespace (not root), a user namespace that maps this user
// to itself gives them.
bool enter_private_network(std::string& why) {
  if (::unshare(CLONE_NEWNET) == 0) return true;
  const int first = errno;
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    why = fmt::format("unshare: {}; with a user namespace: {}", std::strerror(first), std::strerror(errno));
    return false;
  }
  if (!write_proc("/proc/self/setgroups", "deny") || !write_proc("/proc/self/uid_map", fmt::format("{} {} 1", uid, uid)) ||
      !write_proc("/proc/self/gid_map", fmt::format("{} {} 1", gid, gid))) {
    why = "cannot map the user into its namespace";
    return false;
  }
  return true;
}

bool loopback_up(std::string& why) {
  common::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (!fd || ::ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0) {
    why = fmt::format("cannot read the loopback interface: {}", std::strerror(errno));
    return false;
  }
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (::ioctl(fd.get(), SIOCSIFFLAGS, &request) != 0) {
    why = fmt::format("cannot bring the loopback interface up: {}", std::strerror(errno));
    return false;
  }
  return true;
}

class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv(kMarker) != nullptr) return;
    std::string why;
    if (!enter_private_network(why) || !loopback_up(why)) {
      // The tests still run, in the computer's own network, where the port may be taken.
      fmt::print(stderr, "note: the port tests share this computer's network: {}\n", why);
      return;
    }
    ::setenv(kMarker, "1", 1);
  }
};

[[maybe_unused]] auto* const kRegistered = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

}  // namespace ostrevane_host_port_private_network_test

namespace ostrevane_host_port_private_network_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(PrivateNetwork, AProgramHoldingThePortOutsideDoesNotFailThePortTests) {
  if (std::getenv(kMarker) == nullptr) GTEST_SKIP() << "no network namespace of its own here";
  std::uint16_t port = 58443;
  auto held = ostrevane_host_test::listen_on(port);  // as a host already running would
  ASSERT_TRUE(held);
  std::string exe = fs::read_symlink("/proc/self/exe");
  support::ChildProcess tests(exe, {"--gtest_filter=RunMode.ServesTheAdministrationPortUntilCtrlCOrTermThenStopsCleanly"},
                              support::child_environment({}, {kMarker}));
  EXPECT_EQ(tests.wait(120s), 0) << tests.output() << tests.errors();
}

}  // namespace ostrevane_host_port_private_network_test
