// The pairing verification-code file ("ostrevane-pairing.fb"): the four-digit code of an open
// account link, with its website registration and expiry, kept across restarts.
//
//   auto ok = storage::pairing_code::write(dir, {registration, "0042", expires_at});
//   auto stored = storage::pairing_code::read(dir);   // nothing when absent or expired
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::storage::pairing_code {

inline constexpr std::string_view kFileName = "ostrevane-pairing.fb";

struct Record {
  std::array<std::uint8_t, 16> registration_id{};  // the registration's UUID
  std::string verification_code;                   // four ASCII digits
  std::uint64_t expires_at = 0;                    // seconds since 1970; valid while now is below
  friend bool operator==(const Record&, const Record&) = default;
};

// Whole seconds since 1970, or `State` "system clock invalid".
using Clock = std::function<common::Result<std::uint64_t, VpnError>()>;
// The system clock as a Clock: whole seconds since the Unix epoch; `State` "system clock
// invalid" before it.
common::Result<std::uint64_t, VpnError> unix_time_seconds();

// Replaces the file with the record, as given (nothing is validated here).
common::Result<void, VpnError> write(const std::filesystem::path& directory, const Record& record);
// The stored record; nothing when the file does not exist or the code has expired.
common::Result<std::optional<Record>, VpnError> read(const std::filesystem::path& directory, const Clock& clock);
// The same with the system clock.
common::Result<std::optional<Record>, VpnError> read(const std::filesystem::path& directory);
// Deletes the file; a missing file counts as removed.
common::Result<void, VpnError> remove(const std::filesystem::path& directory);

}  // namespace mesh_vpn::storage::pairing_code
