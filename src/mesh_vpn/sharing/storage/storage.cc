/*
 * Turns a finished partial file into a received file under a free name, and removes partial files
 * that will not be finished. Both work relative to an open folder descriptor, so a folder path
 * that is renamed or replaced meanwhile does not redirect them. For a DownloadFile, the recorded
 * device and inode are compared with the folder entry before it is renamed or unlinked. Removals
 * report failures only as warnings, while storing returns the error to its caller.
 */
#include "mesh_vpn/sharing/storage/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/hex.h"
#include "common/io_error.h"
#include "common/log.h"
#include "vantor_client_lib/file_transfer/safe_file_name.h"

namespace mesh_vpn::sharing::storage {

namespace {

namespace file_transfer = vantor_client_lib::file_transfer;
constexpr std::string_view kStorageTarget = "mesh_vpn::sharing::storage";

// The first `limit` bytes of `text`, cut before a UTF-8 continuation byte never inside a character.
std::string cut_utf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // text[end] is the first byte dropped, so the cut moves back while that byte continues a
  // character. "aé" is 61 C3 A9: with limit 2 the end moves from 2 to 1 and "a" remains.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// "stem" + suffix + "ext", kept within 255 bytes: the extension goes when it and the suffix
// together exceed 254 bytes, then the stem is cut.
std::string candidate(std::string_view stem, std::string_view suffix, std::string_view extension) {
  constexpr std::size_t kLimit = file_transfer::kMaxFileNameBytes;
  // Reserving one byte keeps room for the stem and keeps the unsigned subtraction below from
  // wrapping. With " (1)" and ".pdf" the stem may use 247 bytes.
  if (extension.size() + suffix.size() > kLimit - 1) extension = {};
  std::string out = cut_utf8(stem, kLimit - suffix.size() - extension.size());
  out += suffix;
  out += extension;
  return out;
}

void storage_warning(const DownloadFile& file, std::string error) {
  common::log::warn(kStorageTarget, "an unfinished download could not be removed",
                    {{"path", file.path().string()}, {"error", std::move(error)}});
}

// Whether the folder entry `file.name` is still the regular file created for it.
common::Result<bool, common::IoError> still_ours(const DownloadFile& file) {
  struct stat entry {};
  if (::fstatat(file.folder->get(), file.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(common::IoError::last());
  // An inode number is unique only within one filesystem, so the device must match too.
  return S_ISREG(entry.st_mode) && entry.st_dev == file.device && entry.st_ino == file.inode;
}


void report_failure(const std::filesystem::path& path, const common::IoError& error) {
  common::log::warn("mesh_vpn::sharing::storage", "an unfinished download could not be removed",
                    {{"path", path.string()}, {"error", error.text()}});
}

}  // namespace

void remove_unfinished_download(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  report_failure(path, common::IoError::last());
}

void remove_unfinished_download(int folder_fd, const std::filesystem::path& folder, std::string_view name) {
  // A string_view need not end in a null byte, which unlinkat requires.
  const std::string entry(name);
  if (::unlinkat(folder_fd, entry.c_str(), 0) == 0 || errno == ENOENT) return;
  report_failure(folder / entry, common::IoError::last());
}

// The 16 bytes become 32 hex digits, 48 characters in all. The result must keep satisfying
// download_folder::is_partial_name, or the sweep would pass over abandoned files.
std::string part_file_name(const std::array<std::uint8_t, 16>& id) {
  return "." + common::hex::encode(id) + ".ostrevane-part";
}

void remove_unfinished_download(const DownloadFile& file) {
  if (!file.folder) return;
  auto ours = still_ours(file);
  if (!ours) {
    if (!ours.error().not_found()) storage_warning(file, ours.error().text());
    return;
  }
  if (!*ours) {
    storage_warning(file, "the entry is no longer the download's partial file");
    return;
  }
  if (::unlinkat(file.folder->get(), file.name.c_str(), 0) == 0 || errno == ENOENT) return;
  storage_warning(file, common::IoError::last().text());
}

common::Result<std::filesystem::path, common::IoError> store_download(const DownloadFile& part,
                                                                      std::string_view offered_name,
                                                                      const std::array<std::uint8_t, 16>& id) {
  const std::string safe = file_transfer::safe_file_name(offered_name);
  const std::size_t dot = safe.rfind('.');
  // Only the last dot splits: "a.tar.gz" gives "a.tar" and ".gz". A name whose last dot comes
  // first stays whole, so its suffix goes at the end.
  const bool split = dot != std::string::npos && dot != 0;
  const std::string_view stem = split ? std::string_view(safe).substr(0, dot) : std::string_view(safe);
  const std::string_view extension = split ? std::string_view(safe).substr(dot) : std::string_view();
  const int folder = part.folder->get();

  // Try 0 uses the plain name, 1 to 99 a counter, and 100 the transfer's id.
  for (int n = 0; n <= 100; ++n) {
    std::string name = n == 0     ? safe
                       : n < 100 ? candidate(stem, " (" + std::to_string(n) + ")", extension)
                                 : candidate(stem, " (" + common::hex::encode(id) + ")", extension);
    // The reservation follows no link and opens nothing already there (a link, a FIFO, a device).
    const int reserved = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (reserved < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(common::IoError::last());
    }
    ::close(reserved);
    auto give_back = [&] { (void)::unlinkat(folder, name.c_str(), 0); };
    auto ours = still_ours(part);
    if (!ours || !*ours) {
      give_back();
      return std::unexpected(ours ? common::IoError(ESTALE) : ours.error());
    }
    // The rename replaces the empty reservation in one step; without that reservation it could
    // overwrite another file of the same name.
    if (::renameat(folder, part.name.c_str(), folder, name.c_str()) != 0) {
      // Saved before give_back, whose unlinkat may change errno.
      const auto failure = common::IoError::last();
      give_back();
      return std::unexpected(failure);
    }
    return part.folder_path / name;
  }
  return std::unexpected(common::IoError(EEXIST));
}

}  // namespace mesh_vpn::sharing::storage
