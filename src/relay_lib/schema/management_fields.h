// The field readers that the management decoders (updater lifecycle and VPN management) share:
// a 32-byte field, an optional one and a release version, read from the verified tables; a field
// of any other length is Malformed. Internal to those two decoders.
//
//   TRY_ASSIGN(ack.transfer_id, management_fields::bytes32(t.transfer_id()));
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "relay_lib/schema/vpn_management.h"
#include "update_lifecycle_tables.h"

namespace relay_lib::schema::management_fields {

using Span = std::span<const std::uint8_t>;

inline std::unexpected<ManagementError> fail(ManagementError::Kind kind) {
  return std::unexpected(ManagementError(kind));
}

inline ManagementResult<Bytes32> bytes32(Span bytes) {
  if (bytes.size() != 32) return fail(ManagementError::Kind::Malformed);
  Bytes32 out;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Absent is fine; present, it holds 32 bytes.
inline ManagementResult<std::optional<Bytes32>> optional_bytes32(std::optional<Span> bytes) {
  if (!bytes) return std::optional<Bytes32>();
  auto value = bytes32(*bytes);
  if (!value) return std::unexpected(value.error());
  return std::optional<Bytes32>(*value);
}

inline ReleaseVersion read_version(const generated::tables::ReleaseVersion& t) {
  return {t.major(), t.minor(), t.patch()};
}

}  // namespace relay_lib::schema::management_fields

// Assigns the value of a ManagementResult expression to `target`, or returns its error.
#define TRY_ASSIGN(target, expression)                           \
  do {                                                           \
    auto try_value_ = (expression);                              \
    if (!try_value_) return std::unexpected(try_value_.error()); \
    target = std::move(*try_value_);                             \
  } while (false)
