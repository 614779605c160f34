/*
 * Walks the text from separator to separator, copying no characters.
 */
#include "common/text_split.h"

namespace common::text_split {

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = text.find(separator);
    // At npos, substr takes the whole rest, so the last part is kept even when empty.
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

}  // namespace common::text_split
