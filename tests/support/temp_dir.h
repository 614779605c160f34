// A fresh temporary directory for one test, removed with everything in it afterwards.
//
//   support::TempDir dir;
//   write_file(dir.path() / "key", ...);
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::vector<std::uint8_t> read_file(const std::filesystem::path& path);
std::string read_text(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);
// A folder of this test process for the controller's download sweep, so that a test controller
// never sweeps (or creates) the Downloads of the user running the tests. Lives as long as the
// process.
const std::filesystem::path& test_downloads();
// The path of a file under tests/data.
std::filesystem::path data_file(std::string_view name);
// Runs a shell command and returns its standard output; fails the test on a non-zero status.
std::string run_command(const std::string& command);

}  // namespace support
