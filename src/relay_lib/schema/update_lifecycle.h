// The update lifecycle record ("VLVU", at most 4,096 bytes): what the host and the root updater
// exchange through the updater's inbox (journal, status, apply request, the host's signed health
// receipt), what a candidate executable's self-test prints (its probe), and a challenge request.
//
//   auto bytes = UpdateLifecycleMessage::encode(ApplyRequest{manifest_frame});  // decodes again
//   auto record = UpdateLifecycleMessage::decode(output);
//   if (auto* probe = std::get_if<ExecutableProbe>(&*record)) use(probe->release_version);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/schema/vpn_management.h"

namespace relay_lib::schema {

// The updater's journal of one update; `state` 1 to 6.
struct RootJournal {
  std::uint64_t generation = 0;
  std::uint8_t state = 1;
  Bytes32 manifest_digest{};
  Bytes32 previous_executable_blake3{};
  Bytes32 desired_executable_blake3{};
  Bytes32 transfer_id{};
  Bytes32 health_nonce{};
  ReleaseVersion previous_version{};
  ReleaseVersion desired_version{};
  ReleaseVersion installed_version_floor{};
  bool rollback_attempted = false;
  friend bool operator==(const RootJournal&, const RootJournal&) = default;
};

// The updater's status: `state` 0 to 6; a challenge exactly with non-zero remaining seconds; in
// state 3 (waiting for the health receipt) a transfer identifier and the health nonce, the nonce
// in no other state.
struct RootStatus {
  std::uint64_t generation = 0;
  std::uint8_t state = 0;
  std::optional<Bytes32> challenge{};
  std::uint32_t challenge_remaining_seconds = 0;
  std::optional<Bytes32> transfer_id{};
  std::optional<Bytes32> health_nonce{};
  UpdateRejection rejection = UpdateRejection::None;
  friend bool operator==(const RootStatus&, const RootStatus&) = default;
};

// A signed manifest frame (Manifest domain) that the updater is asked to apply.
struct ApplyRequest {
  std::vector<std::uint8_t> signed_manifest{};
  friend bool operator==(const ApplyRequest&, const ApplyRequest&) = default;
};

// The body of a health receipt: the running host answers the updater's nonce for a transfer.
struct HostHealthReceipt {
  Bytes32 transfer_id{};
  Bytes32 host_identity{};
  Bytes32 health_nonce{};
  Bytes32 executable_blake3{};
  ReleaseVersion release_version{};

  // An unframed body: Malformed for bad lengths or buffers, InvalidIdentity for a host
  // identity that is no key.
  static ManagementResult<HostHealthReceipt> decode(std::span<const std::uint8_t> body);
  friend bool operator==(const HostHealthReceipt&, const HostHealthReceipt&) = default;
};

// A receipt body signed by the host it names (Ed25519 over the BLAKE3 digest of `body`).
struct SignedHostHealthReceipt {
  std::vector<std::uint8_t> body{};
  crypto::asymmetric::Signature signature{};
  HostHealthReceipt receipt{};

  // UnauthorizedSigner when `key` is not `host_identity`'s.
  static ManagementResult<SignedHostHealthReceipt> sign(const Bytes32& transfer_id, const Bytes32& host_identity,
                                                        const Bytes32& health_nonce, const Bytes32& executable_blake3,
                                                        const ReleaseVersion& release_version,
                                                        const crypto::asymmetric::LocalSigningKey& key);
  friend bool operator==(const SignedHostHealthReceipt&, const SignedHostHealthReceipt&) = default;
};

// What a candidate executable reports about itself.
struct ExecutableProbe {
  ReleaseVersion release_version{};
  std::uint16_t management_version = 1;  // always 1
  std::uint8_t platform = 0;             // 0 or 1 (wire 1 or 2)
  friend bool operator==(const ExecutableProbe&, const ExecutableProbe&) = default;
};

struct ChallengeRequest {
  friend bool operator==(const ChallengeRequest&, const ChallengeRequest&) = default;
};

// In the union's order (type value = index + 1).
using UpdateLifecycleRecord = std::variant<RootJournal, RootStatus, ApplyRequest, SignedHostHealthReceipt,
                                           ExecutableProbe, ChallengeRequest>;

struct UpdateLifecycleMessage {
  static constexpr std::size_t kMaxLength = 4'096;
  static ManagementResult<UpdateLifecycleRecord> decode(std::span<const std::uint8_t> bytes);
  // The record's bytes, which decode again to it; nothing when its own decoder would refuse them.
  static ManagementResult<std::vector<std::uint8_t>> encode(const UpdateLifecycleRecord& record);
};

}  // namespace relay_lib::schema
