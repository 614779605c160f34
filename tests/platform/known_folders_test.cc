#include "platform/known_folders.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace platform_known_folders_test {

using platform::known_folders::downloads;
using platform::known_folders::local_app_data;
using platform::known_folders::user_profile;

// The variables the folder lookups read, cleared for one test and restored afterwards.
support::ScopedEnvironment folder_variables() {
  return support::ScopedEnvironment({"LOCALAPPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "HOME"});
}

TEST(KnownFolders, LocalAppDataFollowsTheBaseDirectoryRules) {
  auto environment = folder_variables();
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

TEST(KnownFolders, DownloadsIsWhatTheUserDirsFileSays) {
  auto environment = folder_variables();
  support::TempDir dir;
  const std::filesystem::path home = dir.path() / "home";
  EXPECT_EQ(downloads(), std::nullopt);  // no profile, no configuration folder
  ::setenv("HOME", "relative", 1);
  EXPECT_EQ(user_profile(), std::nullopt);
  ::setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(user_profile(), home);
  EXPECT_EQ(downloads(), std::nullopt);  // no user-dirs.dirs
  std::filesystem::create_directories(home / ".config");

  struct Case {
    const char* text;
    std::optional<std::filesystem::path> folder;
  };
  const Case cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", home / "Downloads"},
      {"# written by the desktop\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n  XDG_DOWNLOAD_DIR = \"/srv/in\"", std::filesystem::path("/srv/in")},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", home},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", home},
      {"XDG_DOWNLOAD_DIR=\"$HOME/My \\\"files\\\"\"\n", home / "My \"files\""},
      {"XDG_DOWNLOAD_DIR=\"/first\"\nXDG_DOWNLOAD_DIR=\"/second\"\n", std::filesystem::path("/second")},
      {"XDG_DOWNLOAD_DIR=\"/kept\"\nXDG_DOWNLOAD_DIR=\"relative\"\n", std::filesystem::path("/kept")},
      {"XDG_DOWNLOAD_DIR=\"relative/dir\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOMEWARD/x\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$OTHER/x\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=/unquoted\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"/unterminated\n", std::nullopt},
      {"XDG_DOWNLOADS_DIR=\"/other/key\"\n", std::nullopt},
      {"#XDG_DOWNLOAD_DIR=\"/commented\"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    support::write_file(home / ".config" / "user-dirs.dirs", c.text);
    EXPECT_EQ(downloads(), c.folder) << c.text;
  }

  // XDG_CONFIG_HOME, when absolute, holds the file in place of ~/.config.
  std::filesystem::create_directories(dir.path() / "config");
  support::write_file(dir.path() / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/elsewhere\"\n");
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  EXPECT_EQ(downloads(), std::filesystem::path("/elsewhere"));
  // Nor is a file far larger than any user-dirs.dirs.
  support::write_file(dir.path() / "config" / "user-dirs.dirs",
                      "XDG_DOWNLOAD_DIR=\"/elsewhere\"\n" + std::string(64 * 1024, '#'));
  EXPECT_EQ(downloads(), std::nullopt);
  // A link or a FIFO in place of the file is not read.
  std::filesystem::remove(dir.path() / "config" / "user-dirs.dirs");
  ASSERT_EQ(::mkfifo((dir.path() / "config" / "user-dirs.dirs").c_str(), 0600), 0);
  EXPECT_EQ(downloads(), std::nullopt);
}

}  // namespace platform_known_folders_test
