// The errors of remote management and self-update: `ManagementError` (what the signed management
// and update lifecycle codecs and the management transport report) and `ManagementRejection`
// (the one-byte code that management answers carry to the administrator).
//
//   if (!decoded) log(decoded.error().text());   // "management record has an invalid signature"
//   auto reason = management::rejection_for_error(decoded.error());     // ManagementRejection
//   std::uint8_t wire = rejection_to_wire(reason);                       // code + 1, 0 for none
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "common/error_format.h"
#include "common/result.h"

namespace relay_lib::schema {

class [[nodiscard]] ManagementError {
 public:
  // Kind numbers are the declaration order. The codecs produce only the first fourteen; the
  // last five belong to the management transport.
  enum class Kind : std::uint8_t {
    Malformed,
    Oversized,
    InvalidSignature,
    InvalidIdentity,
    UnsupportedProtocol,
    InvalidDomain,
    InvalidPayload,
    WrongTarget,
    UnauthorizedTransport,
    UnauthorizedSigner,
    StaleBoot,
    ReplayRejected,
    InvalidReleaseVersion,
    InvalidArtifactBounds,
    TimedOut,
    Cancelled,
    Transport,
    Closed,
    Busy,
  };

  // Every kind but Transport, which carries a text: use `transport`.
  ManagementError(Kind kind) : kind_(kind) {}  // NOLINT: a kind is an error
  static ManagementError transport(std::string text) {
    ManagementError e(Kind::Transport);
    e.detail_ = std::move(text);
    return e;
  }

  Kind kind() const { return kind_; }
  // The text of a Transport error; empty for the others.
  const std::string& detail() const { return detail_; }
  std::string text() const;
  // The diagnostic form: the kind's name ("InvalidSignature"; "Transport(\"...\")").
  std::string debug() const;

  friend bool operator==(const ManagementError&, const ManagementError&) = default;

 private:
  Kind kind_;
  std::string detail_;
};

std::string_view name(ManagementError::Kind kind);

// The 33 rejection codes, 0 to 32, in their fixed order; `None` (255) where a code is optional.
// On the wire a code travels as code + 1, with 0 for none.
enum class ManagementRejection : std::uint8_t {
  UnauthorizedTransport,
  UnauthorizedSigner,
  WrongTarget,
  UnsupportedProtocol,
  UnsupportedPlatform,
  WrongRole,
  ManagementDisabled,
  HelperUnavailable,
  Malformed,
  Oversized,
  InvalidSignature,
  StaleBoot,
  ChallengeExpired,
  ReplayRejected,
  TransferUnknown,
  Restarted,
  Busy,
  ManifestConflict,
  VersionConflict,
  DowngradeRejected,
  OutOfOrder,
  InvalidOffset,
  ChunkHashMismatch,
  ArtifactHashMismatch,
  SizeMismatch,
  CompressionInvalid,
  CapacityExceeded,
  StorageFailure,
  SelfTestFailed,
  ApplyFailed,
  RollbackFailed,
  TimedOut,
  Cancelled,
  None = 255,
};
// The update formats' name for the same enumeration.
using UpdateRejection = ManagementRejection;

inline constexpr std::uint8_t kRejectionCodes = 33;

// The code's name ("StorageFailure"); "None" for none.
std::string_view name(ManagementRejection rejection);
// Code + 1, and 0 for `None`.
std::uint8_t rejection_to_wire(ManagementRejection rejection);
// 0 gives `None`, 1 to 33 the code below it; anything else is no code (the caller's error).
common::Result<ManagementRejection, std::monostate> rejection_from_wire(std::uint8_t wire);
// The in-memory byte: 0 to 32 a code, 255 none; anything else is no code.
common::Result<ManagementRejection, std::monostate> rejection_from_code(std::uint8_t code);

namespace management {
// The code a `Reject` answer carries for a request refused with `error`.
ManagementRejection rejection_for_error(const ManagementError& error);
}  // namespace management

}  // namespace relay_lib::schema

template <>
inline constexpr bool common::kFormatsAsText<relay_lib::schema::ManagementError> = true;
template <>
struct fmt::formatter<relay_lib::schema::ManagementRejection> : fmt::formatter<std::string_view> {
  auto format(relay_lib::schema::ManagementRejection r, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(relay_lib::schema::name(r), ctx);
  }
};
