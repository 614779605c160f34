#include "mesh_vpn/logging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "mesh_vpn/kernel_gateway/windows/windows.h"
#include "mesh_vpn/windows_service.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace mesh_vpn_logging_test {
namespace logging = mesh_vpn::logging;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(VpnLogFilter, InvalidVariableFallsBackToTheDefault) {
  ::setenv(common::log::kFilterVariable, "mesh_vpn=loud", 1);
  auto filter = logging::vpn_log_filter();
  ::unsetenv(common::log::kFilterVariable);
  EXPECT_TRUE(filter.enabled(common::log::Level::Info, "mesh_vpn::controller"));
  EXPECT_FALSE(filter.enabled(common::log::Level::Debug, "mesh_vpn::controller"));
  EXPECT_FALSE(filter.enabled(common::log::Level::Info, "relay_lib::dht"));
}

constexpr const char* kOwnProcess = "OSTREVANE_TEST_LOGGING_PROCESS";

// One process-wide installation: the service's log chain below a temporary ProgramData, then a
// second installation refused. The installation is once a process and never undone, so the test
// runs in a process of its own (this executable again): it holds in any order, on any repeat, and
// leaves no file logger behind for the tests after it.
TEST(ProtectedStateLogging, OpensTheChainAndInstallsTheFileLoggerOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "the protected chain must be owned by root";
  support::ChildProcess child("/proc/self/exe",
                              {"--gtest_filter=ProtectedStateLoggingProcess.DISABLED_InstallsOnce",
                               "--gtest_also_run_disabled_tests", "--gtest_repeat=1"},
                              support::child_environment({std::string(kOwnProcess) + "=1"}));
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.wait(120s), 0) << child.output() << child.errors();
  EXPECT_NE(child.output().find("[  PASSED  ] 1 test."), std::string::npos) << child.output();
}

TEST(ProtectedStateLoggingProcess, DISABLED_InstallsOnce) {
  if (std::getenv(kOwnProcess) == nullptr) GTEST_SKIP() << "the process of ProtectedStateLogging's test";
  support::TempDir program_data;
  ::setenv("ProgramData", program_data.path().c_str(), 1);
  std::vector<std::string> components{"Ostrevane", "host", "logs"};
  auto logging_state = mesh_vpn::windows_service::protected_state_logging(components, "ostrevane-host.log");
  ASSERT_TRUE(logging_state) << logging_state.error().text();
  EXPECT_EQ(logging_state->path, program_data.path() / "Ostrevane" / "host" / "logs");
  EXPECT_EQ(logging_state->handles.size(), 3u);
  struct stat st {};
  ASSERT_EQ(::stat(logging_state->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  common::log::info("mesh_vpn::windows_service", "Ostrevane host service starting");
  EXPECT_NE(support::read_text(logging_state->path / "ostrevane-host.log").find(
                "INFO mesh_vpn::windows_service: Ostrevane host service starting"),
            std::string::npos);

  auto second = logging::init_file_logging(program_data.path(), "other.log");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().text().starts_with("service state error: service logging is unavailable: "));
  common::log::info("mesh_vpn::windows_service", "still the first");
  EXPECT_NE(support::read_text(logging_state->path / "ostrevane-host.log").find("still the first"), std::string::npos);
  ::unsetenv("ProgramData");
}

TEST(ProtectedProgramData, RelativeFolderIsRefused) {
  ::setenv("ProgramData", "relative/dir", 1);
  auto dir = mesh_vpn::kernel_gateway::windows::protected_program_data_dir();
  ::unsetenv("ProgramData");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), "route error: Home route recovery journal ownership or contents are invalid");
  EXPECT_EQ(mesh_vpn::windows_service::administration_directory().value(),
            fs::path("/var/lib/Ostrevane/host/administration"));
}

}  // namespace mesh_vpn_logging_test
