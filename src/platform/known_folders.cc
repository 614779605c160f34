#include "platform/known_folders.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/private_file.h"

namespace platform::known_folders {

std::filesystem::path program_data() {
  const char* value = std::getenv("ProgramData");
  if (value != nullptr && *value != '\0') return value;
  return "/var/lib";
}

std::optional<std::filesystem::path> local_app_data() {
  const char* local = std::getenv("LOCALAPPDATA");
  if (local != nullptr && *local != '\0') return std::filesystem::path(local);
  // A relative XDG_DATA_HOME is invalid and ignored, as the XDG base-directory rules say.
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home != nullptr && std::filesystem::path(data_home).is_absolute()) return std::filesystem::path(data_home);
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::filesystem::path(home) / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> user_profile() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !std::filesystem::path(home).is_absolute()) return std::nullopt;
  return std::filesystem::path(home);
}

namespace {

// The user-dirs.dirs file is small; anything far larger is not one.
constexpr std::size_t kUserDirsLimit = 64 * 1024;
constexpr std::string_view kDownloadKey = "XDG_DOWNLOAD_DIR";

std::string_view trim_front(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// The folder one line assigns to XDG_DOWNLOAD_DIR, or nullopt when the line assigns nothing
// valid to it.
std::optional<std::filesystem::path> download_value(std::string_view line) {
  line = trim_front(line);
  if (!line.starts_with(kDownloadKey)) return std::nullopt;
  line = trim_front(line.substr(kDownloadKey.size()));
  if (!line.starts_with('=')) return std::nullopt;
  line = trim_front(line.substr(1));
  if (!line.starts_with('"')) return std::nullopt;
  line.remove_prefix(1);
  std::optional<std::filesystem::path> base;
  if (line.starts_with("$HOME") && (line.size() == 5 || line[5] == '/' || line[5] == '"')) {
    base = user_profile();
    if (!base) return std::nullopt;
    line.remove_prefix(5);
  } else if (!line.starts_with('/')) {
    return std::nullopt;
  }
  std::string value;
  bool closed = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') {
      closed = true;
      break;
    }
    if (c == '\\' && i + 1 < line.size()) c = line[++i];
    value.push_back(c);
  }
  if (!closed) return std::nullopt;
  if (!base) return std::filesystem::path(value);
  while (value.starts_with('/')) value.erase(0, 1);
  return value.empty() ? *base : *base / value;
}

}  // namespace

std::optional<std::filesystem::path> downloads() {
  std::filesystem::path config;
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  if (config_home != nullptr && std::filesystem::path(config_home).is_absolute()) {
    config = config_home;
  } else if (auto home = user_profile()) {
    config = *home / ".config";
  } else {
    return std::nullopt;
  }
  auto text = private_file::read_text(config / "user-dirs.dirs", kUserDirsLimit);
  if (!text) return std::nullopt;
  std::optional<std::filesystem::path> found;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (auto value = download_value(rest.substr(0, end))) found = std::move(value);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return found;
}

}  // namespace platform::known_folders
