#include "mesh_vpn/label.h"

#include <vector>

namespace mesh_vpn::label {

std::string abbreviate_label(std::string_view text) {
  // Byte offsets of each UTF-8 scalar's first byte.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) starts.push_back(i);
  }
  if (starts.size() <= 22) return std::string(text);
  std::string out(text.substr(0, starts[14]));
  out += "\u2026";
  out += text.substr(starts[starts.size() - 8]);
  return out;
}

}  // namespace mesh_vpn::label
