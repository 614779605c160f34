// Reading the product website's answers: one JSON object in the whole body (only whitespace
// after it), nested at most 128 levels, no member twice, strings of valid Unicode with control
// characters only escaped; numbers are read as unsigned 64-bit integers only. Each document's
// reader names its members and whether it skips or refuses the others.
//
//   auto document = documents::read_object(body);            // none: not a readable answer
//   auto expires = documents::unsigned_member(*document, "expires_at");
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace mesh_vpn::host_pairing::documents {

inline constexpr std::size_t kMaxDepth = 128;

// The body's object under the reading rules above; none otherwise (also for a body that holds
// another JSON value than an object).
std::optional<nlohmann::json> read_object(std::string_view body);
// The body's value of any JSON type under the same rules (for the answers that may also be an
// array); none otherwise.
std::optional<nlohmann::json> read_value(std::string_view body);

// A present, non-null member of `object`, as the type the document gives it; none when absent,
// null or of another JSON type. An unsigned member is an integer without sign, fraction or
// exponent that fits in 64 bits.
std::optional<std::uint64_t> unsigned_member(const nlohmann::json& object, std::string_view name);
const nlohmann::json* member(const nlohmann::json& object, std::string_view name);

}  // namespace mesh_vpn::host_pairing::documents
