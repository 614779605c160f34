// Circuit verification and hop setup messages: the request a circuit's owner sends its endpoint,
// the endpoint's answer (a proof, with hop setup receipts when hop sessions are being set up), and
// the hop setup request exchanged with each relay hop. Checking an answer and opening a hop's
// challenge response are circuit::verification's.
//
//   auto request = circuit_verification::decode_request(block_data);
//   auto bytes = circuit_verification::encode_request(1, challenge, circuit_id, endpoint, SetupPhase::None);
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace relay_lib::schema::circuit_verification {

using Bytes32 = std::array<std::uint8_t, 32>;

// The phase of a circuit set-up that a verification request belongs to, as its wire byte; a
// decoded request may hold a value outside the three.
enum class SetupPhase : std::uint8_t { None = 0, Offer = 1, Finish = 2 };

// A hop setup receipt of an answer: the hop's request identifier and its encrypted response.
struct HopSetupReceipt {
  Bytes32 request_id{};
  std::vector<std::uint8_t> response;
  friend bool operator==(const HopSetupReceipt&, const HopSetupReceipt&) = default;
};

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

// The owner's request to one hop: `setup_data` in the finish phase only.
std::vector<std::uint8_t> encode_hop_setup_request(SetupPhase phase, const Bytes32& request_id, const Bytes32& context,
                                                   std::optional<std::span<const std::uint8_t>> setup_data,
                                                   std::uint32_t binding_u32);

// "Invalid session setup token length" unless exactly 32 bytes.
common::Result<Bytes32, std::string> session_setup_token(std::span<const std::uint8_t> bytes);

}  // namespace relay_lib::schema::circuit_verification
