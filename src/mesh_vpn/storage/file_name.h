// A file name with a suffix put between its stem and its extension, kept within the 255 bytes a
// file name may have.
//
//   file_name::compose_candidate("report", ".pdf", " (2)");   // "report (2).pdf"
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mesh_vpn::file_name {

inline constexpr std::size_t kMaxNameBytes = 255;

struct SplitName {
  std::string_view stem;
  std::optional<std::string_view> extension;  // from the last dot on, never a leading dot
};

// "report.pdf" → {"report", ".pdf"}; ".profile" and "README" have no extension.
SplitName split(std::string_view name);

// stem + suffix + extension in at most 255 bytes: an extension that leaves the suffix no room
// (the two above 254 bytes) stays part of the stem; the stem is cut, at a UTF-8 character
// boundary, to what is left (to nothing when nothing is).
std::string compose_candidate(const SplitName& name, std::string_view suffix);

}  // namespace mesh_vpn::file_name
