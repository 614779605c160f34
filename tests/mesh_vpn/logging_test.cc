#include "mesh_vpn/logging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "mesh_vpn/windows_service.h"
#include "support/temp_dir.h"

namespace {
namespace logging = mesh_vpn::logging;
namespace fs = std::filesystem;

std::uintmax_t size_of(const fs::path& p) { return fs::exists(p) ? fs::file_size(p) : 0; }

TEST(RotatingLogFile, RotatesOnlyPastTheLimit) {
  support::TempDir dir;
  auto active = dir.path() / "ostrevane-host.log";
  for (std::size_t event : {576u, 600u}) {
    fs::remove_all(dir.path());
    fs::create_directory(dir.path());
    support::write_file(active, std::string(1'048'000, 'a'));
    auto file = logging::RotatingLogFile::open(dir.path(), "ostrevane-host.log", logging::kHostLogMaxBytes, 3);
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)->written(), 1'048'000u);
    auto taken = (*file)->write(std::string(event, 'b'));
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, event);
    if (event == 576) {
      EXPECT_EQ(size_of(active), 1'048'576u) << "exactly at the limit is not past it";
      EXPECT_FALSE(fs::exists(dir.path() / "ostrevane-host.log.1"));
    } else {
      EXPECT_EQ(size_of(active), 600u);
      EXPECT_EQ(size_of(dir.path() / "ostrevane-host.log.1"), 1'048'000u);
    }
  }
}

TEST(RotatingLogFile, KeepsAtMostThreeOlderFilesNewestFirst) {
  support::TempDir dir;
  auto file = logging::RotatingLogFile::open(dir.path(), "x.log", 4, 3);
  ASSERT_TRUE(file);
  for (char c : std::string("abcdef")) ASSERT_TRUE((*file)->write(std::string(4, c)));
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"x.log", "x.log.1", "x.log.2", "x.log.3"}));
  EXPECT_EQ(support::read_text(dir.path() / "x.log"), "ffff");
  EXPECT_EQ(support::read_text(dir.path() / "x.log.1"), "eeee");
  EXPECT_EQ(support::read_text(dir.path() / "x.log.3"), "cccc");
}

TEST(RotatingLogFile, EdgesOfRotation) {
  support::TempDir dir;
  // An empty file takes an event larger than the limit, cut to the limit.
  auto file = logging::RotatingLogFile::open(dir.path(), "x.log", 8, 3);
  ASSERT_EQ((*file)->write("0123456789").value_or(0), 10u);
  EXPECT_EQ(support::read_text(dir.path() / "x.log"), "01234567");
  EXPECT_FALSE(fs::exists(dir.path() / "x.log.1"));
  // A missing copy 1 is skipped: copy 2 moves to 3, the active file to 1.
  support::write_file(dir.path() / "x.log.2", "two");
  ASSERT_TRUE((*file)->write("next"));
  EXPECT_EQ(support::read_text(dir.path() / "x.log.3"), "two");
  EXPECT_EQ(support::read_text(dir.path() / "x.log.1"), "01234567");
  EXPECT_FALSE(fs::exists(dir.path() / "x.log.2"));
  // keep = 0 deletes the active file at rotation.
  auto none = logging::RotatingLogFile::open(dir.path(), "y.log", 4, 0);
  ASSERT_TRUE((*none)->write("aaaa"));
  ASSERT_TRUE((*none)->write("bb"));
  EXPECT_EQ(support::read_text(dir.path() / "y.log"), "bb");
  EXPECT_FALSE(fs::exists(dir.path() / "y.log.1"));
}

TEST(VpnLogFilter, InvalidVariableFallsBackToTheDefault) {
  ::setenv(common::log::kFilterVariable, "mesh_vpn=loud", 1);
  auto filter = logging::vpn_log_filter();
  ::unsetenv(common::log::kFilterVariable);
  EXPECT_TRUE(filter.enabled(common::log::Level::Info, "mesh_vpn::controller"));
  EXPECT_FALSE(filter.enabled(common::log::Level::Debug, "mesh_vpn::controller"));
  EXPECT_FALSE(filter.enabled(common::log::Level::Info, "relay_lib::dht"));
}

// One process-wide installation: the service's log chain below a temporary ProgramData, then a
// second installation refused.
TEST(ProtectedStateLogging, OpensTheChainAndInstallsTheFileLoggerOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "the protected chain must be owned by root";
  support::TempDir program_data;
  ::setenv("ProgramData", program_data.path().c_str(), 1);
  std::vector<std::string> components{"Ostrevane", "host", "logs"};
  auto logging_state = mesh_vpn::windows_service::protected_state_logging(components, "ostrevane-host.log");
  ASSERT_TRUE(logging_state) << logging_state.error().to_string();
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
  EXPECT_TRUE(second.error().to_string().starts_with("service state error: service logging is unavailable: "));
  common::log::info("mesh_vpn::windows_service", "still the first");
  EXPECT_NE(support::read_text(logging_state->path / "ostrevane-host.log").find("still the first"), std::string::npos);
  ::unsetenv("ProgramData");
}

TEST(ProtectedProgramData, RelativeFolderIsRefused) {
  ::setenv("ProgramData", "relative/dir", 1);
  auto dir = mesh_vpn::windows_service::protected_program_data_dir();
  ::unsetenv("ProgramData");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().to_string(), "route error: Home route recovery journal ownership or contents are invalid");
  EXPECT_EQ(mesh_vpn::windows_service::administration_directory().value(),
            fs::path("/var/lib/Ostrevane/host/administration"));
}

}  // namespace
