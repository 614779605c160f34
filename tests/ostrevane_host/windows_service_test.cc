#include "ostrevane_host/windows_service.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "common/result.h"
#include "support/temp_dir.h"

namespace ostrevane_host::windows_service {
namespace ostrevane_host_windows_service_test {

namespace fs = std::filesystem;

class FakeRemoval final : public RemovalPlatform {
 public:
  std::optional<common::Error> recovery_failure, rule_failure;
  std::vector<std::string> calls;
  common::Result<void, common::Error> recover_stale_lease() override { return step("recover", recovery_failure); }
  common::Result<void, common::Error> remove_lan_rule() override { return step("rule", rule_failure); }
  common::Result<void, common::Error> delete_forwarding_journal() override { return step("journal", std::nullopt); }
  common::Result<bool, common::Error> inspect_vpn_helper_service() override {
    calls.push_back("helper");
    return false;
  }
  common::Result<void, common::Error> remove_native_runtime() override { return step("runtime", std::nullopt); }

 private:
  common::Result<void, common::Error> step(const char* name, const std::optional<common::Error>& failure) {
    calls.push_back(name);
    if (failure) return std::unexpected(*failure);
    return {};
  }
};

struct RemoveService : ::testing::Test {
  support::TempDir dir;
  fs::path state = dir.path() / "Ostrevane" / "host";
  FakeRemoval platform;
  void SetUp() override {
    ::setenv("ProgramData", dir.path().c_str(), 1);
    fs::create_directories(state / "administration");
    support::write_file(state / "ostrevane-host.toml", "mode = \"gateway\"\n");
  }
  void TearDown() override { ::unsetenv("ProgramData"); }
  // The service log can be installed once per process, so each removal that logs runs in a
  // child process of its own. Returns the calls made and the error text ("" for success).
  std::pair<std::vector<std::string>, std::string> remove_in_child() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      auto r = remove_service_state(platform);
      std::string out;
      for (const auto& c : platform.calls) out += c + ",";
      out += "\n" + (r ? std::string() : r.error().full_text());
      (void)!::write(fds[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto newline = text.find('\n');
    std::vector<std::string> calls;
    std::string list = text.substr(0, newline);
    for (std::size_t at; (at = list.find(',')) != std::string::npos; list.erase(0, at + 1)) calls.push_back(list.substr(0, at));
    return {calls, newline == std::string::npos ? "child failed" : text.substr(newline + 1)};
  }
  std::string log() { return support::read_text(state / "logs" / "ostrevane-host.log"); }
  static std::size_t count(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
};

constexpr std::string_view kPrefix =
    "Ostrevane could not remove its service state completely; the remaining state and log are in "
    "%ProgramData%\\Ostrevane\\host: ";

TEST_F(RemoveService, NothingFailedRemovesTheStateAndItsEmptyParent) {
  ASSERT_TRUE(remove_service_state(platform));
  EXPECT_EQ(platform.calls, (std::vector<std::string>{"recover", "rule", "journal", "helper", "runtime"}));
  EXPECT_FALSE(fs::exists(dir.path() / "Ostrevane"));
  EXPECT_TRUE(remove_service_state(platform));  // nothing left: still a success

  fs::create_directories(state);
  support::write_file(dir.path() / "Ostrevane" / "other", "x");
  ASSERT_TRUE(remove_service_state(platform));
  EXPECT_FALSE(fs::exists(state));
  EXPECT_TRUE(fs::exists(dir.path() / "Ostrevane" / "other"));
}

TEST_F(RemoveService, FailedRecoveryKeepsTheJournalRuntimeAndState) {
  platform.recovery_failure = common::Error("the native network script failed");
  auto [calls, error] = remove_in_child();
  EXPECT_EQ(error, std::string(kPrefix) + "cannot restore the native forwarding network: the native network script failed");
  EXPECT_EQ(calls, (std::vector<std::string>{"recover", "rule"}));
  EXPECT_TRUE(fs::exists(state / "ostrevane-host.toml"));
  EXPECT_EQ(count(log(), "Ostrevane service removal step failed"), 1u);
}

TEST_F(RemoveService, FailedRuleRemovalStillRunsTheLaterSteps) {
  platform.rule_failure = common::Error("Windows did not remove the Ostrevane LAN permission.");
  auto [calls, error] = remove_in_child();
  EXPECT_EQ(error, std::string(kPrefix) +
                       "cannot remove the Ostrevane firewall rule: Windows did not remove the Ostrevane LAN permission.");
  EXPECT_EQ(calls, (std::vector<std::string>{"recover", "rule", "journal", "helper", "runtime"}));
  EXPECT_TRUE(fs::exists(state / "ostrevane-host.toml"));
  EXPECT_EQ(count(log(), "Ostrevane service removal step failed"), 1u);

  platform.recovery_failure = common::Error("first");
  auto both = remove_in_child().second;
  EXPECT_EQ(count(log(), "Ostrevane service removal step failed"), 3u);  // in step order, one per failure
  EXPECT_EQ(both, std::string(kPrefix) +
                                          "cannot restore the native forwarding network: first; cannot remove the "
                                          "Ostrevane firewall rule: Windows did not remove the Ostrevane LAN permission.");
}

TEST_F(RemoveService, ALinkBelowProgramDataIsNeverFollowed) {
  // ProgramData/Ostrevane swapped for a link to a directory that holds a `host` of its own.
  const fs::path outside = dir.path() / "elsewhere";
  fs::create_directories(outside / "host");
  support::write_file(outside / "host" / "precious", "keep");
  fs::remove_all(dir.path() / "Ostrevane");
  fs::create_directory_symlink(outside, dir.path() / "Ostrevane");
  auto [calls, error] = remove_in_child();
  EXPECT_NE(error, "") << "a removal that could not run is not a success";
  EXPECT_EQ(support::read_text(outside / "host" / "precious"), "keep");
  EXPECT_TRUE(fs::is_symlink(dir.path() / "Ostrevane"));
}

}  // namespace ostrevane_host_windows_service_test
}  // namespace ostrevane_host::windows_service
