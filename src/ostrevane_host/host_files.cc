#include "ostrevane_host/host_files.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/io_error.h"
#include "common/result.h"
#include "common/toml/value.h"
#include "common/toml/write.h"
#include "ostrevane_host/windows_system.h"

namespace ostrevane_host::host_files {
namespace {

namespace pf = platform::private_file;

common::Error io(const common::IoError& e) { return common::Error(e.text()); }

}  // namespace

common::Error from_vpn(const mesh_vpn::VpnError& error) { return common::Error(error.text()); }

common::Error file_error(const std::filesystem::path& path, const common::IoError& error) {
  return common::Error(pf::Failure{pf::FailureKind::Open, error, path}.text());
}

common::Result<void, common::Error> storage_absolute_path(const std::filesystem::path& path) {
  if (path.empty()) return std::unexpected(common::Error("cannot make an empty path absolute"));
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(common::Error(ec.message()));
  // A drive path here is an absolute path; one that starts with two slashes is a network or
  // device name on the systems that give "//" a meaning of its own.
  if (absolute.native().starts_with("//")) {
    return std::unexpected(common::Error(
        "Ostrevane storage requires a normal drive path; UNC and device namespace paths are not allowed"));
  }
  return {};
}

common::Result<void, common::Error> ensure_host_file_not_link(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(file_error(path, common::IoError::last()));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(common::Error("host files must not be symbolic links"));
  return {};
}

common::Error private_read_error(const pf::Failure& failure) {
  switch (failure.kind) {
    case pf::FailureKind::Link:
    case pf::FailureKind::Directory:
    case pf::FailureKind::NotRegular:
      return common::Error(std::string(kNotPrivateFile));
    case pf::FailureKind::TooLarge:
      return common::Error(std::string(kTooLarge));
    case pf::FailureKind::NotUtf8:
      return common::Error("stream did not contain valid UTF-8");
    default:
      return common::Error(failure.text());
  }
}

common::Result<std::optional<std::vector<std::uint8_t>>, common::Error> read_private_file(const std::filesystem::path& path,
                                                                                       std::size_t limit) {
  auto bytes = pf::read(path, limit);
  if (bytes) return std::move(*bytes);
  if (bytes.error().kind == pf::FailureKind::NotFound) return std::nullopt;
  return std::unexpected(private_read_error(bytes.error()));
}

common::Result<std::optional<std::string>, common::Error> read_private_text(const std::filesystem::path& path,
                                                                         std::size_t limit) {
  auto text = pf::read_text(path, limit);
  if (text) return std::move(*text);
  if (text.error().kind == pf::FailureKind::NotFound) return std::nullopt;
  return std::unexpected(private_read_error(text.error()));
}

common::Result<mesh_vpn::config::AppConfig, common::Error> parse_host_app_config(const std::filesystem::path& path) {
  const std::string shown = path.string();
  auto text = pf::read_text(path, mesh_vpn::config::AppConfig::kFileSizeLimit);
  if (!text) {
    switch (text.error().kind) {
      case pf::FailureKind::TooLarge:
        return std::unexpected(common::Error(shown + " exceeds its size limit"));
      case pf::FailureKind::Link:
      case pf::FailureKind::Directory:
      case pf::FailureKind::NotRegular:
        return std::unexpected(common::Error("host configuration must be a regular file"));
      case pf::FailureKind::NotUtf8:
        return std::unexpected(
            common::Error("cannot read " + shown).caused_by(common::Error("stream did not contain valid UTF-8")));
      default:
        return std::unexpected(common::Error("cannot read " + shown).caused_by(io(text.error().error)));
    }
  }
  auto document = common::toml::parse(*text);
  if (!document) {
    return std::unexpected(
        common::Error("cannot parse " + shown).caused_by(common::Error(common::toml::render(document.error(), *text))));
  }
  // The host never keeps a password requirement in its own file: the key goes whatever it holds.
  auto& table = document->root.table;
  std::erase_if(table, [](const common::toml::Entry& e) { return e.key == "password_required"; });
  auto config = mesh_vpn::config::AppConfig::read_toml(document->root);
  if (!config) {
    return std::unexpected(
        common::Error("cannot parse " + shown).caused_by(common::Error(common::toml::render(config.error(), *text))));
  }
  config->whitelist_enabled = true;
  return *config;
}

common::Result<void, common::Error> replace_private_file(const std::filesystem::path& target, std::string_view prefix,
                                                        std::string_view bytes) {
  if (auto replaced = pf::replace(target, bytes, prefix); !replaced) {
    return std::unexpected(file_error(target, replaced.error().error));
  }
  return {};
}

common::Result<void, common::Error> restrict_directory(const std::filesystem::path& directory, std::string_view refusal) {
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0) return std::unexpected(file_error(directory, common::IoError::last()));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(common::Error(std::string(refusal)));
  return windows_system::restrict_directory_acl(directory);
}

common::Result<void, common::Error> prepare_directory(const std::filesystem::path& directory, std::string_view refusal,
                                                     Existing existing) {
  auto created = pf::create_private_directories(directory);
  if (!created) return std::unexpected(common::Error(created.error().text()));
  if (*created || existing == Existing::Restrict) return restrict_directory(directory, refusal);
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0) {
    return std::unexpected(file_error(directory, common::IoError::last()));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(common::Error(std::string(refusal)));
  return {};
}

}  // namespace ostrevane_host::host_files
