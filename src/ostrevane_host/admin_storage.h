// admin.toml: the access settings of the browser administration (the loopback port, the
// administration password's verifier, passwordless local administration), and the storage of
// the administration directory that holds it.
//
//   auto dir = admin_storage::prepare_directory(config_directory);   // <dir>/administration, 0700
//   auto settings = admin_storage::load(*dir);                        // port always 58443
//   admin_storage::save(*dir, settings);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/result.h"

namespace ostrevane_host::admin_storage {

inline constexpr std::uint16_t kLoopbackPort = 58443;
inline constexpr std::size_t kSizeLimit = 4096;

struct Configuration {
  std::uint16_t port = kLoopbackPort;
  std::optional<std::string> password_hash;  // a PHC string
  bool local_without_password = false;
  friend bool operator==(const Configuration&, const Configuration&) = default;
};

// The record's text form; the read error names the fault and its position.
common::Result<Configuration, std::string> read(std::string_view text);
std::string write(const Configuration& configuration);

// The administration directory `administration` of the host configuration directory, created
// with its missing parents; both directories are refused when they are links and restricted to
// the owner.
common::Result<std::filesystem::path, common::Error> prepare_directory(const std::filesystem::path& config_directory);

// The settings of the administration directory, checked; a missing file is the not-yet-chosen
// state. A left-over admin-password file resets the choice by removing admin.toml with it.
common::Result<Configuration, common::Error> load(const std::filesystem::path& admin_directory);

common::Result<void, common::Error> save(const std::filesystem::path& admin_directory, const Configuration& configuration);

// Stores `bytes` as `file_name` in the directory through a temporary ".administration-" file.
common::Result<void, common::Error> write_file(const std::filesystem::path& directory, std::string_view file_name,
                                              std::string_view bytes);

// True when `text` has the syntax of a PHC string: $id[$v=version][$param=value,...][$salt[$hash]].
bool is_phc_string(std::string_view text);

}  // namespace ostrevane_host::admin_storage
