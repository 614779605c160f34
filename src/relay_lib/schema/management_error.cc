#include "relay_lib/schema/management_error.h"

#include <array>

#include "common/kind_table.h"
#include "common/result.h"

namespace relay_lib::schema {

namespace kind_table = common::kind_table;

namespace {

using Kind = ManagementError::Kind;

constexpr kind_table::Entry<Kind> kKinds[] = {
    {Kind::Malformed, "Malformed", "management record is malformed"},
    {Kind::Oversized, "Oversized", "management record exceeds its encoded limit"},
    {Kind::InvalidSignature, "InvalidSignature", "management record has an invalid signature"},
    {Kind::InvalidIdentity, "InvalidIdentity", "management record uses an invalid identity"},
    {Kind::UnsupportedProtocol, "UnsupportedProtocol", "management record uses an unsupported protocol version"},
    {Kind::InvalidDomain, "InvalidDomain", "management record uses an invalid domain"},
    {Kind::InvalidPayload, "InvalidPayload", "management record uses an invalid payload"},
    {Kind::WrongTarget, "WrongTarget", "management record targets another host"},
    {Kind::UnauthorizedTransport, "UnauthorizedTransport", "management transport identity is not authorized"},
    {Kind::UnauthorizedSigner, "UnauthorizedSigner", "management signing identity is not authorized"},
    {Kind::StaleBoot, "StaleBoot", "management request boot nonce is stale"},
    {Kind::ReplayRejected, "ReplayRejected", "management request was replayed"},
    {Kind::InvalidReleaseVersion, "InvalidReleaseVersion", "management release version is invalid"},
    {Kind::InvalidArtifactBounds, "InvalidArtifactBounds", "management artifact bounds are invalid"},
    {Kind::TimedOut, "TimedOut", "management request timed out"},
    {Kind::Cancelled, "Cancelled", "management transport was cancelled"},
    {Kind::Transport, "Transport", "management transport is unavailable: "},
    {Kind::Closed, "Closed", "management request stream closed"},
    {Kind::Busy, "Busy", "management host is busy"},
};
static_assert(kind_table::complete(kKinds, Kind::Busy));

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

}  // namespace

std::string_view name(ManagementError::Kind kind) { return kind_table::entry(kKinds, kind).name; }

std::string ManagementError::text() const {
  auto out = kind_table::text(kKinds, kind_);
  return kind_ == Kind::Transport ? out + detail_ : out;
}

std::string ManagementError::debug() const {
  if (kind_ == Kind::Transport) return kind_table::name_of_carrying(kKinds, kind_, "\"" + detail_ + "\"");
  return kind_table::name(kKinds, kind_);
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
