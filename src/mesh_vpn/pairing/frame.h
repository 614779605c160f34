// The pairing frame ("VLPA"): every message of the device pairing exchange in one flat table,
// the typed message each frame stands for, the comparison transcript from which both sides take
// the verification code, and the text form of an invitation.
//
//   auto message = pairing::process_frame(bytes);     // exactly the fields of its variant, checked
//   auto bytes = pairing::encode_frame(*message);     // decodes to the same message
//   auto [digest, code] = pairing::transcript_code(transcript).value();   // code "00000042"
//
// Secrets (the invitation secret, an invitation text) are never logged or formatted: no type
// here has a formatter, and a secret is wiped when it goes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "flatbuf/table_reader.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::pairing {

using Id16 = std::array<std::uint8_t, 16>;
using Bytes32 = std::array<std::uint8_t, 32>;

// The 32-byte invitation secret: compared in constant time, wiped when destroyed.
class PairingSecret {
 public:
  PairingSecret() = default;
  explicit PairingSecret(const Bytes32& bytes) : bytes_(bytes) {}
  PairingSecret(const PairingSecret&) = default;
  PairingSecret& operator=(const PairingSecret&) = default;
  ~PairingSecret();
  const Bytes32& bytes() const { return bytes_; }
  friend bool operator==(const PairingSecret& a, const PairingSecret& b);

 private:
  Bytes32 bytes_{};
};

enum class PairingKind : std::uint8_t {
  Invitation = 1,
  Begin = 2,
  Challenge = 3,
  Approve = 4,
  Reject = 5,
  Cancel = 6,
  Status = 7,
  Transcript = 8,  // inside the comparison transcript only, never accepted from the wire
};

enum class PairingStatus : std::uint8_t { Idle = 1, Inviting = 2, Comparing = 3, Paired = 4, Rejected = 5, Expired = 6, Failed = 7 };

struct Invitation {
  std::string host_identity;
  Id16 invitation_id{};
  PairingSecret secret;
  std::uint64_t remaining_millis = 0;
  friend bool operator==(const Invitation&, const Invitation&) = default;
};
struct Begin {
  std::string host_identity;
  Id16 invitation_id{};
  PairingSecret secret;
  Bytes32 client_nonce{};
  std::string client_name;
  friend bool operator==(const Begin&, const Begin&) = default;
};
struct Challenge {
  Id16 invitation_id{};
  Id16 pair_id{};
  Bytes32 host_nonce{};
  Bytes32 digest{};
  std::uint64_t remaining_millis = 0;
  friend bool operator==(const Challenge&, const Challenge&) = default;
};
struct Approve {
  Id16 pair_id{};
  Bytes32 digest{};
  friend bool operator==(const Approve&, const Approve&) = default;
};
struct Reject {
  Id16 pair_id{};
  friend bool operator==(const Reject&, const Reject&) = default;
};
struct Cancel {
  Id16 invitation_id{};
  friend bool operator==(const Cancel&, const Cancel&) = default;
};
struct StatusIdle {
  friend bool operator==(const StatusIdle&, const StatusIdle&) = default;
};
struct StatusInviting {
  Id16 invitation_id{};
  std::uint64_t remaining_millis = 0;
  friend bool operator==(const StatusInviting&, const StatusInviting&) = default;
};
struct StatusComparing {
  std::string code;  // 8 ASCII digits
  Id16 invitation_id{};
  Id16 pair_id{};
  std::string client_identity;
  std::string client_name;
  Bytes32 digest{};
  bool host_approved = false;
  bool client_approved = false;
  std::uint64_t remaining_millis = 0;
  friend bool operator==(const StatusComparing&, const StatusComparing&) = default;
};
struct StatusPaired {
  std::optional<std::string> host_name;
  Id16 pair_id{};
  std::string client_identity;
  friend bool operator==(const StatusPaired&, const StatusPaired&) = default;
};
struct StatusRejected {
  friend bool operator==(const StatusRejected&, const StatusRejected&) = default;
};
struct StatusExpired {
  friend bool operator==(const StatusExpired&, const StatusExpired&) = default;
};
struct StatusFailed {
  std::uint8_t failure = 0;  // 0 to 6; the pairing state machine gives them meaning
  friend bool operator==(const StatusFailed&, const StatusFailed&) = default;
};

using PairingMessage = std::variant<Invitation, Begin, Challenge, Approve, Reject, Cancel, StatusIdle, StatusInviting,
                                    StatusComparing, StatusPaired, StatusRejected, StatusExpired, StatusFailed>;

// The length, identifier and verifier check: "invalid pairing frame" (outside 8 to 2,048 bytes or
// not "VLPA"), "malformed pairing frame". The verified root, read in place.
common::Result<flatbuf::table_reader::Table, VpnError> decode_frame(std::span<const std::uint8_t> bytes);

// The typed message of a frame that carries exactly the fields of its variant, each checked; every
// refusal is a `Protocol` error except the Home display-name rule's `Config` one.
common::Result<PairingMessage, VpnError> process_frame(std::span<const std::uint8_t> bytes);

// The frame of a message; identities must be canonical and names valid.
common::Result<std::vector<std::uint8_t>, VpnError> encode_frame(const PairingMessage& message);

// `Protocol` "invalid pairing identity" or "noncanonical pairing identity" unless the text is a
// canonical identity text.
common::Result<void, VpnError> check_identity(std::string_view text);

// What both ends feed the comparison transcript.
struct TranscriptInput {
  std::string_view host_identity;
  Id16 invitation_id{};
  const PairingSecret* secret = nullptr;  // the invitation's
  std::string_view client_identity;
  std::string_view client_name;
  Bytes32 client_nonce{};
  Id16 pair_id{};
  Bytes32 host_nonce{};
};
struct TranscriptCode {
  Bytes32 digest{};
  std::string code;  // 8 decimal digits, leading zeros kept
};
// The keyed BLAKE3 digest of the transcript frame under the invitation secret, and its code.
common::Result<TranscriptCode, VpnError> transcript_code(const TranscriptInput& input);
// The code of a digest: its first four bytes, big-endian, modulo 100,000,000, in 8 digits.
std::string verification_code(const Bytes32& digest);

// The Invitation frame in URL-safe Base64 without padding. Holds the secret: never log it.
common::Result<std::string, VpnError> invitation_text(std::string_view host_identity, const Id16& invitation_id,
                                                                  const PairingSecret& secret, std::uint64_t remaining_millis);

}  // namespace mesh_vpn::pairing
