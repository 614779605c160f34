// The host's registry values: one file per value under `<state root>/registry/<hive>/<key path>/`,
// in root-owned directories of mode 0700 that are checked as administrators-only on every read
// and write, so that an account that is not an administrator can neither plant nor change a
// value that names a trusted location.
//
//   auto root = platform::key_store::read_value(platform::key_store::state_root(), "HKLM",
//                                               "SOFTWARE/Microsoft/Windows NT/CurrentVersion", "SystemRoot", 4096);
//   if (!root) report(root.error().text());
//   else if (!*root) use_default();                        // no such key or value
//
// A value is written as one atomic private-file write (a reader sees the old value or the new
// one) and read bounded: without following a link, without blocking, a regular file of one link
// owned by root and writable by nobody else.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "common/error_format.h"
#include "common/io_error.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace platform::key_store {

// The host's state root: "ostrevane" in the machine-wide data folder (/var/lib/ostrevane).
std::filesystem::path state_root();

struct Failure {
  enum class Kind {
    Name,     // a hive, key component or value name that is empty, ".", ".." or holds '/' or NUL
    Key,      // a directory of the key could not be opened, created, or failed the storage check
    Value,    // the value's file could not be read, failed the storage check or exceeds its limit
    Write,    // the value could not be written
  };
  Kind kind;
  // The system's error where one caused the failure; none for a failed storage check or a bad name.
  std::optional<common::IoError> io;
  std::string message;
  const std::string& text() const { return message; }
};

// The value `name` of `key` (components separated by '/') in `hive`: its text, or nullopt when the
// key or the value does not exist. The text must be UTF-8 of at most `limit` bytes.
common::Result<std::optional<std::string>, Failure> read_value(const std::filesystem::path& root, std::string_view hive,
                                                               std::string_view key, std::string_view name,
                                                               std::size_t limit);

// Writes the value, creating the key's directories (mode 0700) where missing.
common::Result<void, Failure> write_value(const std::filesystem::path& root, std::string_view hive, std::string_view key,
                                          std::string_view name, std::string_view text);

// A key held open for the journal that native forwarding keeps: the levels above the key are
// checked administrators-only as for any value, the key itself is opened without following a
// link and left for the caller to judge (`owner_and_mode`), so that a key an ordinary account
// owns is refused with the caller's own words, never reclaimed. Its subkeys are directories, its
// values files; each write is one atomic private-file write.
//
//   auto journal = key_store::open_key(root, "HKLM", "SOFTWARE/Ostrevane/NativeForwarding", /*create=*/false);
//   if (journal && *journal) for (auto& id : *key_store::subkey_names(**journal)) ...
struct Key {
  common::UniqueFd fd;  // O_DIRECTORY, O_NOFOLLOW
  std::filesystem::path path;
};
common::Result<std::optional<Key>, Failure> open_key(const std::filesystem::path& root, std::string_view hive,
                                                     std::string_view key, bool create);
common::Result<std::optional<Key>, Failure> open_subkey(const Key& key, std::string_view name, bool create);
// The key's owner and mode bits (fstat of the held directory).
common::Result<std::pair<uid_t, mode_t>, Failure> owner_and_mode(const Key& key);
// Names in byte order.
common::Result<std::vector<std::string>, Failure> subkey_names(const Key& key);
common::Result<std::vector<std::string>, Failure> value_names(const Key& key);
// A value of the key: nullopt when absent; a link or a file that is not the key's own regular
// file is refused.
common::Result<std::optional<std::string>, Failure> read(const Key& key, std::string_view name, std::size_t limit);
common::Result<void, Failure> write(const Key& key, std::string_view name, std::string_view text);
// Deletes the subkey with its values (a subkey holds no subkeys of its own: one that does, or
// any entry that is not a regular file, is refused); a missing subkey is success.
common::Result<void, Failure> delete_subkey(const Key& key, std::string_view name);

}  // namespace platform::key_store

template <>
inline constexpr bool common::kFormatsAsText<platform::key_store::Failure> = true;
