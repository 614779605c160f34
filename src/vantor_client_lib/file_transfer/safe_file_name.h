// A received file's name made safe to create on Windows: invisible format characters removed,
// characters Windows forbids (controls and "*/:<>?\| and the quotation mark) replaced by "_",
// spaces and dots trimmed from both ends, a reserved device name (CON, NUL, COM1, ...) prefixed
// with "_", at most 255 bytes (a short extension kept), and never empty ("received-file").
//
//   auto name = file_transfer::safe_file_name(offer.name);   // "COM1 .log" -> "_COM1 .log"
//
// An ill-formed UTF-8 sequence in the input counts as one U+FFFD, so that the result is always
// well-formed.
#pragma once

#include <string>
#include <string_view>

namespace vantor_client_lib::file_transfer {

inline constexpr std::string_view kFallbackFileName = "received-file";
inline constexpr std::size_t kMaxFileNameBytes = 255;
inline constexpr std::size_t kMaxKeptExtensionBytes = 32;

std::string safe_file_name(std::string_view received);

}  // namespace vantor_client_lib::file_transfer
