// The signed management message ("VLVM"): an administrator's request or the host's answer, a
// `ManagementMessage` body signed as a whole (Ed25519 over the BLAKE3 digest of the body bytes),
// with its typed payloads, update manifests and artifact chunks.
//
//   auto signed_record = SignedManagementMessage::sign(record, *host_key);   // the answer frame
//   send(signed_record->frame);
//   auto request = vpn_management::decode_signed(received);   // ManagementError::InvalidSignature, ...
//   if (auto* chunk = std::get_if<ArtifactChunk>(&request->message.payload)) ...
//
// These codecs check a signature against the key the message names, and bind that key to the
// message (a command's signer is its transport identity, a manifest's its admin signing
// identity). Whether that key may manage this host is the management code's decision.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/schema/management_error.h"

namespace relay_lib::schema {

using Bytes32 = std::array<std::uint8_t, 32>;

template <class T>
using ManagementResult = common::Result<T, ManagementError>;

// A release version, compared by major, then minor, then patch.
struct ReleaseVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;

  // Exactly three dot-separated decimal components, each an unsigned 32-bit number without sign
  // and without leading zero ("0" itself is fine); anything else is InvalidReleaseVersion.
  static ManagementResult<ReleaseVersion> parse(std::string_view text);

  friend auto operator<=>(const ReleaseVersion&, const ReleaseVersion&) = default;
};

// The update's payload variants, in the union's order (type tag = index + 1).
struct InfoRequest {
  friend bool operator==(const InfoRequest&, const InfoRequest&) = default;
};

// The state of a self-update transfer as answers carry it: one byte, 0 to 9 (more is refused when
// decoded), 6 to 9 the terminal ones. 2 has no meaning, and 5 to 7 are the root updater's states
// after an apply, shown as its status maps them but named on its side only: a value carries those
// through unnamed (`TransferState{6}`).
enum class TransferState : std::uint8_t {
  NoTransfer = 0,
  Receiving = 1,
  Staged = 3,   // package received, expanded and self-tested
  Applying = 4, // the apply request handed to the root updater
  Failed = 8,
  Aborted = 9,
};

// The last update that reached a terminal state.
struct TerminalTransfer {
  Bytes32 transfer_id{};
  TransferState state = TransferState{6};  // 6 to 9
  ManagementRejection rejection = ManagementRejection::None;
  friend bool operator==(const TerminalTransfer&, const TerminalTransfer&) = default;
};

struct HostInfo {
  ReleaseVersion release_version{};
  std::uint8_t platform = 0;  // 0 or 1 (wire 1 or 2)
  std::uint16_t management_version = 1;
  bool helper_available = false;
  TransferState update_state = TransferState::NoTransfer;
  std::optional<Bytes32> apply_challenge{};
  std::uint64_t helper_generation = 0;
  std::uint32_t challenge_remaining_seconds = 0;  // non-zero exactly with `apply_challenge`
  std::optional<TerminalTransfer> last_terminal{};
  friend bool operator==(const HostInfo&, const HostInfo&) = default;
};

// A signed manifest (a whole VLVM frame in the Manifest domain), checked when read.
struct BeginUpdate {
  std::vector<std::uint8_t> signed_manifest{};
  friend bool operator==(const BeginUpdate&, const BeginUpdate&) = default;
};

// The transfer a command is about.
struct TransferCommand {
  Bytes32 transfer_id{};
  Bytes32 manifest_digest{};
  friend bool operator==(const TransferCommand&, const TransferCommand&) = default;
};
struct ResumeUpdate : TransferCommand {};
struct CommitUpdate : TransferCommand {};
struct AbortUpdate : TransferCommand {};

struct ArtifactChunk {
  static constexpr std::size_t kMaxData = 49'152;
  Bytes32 transfer_id{};
  Bytes32 manifest_digest{};
  std::uint32_t sequence = 0;
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> data{};  // 1 to 49,152 bytes
  Bytes32 chunk_blake3{};          // BLAKE3 of `data`
  friend bool operator==(const ArtifactChunk&, const ArtifactChunk&) = default;
};

struct UpdateAck {
  Bytes32 transfer_id{};
  Bytes32 manifest_digest{};
  std::uint32_t next_sequence = 0;
  std::uint64_t received_bytes = 0;
  TransferState state = TransferState::NoTransfer;
  ManagementRejection rejection = ManagementRejection::None;
  friend bool operator==(const UpdateAck&, const UpdateAck&) = default;
};

struct Reject {
  ManagementRejection rejection = ManagementRejection::Malformed;  // never None
  friend bool operator==(const Reject&, const Reject&) = default;
};

struct SignedManagementRecord;

struct ArtifactManifest {
  static constexpr std::uint32_t kChunkSize = 49'152;
  static constexpr std::uint64_t kMaxSize = 268'435'456;

  Bytes32 transfer_id{};
  Bytes32 admin_signing_identity{};
  Bytes32 helper_challenge{};
  std::uint64_t helper_generation = 0;
  ReleaseVersion desired_version{};  // strictly above `expected_version`
  ReleaseVersion expected_version{};
  std::uint8_t platform = 0;  // 0 or 1 (wire 1 or 2)
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint32_t chunk_size = kChunkSize;
  std::uint32_t total_chunks = 0;
  Bytes32 compressed_blake3{};
  Bytes32 executable_blake3{};

  // A decoded manifest frame as the manifest of a command whose body names `host_identity` and
  // `transport_identity`: InvalidDomain, WrongTarget, InvalidPayload or UnauthorizedSigner.
  static ManagementResult<ArtifactManifest> check_binding(const SignedManagementRecord& manifest,
                                                          const Bytes32& host_identity,
                                                          const Bytes32& transport_identity);
  friend bool operator==(const ArtifactManifest&, const ArtifactManifest&) = default;
};

using ManagementPayload = std::variant<InfoRequest, HostInfo, BeginUpdate, ResumeUpdate, ArtifactChunk, CommitUpdate,
                                       UpdateAck, AbortUpdate, Reject, ArtifactManifest>;

enum class ManagementDomain : std::uint8_t { Command = 1, Manifest = 2 };

// The typed body of a management message.
struct ManagementRecord {
  Bytes32 host_identity{};
  Bytes32 transport_identity{};
  Bytes32 request_id{};
  ManagementPayload payload{};
  std::uint64_t request_sequence = 0;
  std::optional<Bytes32> boot_nonce{};
  ManagementDomain domain = ManagementDomain::Command;
  friend bool operator==(const ManagementRecord&, const ManagementRecord&) = default;
};

// A decoded or produced frame: its bytes (the signature lives only inside them), its body's
// bytes and record, and the signer.
struct SignedManagementRecord {
  std::vector<std::uint8_t> frame{};
  std::vector<std::uint8_t> body{};
  ManagementRecord message;
  Bytes32 signer_identity{};
  friend bool operator==(const SignedManagementRecord&, const SignedManagementRecord&) = default;
};

struct ManagementMessage {
  static constexpr std::size_t kMaxBody = 65'536;
  // The body bytes; they decode again to `record` (or the decoder's error is returned).
  static ManagementResult<std::vector<std::uint8_t>> encode(const ManagementRecord& record);
  static ManagementResult<ManagementRecord> decode(std::span<const std::uint8_t> body);
  // Decodes and returns the BLAKE3 digest of the body bytes.
  static ManagementResult<Bytes32> validate(std::span<const std::uint8_t> body);
};

struct SignedManagementMessage {
  static constexpr std::size_t kMaxFrame = 65'536;
  static constexpr std::size_t kMaxNonChunkFrame = 4'096;
  // Encodes the record, signs its digest and frames it; the signer is the key's public half.
  static ManagementResult<SignedManagementRecord> sign(const ManagementRecord& record,
                                                       const crypto::asymmetric::LocalSigningKey& key);
  // Frames a body with its signer and signature, and returns what decoding that frame gives.
  static ManagementResult<SignedManagementRecord> encode(std::span<const std::uint8_t> body,
                                                         std::span<const std::uint8_t, 32> signer_identity,
                                                         std::span<const std::uint8_t, 64> signature);
};

namespace vpn_management {
// Decodes and checks a whole frame, signature and signer binding included.
ManagementResult<SignedManagementRecord> decode_signed(std::span<const std::uint8_t> frame);
// At least 8 bytes with "VLVM" at bytes 4..7; nothing else is looked at.
bool is_management_frame(std::span<const std::uint8_t> payload);
}  // namespace vpn_management

namespace management {
// Exactly 32 bytes (else Malformed) that are a valid Ed25519 public key (else InvalidIdentity).
ManagementResult<crypto::asymmetric::IdentityKey> identity_from_bytes(std::span<const std::uint8_t> bytes);
}  // namespace management

namespace manifest {
// A chunk against its manifest: `sequence` < `total_chunks`, `offset` = `sequence` × `chunk_size`
// and not past `compressed_size`, the data as long as the rest of the artifact allows
// (min(`chunk_size`, `compressed_size` − `offset`)) and its BLAKE3 digest `chunk_blake3`;
// otherwise InvalidArtifactBounds.
ManagementResult<void> check_chunk(const ArtifactManifest& manifest, std::uint32_t sequence, std::uint64_t offset,
                                   std::span<const std::uint8_t> data, std::span<const std::uint8_t> chunk_blake3);
}  // namespace manifest

}  // namespace relay_lib::schema
