#include "ostrevane_host/host_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/io_error.h"
#include "common/random.h"
#include "common/toml/value.h"
#include "common/toml/write.h"
#include "mesh_vpn/private_file.h"
#include "common/unique_fd.h"

namespace ostrevane_host::host_files {
namespace {

common::Error io(const common::IoError& e) { return common::Error(e.text()); }

std::expected<std::string, common::IoError> read_all(int fd, std::size_t limit) {
  std::string out;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::IoError::last());
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > limit) return out;
  }
}

}  // namespace

common::Error from_vpn(const mesh_vpn::VpnError& error) { return common::Error(error.to_string()); }

std::expected<void, common::Error> storage_absolute_path(const std::filesystem::path& path) {
  if (path.empty()) return std::unexpected(common::Error("cannot make an empty path absolute"));
  return {};
}

std::expected<void, common::Error> ensure_host_file_not_link(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(io(common::IoError::last()));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(common::Error("host files must not be symbolic links"));
  return {};
}

std::expected<std::optional<std::vector<std::uint8_t>>, common::Error> read_private_file(const std::filesystem::path& path,
                                                                                       std::size_t limit) {
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) return std::unexpected(common::Error(std::string(kNotPrivateFile)));
    return std::unexpected(io(common::IoError::last()));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io(common::IoError::last()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(common::Error(std::string(kNotPrivateFile)));
  auto text = read_all(fd.get(), limit);
  if (!text) return std::unexpected(io(text.error()));
  if (text->size() > limit) return std::unexpected(common::Error(std::string(kTooLarge)));
  return std::vector<std::uint8_t>(text->begin(), text->end());
}

std::expected<std::string, ReadFailure> read_regular_file(const std::filesystem::path& path) {
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return std::unexpected(ReadFailure{OpenRefusal::NotRegular, io(common::IoError::last())});
    return std::unexpected(ReadFailure{OpenRefusal::Io, io(common::IoError::last())});
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(ReadFailure{OpenRefusal::Io, io(common::IoError::last())});
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(ReadFailure{OpenRefusal::NotRegular, common::Error("not a regular file")});
  }
  auto text = read_all(fd.get(), SIZE_MAX);
  if (!text) return std::unexpected(ReadFailure{OpenRefusal::Io, io(text.error())});
  return *text;
}

std::expected<mesh_vpn::config::AppConfig, common::Error> parse_host_app_config(const std::filesystem::path& path) {
  const std::string shown = path.string();
  auto text = read_regular_file(path);
  if (!text) {
    if (text.error().kind == OpenRefusal::NotRegular) {
      return std::unexpected(common::Error("host configuration must be a regular file"));
    }
    return std::unexpected(common::Error("cannot read " + shown).caused_by(text.error().error));
  }
  if (!common::toml::is_utf8(*text)) {
    return std::unexpected(
        common::Error("cannot read " + shown).caused_by(common::Error("stream did not contain valid UTF-8")));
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

std::expected<void, common::Error> replace_private_file(const std::filesystem::path& directory, std::string_view prefix,
                                                        const std::filesystem::path& target, std::string_view bytes) {
  const auto temporary = directory / fmt::format("{}{:x}", prefix, common::random::u64());
  common::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(io(common::IoError::last()));
  auto fail = [&](const common::IoError& e) -> std::expected<void, common::Error> {
    fd.reset();
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return std::unexpected(io(common::IoError::last()));
    return std::unexpected(io(e));
  };
  std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (auto written = mesh_vpn::private_file::write_all(fd.get(), data); !written) return fail(written.error());
  if (::fsync(fd.get()) != 0) return fail(common::IoError::last());
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(common::IoError::last());
  fd.reset();
  if (auto synced = mesh_vpn::private_file::sync_directory(directory); !synced) return std::unexpected(io(synced.error()));
  return {};
}

std::expected<void, common::Error> restrict_directory(const std::filesystem::path& directory, std::string_view refusal) {
  common::UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(common::Error(std::string(refusal)));
    return std::unexpected(io(common::IoError::last()));
  }
  if (::fchmod(fd.get(), 0700) != 0) {
    return std::unexpected(
        common::Error("Windows could not apply the local host permissions").caused_by(io(common::IoError::last())));
  }
  return {};
}

}  // namespace ostrevane_host::host_files
