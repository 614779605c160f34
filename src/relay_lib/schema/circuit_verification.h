// Circuit verification and hop setup messages: the request a circuit's owner sends its endpoint,
// the endpoint's answer (a proof, with hop setup receipts when hop sessions are being set up), the
// owner's check of that answer against its pending verification, and the hop setup request and
// encrypted challenge response exchanged with each relay hop.
//
//   auto request = circuit_verification::decode_request(block_data);
//   bool done = circuit_verification::complete(pending, request_block, answer);   // at most once
//   auto token = circuit_verification::open_hop_challenge(sealed, *local, hop, request_id, context, digest);
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "relay_lib/circuit/pending_verification.h"
#include "relay_lib/crypto/asymmetric.h"

namespace relay_lib::schema::circuit_verification {

using Bytes32 = std::array<std::uint8_t, 32>;
using circuit::HopSetupReceipt;

using circuit::SetupPhase;
// The variant name, or "<UNKNOWN n>".
std::string debug(SetupPhase phase);

struct Request {
  Bytes32 challenge{};
  std::string circuit_id;
  std::string endpoint;
  SetupPhase setup_phase = SetupPhase::None;  // may hold a value outside the three
};
// "Invalid circuit verification request: " and the verifier's text, "Circuit verification payload
// is not a request", "Circuit verification challenge must be 32 bytes", "Circuit verification
// request has empty identity fields".
common::Result<Request, std::string> decode_request(std::span<const std::uint8_t> bytes);

// The request bytes (finished without identifier); `kind` and `setup_phase` are written only
// when non-zero. The owner sends kind 1 with a fresh random challenge.
std::vector<std::uint8_t> encode_request(std::uint8_t kind, const Bytes32& challenge, std::string_view circuit_id,
                                         std::string_view endpoint, SetupPhase setup_phase);

struct Response {
  std::optional<std::span<const std::uint8_t>> endpoint_proof;
  std::vector<HopSetupReceipt> receipts;
};
// The verifier's text, "Too many hop setup receipts", "Invalid hop setup receipt size",
// "Duplicate hop setup receipt".
common::Result<Response, std::string> decode_response(std::span<const std::uint8_t> bytes);

inline constexpr std::size_t kMaxReceipts = 6;
inline constexpr std::size_t kMaxReceiptResponse = 2'048;

// True when the answer proves the request block's endpoint and completed a pending verification,
// whose receipts it then delivered; false on any failure, and then nothing is removed.
bool complete(circuit::PendingCircuitVerification& pending, std::span<const std::uint8_t> request_block,
              std::span<const std::uint8_t> answer);

// The owner's request to one hop: `setup_data` in the finish phase only.
std::vector<std::uint8_t> encode_hop_setup_request(SetupPhase phase, const Bytes32& request_id, const Bytes32& context,
                                                   std::optional<std::span<const std::uint8_t>> setup_data,
                                                   std::uint32_t binding_u32);

// "Invalid session setup token length" unless exactly 32 bytes.
common::Result<Bytes32, std::string> session_setup_token(std::span<const std::uint8_t> bytes);

// Opens the hop's challenge response, sealed to the local identity and signed by the hop; the
// hop's session setup token, or the first failure's text ("Hop challenge does not match its
// offer" when it answers another offer).
common::Result<Bytes32, std::string> open_hop_challenge(std::span<const std::uint8_t> ciphertext,
                                                       const crypto::asymmetric::LocalSigningKey& local,
                                                       const crypto::asymmetric::IdentityKey& hop, const Bytes32& request_id,
                                                       const Bytes32& context, const Bytes32& block_digest);

}  // namespace relay_lib::schema::circuit_verification
