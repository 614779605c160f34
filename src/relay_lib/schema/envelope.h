// The relay `Envelope` table: its verification, the builder's capacity estimate, and the writer
// of envelope-signed (non-session) envelopes. Readers read it through the generated views of
// relay_envelope.fbs.
//
//   auto root = envelope::run_verifier(envelope::kSessionOptions, bytes);
//   auto bytes = envelope::write_envelope({.pub_key = author, .sig = sig, .data = block});
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "flatbuf/verifier.h"

namespace relay_lib::schema::envelope {

// The relay protocol's receive limit for an envelope, and the limit of the block it carries.
inline constexpr std::size_t kReceiveLimit = 1'049'088;
inline constexpr std::size_t kBlockLimit = 1'048'576;
// The limits of session decoding: the envelope, its session authentication and 13 proofs.
inline constexpr flatbuf::verifier::Options kSessionOptions{
    .max_depth = 4, .max_tables = 15, .max_apparent_size = kReceiveLimit};
// The largest time to live a writer puts into an envelope.
inline constexpr std::uint32_t kMaxTtl = 172'800;

// Verifies bytes as an `Envelope` under the given limits; the root table's position.
common::Result<std::size_t, flatbuf::verifier::Failure> run_verifier(const flatbuf::verifier::Options& options,
                                                                    std::span<const std::uint8_t> bytes);

// The estimate of an envelope's size from its field lengths: `pub_key`, signature, `data`,
// `target`, command signature, `cpub`, `circuit_hop`, plus 320; "envelope builder capacity overflow"
// on overflow or above 2^31.
common::Result<std::size_t, std::string> envelope_capacity(std::size_t pub_key, std::size_t sig, std::size_t data,
                                                          std::size_t target, std::size_t csig, std::size_t cpub,
                                                          std::size_t circuit_hop);

// The fields of an envelope-signed envelope; `pub_key`, `sig` and `data` are always written.
struct Fields {
  std::string_view pub_key{};
  std::span<const std::uint8_t> sig{};
  std::span<const std::uint8_t> data{};
  std::optional<std::string_view> target{};
  std::uint16_t cmd = 0;  // 0 is not written
  std::optional<std::span<const std::uint8_t>> csig{};
  std::optional<std::string_view> cpub{};
  std::int32_t ttl = 0;  // 0 is not written
  std::optional<std::span<const std::uint8_t>> circuit_hop{};
  std::optional<std::span<const std::uint8_t>> circuit_proof{};
};
// Writes the table into a fresh builder sized from the fields (their lengths plus 256) and
// finishes it without identifier; the variable-size fields first, in the order pub_key, sig,
// data, target, csig, cpub, circuit_hop, circuit_proof.
std::vector<std::uint8_t> write_envelope(const Fields& fields);

}  // namespace relay_lib::schema::envelope
