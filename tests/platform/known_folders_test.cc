#include "platform/known_folders.h"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace platform_known_folders_test {

using platform::known_folders::local_app_data;

// Sets the variables for one look and puts the test's own back afterwards.
class Environment {
 public:
  Environment() {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
  }
  ~Environment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

 private:
  static constexpr const char* kNames[] = {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(KnownFolders, LocalAppDataFollowsTheBaseDirectoryRules) {
  Environment environment;
  ::setenv("HOME", "/home/owner", 1);
  EXPECT_EQ(local_app_data(), std::filesystem::path("/home/owner/.local/share"));
  ::setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(local_app_data(), std::filesystem::path("/data"));
  for (const char* ignored : {"", "relative/data", "./data"}) {
    ::setenv("XDG_DATA_HOME", ignored, 1);
    EXPECT_EQ(local_app_data(), std::filesystem::path("/home/owner/.local/share")) << ignored;
  }
  ::setenv("LOCALAPPDATA", "/local", 1);
  EXPECT_EQ(local_app_data(), std::filesystem::path("/local"));
  ::unsetenv("LOCALAPPDATA");
  ::unsetenv("HOME");
  EXPECT_EQ(local_app_data(), std::nullopt);
}

}  // namespace platform_known_folders_test
