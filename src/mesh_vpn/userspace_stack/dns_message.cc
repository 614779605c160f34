#include "mesh_vpn/userspace_stack/dns_message.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdlib>

#include "common/blake3.h"
#include "mesh_vpn/userspace_gateway/mdns.h"

namespace mesh_vpn::userspace_stack::dns_message {

namespace {

constexpr std::size_t kHeader = 12;
constexpr std::size_t kMaxNameSteps = 128;
constexpr std::size_t kMaxNameBody = 254;  // label bytes and length bytes before the final zero
constexpr std::size_t kNameReserve = 64;
constexpr std::size_t kMdnsReplyLimit = 4096;
constexpr std::size_t kMdnsMaxAnswers = 16;
constexpr std::uint32_t kMdnsMaxTtl = 10;

std::uint16_t u16_at(Message m, std::size_t at) {
  return static_cast<std::uint16_t>((std::uint16_t{m[at]} << 8) | m[at + 1]);
}
std::uint32_t u32_at(Message m, std::size_t at) {
  return (std::uint32_t{m[at]} << 24) | (std::uint32_t{m[at + 1]} << 16) | (std::uint32_t{m[at + 2]} << 8) | m[at + 3];
}
void put_u16(Bytes& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v >> 8);
  out[at + 1] = static_cast<std::uint8_t>(v);
}
void append_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

VpnError protocol(const char* text) { return VpnError::protocol(text); }

struct ResourceRecord {
  Bytes owner;
  std::uint16_t type = 0;
  std::uint16_t rclass = 0;
  std::uint32_t ttl = 0;
  std::size_t class_position = 0;
  std::size_t rdata_start = 0;
  std::size_t rdata_end = 0;
  bool owner_is_root = false;
};

// One parse's context. A position's stamp is 0 until the parse reads a label length, a pointer or
// a final zero there (the position is then marked, a valid pointer target); the stamp is the
// number of the name that read it last, so "already visited by this name" is one comparison.
// The stamps of a message of the usual size stay in the reader itself, off the heap.
class Reader {
 public:
  explicit Reader(Message message) : m_(message) {
    if (message.size() <= kInlineStamps) {
      std::fill_n(inline_stamps_.begin(), message.size(), 0u);
      stamps_ = inline_stamps_.data();
    } else {
      heap_stamps_.assign(message.size(), 0);
      stamps_ = heap_stamps_.data();
    }
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  std::size_t cursor() const { return cursor_; }
  void set_cursor(std::size_t at) { cursor_ = at; }
  bool at_end() const { return cursor_ == m_.size(); }

  // A name starting at `at`, each byte of its lower-cased wire form (final zero included) handed
  // to `sink`, which may refuse it (the walk then fails); its length in `length` and the position
  // behind it (behind the first pointer when one was followed) in `after`.
  template <typename Sink>
  bool walk_name(std::size_t at, std::size_t& after, std::size_t& length, Sink&& sink) {
    const std::uint32_t name = ++name_number_;
    std::size_t steps = 0;
    std::size_t running = 0;
    std::optional<std::size_t> behind;
    std::size_t pos = at;
    length = 0;
    for (;;) {
      if (steps == kMaxNameSteps) return false;
      if (pos >= m_.size()) return false;
      if (stamps_[pos] == name) return false;
      stamps_[pos] = name;
      ++steps;
      const std::uint8_t b = m_[pos];
      if (b == 0) {
        if (!sink(std::uint8_t{0})) return false;
        ++length;
        after = behind.value_or(pos + 1);
        return true;
      }
      if ((b & 0xC0) == 0) {
        const std::size_t end = pos + 1 + b;
        if (end > m_.size()) return false;
        running += std::size_t{b} + 1;
        if (running > kMaxNameBody) return false;
        if (!sink(b)) return false;
        for (std::size_t i = pos + 1; i < end; ++i) {
          const std::uint8_t c = m_[i];
          if (!sink(c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c + ('a' - 'A')) : c)) return false;
        }
        length += std::size_t{b} + 1;
        pos = end;
        continue;
      }
      if ((b & 0xC0) == 0xC0) {
        if (pos + 1 >= m_.size()) return false;
        const std::size_t target = (std::size_t{b & 0x3Fu} << 8) | m_[pos + 1];
        if (target >= pos || stamps_[target] == 0) return false;
        if (!behind) behind = pos + 2;
        pos = target;
        continue;
      }
      return false;  // extended label types
    }
  }

  // The name as bytes.
  std::optional<Bytes> parse_name(std::size_t at, std::size_t& after) {
    Bytes out;
    // Most names fit at once: a name grown byte by byte would be reallocated at each doubling.
    out.reserve(kNameReserve);
    std::size_t length = 0;
    if (!walk_name(at, after, length, [&out](std::uint8_t b) {
          out.push_back(b);
          return true;
        })) {
      return std::nullopt;
    }
    return out;
  }

  std::optional<Question> parse_question() {
    std::size_t after = 0;
    auto name = parse_name(cursor_, after);
    if (!name || m_.size() - after < 4) return std::nullopt;
    Question q{.name = std::move(*name), .qtype = u16_at(m_, after), .qclass = u16_at(m_, after + 2)};
    cursor_ = after + 4;
    return q;
  }

  // Whether the next question is `expected` (its name compared as it is read, nothing kept);
  // false also when it cannot be read.
  bool match_question(const Question& expected) {
    std::size_t after = 0;
    std::size_t length = 0;
    std::size_t next = 0;
    const auto& want = expected.name;
    if (!walk_name(cursor_, after, length, [&](std::uint8_t b) { return next < want.size() && want[next++] == b; })) {
      return false;
    }
    if (length != want.size() || m_.size() - after < 4) return false;
    cursor_ = after + 4;
    return u16_at(m_, after) == expected.qtype && u16_at(m_, after + 2) == expected.qclass;
  }

  // The next record; its owner's bytes kept only when `keep_owner`.
  std::optional<ResourceRecord> parse_record(bool keep_owner = true) {
    std::size_t after = 0;
    ResourceRecord r;
    if (keep_owner) {
      auto owner = parse_name(cursor_, after);
      if (!owner) return std::nullopt;
      r.owner_is_root = owner->size() == 1;
      r.owner = std::move(*owner);
    } else {
      std::size_t length = 0;
      if (!walk_name(cursor_, after, length, [](std::uint8_t) { return true; })) return std::nullopt;
      r.owner_is_root = length == 1;
    }
    if (m_.size() - after < 10) return std::nullopt;
    r.type = u16_at(m_, after);
    r.rclass = u16_at(m_, after + 2);
    r.class_position = after + 2;
    r.ttl = u32_at(m_, after + 4);
    const std::size_t length = u16_at(m_, after + 8);
    r.rdata_start = after + 10;
    if (m_.size() - r.rdata_start < length) return std::nullopt;
    r.rdata_end = r.rdata_start + length;
    if (!validate_rdata(r.type, r.rdata_start, r.rdata_end)) return std::nullopt;
    cursor_ = r.rdata_end;
    return r;
  }

 private:
  // A name inside RDATA: behind it in `after`, which must not pass `end`.
  bool name_within(std::size_t at, std::size_t end, std::size_t& after) {
    if (at > end) return false;
    std::size_t length = 0;
    if (!walk_name(at, after, length, [](std::uint8_t) { return true; })) return false;
    return after <= end;
  }

  bool validate_rdata(std::uint16_t type, std::size_t start, std::size_t end) {
    const std::size_t length = end - start;
    std::size_t after = 0;
    switch (type) {
      case kTypeA:
        return length == 4;
      case kTypeAaaa:
        return length == 16;
      case kTypeNs:
      case kTypeCname:
      case kTypePtr:
      case kTypeDname:
        return name_within(start, end, after) && after == end;
      case kTypeSoa: {
        if (!name_within(start, end, after)) return false;
        std::size_t second = 0;
        return name_within(after, end, second) && end - second == 20;
      }
      case kTypeMx:
        return length >= 2 && name_within(start + 2, end, after) && after == end;
      case kTypeSrv:
        return length >= 6 && name_within(start + 6, end, after) && after == end;
      case kTypeTxt: {
        std::size_t pos = start;
        while (pos < end) {
          pos += 1 + std::size_t{m_[pos]};
          if (pos > end) return false;
        }
        return true;
      }
      case kTypeOpt: {
        std::size_t pos = start;
        while (pos < end) {
          if (end - pos < 4) return false;
          const std::size_t data = u16_at(m_, pos + 2);
          pos += 4;
          if (end - pos < data) return false;
          pos += data;
        }
        return true;
      }
      case kTypeRrsig:
        return length > 18 && name_within(start + 18, end, after) && after < end;
      case kTypeNsec:
        return name_within(start, end, after) && validate_type_bitmaps(after, end);
      case kTypeSvcb:
      case kTypeHttps:
        return length >= 2 && name_within(start + 2, end, after) && validate_svc_params(after, end);
      default:
        return true;
    }
  }

  bool validate_type_bitmaps(std::size_t pos, std::size_t end) const {
    std::optional<std::uint8_t> previous;
    while (pos < end) {
      if (end - pos < 2) return false;
      const std::uint8_t window = m_[pos];
      const std::size_t length = m_[pos + 1];
      if (length < 1 || length > 32) return false;
      if (previous && window <= *previous) return false;
      previous = window;
      pos += 2;
      if (end - pos < length) return false;
      pos += length;
    }
    return true;
  }

  bool validate_svc_params(std::size_t pos, std::size_t end) const {
    std::optional<std::uint16_t> previous;
    while (pos < end) {
      if (end - pos < 4) return false;
      const std::uint16_t key = u16_at(m_, pos);
      const std::size_t length = u16_at(m_, pos + 2);
      if (previous && key <= *previous) return false;
      previous = key;
      pos += 4;
      if (end - pos < length) return false;
      pos += length;
    }
    return true;
  }

  static constexpr std::size_t kInlineStamps = 512;
  Message m_;
  std::array<std::uint32_t, kInlineStamps> inline_stamps_;
  std::vector<std::uint32_t> heap_stamps_;
  std::uint32_t* stamps_ = nullptr;
  std::uint32_t name_number_ = 0;
  std::size_t cursor_ = kHeader;
};

struct Counts {
  std::uint16_t qd, an, ns, ar;
};
Counts counts_of(Message m) { return {u16_at(m, 4), u16_at(m, 6), u16_at(m, 8), u16_at(m, 10)}; }

// The full parse; the answer records go to `answers` when it is given. With `questions_of`, the
// question section is compared with that message's as it is read and not kept: nothing also
// when they differ.
std::optional<ParsedMessage> parse_full(Message m, std::vector<ResourceRecord>* answers,
                                        const ParsedMessage* questions_of = nullptr) {
  if (m.size() < kHeader) return std::nullopt;
  const Counts c = counts_of(m);
  const std::uint64_t least = kHeader + 5 * std::uint64_t{c.qd} +
                              11 * (std::uint64_t{c.an} + std::uint64_t{c.ns} + std::uint64_t{c.ar});
  if (m.size() < least) return std::nullopt;
  ParsedMessage parsed;
  parsed.id = u16_at(m, 0);
  parsed.flags = u16_at(m, 2);
  parsed.answer_count = c.an;
  Reader reader(m);
  if (questions_of != nullptr) {
    if (c.qd != questions_of->questions.size()) return std::nullopt;
    for (const auto& expected : questions_of->questions) {
      if (!reader.match_question(expected)) return std::nullopt;
    }
  } else {
    parsed.questions.reserve(c.qd);
    for (std::uint16_t i = 0; i < c.qd; ++i) {
      auto q = reader.parse_question();
      if (!q) return std::nullopt;
      parsed.questions.push_back(std::move(*q));
    }
  }
  bool seen_opt = false;
  const std::array<std::uint16_t, 3> sections{c.an, c.ns, c.ar};
  for (std::size_t section = 0; section < sections.size(); ++section) {
    for (std::uint16_t i = 0; i < sections[section]; ++i) {
      auto r = reader.parse_record(section == 0 && answers != nullptr);
      if (!r) return std::nullopt;
      if (r->type == kTypeOpt) {
        if (section != 2 || !r->owner_is_root || seen_opt) return std::nullopt;
        seen_opt = true;
        parsed.extended_rcode_high = static_cast<std::uint8_t>(r->ttl >> 24);
        parsed.payload_size_at = r->class_position;
      }
      if (section == 1 && r->type == kTypeSoa) parsed.authority_has_soa = true;
      if (section == 0 && answers) answers->push_back(std::move(*r));
    }
  }
  if (!reader.at_end()) return std::nullopt;
  return parsed;
}

// Where the question section of a one-question message ends, read with a fresh reader.
std::optional<std::size_t> first_question_end(Message m) {
  if (m.size() < kHeader) return std::nullopt;
  Reader reader(m);
  if (!reader.parse_question()) return std::nullopt;
  return reader.cursor();
}

bool usable_v4(std::span<const std::uint8_t> a) {
  const std::uint32_t v = u32_at(a, 0);
  if (v == 0 || v == 0xFFFFFFFFu) return false;
  if (a[0] == 127) return false;
  if (a[0] == 169 && a[1] == 254) return false;
  if ((a[0] & 0xF0) == 0xE0) return false;
  return true;
}

bool usable_v6(std::span<const std::uint8_t> a) {
  const bool zero_prefix = std::all_of(a.begin(), a.begin() + 15, [](std::uint8_t b) { return b == 0; });
  if (zero_prefix && (a[15] == 0 || a[15] == 1)) return false;
  if (a[0] == 0xFF) return false;
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return false;
  return true;
}

bool same_questions(const ParsedMessage& a, const ParsedMessage& b) { return a.questions == b.questions; }

}  // namespace

bool usable_unicast(std::span<const std::uint8_t> address) {
  if (address.size() == 4) return usable_v4(address);
  return address.size() == 16 && usable_v6(address);
}

std::uint16_t ParsedMessage::response_code() const {
  return static_cast<std::uint16_t>((flags & kFlagRcode) | (std::uint16_t{extended_rcode_high} << 4));
}

std::optional<ParsedMessage> parse(Message message) { return parse_full(message, nullptr); }

common::Result<void, VpnError> parse_strict_query(Message query) {
  if (query.empty() || query.size() > 65'535) return std::unexpected(protocol("strict Home DNS query length is invalid"));
  return check_strict_query(query, parse(query));
}

common::Result<void, VpnError> check_strict_query(Message query, const std::optional<ParsedMessage>& parsed) {
  if (query.empty() || query.size() > 65'535) return std::unexpected(protocol("strict Home DNS query length is invalid"));
  if (!parsed) return std::unexpected(protocol("strict Home DNS query is malformed"));
  if ((parsed->flags & (kFlagQr | kFlagTc)) != 0 || parsed->questions.size() != 1) {
    return std::unexpected(protocol("strict Home DNS requires one complete question"));
  }
  return {};
}

ResponseSummary summarize(const ParsedMessage& response) {
  ResponseSummary s{.answered = true, .response_code = response.response_code()};
  if ((response.flags & kFlagTc) == 0 && s.response_code != 0 && s.response_code != 3) {
    s.failed = true;
    s.failure_class = kFailureResponse;
  }
  return s;
}

common::Result<ResponseSummary, VpnError> validate_response(Message query, Message response) {
  auto q = parse(query);
  if (!q) return std::unexpected(protocol("strict Home DNS query is malformed"));
  auto r = parse(response);
  const bool matches = r && (q->flags & (kFlagQr | kFlagTc)) == 0 && (r->flags & kFlagQr) != 0 && r->id == q->id &&
                       (r->flags & kFlagOpcode) == (q->flags & kFlagOpcode) && same_questions(*q, *r);
  if (!matches) return std::unexpected(protocol("strict Home DNS response does not match query"));
  return summarize(*r);
}

common::Result<ResponseSummary, VpnError> response_summary(Message response) {
  auto r = parse(response);
  if (!r || (r->flags & kFlagQr) == 0 || r->questions.size() != 1) {
    return std::unexpected(protocol("Home DNS response is malformed"));
  }
  return summarize(*r);
}

std::optional<QuestionKey> question_key(Message message, bool expect_response) {
  if (message.size() < kHeader) return std::nullopt;
  const std::uint16_t flags = u16_at(message, 2);
  if (((flags & kFlagQr) != 0) != expect_response || u16_at(message, 4) != 1) return std::nullopt;
  Reader reader(message);
  auto q = reader.parse_question();
  if (!q) return std::nullopt;
  const std::array<std::uint8_t, 2> length{static_cast<std::uint8_t>(q->name.size() >> 8),
                                           static_cast<std::uint8_t>(q->name.size())};
  const std::array<std::uint8_t, 4> tail{static_cast<std::uint8_t>(q->qtype >> 8), static_cast<std::uint8_t>(q->qtype),
                                         static_cast<std::uint8_t>(q->qclass >> 8), static_cast<std::uint8_t>(q->qclass)};
  common::Blake3 hasher;
  hasher.update(length).update(q->name).update(tail);
  return QuestionKey{.digest = hasher.finalize(), .id = u16_at(message, 0),
                     .opcode_bits = static_cast<std::uint16_t>(flags & kFlagOpcode)};
}

common::Result<Bytes, VpnError> servfail_response(Message query) {
  if (auto ok = parse_strict_query(query); !ok) return std::unexpected(std::move(ok.error()));
  if (!parse(query)) return std::unexpected(protocol("strict Home DNS query is malformed"));
  auto end = first_question_end(query);
  if (!end) return std::unexpected(protocol("strict Home DNS question is malformed"));
  Bytes reply(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(*end));
  put_u16(reply, 2, static_cast<std::uint16_t>(0x8082 | (u16_at(query, 2) & 0x7900)));
  put_u16(reply, 6, 0);
  put_u16(reply, 8, 0);
  put_u16(reply, 10, 0);
  return reply;
}

std::optional<Bytes> clamp_udp_payload_size(Message message, std::uint16_t min, std::uint16_t max) {
  if (min > max) std::abort();  // only a caller's constants can do this
  if (message.size() < kHeader) return std::nullopt;
  const Counts c = counts_of(message);
  Reader reader(message);
  for (std::uint16_t i = 0; i < c.qd; ++i) {
    if (!reader.parse_question()) return std::nullopt;
  }
  const std::uint32_t records = std::uint32_t{c.an} + c.ns + c.ar;
  for (std::uint32_t i = 0; i < records; ++i) {
    auto r = reader.parse_record(false);
    if (!r) return std::nullopt;
    if (r->type != kTypeOpt) continue;
    if (i < std::uint32_t{c.an} + c.ns) continue;  // only the additional section's OPT counts
    const std::uint16_t size = r->rclass;
    const std::uint16_t clamped = std::clamp(size, min, max);
    if (clamped == size) return std::nullopt;
    Bytes copy(message.begin(), message.end());
    put_u16(copy, r->class_position, clamped);
    return copy;
  }
  return std::nullopt;
}

std::optional<Bytes> clamp_udp_payload_size(Message message, const ParsedMessage& parsed, std::uint16_t min,
                                            std::uint16_t max) {
  if (min > max) std::abort();  // only a caller's constants can do this
  // A message that parsed has at most one OPT record, in its additional section: the one the
  // walk above would find.
  if (!parsed.payload_size_at) return std::nullopt;
  const std::size_t at = *parsed.payload_size_at;
  const std::uint16_t size = u16_at(message, at);
  const std::uint16_t clamped = std::clamp(size, min, max);
  if (clamped == size) return std::nullopt;
  Bytes copy(message.begin(), message.end());
  put_u16(copy, at, clamped);
  return copy;
}

const Question* local_address_question(const ParsedMessage& parsed) {
  if ((parsed.flags & 0xFA00) != 0 || parsed.questions.size() != 1) return nullptr;
  const auto& q = parsed.questions.front();
  if (q.qclass != kClassIn || (q.qtype != kTypeA && q.qtype != kTypeAaaa)) return nullptr;
  // The last label: walk the labels to the one before the final zero.
  std::size_t pos = 0;
  std::optional<std::size_t> last;
  while (q.name[pos] != 0) {
    last = pos;
    pos += 1 + std::size_t{q.name[pos]};
  }
  if (!last || q.name[*last] != 5) return nullptr;
  if (!userspace_gateway::mdns::is_local_label(std::span<const std::uint8_t, 5>(q.name.data() + *last + 1, 5))) {
    return nullptr;
  }
  return &q;
}

std::optional<Question> local_address_question(Message query) {
  auto parsed = parse(query);
  if (!parsed || !local_address_question(*parsed)) return std::nullopt;
  return std::move(parsed->questions.front());
}

std::optional<Bytes> answer_from_mdns(Message query, Message mdns_response) {
  auto question = local_address_question(query);
  if (!question) return std::nullopt;
  auto q = parse(query);
  std::vector<ResourceRecord> answers;
  auto r = parse_full(mdns_response, &answers);
  if (!q || !r) return std::nullopt;
  if (r->id != q->id || (r->flags & 0xFA00) != kFlagQr || (r->flags & kFlagRcode) != 0 || r->extended_rcode_high != 0 ||
      !same_questions(*q, *r)) {
    return std::nullopt;
  }
  auto end = first_question_end(query);
  if (!end) return std::nullopt;
  Bytes reply(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(*end));
  reply[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x01));
  reply[3] = 0x80;
  put_u16(reply, 6, 0);
  put_u16(reply, 8, 0);
  put_u16(reply, 10, 0);
  const std::size_t address_length = question->qtype == kTypeA ? 4 : 16;
  std::uint16_t accepted = 0;
  for (const auto& record : answers) {
    if (accepted == kMdnsMaxAnswers) break;
    if (record.owner != question->name || record.type != question->qtype || (record.rclass & 0x7FFF) != kClassIn ||
        record.ttl == 0) {
      continue;
    }
    if (record.rdata_end - record.rdata_start != address_length) return std::nullopt;
    auto address = mdns_response.subspan(record.rdata_start, address_length);
    if (address_length == 4 ? !usable_v4(address) : !usable_v6(address)) continue;
    if (reply.size() + question->name.size() + 10 + address_length > kMdnsReplyLimit) return std::nullopt;
    reply.insert(reply.end(), question->name.begin(), question->name.end());
    append_u16(reply, question->qtype);
    append_u16(reply, kClassIn);
    const std::uint32_t ttl = std::min(record.ttl, kMdnsMaxTtl);
    append_u16(reply, static_cast<std::uint16_t>(ttl >> 16));
    append_u16(reply, static_cast<std::uint16_t>(ttl));
    append_u16(reply, static_cast<std::uint16_t>(address_length));
    reply.insert(reply.end(), address.begin(), address.end());
    ++accepted;
  }
  if (accepted == 0) return std::nullopt;
  put_u16(reply, 6, accepted);
  return reply;
}

std::uint8_t classify_response(const ParsedMessage& query, Message response) {
  // A response that does not parse and one whose questions differ are alike not a response.
  auto r = parse_full(response, nullptr, &query);
  if (!r) return kNotAResponse;
  if ((query.flags & (kFlagQr | kFlagTc)) != 0 || (r->flags & kFlagQr) == 0 || r->id != query.id ||
      ((r->flags ^ query.flags) & kFlagOpcode) != 0) {
    return kNotAResponse;
  }
  if ((r->flags & kFlagTc) != 0) return kUnusableResponse;
  const std::uint16_t code = r->response_code();
  if (code == 3) return kNegativeAnswer;
  if (code != 0) return kUnusableResponse;
  if (r->answer_count > 0) return kPositiveAnswer;
  const bool recursion = (query.flags & kFlagRd) != 0 && (r->flags & kFlagRa) != 0;
  if ((r->flags & kFlagAa) != 0 || r->authority_has_soa || recursion) return kNegativeAnswer;
  return kUnusableResponse;
}

}  // namespace mesh_vpn::userspace_stack::dns_message
