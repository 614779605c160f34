#include "ostrevane_host/windows_service.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "mesh_vpn/windows_service.h"
#include "ostrevane_host/host_files.h"

namespace ostrevane_host::windows_service {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "ostrevane_host::windows_service";

}  // namespace

std::expected<void, common::Error> remove_service_state(RemovalPlatform& platform) {
  std::vector<common::Error> failures;
  bool restored = true;
  if (auto r = platform.recover_stale_lease(); !r) {
    failures.push_back(common::Error("cannot restore the native forwarding network").caused_by(r.error()));
    restored = false;
  }
  if (auto r = platform.remove_lan_rule(); !r) {
    failures.push_back(common::Error("cannot remove the Ostrevane firewall rule").caused_by(r.error()));
  }
  // Without a restored network the journal and the runtime are what a later recovery needs.
  if (restored) {
    if (auto r = platform.delete_forwarding_journal(); !r) {
      failures.push_back(common::Error("cannot remove the recovered native forwarding journal").caused_by(r.error()));
    }
    auto helper = platform.inspect_vpn_helper_service();
    if (!helper) {
      failures.push_back(helper.error());
    } else if (!*helper) {
      if (auto r = platform.remove_native_runtime(); !r) {
        failures.push_back(common::Error("cannot remove the shared native tunnel runtime").caused_by(r.error()));
      }
    }
  }
  if (failures.empty()) {
    auto program_data = mesh_vpn::windows_service::protected_program_data_dir();
    if (!program_data) return std::unexpected(host_files::from_vpn(program_data.error()));
    const fs::path parent = *program_data / "Ostrevane";
    const fs::path state = parent / "host";
    std::error_code ec;
    fs::remove_all(state, ec);  // links inside are removed, not followed
    if (ec && ec != std::errc::no_such_file_or_directory) {
      failures.push_back(common::Error("cannot remove " + state.string()).caused_by(common::Error(ec.message())));
    } else if (::rmdir(parent.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST) {
      failures.push_back(common::Error("cannot remove " + parent.string())
                             .caused_by(common::Error(std::error_code(errno, std::generic_category()).message())));
    }
    if (failures.empty()) return {};
  }

  const std::vector<std::string> components = {"Ostrevane", "host", "logs"};
  auto logging = mesh_vpn::windows_service::protected_state_logging(components, "ostrevane-host.log");
  if (!logging) return std::unexpected(host_files::from_vpn(logging.error()));
  std::vector<std::string> texts;
  for (const auto& failure : failures) {
    texts.push_back(failure.full_text());
    common::log::error(kTarget, "Ostrevane service removal step failed", {{"error", texts.back()}});
  }
  return std::unexpected(common::Error(fmt::format(
      "Ostrevane could not remove its service state completely; the remaining state and log are in "
      "%ProgramData%\\Ostrevane\\host: {}",
      fmt::join(texts, "; "))));
}

}  // namespace ostrevane_host::windows_service
