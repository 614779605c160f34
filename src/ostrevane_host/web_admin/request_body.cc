#include "ostrevane_host/web_admin/request_body.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include <fmt/format.h>

#include "common/utf8.h"

namespace ostrevane_host::web_admin {

namespace {

namespace password_access = mesh_vpn::home_runtime::password_access;

constexpr std::string_view kSyntax = "Failed to parse the request body as JSON: ";
constexpr std::string_view kData = "Failed to deserialize the JSON body into the target type: ";

bool lower_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A failure while reading: syntax (400) or data (422), its message and the place it lies at.
struct Failure {
  bool syntax;
  std::string message;
  std::string place;  // "password: " and the like, or empty
};

// A reader of one JSON text, position by position; it stops at the first failure.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }
  void advance() { ++pos_; }

  // " at line L column C" for where reading stands; `ahead` counts the byte looked at as read.
  std::string position(bool ahead = false) const {
    const std::size_t end = std::min(text_.size(), pos_ + (ahead ? 1 : 0));
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < end; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return fmt::format(" at line {} column {}", line, end - line_start);
  }

  // A string whose opening quote is next; its text with the escapes resolved, or the failure.
  common::Result<std::string, Failure> string() {
    advance();  // the opening quote
    std::string out;
    auto fail = [&out](std::string_view message) -> common::Result<std::string, Failure> {
      password_access::CandidatePassword wiped(std::move(out));  // a partly read password goes
      return std::unexpected(Failure{true, std::string(message), {}});
    };
    while (true) {
      if (at_end()) return fail("EOF while parsing a string");
      const char c = peek();
      advance();
      if (c == '"') break;
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (at_end()) return fail("EOF while parsing a string");
      const char e = peek();
      advance();
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto unit = hex4();
          if (!unit) return fail(at_end() ? "EOF while parsing a string" : "invalid escape");
          std::uint32_t code = *unit;
          if (code >= 0xDC00 && code <= 0xDFFF) return fail("lone leading surrogate in hex escape");
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") return fail("lone leading surrogate in hex escape");
            pos_ += 2;
            auto low = hex4();
            if (!low) return fail(at_end() ? "EOF while parsing a string" : "invalid escape");
            if (*low < 0xDC00 || *low > 0xDFFF) return fail("lone leading surrogate in hex escape");
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
          }
          append_utf8(out, code);
          break;
        }
        default: return fail("invalid escape");
      }
    }
    if (!common::utf8::validate(std::string_view(out))) {
      return fail("invalid unicode code point");
    }
    return out;
  }

  // What the value that starts here is, for a wrong-type message ("boolean `true`", "map", ...),
  // reading it only as far as its kind shows; or the syntax failure met on the way.
  common::Result<std::string, Failure> describe_value() {
    if (at_end()) return std::unexpected(Failure{true, "EOF while parsing a value", {}});
    const char c = peek();
    if (c == '{') return std::string("map");
    if (c == '[') return std::string("sequence");
    if (c == '"') {
      auto text = string();
      if (!text) return std::unexpected(text.error());
      return fmt::format("string {:?}", *text);
    }
    for (std::string_view word : {"null", "true", "false"}) {
      if (c != word[0]) continue;
      if (text_.substr(pos_, word.size()) != word) {
        return std::unexpected(Failure{true, at_end_within(word.size()) ? "EOF while parsing a value" : "expected ident", {}});
      }
      pos_ += word.size();
      return word == "null" ? std::string("null") : fmt::format("boolean `{}`", word);
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    return std::unexpected(Failure{true, "expected value", {}});
  }

 private:
  bool at_end_within(std::size_t n) const { return text_.size() - pos_ < n; }

  std::optional<std::uint32_t> hex4() {
    if (at_end_within(4)) {
      pos_ = text_.size();
      return std::nullopt;
    }
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = peek();
      const int digit = std::isxdigit(static_cast<unsigned char>(h)) ? (std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (std::tolower(h) - 'a' + 10)) : -1;
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<std::uint32_t>(digit);
      advance();
    }
    return value;
  }

  static void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  // A JSON number: "integer `5`" or "floating point `1.5`".
  common::Result<std::string, Failure> number() {
    const std::size_t start = pos_;
    bool fraction = false;
    if (peek() == '-') advance();
    auto digits = [this] {
      std::size_t n = 0;
      while (!at_end() && peek() >= '0' && peek() <= '9') {
        advance();
        ++n;
      }
      return n;
    };
    const std::size_t first = pos_;
    const std::size_t whole = digits();
    if (whole == 0 || (whole > 1 && text_[first] == '0')) return std::unexpected(Failure{true, "invalid number", {}});
    if (!at_end() && peek() == '.') {
      advance();
      fraction = true;
      if (digits() == 0) return std::unexpected(Failure{true, "invalid number", {}});
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      advance();
      fraction = true;
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (digits() == 0) return std::unexpected(Failure{true, "invalid number", {}});
    }
    const auto written = text_.substr(start, pos_ - start);
    return fraction ? fmt::format("floating point `{}`", written) : fmt::format("integer `{}`", written);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

BodyRejection rejection(const Failure& failure, const Reader& reader, bool ahead = false) {
  const auto prefix = failure.syntax ? kSyntax : kData;
  return {failure.syntax ? 400u : 422u, fmt::format("{}{}{}{}", prefix, failure.place, failure.message, reader.position(ahead))};
}

// The password member's value: a string, or a wrong type named after the value met.
common::Result<std::string, Failure> password_value(Reader& reader) {
  reader.skip_space();
  if (!reader.at_end() && reader.peek() == '"') return reader.string();
  auto found = reader.describe_value();
  if (!found) return std::unexpected(found.error());
  return std::unexpected(Failure{false, fmt::format("invalid type: {}, expected a string", *found), {}});
}

}  // namespace

bool json_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  const auto value = *content_type;
  if (!std::all_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b < 0x7F);
      })) {
    return false;
  }
  auto media = value.substr(0, value.find(';'));
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  const auto slash = media.find('/');
  if (slash == std::string_view::npos) return false;
  const auto type = media.substr(0, slash);
  const auto subtype = media.substr(slash + 1);
  if (!lower_equal(type, "application") || subtype.empty()) return false;
  if (lower_equal(subtype, "json")) return true;
  return subtype.size() > 5 && lower_equal(subtype.substr(subtype.size() - 5), "+json");
}

common::Result<Login, BodyRejection> decode_login(std::optional<std::string_view> content_type, std::string_view body) {
  if (!json_content_type(content_type)) {
    return std::unexpected(BodyRejection{415, "Expected request with `Content-Type: application/json`"});
  }
  Reader reader(body);
  auto refuse = [&reader](Failure failure, bool ahead = false) -> common::Result<Login, BodyRejection> {
    return std::unexpected(rejection(failure, reader, ahead));
  };
  std::optional<std::string> password;
  auto wipe_held = [](std::optional<std::string>& held) {
    if (held) password_access::CandidatePassword wiped(std::move(*held));
  };

  reader.skip_space();
  if (reader.at_end()) return refuse({true, "EOF while parsing a value", {}});
  if (reader.peek() == '{') {
    reader.advance();
    reader.skip_space();
    bool first = true;
    while (true) {
      if (reader.at_end()) {
        wipe_held(password);
        return refuse({true, "EOF while parsing an object", {}});
      }
      if (reader.peek() == '}') {
        if (!first) {
          wipe_held(password);
          return refuse({true, "trailing comma", {}}, true);
        }
        reader.advance();
        break;
      }
      if (reader.peek() != '"') {
        wipe_held(password);
        return refuse({true, "key must be a string", {}}, true);
      }
      auto key = reader.string();
      if (!key) {
        wipe_held(password);
        return refuse(key.error());
      }
      if (*key != "password") {
        wipe_held(password);
        return refuse({false, fmt::format("unknown field `{}`, expected `password`", *key), fmt::format("{}: ", *key)});
      }
      if (password) {
        wipe_held(password);
        return refuse({false, "duplicate field `password`", {}});
      }
      reader.skip_space();
      if (reader.at_end()) return refuse({true, "EOF while parsing an object", {}});
      if (reader.peek() != ':') return refuse({true, "expected `:`", {}}, true);
      reader.advance();
      auto value = password_value(reader);
      if (!value) {
        auto failure = value.error();
        if (!failure.syntax) failure.place = "password: ";
        return refuse(failure);
      }
      password = std::move(*value);
      reader.skip_space();
      if (reader.at_end()) {
        wipe_held(password);
        return refuse({true, "EOF while parsing an object", {}});
      }
      if (reader.peek() == '}') {
        reader.advance();
        break;
      }
      if (reader.peek() != ',') {
        wipe_held(password);
        return refuse({true, "expected `,` or `}`", {}}, true);
      }
      reader.advance();
      reader.skip_space();
      first = false;
    }
    if (!password) return refuse({false, "missing field `password`", {}});
  } else if (reader.peek() == '[') {
    reader.advance();
    reader.skip_space();
    if (reader.at_end()) return refuse({true, "EOF while parsing a list", {}});
    if (reader.peek() == ']') {
      reader.advance();
      return refuse({false, "invalid length 0, expected struct Login with 1 element", {}});
    }
    auto value = password_value(reader);
    if (!value) return refuse(value.error());
    password = std::move(*value);
    reader.skip_space();
    if (reader.at_end()) {
      wipe_held(password);
      return refuse({true, "EOF while parsing a list", {}});
    }
    if (reader.peek() != ']') {
      wipe_held(password);
      return refuse({true, "trailing characters", {}}, true);
    }
    reader.advance();
  } else {
    auto found = reader.describe_value();
    if (!found) return refuse(found.error());
    return refuse({false, fmt::format("invalid type: {}, expected struct Login", *found), {}});
  }
  reader.skip_space();
  if (!reader.at_end()) {
    wipe_held(password);
    return refuse({true, "trailing characters", {}}, true);
  }
  return Login{password_access::CandidatePassword(std::move(*password))};
}

}  // namespace ostrevane_host::web_admin
