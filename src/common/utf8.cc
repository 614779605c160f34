/*
 * Decodes UTF-8 one sequence at a time and builds validation, escaping, replacement and trimming
 * on that step. step() judges what starts at a position, and the loops that walk forward advance
 * by the length it returns, which is at least one, so they end on ill-formed input too. The public
 * escape functions differ in the flags they hand to one shared routine and in whether line breaks
 * are kept.
 */
#include "common/utf8.h"

#include <unicode/uchar.h>

#include <cstdint>
#include <cstring>

#include "common/result.h"

namespace common::utf8 {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

template <typename Bytes>
common::Result<void, Utf8Error> validate_bytes(const Bytes& bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (std::size_t i = 0; i < text.size();) {
    // ASCII, eight bytes at a time: the texts checked on every packet (identity texts, names) are
    // ASCII throughout, and a byte without its high bit is a whole scalar value on its own.
    if (std::uint64_t word = 0; text.size() - i >= sizeof word) {
      std::memcpy(&word, text.data() + i, sizeof word);
      // A high bit in any of the eight bytes leaves the result nonzero, whatever the byte order.
      // The word is then not skipped: step() takes one sequence and the test starts again behind
      // it, at any alignment, which memcpy allows.
      if ((word & 0x8080808080808080u) == 0) {
        i += sizeof word;
        continue;
      }
    }
    Step s = step(text, i);
    if (s.kind == StepKind::Invalid) return std::unexpected(Utf8Error{i, s.length});
    // No length marks a text that more bytes could still complete: E2 82 at the end reports index
    // 0 without a length, while E2 41 reports index 0 with length 1.
    if (s.kind == StepKind::Incomplete) return std::unexpected(Utf8Error{i, std::nullopt});
    i += s.length;
  }
  return {};
}

}  // namespace

std::string Utf8Error::text() const {
  if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

common::Result<void, Utf8Error> validate(std::string_view text) { return validate_bytes(text); }
common::Result<void, Utf8Error> validate(std::span<const std::uint8_t> bytes) { return validate_bytes(bytes); }
bool is_valid(std::string_view text) { return validate(text).has_value(); }

Step step(std::string_view text, std::size_t pos) {
  auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(text[pos + k]); };
  const std::uint8_t b = at(0);
  if (b < 0x80) return Step{StepKind::Scalar, b, 1};
  std::size_t width = 0;
  char32_t c = 0;
  // The second byte's range is narrower after E0 (no overlong forms), ED (no surrogates), F0 (no
  // overlong forms) and F4 (nothing past U+10FFFF).
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    width = 2;
    c = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    width = 3;
    c = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    width = 4;
    c = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    // 80 to BF only continue a sequence, C0 and C1 could begin only overlong forms, and F5 to FF
    // begin nothing within U+10FFFF, so each is an invalid sequence of one byte.
    return Step{StepKind::Invalid, kReplacement, 1};
  }
  const std::size_t remaining = text.size() - pos;
  for (std::size_t k = 1; k < width; ++k) {
    // This test stands before at(k), which would otherwise read past the end of the text.
    if (k >= remaining) return Step{StepKind::Incomplete, kReplacement, k};
    const std::uint8_t next = at(k);
    const bool fits = k == 1 ? next >= lo && next <= hi : is_continuation(next);
    // k is the number of bytes accepted so far, and the byte that did not fit is left for the next
    // step: E2 82 41 is an invalid sequence of 2 bytes, then the letter A.
    if (!fits) return Step{StepKind::Invalid, kReplacement, k};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    c = (c << 6) | (next & 0x3F);
  }
  return Step{StepKind::Scalar, c, width};
}

std::optional<std::vector<char32_t>> code_points(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    Step s = step(text, i);
    if (s.kind != StepKind::Scalar) return std::nullopt;
    out.push_back(s.scalar);
    i += s.length;
  }
  return out;
}

std::string_view truncate(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[cut] is the first byte left out, and it exists because the text is longer than max_bytes.
  // While it is a continuation byte, the cut would split a character: E2 82 AC cut to 2 bytes
  // gives an empty text.
  std::size_t cut = max_bytes;
  while (cut > 0 && is_continuation(static_cast<std::uint8_t>(text[cut]))) --cut;
  return text.substr(0, cut);
}

namespace {

// What escape() writes as escapes besides the control characters.
struct Escaping {
  bool ill_formed = false;  // each byte of an ill-formed sequence as "\x{ff}"
  bool backslash = false;   // a backslash as "\\"
};

void escape(std::string_view text, Escaping escaping, std::string& out) {
  for (std::size_t i = 0; i < text.size();) {
    const Step at = step(text, i);
    if (escaping.ill_formed && at.kind != StepKind::Scalar) {
      for (unsigned char byte : text.substr(i, at.length)) fmt::format_to(std::back_inserter(out), "\\x{{{:02x}}}", byte);
    } else if (escaping.backslash && at.scalar == '\\') {
      out += "\\\\";
    } else if (at.kind != StepKind::Scalar || !is_control(at.scalar)) {
      // With ill_formed off, the bytes of an ill-formed sequence are copied unchanged here too.
      out.append(text.substr(i, at.length));
    } else {
      switch (at.scalar) {
        case 0: out += "\\0"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(at.scalar));
      }
    }
    i += at.length;
  }
}

std::string escape(std::string_view text, Escaping escaping) {
  std::string out;
  out.reserve(text.size());
  escape(text, escaping, out);
  return out;
}

}  // namespace

std::string escape_controls(std::string_view text) { return escape(text, {}); }
std::string escape_untrusted(std::string_view text) { return escape(text, {.ill_formed = true, .backslash = true}); }
std::string escape_shown(std::string_view text) { return escape(text, {.ill_formed = true}); }

std::string escape_shown_lines(std::string_view text) {
  // The final line break goes before the loop, which would otherwise add an empty last line: "a\n"
  // gives "a", and "a\n\n" gives "a\n".
  if (text.ends_with('\n')) text.remove_suffix(text.ends_with("\r\n") ? 2 : 1);
  std::string out;
  out.reserve(text.size());
  for (bool first = true;; first = false) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Only a '\r' in front of a line break is dropped; one that ends the text without '\n' stays
    // and is shown as \r.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!first) out += '\n';
    escape(line, {.ill_formed = true}, out);
    if (end == std::string_view::npos) return out;
    text.remove_prefix(end + 1);
  }
}

// One replacement stands for one step, not for one byte: E2 82 41 gives U+FFFD and A, but ED A0 80
// gives three U+FFFD, since A0 does not fit after ED and neither A0 nor 80 can begin a sequence.
std::string lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    Step s = step(text, i);
    if (s.kind == StepKind::Scalar) out.append(text.substr(i, s.length));
    else out += "\xEF\xBF\xBD";
    i += s.length;
  }
  return out;
}

std::string lossy(std::span<const std::uint8_t> bytes) {
  return lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// No-break spaces count here; ICU's u_isWhitespace() would leave them out.
bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    Step s = step(text, 0);
    if (s.kind != StepKind::Scalar || !is_white_space(s.scalar)) break;
    text.remove_prefix(s.length);
  }
  while (!text.empty()) {
    // The last character starts at most three continuation bytes before the end.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && is_continuation(static_cast<std::uint8_t>(text[start]))) --start;
    Step s = step(text, start);
    // The character must reach exactly to the end. In 20 80 the walk back lands on the space, but
    // the stray 80 follows it, so nothing is trimmed.
    if (s.kind != StepKind::Scalar || start + s.length != text.size() || !is_white_space(s.scalar)) break;
    text.remove_suffix(s.length);
  }
  return text;
}

}  // namespace common::utf8
