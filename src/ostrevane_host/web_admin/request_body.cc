/*
 * Decodes small untrusted inputs (JSON request bodies, URL query strings and JSON answers) into
 * typed values, or into a refusal with a ready message. A table per type lists its members;
 * nlohmann's SAX parser feeds events to a reader, which checks them against that table and fills
 * one slot per member, and the type's build function then moves the slots into the result. The
 * reader records a failure and returns false, which stops the parser, so the caller finds the
 * reason in the reader rather than in the library. A byte counter shared by the input iterators
 * and the reader gives messages their line and column. Building is valid only after the parser has
 * accepted the text and the rest has been checked for white space. One type chosen by a tag has
 * its own reader and its checks after the read.
 */
#include "ostrevane_host/web_admin/request_body.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstddef>
#include <iterator>
#include <limits>
#include <span>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrevane_host/web_admin/authentication.h"
#include "ostrevane_host/web_admin/decoded_answers.h"

namespace ostrevane_host::web_admin {

namespace {

using common::ip_network::IpAddress;
using Json = nlohmann::json;

// Inclusive: a body of 4096 bytes is read, one of 4097 is refused.
constexpr std::size_t kBodyLimit = 4096;
// Containers that may be open at once, the outermost included and those inside skipped members
// too; the 129th is refused.
constexpr std::size_t kDepthLimit = 128;
constexpr std::string_view kUnsupported = "Expected request with `Content-Type: application/json`";
constexpr std::string_view kSyntax = "Failed to parse the request body as JSON: ";
constexpr std::string_view kData = "Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view kQuery = "Failed to deserialize query string: ";

// Ignores case. The casts matter because std::tolower is undefined for negative values, which a
// plain char above 0x7F can be.
bool lower_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Texts that may hold a secret are wiped as they go, whatever member they were read for.
struct WipedText {
  std::string text;
  WipedText() = default;
  // Moving a short string copies its characters, so the source could still hold the text
  // afterwards; it is wiped for that reason.
  WipedText(WipedText&& other) noexcept : text(std::move(other.text)) { authentication::SecretText::wipe(other.text); }
  // With a move constructor declared and move assignment deleted there is no copying either: a
  // text changes hands by construction, which is why holders use emplace and push_back.
  WipedText& operator=(WipedText&&) = delete;
  ~WipedText() { authentication::SecretText::wipe(text); }
  // Takes the reader's buffer and leaves it wiped.
  void take(std::string& from) {
    // Wiped before the assignment, since a longer text may make assign release the old buffer with
    // the earlier characters still in it.
    authentication::SecretText::wipe(text);
    text.assign(from);
    authentication::SecretText::wipe(from);
  }
  // Gives the text away, so it can be called once per text read.
  Secret secret() { return Secret(std::move(text)); }
};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string listed(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() > 2) out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " or " : ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// A failure while reading: syntax (400) or data (422), the place it lies at ("dns_servers[1]: "
// or empty), its message, and the byte offset where reading stopped (none: no position).
struct Failure {
  bool syntax = false;
  std::string place;
  std::string message;
  std::optional<std::size_t> offset;
};

std::string position_of(std::string_view text, std::size_t offset) {
  const auto end = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, end - line_start);
}

BodyRejection rejection(const Failure& failure, std::string_view text) {
  return {failure.syntax ? 400u : 422u,
          fmt::format("{}{}{}{}", failure.syntax ? kSyntax : kData, failure.place, failure.message,
                      failure.offset ? position_of(text, *failure.offset) : std::string())};
}

// The body's bytes as the JSON library reads them, counting how many it has taken: the reader's
// callbacks carry no position, so this count is where reading stands when one is called.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  // The count lives outside the iterator because the library works on copies; a count kept inside
  // would be lost with them.
  CountingIterator(const char* at, std::size_t* taken) : at_(at), taken_(taken) {}
  reference operator*() const { return *at_; }
  // As an input iterator it offers stepping by one as its only way forward, so no byte is passed
  // without being counted.
  CountingIterator& operator++() {
    ++at_;
    ++*taken_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto old = *this;
    // Goes through the prefix form, so a step is counted once.
    ++*this;
    return old;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.at_ == b.at_; }

 private:
  const char* at_;
  std::size_t* taken_;
};

// What a value event met, for the wrong-type message ("integer `5`", "map", ...).
enum class Kind { Null, Boolean, Number, String, Object, Array };

// The common part of both readers: where reading stands, the nesting depth, the failure met, and
// the library's syntax errors put in this reader's words.
class ReaderBase {
 public:
  // Keeps a view and a pointer: the text and the counter must outlive the reader, and the counter
  // must be the one its input iterators advance.
  ReaderBase(std::string_view text, const std::size_t* taken) : text_(text), taken_(taken) {}

  const std::optional<Failure>& failure() const { return failure_; }

  // After the library accepted the text: only white space may follow the value. The library
  // takes a NUL byte for the end of the input, which this reader does not.
  bool rest_is_space() {
    // Starts where the outermost container closed, as stored by value_ends(), so it means
    // something only after a complete read.
    const auto rest = text_.find_first_not_of(" \t\r\n", value_end_);
    if (rest == std::string_view::npos) return true;
    // One past the offending byte, to match the column rule: for "{}x" the value ends at 2, the x
    // is at index 2, and offset 3 gives column 3.
    failure_ = Failure{true, {}, "trailing characters", rest + 1};
    return false;
  }

 protected:
  // Where reading stands; a number was read one byte ahead, which the library gives back.
  std::size_t offset(bool number = false) const {
    std::size_t at = std::min(*taken_, text_.size());
    // A JSON number ends in a digit, so a last byte that is no digit is the one read ahead. In
    // {"enabled":5} the counter stands at 13 after the closing brace, and the 5 is reported at
    // column 12. If the text ends right after the number nothing was read ahead, the last byte is
    // a digit, and the count stays.
    if (number && at > 0 && !std::isdigit(static_cast<unsigned char>(text_[at - 1]))) --at;
    return at;
  }
  // Returns false so that a callback can return it directly, which stops the parser. `number` says
  // that the failing value was a number, for the position.
  bool fail(bool syntax, std::string place, std::string message, bool number = false) {
    failure_ = Failure{syntax, std::move(place), std::move(message), offset(number)};
    return false;
  }
  bool enter() {
    // The depth is not taken back on failure, since reading ends here.
    if (++depth_ > kDepthLimit) return fail(true, {}, "recursion limit exceeded");
    return true;
  }
  void leave() { --depth_; }
  // The value is complete here.
  void value_ends() { value_end_ = offset(); }

  // A syntax error of the library, put as this reader says it. `context`: what was being read
  // when the input ended ("a value", "an object", "a list").
  bool library_error(std::size_t position, const nlohmann::detail::exception& error,
                     bool value_complete, std::string_view context) {
    // Uses the library's own position rather than the shared counter. It can lie one past the
    // text, because the library counts the read that meets the end.
    const std::size_t at = std::min(position, text_.size());
    const std::string_view what = error.what();
    std::string message;
    // The order of these tests matters. Once the value is complete any error is about what follows
    // it. An early end comes next, because its message also names the array or object being read
    // and would match a later test.
    if (value_complete) {
      message = "trailing characters";
    } else if (position > text_.size()) {
      // For the text "{" the library has counted two reads against a size of 1, so this branch is
      // taken and the message becomes "EOF while parsing an object".
      message = fmt::format("EOF while parsing {}",
                            what.find("missing closing quote") != std::string_view::npos ? "a string" : context);
    } else if (what.find("control character") != std::string_view::npos) {
      message = "control character (\\u0000-\\u001F) found while parsing a string";
    } else if (what.find("ill-formed UTF-8") != std::string_view::npos) {
      message = "invalid unicode code point";
    } else if (what.find("surrogate") != std::string_view::npos) {
      message = "lone leading surrogate in hex escape";
    } else if (what.find("after backslash") != std::string_view::npos || what.find("hex digits") != std::string_view::npos) {
      message = "invalid escape";
    } else if (what.find("invalid number") != std::string_view::npos) {
      message = "invalid number";
    } else if (what.find("number overflow") != std::string_view::npos) {
      message = "number out of range";
    } else if (what.find("object separator") != std::string_view::npos) {
      // The library's messages name both the context and the cause. The narrow phrases must be
      // tested before "parsing array" and "parsing object", because "parsing object key" also
      // contains "parsing object".
      message = "expected `:`";
    } else if (what.find("object key") != std::string_view::npos) {
      // {"a":1,} meets a closing brace where a key is due and is called a trailing comma; {1:2}
      // meets a number there and gets the other message.
      message = what.find("unexpected '}'") != std::string_view::npos ? "trailing comma" : "key must be a string";
    } else if (what.find("invalid literal") != std::string_view::npos) {
      message = "expected ident";
    } else if (what.find("parsing array") != std::string_view::npos) {
      message = "expected `,` or `]`";
    } else if (what.find("parsing object") != std::string_view::npos) {
      message = "expected `,` or `}`";
    } else {
      // Also the result when the library words an error in a way that none of the phrases above
      // matches, so these tests depend on its wording.
      message = "expected value";
    }
    failure_ = Failure{true, {}, std::move(message), at};
    return false;
  }

  std::string_view text_;

 private:
  const std::size_t* taken_;
  // Containers open now, raised by enter() and lowered by leave().
  std::size_t depth_ = 0;
  // Offset just after the outermost container, set when it closes.
  std::size_t value_end_ = 0;
  std::optional<Failure> failure_;
};

// ---- Structures -------------------------------------------------------------------------------

enum class Form : std::uint8_t {
  Text,          // a string
  Flag,          // true or false
  Word,          // one of `words`, as a string or as {"word": null}
  Addresses,     // an array of IP address strings
  Ipv4Address,   // an IPv4 address string
  Ipv4Network,   // "address/prefix", IPv4
  UnsignedText,  // a query value: decimal digits, an optional leading "+"
};

struct Member {
  std::string_view name;
  Form form;
  // A required member must be given and may not be null. For an optional one null means the same
  // as leaving it out.
  bool required;
  // Used with Form::Word alone. The index of a word here is what the slot stores, so the order is
  // part of the meaning.
  std::span<const std::string_view> words = {};
};

struct Shape {
  std::string_view name;  // "Login"
  // The order fixes three things: the slot indexes used by the build functions, the element order
  // of the array form, and which missing member is reported first.
  std::span<const Member> members;
  std::span<const std::string_view> names;  // the members' names, for the unknown-member list
  bool skips_unknown = false;                // an unknown member is read over, not refused
};

// What one member received.
struct Slot {
  // Set when the key is met, before the value is known, so a null counts as seen. The duplicate
  // and missing-member checks look at this flag.
  bool seen = false;
  bool present = false;  // seen, and not null
  WipedText text;
  bool flag = false;
  // Index into the member's `words`.
  std::size_t word = 0;
  std::vector<IpAddress> addresses;
  std::optional<boost::asio::ip::address_v4> ipv4;
  std::optional<network::Ipv4Network> network;
  std::uint64_t number = 0;
};

// The SAX reader of a structure: an object of the shape's members in any order, or an array of
// their values in declaration order. Every callback either moves on or records the failure and
// stops the library.
class StructReader : public ReaderBase {
 public:
  // Holds the shape by reference, so it must outlive the reader. One slot per member is made up
  // front, and slot i belongs to member i from then on.
  StructReader(const Shape& shape, std::string_view text, const std::size_t* taken)
      : ReaderBase(text, taken), shape_(shape), slots_(shape.members.size()) {}

  std::vector<Slot>& slots() { return slots_; }

  // nlohmann's SAX interface.
  bool null() { return scalar(Kind::Null, "null"); }
  bool boolean(bool value) {
    // Kept aside because scalar() receives just the kind and a description; the Flag branch picks
    // it up from here.
    flag_ = value;
    return scalar(Kind::Boolean, fmt::format("boolean `{}`", value));
  }
  // No member form accepts a JSON number, so the value is merely described for the wrong-type
  // message. Numbers inside a skipped member pass unread.
  bool number_integer(Json::number_integer_t value) { return scalar(Kind::Number, fmt::format("integer `{}`", value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return scalar(Kind::Number, fmt::format("integer `{}`", value)); }
  bool number_float(Json::number_float_t, const std::string& written) {
    return scalar(Kind::Number, fmt::format("floating point `{}`", written));
  }
  bool string(std::string& value) {
    // The text goes to string_ and the description is left empty; scalar() makes it from string_
    // when the string is not part of a skipped member.
    string_.take(value);
    return scalar(Kind::String, {});
  }
  bool binary(Json::binary_t&) { return fail(true, {}, "expected value"); }
  // enter() comes first, so the nesting limit holds in every state, skipping included.
  bool start_object(std::size_t) { return enter() && container(Kind::Object); }
  bool start_array(std::size_t) { return enter() && container(Kind::Array); }
  // The name is moved out of the library's buffer, which is wiped, and lives until on_key()
  // returns.
  bool key(std::string& name) {
    WipedText held;
    held.take(name);
    return on_key(held.text);
  }
  // Objects and arrays can share on_end(), since the library has already matched the brackets and
  // the state tells which container closes.
  bool end_object() {
    leave();
    return on_end();
  }
  bool end_array() {
    leave();
    return on_end();
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) {
    return library_error(position, error, expect_ == Expect::Done, context());
  }

  // Query pairs go through the same rules as the members of an object.
  bool query_pair(std::string& name, std::string& value) {
    // A name that the shape would skip leaves the reader in Skip, and the string that follows ends
    // the skip, just as in an object.
    if (!key(name)) return false;
    return string(value);
  }
  // Runs the same missing-member check as a closing brace.
  bool query_end() { return on_end(); }
  // Takes the place of start_object(): without it the state stays at Top and the first name is
  // refused.
  void query_start() { expect_ = Expect::Key; }

 private:
  // What may come next. An object goes Top, Key, Value, Key and so on to Done; the array form goes
  // Top, then Element until Done. Address lasts while an address list is open. A word written as
  // an object takes a detour: {"host_access":{"internet":null}} goes Top, Key, Value, WordKey,
  // WordNull, WordEnd, Key, Done.
  enum class Expect { Top, Key, Value, Element, Address, WordKey, WordNull, WordEnd, Skip, Done };

  // Valid once on_key() or begin_value() has set member_.
  const Member& member() const { return shape_.members[member_]; }
  std::string place() const { return fmt::format("{}: ", member().name); }
  // Names what was cut off when the input ends early. After `{` the state is Key, so "an object";
  // after `{"enabled"` it is already Value, so "a value".
  std::string_view context() const {
    switch (expect_) {
      case Expect::Key:
      case Expect::WordKey:
      case Expect::WordEnd: return "an object";
      case Expect::Element:
      case Expect::Address: return "a list";
      default: return "a value";
    }
  }
  std::string whole() const {
    const auto n = shape_.members.size();
    return fmt::format("struct {} with {} element{}", shape_.name, n, n == 1 ? "" : "s");
  }
  // What a place wants, for its wrong-type message.
  static std::string_view wanted(Form form) {
    switch (form) {
      case Form::Text: return "a string";
      case Form::Flag: return "a boolean";
      case Form::Word: return "a string";
      case Form::Addresses: return "a sequence";
      case Form::Ipv4Address: return "IPv4 address";
      case Form::Ipv4Network: return "IP network";
      case Form::UnsignedText: return "u64";
    }
    return "a value";
  }
  // A wrong type is a data failure, so a request body gets 422 and not 400.
  bool wrong_type(std::string place, std::string_view found, std::string_view want, bool number) {
    return fail(false, std::move(place), fmt::format("invalid type: {}, expected {}", found, want), number);
  }

  // A member's value is done: the next key, or the next element of the array form.
  void member_done() {
    if (array_form_) {
      ++element_;
      expect_ = Expect::Element;
    } else {
      expect_ = Expect::Key;
    }
  }

  // The value of a member begins (at Value or Element).
  bool begin_value() {
    // The array form has no keys, so the member is picked by position and marked seen here; for
    // Value on_key() has done both.
    if (expect_ == Expect::Element) {
      // An element beyond the last member counts as a syntax failure, unlike too few elements,
      // which on_end() reports as data.
      if (element_ >= shape_.members.size()) return fail(true, {}, "trailing characters");
      member_ = element_;
      slots_[member_].seen = true;
    }
    return true;
  }

  // All scalar events arrive here, and the state decides what the value means. `found` is the
  // wording for a wrong-type message, empty for strings until it is filled in below.
  bool scalar(Kind kind, std::string found) {
    if (expect_ == Expect::Skip) {
      // With no container open inside the unknown member, this scalar is its whole value. Deeper
      // scalars leave the state alone, and on_end() finishes the skip.
      if (skipped_depth_ == 0) expect_ = Expect::Key;  // the unknown member's value was a scalar
      return true;
    }
    const bool number = kind == Kind::Number;
    if (kind == Kind::String) found = fmt::format("string {:?}", string_.text);
    switch (expect_) {
      case Expect::Top: return wrong_type({}, found, fmt::format("struct {}", shape_.name), number);
      case Expect::Value:
      case Expect::Element: {
        if (!begin_value()) return false;
        auto& slot = slots_[member_];
        const auto& m = member();
        // The slot stays seen but not present, so the build functions treat null as absent. A
        // required member falls through and is refused by its form.
        if (kind == Kind::Null && !m.required) {
          member_done();
          return true;
        }
        // Anything but a string or an object in a word's place is reported as a syntax failure,
        // without the member's name.
        if (m.form == Form::Word && kind != Kind::String) return fail(true, {}, "expected value", number);
        if (m.form == Form::Flag) {
          if (kind != Kind::Boolean) return wrong_type(place(), found, wanted(m.form), number);
          slot.flag = flag_;
        } else {
          // An address list refuses even a string: {"dns_servers":"x"} fails with "expected a
          // sequence".
          if (kind != Kind::String || m.form == Form::Addresses) return wrong_type(place(), found, wanted(m.form), number);
          if (!text_value(slot, m)) return false;
        }
        slot.present = true;
        member_done();
        return true;
      }
      case Expect::Address: {
        auto& slot = slots_[member_];
        // Addresses accepted so far give the zero-based index of this entry, so a bad second entry
        // is reported as dns_servers[1].
        const auto at = fmt::format("{}[{}]: ", member().name, slot.addresses.size());
        if (kind != Kind::String) return wrong_type(at, found, "IP address", number);
        auto address = common::ip_network::parse_address(string_.text);
        if (!address) return fail(false, at, "invalid IP address syntax");
        // The state stays Address until the array closes, where on_end() marks the member present.
        slot.addresses.push_back(*address);
        return true;
      }
      case Expect::WordNull:
        if (kind != Kind::Null) return wrong_type(place(), found, "unit", number);
        expect_ = Expect::WordEnd;
        return true;
      case Expect::Key:
      case Expect::WordKey:
      case Expect::WordEnd:
      case Expect::Skip:
      case Expect::Done: break;
    }
    // The parser hands over no scalar where a key or a closing brace is due; this keeps the state
    // sound if one arrives in such a state.
    return fail(true, {}, "expected value", number);
  }

  // A string value for a member of a text form.
  bool text_value(Slot& slot, const Member& m) {
    switch (m.form) {
      case Form::Text: slot.text.take(string_.text); return true;
      case Form::Word: return word(slot, m, string_.text);
      case Form::Ipv4Address:
        slot.ipv4 = common::ip_network::parse_ipv4(string_.text);
        return slot.ipv4 ? true : fail(false, place(), "invalid IPv4 address syntax");
      case Form::Ipv4Network:
        slot.network = network::parse_ipv4_network(string_.text);
        return slot.network ? true : fail(false, place(), "invalid IP address syntax");
      case Form::UnsignedText: return unsigned_text(slot, string_.text);
      case Form::Flag:
      // scalar() has dealt with these two forms before calling, so neither gets here.
      case Form::Addresses: break;
    }
    return false;
  }

  // Serves both spellings of a word, the plain string and the key of {"word": null}. The match is
  // exact, case included.
  bool word(Slot& slot, const Member& m, std::string_view given) {
    const auto found = std::find(m.words.begin(), m.words.end(), given);
    if (found == m.words.end()) {
      return fail(false, place(), fmt::format("unknown variant `{}`, expected {}", given, listed(m.words)));
    }
    slot.word = static_cast<std::size_t>(found - m.words.begin());
    return true;
  }

  bool unsigned_text(Slot& slot, std::string_view given) {
    if (given.empty()) return fail(false, {}, "cannot parse integer from empty string");
    std::string_view digits = given;
    // std::from_chars accepts no plus sign, so it is removed here. In a query a bare + has already
    // been decoded to a blank, so "+5" gets here when it was sent as %2B5, and gives 5.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // Refuses "+", "-1" and " 5" before the conversion, which leaves overflow as what from_chars
    // can still report. 18446744073709551616, one above the largest 64-bit value, takes that path.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return fail(false, {}, "invalid digit found in string");
    }
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), slot.number);
    if (error == std::errc::result_out_of_range) return fail(false, {}, "number too large to fit in target type");
    return end == digits.data() + digits.size() ? true : fail(false, {}, "invalid digit found in string");
  }

  bool container(Kind kind) {
    if (expect_ == Expect::Skip) {
      // While skipping, only the number of open containers matters. For {"x":[1,{}]} it goes 1 at
      // the bracket, 2 at the brace, back to 1, then 0, where the skip ends.
      ++skipped_depth_;
      return true;
    }
    const std::string_view found = kind == Kind::Object ? "map" : "sequence";
    switch (expect_) {
      case Expect::Top:
        // The outermost container decides the form for the whole read: an object carries names, an
        // array goes by position.
        array_form_ = kind == Kind::Array;
        expect_ = array_form_ ? Expect::Element : Expect::Key;
        return true;
      case Expect::Value:
      case Expect::Element: {
        if (!begin_value()) return false;
        const auto& m = member();
        if (m.form == Form::Word && kind == Kind::Object) {
          expect_ = Expect::WordKey;
          return true;
        }
        // An array in a word's place gets the same syntax failure as a number or a boolean does in
        // scalar().
        if (m.form == Form::Word) return fail(true, {}, "expected value");
        if (m.form == Form::Addresses && kind == Kind::Array) {
          expect_ = Expect::Address;
          return true;
        }
        return wrong_type(place(), found, wanted(m.form), false);
      }
      // A list entry must be a string, so a nested array or object is refused with the index of
      // that entry.
      case Expect::Address:
        return wrong_type(fmt::format("{}[{}]: ", member().name, slots_[member_].addresses.size()), found,
                          "IP address", false);
      case Expect::WordNull: return wrong_type(place(), found, "unit", false);
      case Expect::Key:
      case Expect::WordKey:
      case Expect::WordEnd:
      case Expect::Skip:
      case Expect::Done: break;
    }
    return fail(true, {}, "expected value");
  }

  bool on_key(std::string_view name) {
    if (expect_ == Expect::Skip) return true;  // a key inside a member that is read over
    // The key inside a word object is the word itself, checked against the member's list and
    // stored before its null is read.
    if (expect_ == Expect::WordKey) {
      if (!word(slots_[member_], member(), name)) return false;
      expect_ = Expect::WordNull;
      return true;
    }
    // Reached by a second key in a word object: after {"internet":null the state is WordEnd, which
    // allows the closing brace and nothing else.
    if (expect_ != Expect::Key) return fail(true, {}, "expected value");
    const auto found = std::find_if(shape_.members.begin(), shape_.members.end(),
                                    [&](const Member& m) { return m.name == name; });
    if (found == shape_.members.end() && shape_.skips_unknown) {
      expect_ = Expect::Skip;
      skipped_depth_ = 0;
      return true;
    }
    if (found == shape_.members.end()) {
      // The unknown name serves as place too, so for Login the message reads "x: unknown field
      // `x`, expected `password`".
      return fail(false, fmt::format("{}: ", name), fmt::format("unknown field `{}`, expected {}", name, listed(shape_.names)));
    }
    member_ = static_cast<std::size_t>(found - shape_.members.begin());
    // Refused even when the first one was null, because seen is set by the key and not by the
    // value.
    if (slots_[member_].seen) return fail(false, {}, fmt::format("duplicate field `{}`", name));
    slots_[member_].seen = true;
    expect_ = Expect::Value;
    return true;
  }

  // Any closing bracket; the state tells whether it ends a skipped container, a list, a word
  // object or the structure itself.
  bool on_end() {
    switch (expect_) {
      case Expect::Skip:
        // The count is at least 1 here, since a skipped scalar at depth 0 has already moved the
        // state back to Key.
        if (--skipped_depth_ == 0) expect_ = Expect::Key;
        return true;
      case Expect::Key: {
        // Goes in declaration order, so with several members missing the first one declared is
        // named.
        for (std::size_t i = 0; i < shape_.members.size(); ++i) {
          if (shape_.members[i].required && !slots_[i].seen) {
            return fail(false, {}, fmt::format("missing field `{}`", shape_.members[i].name));
          }
        }
        expect_ = Expect::Done;
        value_ends();
        return true;
      }
      case Expect::Element:
        // The array form must hold all members, optional ones included, which may be null. For
        // SetupRequest ["t"] fails with "invalid length 1, expected struct SetupRequest with 2
        // elements".
        if (element_ < shape_.members.size()) {
          return fail(false, {}, fmt::format("invalid length {}, expected {}", element_, whole()));
        }
        expect_ = Expect::Done;
        value_ends();
        return true;
      case Expect::Address:
        // Set at the closing bracket, so an empty list counts as given and yields no addresses.
        slots_[member_].present = true;
        member_done();
        return true;
      // An empty object where a word was due: there is no key to take the word from.
      case Expect::WordKey: return wrong_type(place(), "map", "variant identifier", false);
      case Expect::WordEnd:
        slots_[member_].present = true;
        member_done();
        return true;
      default: break;
    }
    return fail(true, {}, "expected value");
  }

  const Shape& shape_;
  std::vector<Slot> slots_;
  Expect expect_ = Expect::Top;
  bool array_form_ = false;
  std::size_t element_ = 0;
  // The member whose value is being read, in either form; also the index of its slot.
  std::size_t member_ = 0;
  std::size_t skipped_depth_ = 0;  // containers open inside a member read over
  bool flag_ = false;
  // The last string value, held here between string() and the branch that uses it.
  WipedText string_;
};

// ---- The tagged password-access change --------------------------------------------------------

// The change is read whole first: the tag as it comes, every other member set aside (a string
// kept, anything else only described), then the kept members are checked against the variant.
class TaggedReader : public ReaderBase {
 public:
  // One member set aside, named in the object form and nameless in the array form. Whether `text`
  // is engaged tells a string from anything else; `found` may be filled for strings too.
  struct Kept {
    WipedText name;
    std::optional<WipedText> text;  // the value, when it was a string
    std::string found;              // what it was otherwise
  };

  TaggedReader(std::string_view text, const std::size_t* taken) : ReaderBase(text, taken) {}

  // Engaged after a successful read, since close() refuses a change without a tag.
  std::optional<AccessPasswordChange::Action> action;
  std::vector<Kept> kept;
  bool array_form = false;

  bool null() { return scalar("null", nullptr, false); }
  bool boolean(bool value) { return scalar(fmt::format("boolean `{}`", value), nullptr, false); }
  bool number_integer(Json::number_integer_t value) { return scalar(fmt::format("integer `{}`", value), nullptr, true); }
  bool number_unsigned(Json::number_unsigned_t value) { return scalar(fmt::format("integer `{}`", value), nullptr, true); }
  bool number_float(Json::number_float_t, const std::string& written) {
    return scalar(fmt::format("floating point `{}`", written), nullptr, true);
  }
  bool string(std::string& value) {
    WipedText held;
    // The text moves into a local that is wiped on return, unless scalar() moves it on into a kept
    // member.
    held.take(value);
    return scalar(fmt::format("string {:?}", held.text), &held, false);
  }
  bool binary(Json::binary_t&) { return fail(true, {}, "expected value"); }
  bool start_object(std::size_t) {
    if (!enter()) return false;
    return open("map", false);
  }
  bool start_array(std::size_t) {
    if (!enter()) return false;
    return open("sequence", true);
  }
  bool key(std::string& name) {
    WipedText held;
    held.take(name);
    // Keys inside a kept member's nested value are passed over, so an "action" in there is not
    // taken for the tag.
    if (nested_ > 0) return true;
    // The tag may stand before or after the other members, which is why their names are not judged
    // yet: {"password":"x","action":"set"} is read like the reverse order.
    if (held.text == "action") {
      if (tag_seen_) return fail(false, {}, "duplicate field `action`");
      tag_seen_ = true;
      at_tag_ = true;
      return true;
    }
    // The entry is added before its value arrives; the next value event at this level completes
    // kept.back(). Repeated names are all kept and refused after the read.
    kept.push_back(Kept{std::move(held), std::nullopt, {}});
    at_tag_ = false;
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) {
    // After the outermost container closes, done_ turns any further error into "trailing
    // characters".
    return library_error(position, error, done_, started_ ? (array_form ? "a list" : "an object") : "a value");
  }

 private:
  static constexpr std::array<std::string_view, 2> kWords{"set", "clear"};

  // `text` is null when the value was no string. The two words are matched exactly.
  bool tag(const std::string& found, WipedText* text, bool number) {
    at_tag_ = false;
    if (!text) return fail(false, "action: ", fmt::format("invalid type: {}, expected variant identifier", found), number);
    if (text->text == "set") {
      action = AccessPasswordChange::Action::Set;
    } else if (text->text == "clear") {
      action = AccessPasswordChange::Action::Clear;
    } else {
      return fail(false, "action: ", fmt::format("unknown variant `{}`, expected {}", text->text, listed(kWords)));
    }
    return true;
  }

  bool scalar(const std::string& found, WipedText* text, bool number) {
    // The outermost value must be an object or an array, so a bare scalar ends the read here.
    if (!started_) {
      return fail(false, {}, fmt::format("invalid type: {}, expected internally tagged enum AccessPasswordChange", found),
                  number);
    }
    if (nested_ > 0) return true;
    if (array_form) {
      // The first element is the tag, and the later ones are kept without a name, in order.
      if (elements_++ == 0) return tag(found, text, number);
      kept.push_back(Kept{{}, std::nullopt, found});
      if (text) kept.back().text.emplace(std::move(*text));
      return true;
    }
    if (at_tag_) return tag(found, text, number);
    // The entry exists because the library reports a key before each value of an object, and key()
    // has just added it.
    if (text) kept.back().text.emplace(std::move(*text));
    kept.back().found = found;
    return true;
  }

  bool open(std::string_view found, bool array) {
    if (!started_) {
      started_ = true;
      array_form = array;
      return true;
    }
    if (nested_ == 0) {
      // The short circuit keeps elements_ untouched in the object form. A container as tag is
      // refused; as any other element it is kept by description alone.
      if (array_form && elements_++ == 0) return tag(std::string(found), nullptr, false);
      if (!array_form && at_tag_) return tag(std::string(found), nullptr, false);
      if (array_form) kept.push_back(Kept{{}, std::nullopt, std::string(found)});
      else kept.back().found = std::string(found);
    }
    // The outermost container is not counted, so a close at 0 is the end of the whole value.
    ++nested_;
    return true;
  }

  bool close() {
    leave();
    if (nested_ > 0) {
      --nested_;
      return true;
    }
    done_ = true;
    // Stored before the tag check; rest_is_space() starts from this offset.
    value_ends();
    // Covers {} and [] as well, neither of which has a tag to read.
    if (!action) return fail(false, {}, "missing field `action`");
    return true;
  }

  bool started_ = false;
  bool done_ = false;
  bool tag_seen_ = false;
  bool at_tag_ = false;
  std::size_t nested_ = 0;  // containers open inside a kept member
  std::size_t elements_ = 0;
};

// ---- The shapes and what they build -----------------------------------------------------------

constexpr std::array<std::string_view, 2> kAccessWords{"lan_only", "internet"};
// The build function maps index 0 to Allow and the other to Remove, so swapping these words would
// swap the actions.
constexpr std::array<std::string_view, 2> kFirewallWords{"allow", "remove"};

// Has no general definition: using a type without a shape fails to compile.
template <typename T>
struct ShapeOf;

// Ties a type to its member table and declares its build function, which must be defined
// separately. The names are copied from the table at compile time, so the list in unknown-member
// messages cannot drift from it.
#define OSTREVANE_SHAPE(Type, Name, ...)                                                              \
  template <>                                                                                         \
  struct ShapeOf<Type> {                                                                              \
    static constexpr Member kMembers[] = {__VA_ARGS__};                                               \
    static constexpr auto kNames = [] {                                                               \
      std::array<std::string_view, std::size(kMembers)> names{};                                      \
      for (std::size_t i = 0; i < names.size(); ++i) names[i] = kMembers[i].name;                     \
      return names;                                                                                   \
    }();                                                                                              \
    static constexpr Shape kShape{Name, kMembers, kNames};                                            \
    static Type build(std::vector<Slot>& slots);                                                      \
  };

// A new body type needs an entry here, a build function whose slot indexes follow the order given
// here, and an explicit instantiation at the end. The quoted name appears in error messages.
OSTREVANE_SHAPE(Login, "Login", Member{"password", Form::Text, true})
OSTREVANE_SHAPE(SetupRequest, "SetupRequest", Member{"token", Form::Text, true}, Member{"password", Form::Text, false})
OSTREVANE_SHAPE(host_access::Choice, "Choice", Member{"host_access", Form::Word, true, kAccessWords})
OSTREVANE_SHAPE(file_sharing::Choice, "Choice", Member{"enabled", Form::Flag, true})
OSTREVANE_SHAPE(home_network::Choice, "Choice", Member{"interface", Form::Text, false})
OSTREVANE_SHAPE(Rename, "Rename", Member{"name", Form::Text, true})
OSTREVANE_SHAPE(DnsRequest, "DnsRequest", Member{"dns_servers", Form::Addresses, true})
OSTREVANE_SHAPE(network::Settings, "Settings", Member{"enabled", Form::Flag, true},
                Member{"address", Form::Ipv4Address, false}, Member{"allowed_network", Form::Ipv4Network, false})
OSTREVANE_SHAPE(FirewallRequest, "FirewallRequest", Member{"action", Form::Word, true, kFirewallWords})
OSTREVANE_SHAPE(Cancellation, "Cancellation", Member{"invitation_id", Form::Text, true})
OSTREVANE_SHAPE(Decision, "Decision", Member{"pair_id", Form::Text, true}, Member{"digest", Form::Text, false},
                Member{"reject", Form::Flag, false})
OSTREVANE_SHAPE(LauncherQuery, "LauncherQuery", Member{"nonce", Form::Text, true})
OSTREVANE_SHAPE(PairingQuery, "PairingQuery", Member{"revision", Form::UnsignedText, false})
OSTREVANE_SHAPE(Proof, "Proof", Member{"proof", Form::Text, true})

// The firewall rule state reads over members it does not know.
template <>
struct ShapeOf<Status> {
  static constexpr Member kMembers[] = {Member{"exists", Form::Flag, true}, Member{"matches", Form::Flag, true},
                                        Member{"private_profile_active", Form::Flag, true}};
  static constexpr std::array<std::string_view, 3> kNames{"exists", "matches", "private_profile_active"};
  // Written out by hand because the macro does not set the last flag, which lets unknown members
  // be skipped.
  static constexpr Shape kShape{"Status", kMembers, kNames, true};
  // All three members are required, so after a successful read each flag has been given.
  static Status build(std::vector<Slot>& s) { return {s[0].flag, s[1].flag, s[2].flag}; }
};

#undef OSTREVANE_SHAPE

// Tells apart an absent or null member, which gives nothing, and an empty string, which gives an
// empty text. The text is moved out, so ask once.
std::optional<std::string> text_of(Slot& slot) {
  if (!slot.present) return std::nullopt;
  return std::move(slot.text.text);
}
std::optional<Secret> secret_of(Slot& slot) {
  if (!slot.present) return std::nullopt;
  return slot.text.secret();
}

// The build functions assume a successful read: required slots are used without a check, optional
// ones look at `present` first.
Login ShapeOf<Login>::build(std::vector<Slot>& s) { return Login{s[0].text.secret()}; }
SetupRequest ShapeOf<SetupRequest>::build(std::vector<Slot>& s) { return SetupRequest{s[0].text.secret(), secret_of(s[1])}; }
host_access::Choice ShapeOf<host_access::Choice>::build(std::vector<Slot>& s) {
  // Index 0 is `lan_only`, so this relies on the order of kAccessWords.
  return {s[0].word == 0 ? mesh_vpn::config::HostAccessMode::LanOnly : mesh_vpn::config::HostAccessMode::Internet};
}
file_sharing::Choice ShapeOf<file_sharing::Choice>::build(std::vector<Slot>& s) { return {s[0].flag}; }
home_network::Choice ShapeOf<home_network::Choice>::build(std::vector<Slot>& s) { return {text_of(s[0])}; }
Rename ShapeOf<Rename>::build(std::vector<Slot>& s) { return {std::move(s[0].text.text)}; }
DnsRequest ShapeOf<DnsRequest>::build(std::vector<Slot>& s) { return {std::move(s[0].addresses)}; }
network::Settings ShapeOf<network::Settings>::build(std::vector<Slot>& s) {
  return {s[0].flag, s[1].present ? s[1].ipv4 : std::nullopt, s[2].present ? s[2].network : std::nullopt};
}
FirewallRequest ShapeOf<FirewallRequest>::build(std::vector<Slot>& s) {
  return {s[0].word == 0 ? FirewallRequest::Action::Allow : FirewallRequest::Action::Remove};
}
Cancellation ShapeOf<Cancellation>::build(std::vector<Slot>& s) { return {std::move(s[0].text.text)}; }
Decision ShapeOf<Decision>::build(std::vector<Slot>& s) {
  // `reject` keeps three states: true, false, and not given, which includes null.
  return {std::move(s[0].text.text), text_of(s[1]), s[2].present ? std::optional<bool>(s[2].flag) : std::nullopt};
}
LauncherQuery ShapeOf<LauncherQuery>::build(std::vector<Slot>& s) { return {std::move(s[0].text.text)}; }
Proof ShapeOf<Proof>::build(std::vector<Slot>& s) { return {std::move(s[0].text.text)}; }
PairingQuery ShapeOf<PairingQuery>::build(std::vector<Slot>& s) {
  // A slot's number starts at 0, so `present` is what tells a missing revision from revision=0.
  return {s[0].present ? std::optional<std::uint64_t>(s[0].number) : std::nullopt};
}

// The checks before the value: content type, then length.
std::optional<BodyRejection> refuse_before_value(std::optional<std::string_view> content_type, std::string_view body) {
  // The type is tested before the length, so a body that is both too long and not JSON gets 415,
  // not 413.
  if (!json_content_type(content_type)) return BodyRejection{415, std::string(kUnsupported)};
  if (body.size() > kBodyLimit) return oversized_body(content_type);
  return std::nullopt;
}

template <typename Reader>
bool run_reader(Reader& reader, std::string_view body, std::size_t& taken) {
  // Both iterators share the counter, but only the first advances. By default the library also
  // insists that the input ends after the value, and reports anything else through parse_error().
  return Json::sax_parse(CountingIterator(body.data(), &taken), CountingIterator(body.data() + body.size(), &taken),
                         &reader);
}

// Form decoding of one query component: "+" is a blank, "%XY" a byte; anything else as it is.
std::string form_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      // "%41+b%4" becomes "A b%4": 4 * 16 + 1 is 65, the plus turns into a blank, and the last
      // percent sign has one digit behind it, so it stays as written.
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      // Passes the two digits; the loop's own step passes the percent sign.
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

bool json_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  const auto value = *content_type;
  // A value with any byte outside tab and printable ASCII counts as not JSON, wherever that byte
  // stands.
  if (!std::all_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b < 0x7F);
      })) {
    return false;
  }
  // Parameters are cut off unread, so "application/json; charset=utf-8" passes.
  auto media = value.substr(0, value.find(';'));
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  const auto slash = media.find('/');
  if (slash == std::string_view::npos) return false;
  const auto type = media.substr(0, slash);
  const auto subtype = media.substr(slash + 1);
  if (!lower_equal(type, "application") || subtype.empty()) return false;
  if (lower_equal(subtype, "json")) return true;
  // Accepts suffixed types such as application/problem+json. The length must exceed 5 because a
  // bare "+json" has nothing before its suffix.
  return subtype.size() > 5 && lower_equal(subtype.substr(subtype.size() - 5), "+json");
}

BodyRejection oversized_body(std::optional<std::string_view> content_type) {
  // Keeps the same precedence as refuse_before_value(): a wrong content type outweighs the length.
  if (!json_content_type(content_type)) return {415, std::string(kUnsupported)};
  return {413, "Failed to buffer the request body: length limit exceeded"};
}

template <typename T>
common::Result<T, BodyRejection> decode_json_body(std::optional<std::string_view> content_type, std::string_view body) {
  if (auto refused = refuse_before_value(content_type, body)) return std::unexpected(std::move(*refused));
  std::size_t taken = 0;
  StructReader reader(ShapeOf<T>::kShape, body, &taken);
  if (!run_reader(reader, body, taken) || !reader.rest_is_space()) {
    if (const auto& failure = reader.failure()) return std::unexpected(rejection(*failure, body));
    // For a read that stopped without leaving a failure in the reader.
    return std::unexpected(BodyRejection{400, std::string(kSyntax) + "expected value"});
  }
  // The slots are moved from, so the reader is spent after this.
  return ShapeOf<T>::build(reader.slots());
}

template <>
common::Result<AccessPasswordChange, BodyRejection> decode_json_body<AccessPasswordChange>(
    std::optional<std::string_view> content_type, std::string_view body) {
  if (auto refused = refuse_before_value(content_type, body)) return std::unexpected(std::move(*refused));
  std::size_t taken = 0;
  TaggedReader reader(body, &taken);
  if (!run_reader(reader, body, taken) || !reader.rest_is_space()) {
    if (const auto& failure = reader.failure()) return std::unexpected(rejection(*failure, body));
    return std::unexpected(BodyRejection{400, std::string(kSyntax) + "expected value"});
  }
  // The kept members, checked against the variant: no place and no position from here on.
  auto refuse = [&](std::string message) -> common::Result<AccessPasswordChange, BodyRejection> {
    return std::unexpected(rejection(Failure{false, {}, std::move(message), std::nullopt}, body));
  };
  // The tag is certain to be there after a successful read. Clearing needs no further member, so
  // whatever was kept is dropped without being checked.
  if (*reader.action == AccessPasswordChange::Action::Clear) return AccessPasswordChange{*reader.action, std::nullopt};
  if (reader.array_form) {
    // The tag is not among the kept elements: ["set"] is reported as length 0, and ["set","x"] has
    // the one that is needed.
    if (reader.kept.size() != 1) {
      return refuse(fmt::format("invalid length {}, expected struct variant AccessPasswordChange::Set with 1 element",
                                reader.kept.size()));
    }
  }
  std::optional<Secret> password;
  for (auto& member : reader.kept) {
    // For each member the name is judged first, then repetition, then the type. Elements of the
    // array form have no name, so that test is left out for them.
    if (!reader.array_form && member.name.text != "password") {
      return refuse(fmt::format("unknown field `{}`, expected `password`", member.name.text));
    }
    if (password) return refuse("duplicate field `password`");
    if (!member.text) return refuse(fmt::format("invalid type: {}, expected a string", member.found));
    password.emplace(member.text->secret());
  }
  // Only the object form can get here without a password, since the array form has exactly one
  // kept element.
  if (!password) return refuse("missing field `password`");
  return AccessPasswordChange{AccessPasswordChange::Action::Set, std::move(password)};
}

template <typename T>
common::Result<T, BodyRejection> decode_query(std::string_view target) {
  // Takes the whole request target and reads what follows the first question mark. Without one the
  // query is empty, which still fails if a member is required.
  const auto question = target.find('?');
  std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  std::size_t taken = 0;
  // The text is empty because there is no JSON to point into; the refusal uses the message alone,
  // without place or position.
  StructReader reader(ShapeOf<T>::kShape, {}, &taken);
  auto refuse = [&reader]() -> common::Result<T, BodyRejection> {
    // Reads the failure without a check, so it may be called only after the reader has returned
    // false.
    return std::unexpected(BodyRejection{400, fmt::format("{}{}", kQuery, reader.failure()->message)});
  };
  reader.query_start();
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2" or after a final ampersand, are passed over.
    if (pair.empty()) continue;
    const auto equals = pair.find('=');
    std::string name = form_decoded(pair.substr(0, equals));
    // Splitting comes before decoding, so %26 and %3D in a value stay data. The split is at the
    // first equals sign, later ones belong to the value, and a name without one gets an empty
    // value.
    std::string value = equals == std::string_view::npos ? std::string() : form_decoded(pair.substr(equals + 1));
    if (!reader.query_pair(name, value)) return refuse();
  }
  if (!reader.query_end()) return refuse();
  return ShapeOf<T>::build(reader.slots());
}

template <typename T>
common::Result<T, AnswerError> decode_answer(std::string_view bytes) {
  if constexpr (std::is_same_v<T, Status>) {
    // The script's output, trimmed: its own line ends and blank lines do not count.
    const auto first = bytes.find_first_not_of(" \t\r\n");
    // Positions in messages then count from the first byte that is not blank. Output of nothing
    // but blanks becomes empty and fails as an early end of input.
    bytes = first == std::string_view::npos ? std::string_view() : bytes.substr(first, bytes.find_last_not_of(" \t\r\n") - first + 1);
  }
  std::size_t taken = 0;
  StructReader reader(ShapeOf<T>::kShape, bytes, &taken);
  if (!run_reader(reader, bytes, taken) || !reader.rest_is_space()) {
    const auto& failure = reader.failure();
    if (!failure) return std::unexpected(AnswerError("expected value"));
    // The same reading as for request bodies, but the result is plain text: no status, and no
    // prefix to tell syntax from data.
    return std::unexpected(fmt::format("{}{}{}", failure->place, failure->message,
                                       failure->offset ? position_of(bytes, *failure->offset) : std::string()));
  }
  return ShapeOf<T>::build(reader.slots());
}

// The templates are defined here and not in the header, so other sources can link only against the
// types instantiated below. AccessPasswordChange needs no line, being a full specialization.
template common::Result<Proof, AnswerError> decode_answer<Proof>(std::string_view);
template common::Result<Status, AnswerError> decode_answer<Status>(std::string_view);

template common::Result<Login, BodyRejection> decode_json_body<Login>(std::optional<std::string_view>, std::string_view);
template common::Result<SetupRequest, BodyRejection> decode_json_body<SetupRequest>(std::optional<std::string_view>,
                                                                                    std::string_view);
template common::Result<host_access::Choice, BodyRejection> decode_json_body<host_access::Choice>(
    std::optional<std::string_view>, std::string_view);
template common::Result<file_sharing::Choice, BodyRejection> decode_json_body<file_sharing::Choice>(
    std::optional<std::string_view>, std::string_view);
template common::Result<home_network::Choice, BodyRejection> decode_json_body<home_network::Choice>(
    std::optional<std::string_view>, std::string_view);
template common::Result<Rename, BodyRejection> decode_json_body<Rename>(std::optional<std::string_view>, std::string_view);
template common::Result<DnsRequest, BodyRejection> decode_json_body<DnsRequest>(std::optional<std::string_view>,
                                                                                std::string_view);
template common::Result<network::Settings, BodyRejection> decode_json_body<network::Settings>(
    std::optional<std::string_view>, std::string_view);
template common::Result<FirewallRequest, BodyRejection> decode_json_body<FirewallRequest>(
    std::optional<std::string_view>, std::string_view);
template common::Result<Cancellation, BodyRejection> decode_json_body<Cancellation>(std::optional<std::string_view>,
                                                                                    std::string_view);
template common::Result<Decision, BodyRejection> decode_json_body<Decision>(std::optional<std::string_view>,
                                                                            std::string_view);
// Query types are instantiated for decode_query alone, so they cannot be used as JSON bodies
// elsewhere without a line of their own.
template common::Result<LauncherQuery, BodyRejection> decode_query<LauncherQuery>(std::string_view);
template common::Result<PairingQuery, BodyRejection> decode_query<PairingQuery>(std::string_view);

}  // namespace ostrevane_host::web_admin
