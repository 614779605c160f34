#include "mesh_vpn/kernel_gateway/windows/windows.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "common/io_error.h"
#include "common/result.h"
#include "common/utf8.h"
#include "platform/key_store.h"
#include "platform/known_folders.h"
#include "platform/protected_storage.h"

namespace mesh_vpn::kernel_gateway::windows {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHive = "HKLM";
constexpr std::string_view kCurrentVersionKey = "SOFTWARE/Microsoft/Windows NT/CurrentVersion";
constexpr std::string_view kSystemRootValue = "SystemRoot";
constexpr std::size_t kSystemRootLimit = 32'767;
constexpr std::string_view kNotAbsolute = "protected Windows directory is not absolute";

// The SystemRoot value with its trailing NULs dropped, or the default platform root.
common::Result<std::string, platform::key_store::Failure> system_root() {
  const fs::path root = platform::key_store::state_root();
  auto value = platform::key_store::read_value(root, kHive, kCurrentVersionKey, kSystemRootValue, kSystemRootLimit);
  if (!value) return std::unexpected(value.error());
  if (!*value) return (root / "sysroot").string();
  std::string text = std::move(**value);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// realpath: every link resolved, the system's error on failure.
common::Result<fs::path, common::IoError> resolve_links(const fs::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(common::IoError::last());
  return fs::path(resolved.get());
}

// True when `inner` lies strictly inside `outer`, compared component by component.
bool strictly_inside(const fs::path& inner, const fs::path& outer) {
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end() && i != inner.end();
}

}  // namespace

VpnError windows_unavailable(std::string message) {
  return VpnError::kernel_forwarding({KernelForwardingError::Kind::Windows, std::move(message)});
}

common::Result<fs::path, VpnError> protected_system_tool(std::string_view relative) {
  auto root = system_root();
  if (!root) {
    const bool key = root.error().kind != platform::key_store::Failure::Kind::Value;
    return std::unexpected(windows_unavailable(
        (key ? "cannot inspect protected Windows directory: " : "cannot read protected Windows directory: ") +
        root.error().text()));
  }
  if (!fs::path(*root).is_absolute()) return std::unexpected(windows_unavailable(std::string(kNotAbsolute)));
  auto system = resolve_links(fs::path(*root) / "System32");
  if (!system) return std::unexpected(windows_unavailable("cannot resolve native Windows directory: " + system.error().text()));
  auto tool = resolve_links(*system / fs::path(relative));
  if (!tool) return std::unexpected(windows_unavailable("cannot resolve native Windows executable: " + tool.error().text()));
  struct stat st {};
  if (!strictly_inside(*tool, *system) || ::stat(tool->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(windows_unavailable("Windows executable escapes its protected system directory"));
  }
  return fs::path(without_verbatim_prefix(tool->string()));
}

common::Result<fs::path, VpnError> native_system_directory() {
  auto cmd = protected_system_tool("cmd.exe");
  if (!cmd) return std::unexpected(cmd.error());
  if (!cmd->has_parent_path() || cmd->parent_path() == *cmd) {
    return std::unexpected(windows_unavailable("native system directory is unavailable"));
  }
  return cmd->parent_path();
}

common::Result<fs::path, VpnError> native_runtime_directory() {
  auto system = native_system_directory();
  if (!system) return std::unexpected(system.error());
  if (!system->has_parent_path() || system->parent_path() == *system) {
    return std::unexpected(windows_unavailable("native runtime directory is unavailable"));
  }
  return system->parent_path() / kNativeRuntimeDirectory;
}

common::Result<fs::path, VpnError> system_windows_directory() {
  auto root = system_root();
  if (!root) {
    if (root.error().io) return std::unexpected(VpnError::io(*root.error().io));
    return std::unexpected(VpnError::security(root.error().text()));
  }
  if (!fs::path(*root).is_absolute()) {
    return std::unexpected(VpnError::security(std::string(platform::protected_storage::kCheckPrefix) + std::string(kNotAbsolute)));
  }
  return fs::path(*root);
}

common::Result<fs::path, VpnError> protected_program_data_dir() {
  auto dir = platform::known_folders::program_data();
  if (!dir.is_absolute()) return std::unexpected(VpnError::route("Home route recovery journal ownership or contents are invalid"));
  return dir;
}

std::string without_verbatim_prefix(std::string path) {
  constexpr std::string_view kVerbatim = "\\\\?\\";
  if (path.starts_with(kVerbatim) && common::utf8::is_valid(path)) path.erase(0, kVerbatim.size());
  return path;
}

}  // namespace mesh_vpn::kernel_gateway::windows
