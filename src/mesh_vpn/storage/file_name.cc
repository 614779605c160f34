/*
 * Splits a file name at its last dot and joins the parts again around a suffix, shortening the
 * stem when needed.
 */
#include "mesh_vpn/storage/file_name.h"

namespace mesh_vpn::file_name {

SplitName split(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string compose_candidate(const SplitName& name, std::string_view suffix) {
  std::string stem(name.stem);
  std::string_view extension = name.extension.value_or("");
  if (extension.size() + suffix.size() > kMaxNameBytes - 1) {
    stem += extension;
    extension = {};
  }
  // With " (2)" and ".pdf", `fixed` is 8 and `room` 247: a 250-byte stem is cut to 247 bytes, or
  // slightly fewer if byte 247 continues a character.
  std::size_t fixed = suffix.size() + extension.size();
  std::size_t room = fixed >= kMaxNameBytes ? 0 : kMaxNameBytes - fixed;
  if (stem.size() > room) {
    std::size_t cut = room;
    // Back off over continuation bytes so that no character is split.
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  stem += suffix;
  stem += extension;
  return stem;
}

}  // namespace mesh_vpn::file_name
