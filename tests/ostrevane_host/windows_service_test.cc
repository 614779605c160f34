/*
 * Tests the removal of the service state in two ways: by calling remove_service_state in process
 * with a fake platform, and by running the host executable's remove-service command. The fake
 * records the name of each platform call and can be told to fail, so the tests see which steps
 * still run after a failure. Scenarios that log go through a forked child, which sends its calls
 * and error text back over a pipe, while the files it leaves are checked on disk by the parent.
 * The executable tests need root and look at the exit status, the captured output and the log.
 * Both fixtures point ProgramData at a fresh temporary directory, so no test touches real state.
 */
#include "ostrevane_host/windows_service.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/result.h"
#include "support/paths.h"
#include "support/temp_dir.h"
#include "support/windows_sysroot.h"

namespace ostrevane_host::windows_service {
namespace ostrevane_host_windows_service_test {

namespace fs = std::filesystem;

// Every override records its name before it answers, so a step that fails still shows up in calls.
class FakeRemoval final : public RemovalPlatform {
 public:
  // An empty optional means the step succeeds. A test sets one before the removal to make that
  // single step fail with the given error.
  std::optional<common::Error> recovery_failure, rule_failure;
  // Grows over the life of the object and is never cleared, so a second removal on the same fake
  // appends its names after the first.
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
  // Built from dir, so dir has to stay declared before it: members are initialized in declaration
  // order.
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
      // Runs on the child's copy of the fixture memory. The parent's platform.calls stays as it
      // was, which is why the names have to travel back through the pipe.
      auto r = remove_service_state(platform);
      std::string out;
      for (const auto& c : platform.calls) out += c + ",";
      // The message is the comma-ended names, a line feed, then the error, for example
      // "recover,rule,\nOstrevane could not...". On success nothing follows the line feed.
      out += "\n" + (r ? std::string() : r.error().full_text());
      (void)!::write(fds[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[4096];
    // Reads until end of file, which comes only because the parent has closed its own write end.
    // Reading before waitpid also keeps a child with a long message from blocking on a full pipe.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The first line feed ends the list of names. An error text with line feeds of its own stays
    // whole, as nothing is split after the first.
    auto newline = text.find('\n');
    std::vector<std::string> calls;
    std::string list = text.substr(0, newline);
    // "recover,rule," gives "recover", is cut to "rule,", gives "rule" and is then empty. Each
    // name needs its closing comma, or it would be dropped.
    for (std::size_t at; (at = list.find(',')) != std::string::npos; list.erase(0, at + 1)) calls.push_back(list.substr(0, at));
    // A child that died before writing leaves no line feed. It is reported as "child failed", so
    // it cannot be mistaken for the empty text of a success.
    return {calls, newline == std::string::npos ? "child failed" : text.substr(newline + 1)};
  }
  std::string log() { return support::read_text(state / "logs" / "ostrevane-host.log"); }
  static std::size_t count(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    // Moves on by one character after each match, so overlapping matches would count too.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
};

constexpr std::string_view kPrefix =
    "Ostrevane could not remove its service state completely; the remaining state and log are in "
    "%ProgramData%\\Ostrevane\\host: ";

TEST_F(RemoveService, NothingFailedRemovesTheStateAndItsEmptyParent) {
  ASSERT_TRUE(remove_service_state(platform));
  // Checked after the first removal only, since the later ones in this test add to the same list.
  EXPECT_EQ(platform.calls, (std::vector<std::string>{"recover", "rule", "journal", "helper", "runtime"}));
  EXPECT_FALSE(fs::exists(dir.path() / "Ostrevane"));
  EXPECT_TRUE(remove_service_state(platform));  // nothing left: still a success

  fs::create_directories(state);
  // A neighbour of the host directory makes the parent non-empty, so the parent has to survive
  // while the state directory goes.
  support::write_file(dir.path() / "Ostrevane" / "other", "x");
  ASSERT_TRUE(remove_service_state(platform));
  EXPECT_FALSE(fs::exists(state));
  EXPECT_TRUE(fs::exists(dir.path() / "Ostrevane" / "other"));
}

TEST_F(RemoveService, FailedRecoveryKeepsTheJournalRuntimeAndState) {
  platform.recovery_failure = common::Error("the native network script failed");
  auto [calls, error] = remove_in_child();
  EXPECT_EQ(error, std::string(kPrefix) + "cannot restore the native forwarding network: the native network script failed");
  // The firewall rule is still tried after a failed recovery, but journal, helper and runtime are
  // not reached.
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
  // All five steps ran, yet one failure is enough to keep the state directory, and with it the log
  // checked next.
  EXPECT_TRUE(fs::exists(state / "ostrevane-host.toml"));
  EXPECT_EQ(count(log(), "Ostrevane service removal step failed"), 1u);

  // rule_failure is still set from above, so the second child has two failing steps.
  platform.recovery_failure = common::Error("first");
  auto both = remove_in_child().second;
  // The log is appended to across the two processes: one entry from the first run and two from the
  // second make three.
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
  // The file behind the link must keep its content, and the link itself must also stay in place.
  EXPECT_EQ(support::read_text(outside / "host" / "precious"), "keep");
  EXPECT_TRUE(fs::is_symlink(dir.path() / "Ostrevane"));
}

// The executable's removal against the shared native runtime directory of the default platform
// root in a fresh ProgramData.
struct RemoveServiceRuntime : ::testing::Test {
  support::TempDir dir;
  // The lower-case "ostrevane" tree holds the runtime and the capitalized "Ostrevane" tree holds
  // the service state. They are two directories on a case-sensitive file system, and the tests
  // expect different things of each.
  fs::path runtime = dir.path() / "ostrevane" / "sysroot" / "OstrevaneNative";
  fs::path output = dir.path() / "output";
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (::geteuid() != 0) GTEST_SKIP() << "removes root-owned state: needs root";
    fs::create_directories(runtime);
    support::write_file(runtime / "wintun-0.14.1-x64.dll", "library");
    // A second file beside the library shows that the directory goes with all its contents, not
    // just the library.
    support::write_file(runtime / "wintun-stage-0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0.tmp", "left over");
    fs::create_directories(dir.path() / "Ostrevane" / "host");
    // The removal also removes the LAN administration rule through the Windows tools.
    support::install_winshim_under(dir.path());
  }
  // Runs `remove-service`, with `prefix` before the executable (a wrapper that prepares the
  // namespace it runs in); the exit status. The paths are the test's own.
  int remove_service(const std::string& prefix = "") {
    // The variable is set in front of the prefix, so a wrapper inherits it and hands it on to the
    // executable. system returns a wait status rather than a bare exit code (exit 1 arrives as
    // 256), so callers should compare it with 0 only. Each run overwrites the output file.
    return ::system(fmt::format("ProgramData='{}' {} '{}' remove-service >'{}' 2>&1", dir.path().string(), prefix,
                                support::host_executable(), output.string())
                        .c_str());
  }
};

TEST_F(RemoveServiceRuntime, RemovesTheRuntimeDirectoryWithEverythingInIt) {
  EXPECT_EQ(remove_service(), 0) << support::read_text(output);
  EXPECT_FALSE(fs::exists(runtime));
  EXPECT_TRUE(fs::exists(runtime.parent_path())) << "only the runtime directory goes";
  EXPECT_FALSE(fs::exists(dir.path() / "Ostrevane"));
  EXPECT_EQ(remove_service(), 0) << "no runtime directory: " << support::read_text(output);
}

TEST_F(RemoveServiceRuntime, ARuntimeThatCannotBeRemovedIsRecordedAndTheRemovalGoesOn) {
  // A file system mounted on the directory (in a mount namespace of the removal's own) makes it
  // impossible to remove, whatever the removal's rights.
  const std::string pin = fmt::format(
      "unshare --mount --propagation private sh -c 'mount -t tmpfs tmpfs \"$0\" && echo x >\"$0/inside\" && exec \"$@\"' "
      "'{}'",
      runtime.string());
  // In the wrapper, sh takes the runtime path as $0, and "$@" is the executable with its argument.
  // The mount exists only in that namespace and is gone when the command ends, so the checks below
  // see the original directory again.
  EXPECT_NE(remove_service(pin), 0);
  const std::string text = support::read_text(output);
  EXPECT_NE(text.find("cannot remove the shared native tunnel runtime: cannot remove " + runtime.string() +
                      ": Device or resource busy (os error 16)"),
            std::string::npos)
      << text;
  // The log can be read here because a failed step keeps the state directory.
  const std::string log = support::read_text(dir.path() / "Ostrevane" / "host" / "logs" / "ostrevane-host.log");
  EXPECT_NE(log.find("cannot remove the shared native tunnel runtime"), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(runtime / "wintun-0.14.1-x64.dll")) << "the mount hid it; the directory itself stays";
}

}  // namespace ostrevane_host_windows_service_test
}  // namespace ostrevane_host::windows_service
