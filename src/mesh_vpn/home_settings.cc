#include "mesh_vpn/home_settings.h"

#include <unistd.h>

#include <fmt/format.h>

#include "common/toml/read.h"
#include "common/toml/write.h"
#include "mesh_vpn/private_file.h"
#include "mesh_vpn/secret_store.h"

namespace mesh_vpn::home_settings {
namespace toml = common::toml;
namespace {

constexpr std::string_view kSharingFile = "home-file-sharing.toml";
constexpr std::string_view kSharingLabel = "Home file sharing setting";
constexpr std::size_t kSharingLimit = 256;
constexpr std::string_view kPasswordFile = "home-access-password.toml";
constexpr std::string_view kPasswordLabel = "Home access password verifier";
constexpr std::size_t kPasswordLimit = 1024;

// Reads the record of one settings file; any reading failure is only "{path} is malformed".
template <typename Read>
std::expected<bool, VpnError> load(const std::filesystem::path& path, std::size_t limit, std::string_view label,
                                   std::string_view key, Read read) {
  auto bytes = private_file::read_bounded(path, limit, label);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return false;
  std::string_view text(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size());
  auto malformed = [&] { return std::unexpected(VpnError::config(fmt::format("{} is malformed", path.string()))); };
  if (!toml::is_utf8(text)) return malformed();
  auto doc = toml::parse(text);
  if (!doc) return malformed();
  const toml::Field fields[] = {{key, true}};
  auto r = toml::read_record(doc->root, {"", fields}, [&](std::size_t, const toml::Value& v) { return read(v); });
  if (!r) return malformed();
  return true;
}

}  // namespace

std::string render_file_sharing(const StoredFileSharing& record) {
  toml::Writer w;
  w.line(toml::Writer::kRoot, "enabled", record.enabled ? "true" : "false");
  return w.render();
}

std::expected<std::string, std::string> render_access_password(const StoredAccessPassword& record) {
  if (!toml::is_utf8(record.password_hash)) return std::unexpected(std::string("an error occurred when writing a value"));
  toml::Writer w;
  w.line(toml::Writer::kRoot, "password_hash", toml::quote(record.password_hash));
  return w.render();
}

std::expected<std::optional<std::string>, VpnError> load_access_password(const std::filesystem::path& state_dir) {
  std::string hash;
  auto present = load(state_dir / kPasswordFile, kPasswordLimit, kPasswordLabel, "password_hash",
                      [&](const toml::Value& v) -> std::expected<void, toml::ReadError> {
                        auto text = toml::read_string(v);
                        if (!text) return std::unexpected(text.error());
                        hash = std::move(*text);
                        return {};
                      });
  if (!present) return std::unexpected(present.error());
  if (!*present) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(hash));
}

std::expected<bool, VpnError> load_file_sharing(const std::filesystem::path& state_dir) {
  bool enabled = true;
  auto present = load(state_dir / kSharingFile, kSharingLimit, kSharingLabel, "enabled",
                      [&](const toml::Value& v) -> std::expected<void, toml::ReadError> {
                        auto b = toml::read_bool(v);
                        if (!b) return std::unexpected(b.error());
                        enabled = *b;
                        return {};
                      });
  if (!present) return std::unexpected(present.error());
  return enabled;
}

std::expected<void, VpnError> store_file_sharing(const std::filesystem::path& state_dir, bool enabled) {
  return secret_store::write_atomically(state_dir / kSharingFile, render_file_sharing({enabled}), kSharingLabel);
}

std::expected<void, VpnError> store_access_password(const std::filesystem::path& state_dir,
                                                    std::optional<std::string_view> verifier) {
  std::filesystem::path path = state_dir / kPasswordFile;
  if (verifier) {
    auto text = render_access_password({std::string(*verifier)});
    if (!text) return std::unexpected(VpnError::state("cannot encode the Home access password verifier"));
    return secret_store::write_atomically(path, *text, kPasswordLabel);
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(VpnError::config(
        fmt::format("cannot access {} {}: {}", kPasswordLabel, path.string(), common::IoError::last().text())));
  }
  return {};
}

}  // namespace mesh_vpn::home_settings
