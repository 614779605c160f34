// Command signatures: an envelope that carries a command number is signed a second time over a
// labelled digest of its data digest and the command, so that the command cannot be moved onto
// other data. The command signer is always the envelope signer.
//
//   auto digest = asymmetric::command_digest(common::Blake3::hash(data), 20);
//   auto verdict = asymmetric::check_command_signature({.cmd = 20, .csig = csig, .cpub = cpub}, signer, data_digest);
//
// Without a command number both `csig` and `cpub` must be absent.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"

namespace relay_lib::crypto::asymmetric {

using Digest = std::array<std::uint8_t, 32>;

// BLAKE3(command label, data digest, command as 2 bytes little-endian).
Digest command_digest(const Digest& data_digest, std::uint16_t command);

// The command fields of a decoded envelope.
struct CommandFields {
  std::optional<std::uint16_t> cmd{};
  std::optional<std::span<const std::uint8_t>> csig{};
  std::optional<std::string_view> cpub{};
};
enum class CommandVerdict : std::uint8_t { Valid, Invalid, Absent };

// The verdict, or the lenient-reading error of `cpub`, or "Invalid csig length".
common::Result<CommandVerdict, std::string> check_command_signature(const CommandFields& envelope, const IdentityKey& signer,
                                                                   const Digest& data_digest);
// The error for a command signature that is not 64 bytes.
std::string invalid_command_signature_length();

}  // namespace relay_lib::crypto::asymmetric
