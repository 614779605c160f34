// The encoded-command form of an ASCII script as the host writes it: UTF-16LE in standard Base64.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.h"

namespace ostrevane_winshim_test {

inline std::string utf16le_base64(std::string_view ascii) {
  std::vector<std::uint8_t> bytes;
  for (char c : ascii) {
    bytes.push_back(static_cast<std::uint8_t>(c));
    bytes.push_back(0);
  }
  return common::base64::encode(bytes, common::base64::kStandard);
}

}  // namespace ostrevane_winshim_test
