/*
 * Copies a received name one UTF-8 step at a time into a cleaned string, then trims it, checks it
 * for a device name and shortens it. The order matters: trimming and the device check must see the
 * text after format characters are gone, and the size check must count the added "_".
 */
#include "vantor_client_lib/file_transfer/safe_file_name.h"

#include <algorithm>
#include <array>

#include "common/utf8.h"
#include "relay_lib/schema/file_transfer.h"

namespace vantor_client_lib::file_transfer {
namespace {

namespace utf8 = common::utf8;

constexpr std::array<std::string_view, 26> kReserved = {
    "CON",  "PRN",  "AUX",  "NUL",  "CONIN$", "CONOUT$", "COM0", "COM1", "COM2",
    "COM3", "COM4", "COM5", "COM6", "COM7",   "COM8",    "COM9", "LPT0", "LPT1",
    "LPT2", "LPT3", "LPT4", "LPT5", "LPT6",   "LPT7",    "LPT8", "LPT9"};

bool forbidden(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  return std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos;
}

bool space_or_dot(char c) { return c == ' ' || c == '.'; }

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && space_or_dot(s.back())) s.remove_suffix(1);
  return s;
}
std::string_view trim(std::string_view s) {
  while (!s.empty() && space_or_dot(s.front())) s.remove_prefix(1);
  return trim_end(s);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
           return up(x) == up(y);
         });
}

bool reserved(std::string_view name) {
  // Windows looks at the part before the first dot and ignores spaces after it, so "lpt1 .tar.gz"
  // is compared as "lpt1".
  std::string_view stem = trim_end(name.substr(0, name.find('.')));
  return std::ranges::any_of(kReserved, [&](std::string_view r) { return ascii_iequal(stem, r); });
}

}  // namespace

std::string safe_file_name(std::string_view received) {
  std::string cleaned;
  cleaned.reserve(received.size());
  for (std::size_t pos = 0; pos < received.size();) {
    const utf8::Step step = utf8::step(received, pos);
    const std::string_view bytes = received.substr(pos, step.length);
    pos += step.length;
    if (step.kind != utf8::StepKind::Scalar) {
      cleaned += "\xEF\xBF\xBD";  // U+FFFD
    } else if (forbidden(step.scalar)) {
      cleaned.push_back('_');
    } else if (!relay_lib::schema::file_transfer::is_format_char(step.scalar)) {
      cleaned += bytes;
    }
  }
  std::string name(trim(cleaned));
  if (name.empty()) return std::string(kFallbackFileName);
  if (reserved(name)) name.insert(name.begin(), '_');
  if (name.size() <= kMaxFileNameBytes) return name;

  std::string_view extension;
  std::size_t stem_budget = kMaxFileNameBytes;
  // The limit of 32 bytes includes the dot. A 300-byte name ending in ".jpeg" keeps those 5 bytes
  // and leaves 250 for the stem.
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot != 0 && name.size() - dot <= kMaxKeptExtensionBytes) {
    extension = std::string_view(name).substr(dot);
    stem_budget -= extension.size();
  }
  // Trimmed again because the cut can leave a space or dot at the end of the stem, right before
  // the extension.
  std::string_view stem = trim_end(utf8::truncate(name, stem_budget));
  if (stem.empty()) return std::string(kFallbackFileName);
  return std::string(stem) + std::string(extension);
}

}  // namespace vantor_client_lib::file_transfer
