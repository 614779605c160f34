/*
 * Keeps two small TOML settings, each in a file of its own, with one member table per record that
 * serves both reading and writing. Both loaders go through one template, which returns an empty
 * optional for an absent file; each loader then decides what absence means. Storing renders the
 * text in memory and hands it to the atomic writer, except that clearing the verifier deletes its
 * file.
 */
#include "mesh_vpn/storage/home_settings.h"

#include <unistd.h>

#include <fmt/format.h>

#include "common/result.h"
#include "common/toml/record.h"
#include "common/utf8.h"
#include "mesh_vpn/secret_store.h"
#include "platform/private_file.h"

namespace mesh_vpn::storage::home_settings {
namespace toml = common::toml;
namespace {

constexpr std::string_view kSharingFile = "home-file-sharing.toml";
constexpr std::string_view kSharingLabel = "Home file sharing setting";
// A reading limit in bytes. The writer's own line takes 15 or 16 of them ("enabled = true" or
// "enabled = false" and a line feed), which leaves room for a file edited by hand.
constexpr std::size_t kSharingLimit = 256;
constexpr std::string_view kPasswordFile = "home-access-password.toml";
constexpr std::string_view kPasswordLabel = "Home access password verifier";
constexpr std::size_t kPasswordLimit = 1024;

// The key text is part of the file format: changing it here changes what is written and what is
// looked for at the same time, so files already stored would no longer match.
constexpr toml::Member<StoredFileSharing> kSharingMembers[] = {
    {"enabled", true, toml::read_field<&StoredFileSharing::enabled>, toml::write_field<&StoredFileSharing::enabled>},
};
constexpr toml::RecordTable<StoredFileSharing> kSharing{"StoredFileSharing", kSharingMembers};
constexpr toml::Member<StoredAccessPassword> kPasswordMembers[] = {
    {"password_hash", true, toml::read_field<&StoredAccessPassword::password_hash>,
     toml::write_field<&StoredAccessPassword::password_hash>},
};
constexpr toml::RecordTable<StoredAccessPassword> kPassword{"StoredAccessPassword", kPasswordMembers};

// Reads the record of one settings file (nothing when it does not exist); any reading failure
// is only "{path} is malformed".
template <typename Record>
common::Result<std::optional<Record>, VpnError> load(const std::filesystem::path& path, std::size_t limit,
                                                    std::string_view label, const toml::RecordTable<Record>& table) {
  auto bytes = platform::private_file::read(path, limit);
  if (!bytes) {
    // Only a missing file counts as "not set". Every other failure stays an error, so an
    // unreadable file is never mistaken for the default.
    if (bytes.error().kind == platform::private_file::FailureKind::NotFound) return std::optional<Record>{};
    return std::unexpected(VpnError::from_private_read(bytes.error(), label));
  }
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // Shared by the three checks below. Their own details are dropped and only the path is named, so
  // no part of the file, such as a password verifier, gets into an error text.
  auto malformed = [&] { return std::unexpected(VpnError::config(fmt::format("{} is malformed", path.string()))); };
  if (!common::utf8::is_valid(text)) return malformed();
  auto doc = toml::parse(text);
  if (!doc) return malformed();
  auto record = toml::read_table(doc->root, table);
  if (!record) return malformed();
  return std::optional<Record>(std::move(*record));
}

template <typename Record>
toml::WriteResult render(const Record& record, const toml::RecordTable<Record>& table, std::string& out) {
  toml::Writer w;
  // `out` is assigned only after the whole record was written; on failure the caller's string
  // stays as it was.
  if (auto r = toml::write_table(record, w, toml::Writer::kRoot, table); !r) return r;
  out = w.render();
  return {};
}

}  // namespace

std::string render_file_sharing(const StoredFileSharing& record) {
  std::string text;
  (void)render(record, kSharing, text);  // a boolean cannot fail to be written
  return text;
}

common::Result<std::string, std::string> render_access_password(const StoredAccessPassword& record) {
  std::string text;
  if (auto r = render(record, kPassword, text); !r) return std::unexpected(r.error());
  return text;
}

common::Result<std::optional<std::string>, VpnError> load_access_password(const std::filesystem::path& state_dir) {
  auto stored = load(state_dir / kPasswordFile, kPasswordLimit, kPasswordLabel, kPassword);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::optional<std::string>{};
  return std::optional<std::string>(std::move((*stored)->password_hash));
}

common::Result<bool, VpnError> load_file_sharing(const std::filesystem::path& state_dir) {
  auto stored = load(state_dir / kSharingFile, kSharingLimit, kSharingLabel, kSharing);
  if (!stored) return std::unexpected(stored.error());
  // The outer error has already returned, so `!*stored` can only mean an absent file: absent gives
  // true, a stored false gives false.
  return !*stored || (*stored)->enabled;
}

common::Result<void, VpnError> store_file_sharing(const std::filesystem::path& state_dir, bool enabled) {
  // Switching sharing on writes "enabled = true" and does not delete the file, so after the first
  // store the setting is explicit.
  return secret_store::write_atomically(state_dir / kSharingFile, render_file_sharing({enabled}), kSharingLabel);
}

common::Result<void, VpnError> store_access_password(const std::filesystem::path& state_dir,
                                                    std::optional<std::string_view> verifier) {
  std::filesystem::path path = state_dir / kPasswordFile;
  if (verifier) {
    auto text = render_access_password({std::string(*verifier)});
    // Unlike the boolean, a string can be refused by the writer. This returns before any file
    // work, so the previous verifier stays in force.
    if (!text) return std::unexpected(VpnError::state("cannot encode the Home access password verifier"));
    return secret_store::write_atomically(path, *text, kPasswordLabel);
  }
  // Clearing a password that was never set succeeds, and so does clearing it twice. Any other
  // failure must be reported, because the old verifier would still be there for the next load.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(VpnError::config(
        fmt::format("cannot access {} {}: {}", kPasswordLabel, path.string(), common::IoError::last().text())));
  }
  return {};
}

}  // namespace mesh_vpn::storage::home_settings
