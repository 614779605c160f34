#include "relay_lib/schema/management_error.h"

#include <array>

#include "common/result.h"

namespace relay_lib::schema {
namespace {

using Kind = ManagementError::Kind;

struct KindText {
  std::string_view name;
  std::string_view text;
};

constexpr auto kKinds = std::to_array<KindText>({
    {"Malformed", "management record is malformed"},
    {"Oversized", "management record exceeds its encoded limit"},
    {"InvalidSignature", "management record has an invalid signature"},
    {"InvalidIdentity", "management record uses an invalid identity"},
    {"UnsupportedProtocol", "management record uses an unsupported protocol version"},
    {"InvalidDomain", "management record uses an invalid domain"},
    {"InvalidPayload", "management record uses an invalid payload"},
    {"WrongTarget", "management record targets another host"},
    {"UnauthorizedTransport", "management transport identity is not authorized"},
    {"UnauthorizedSigner", "management signing identity is not authorized"},
    {"StaleBoot", "management request boot nonce is stale"},
    {"ReplayRejected", "management request was replayed"},
    {"InvalidReleaseVersion", "management release version is invalid"},
    {"InvalidArtifactBounds", "management artifact bounds are invalid"},
    {"TimedOut", "management request timed out"},
    {"Cancelled", "management transport was cancelled"},
    {"Transport", "management transport is unavailable: "},
    {"Closed", "management request stream closed"},
    {"Busy", "management host is busy"},
});

constexpr auto kRejectionNames = std::to_array<std::string_view>({
    "UnauthorizedTransport", "UnauthorizedSigner", "WrongTarget",      "UnsupportedProtocol",
    "UnsupportedPlatform",   "WrongRole",          "ManagementDisabled", "HelperUnavailable",
    "Malformed",             "Oversized",          "InvalidSignature", "StaleBoot",
    "ChallengeExpired",      "ReplayRejected",     "TransferUnknown",  "Restarted",
    "Busy",                  "ManifestConflict",   "VersionConflict",  "DowngradeRejected",
    "OutOfOrder",            "InvalidOffset",      "ChunkHashMismatch", "ArtifactHashMismatch",
    "SizeMismatch",          "CompressionInvalid", "CapacityExceeded", "StorageFailure",
    "SelfTestFailed",        "ApplyFailed",        "RollbackFailed",   "TimedOut",
    "Cancelled",
});
static_assert(kRejectionNames.size() == kRejectionCodes);
static_assert(static_cast<std::size_t>(ManagementRejection::Cancelled) + 1 == kRejectionCodes);
static_assert(static_cast<std::size_t>(Kind::Busy) + 1 == kKinds.size());

}  // namespace

std::string_view name(ManagementError::Kind kind) { return kKinds[static_cast<std::size_t>(kind)].name; }

std::string ManagementError::text() const {
  std::string out(kKinds[static_cast<std::size_t>(kind_)].text);
  if (kind_ == Kind::Transport) out += detail_;
  return out;
}

std::string ManagementError::debug() const {
  std::string out(name(kind_));
  if (kind_ == Kind::Transport) out += "(\"" + detail_ + "\")";
  return out;
}

std::string_view name(ManagementRejection rejection) {
  auto code = static_cast<std::size_t>(rejection);
  return code < kRejectionCodes ? kRejectionNames[code] : std::string_view("None");
}

std::uint8_t rejection_to_wire(ManagementRejection rejection) {
  auto code = static_cast<std::uint8_t>(rejection);
  return code < kRejectionCodes ? static_cast<std::uint8_t>(code + 1) : 0;
}

common::Result<ManagementRejection, std::monostate> rejection_from_wire(std::uint8_t wire) {
  if (wire == 0) return ManagementRejection::None;
  if (wire > kRejectionCodes) return std::unexpected(std::monostate{});
  return static_cast<ManagementRejection>(wire - 1);
}

common::Result<ManagementRejection, std::monostate> rejection_from_code(std::uint8_t code) {
  if (code < kRejectionCodes || code == static_cast<std::uint8_t>(ManagementRejection::None))
    return static_cast<ManagementRejection>(code);
  return std::unexpected(std::monostate{});
}

namespace management {

ManagementRejection rejection_for_error(const ManagementError& error) {
  using R = ManagementRejection;
  switch (error.kind()) {
    case Kind::Oversized: return R::Oversized;
    case Kind::InvalidSignature: return R::InvalidSignature;
    case Kind::WrongTarget: return R::WrongTarget;
    case Kind::UnauthorizedTransport: return R::UnauthorizedTransport;
    case Kind::UnauthorizedSigner: return R::UnauthorizedSigner;
    case Kind::StaleBoot: return R::StaleBoot;
    case Kind::ReplayRejected: return R::ReplayRejected;
    case Kind::Busy: return R::Busy;
    default: return R::Malformed;
  }
}

}  // namespace management
}  // namespace relay_lib::schema
