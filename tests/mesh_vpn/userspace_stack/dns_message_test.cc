/*
 * Builds DNS messages byte by byte and runs them through the parser and the operations on top of
 * it: strict query checks, question keys, response matching and classification, SERVFAIL replies,
 * payload clamping and answers taken from mDNS. The parser cases come first and fix what counts as
 * well formed, which the later cases rely on. Two forms of the same operation, one reading raw
 * bytes and one taking a finished parse, are held to equal results. A seeded mutation run at the
 * end sends damaged messages through the operations together.
 */
#include "mesh_vpn/userspace_stack/dns_message.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace mesh_vpn::userspace_stack::dns_message {
namespace dns_message_test {

// A message written field by field; counts are whatever the test says, so they can lie.
struct Msg {
  // Open to the tests, which patch header bytes in place: 2 and 3 are the flags, 5 and 7 the low
  // bytes of the question and answer counts.
  Bytes b;
  Msg(std::uint16_t id, std::uint16_t flags, std::uint16_t qd, std::uint16_t an = 0, std::uint16_t ns = 0,
      std::uint16_t ar = 0) {
    // Six 16-bit fields make the 12-byte header, so whatever is written next starts at offset 12.
    // The pointer targets in the tests count from there.
    for (auto v : {id, flags, qd, an, ns, ar}) u16(v);
  }
  // Like the other writers it returns the message itself, so fields can be chained in wire order.
  Msg& u8(std::uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Msg& u16(std::uint16_t v) {
    // DNS numbers are sent high byte first.
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  Msg& u32(std::uint32_t v) { return u16(static_cast<std::uint16_t>(v >> 16)).u16(static_cast<std::uint16_t>(v)); }
  Msg& raw(std::initializer_list<std::uint8_t> bytes) {
    b.insert(b.end(), bytes);
    return *this;
  }
  // "a.b" as labels and a final zero; "" is the root.
  Msg& name(const std::string& dotted) {
    std::size_t start = 0;
    // An empty string skips the loop and leaves only the final zero, which is the root name.
    while (start < dotted.size()) {
      auto dot = dotted.find('.', start);
      if (dot == std::string::npos) dot = dotted.size();
      // The length is not checked. From 64 up it would reach the top two bits, which mark pointers
      // and other label types, so callers keep labels to 63 bytes.
      u8(static_cast<std::uint8_t>(dot - start));
      b.insert(b.end(), dotted.begin() + static_cast<std::ptrdiff_t>(start),
               dotted.begin() + static_cast<std::ptrdiff_t>(dot));
      start = dot + 1;
    }
    return u8(0);
  }
  // The top two bits mark a pointer and the other 14 hold the offset, so a target must be below
  // 0x4000. Offset 12 becomes the bytes C0 0C.
  Msg& pointer(std::uint16_t to) { return u16(static_cast<std::uint16_t>(0xC000 | to)); }
  Msg& question(const std::string& n, std::uint16_t type = kTypeA, std::uint16_t cls = kClassIn) {
    return name(n).u16(type).u16(cls);
  }
  // A record with a plain owner name (or a pointer to `owner_at` when it is set).
  Msg& record(const std::string& owner, std::uint16_t type, std::uint16_t cls, std::uint32_t ttl,
              std::initializer_list<std::uint8_t> rdata) {
    // The data length is taken from the list, so it agrees with the bytes. A test that wants a
    // false length writes the fields itself.
    name(owner).u16(type).u16(cls).u32(ttl).u16(static_cast<std::uint16_t>(rdata.size()));
    return raw(rdata);
  }
  // An OPT record uses the class field for the UDP payload size and the top byte of the TTL for
  // the high part of the response code. Its owner must be the root.
  Msg& opt(std::uint16_t payload, std::uint32_t ttl = 0) { return record("", kTypeOpt, payload, ttl, {}); }
  // A view into b: it is valid only until the message grows or goes away. A temporary lasts to the
  // end of its full expression, which is long enough for the calls below.
  std::span<const std::uint8_t> span() const { return b; }
};

Bytes wire_name(const std::string& dotted) {
  Msg m(0, 0, 0);
  m.name(dotted);
  // Writes the name behind a header and cuts those 12 bytes off again, so name() stays the one
  // encoder.
  return Bytes(m.b.begin() + 12, m.b.end());
}

std::string text_of(const common::Result<void, VpnError>& r) { return r ? "ok" : r.error().text(); }

TEST(DnsMessageParse, HeaderCountsAndTrailingBytes) {
  Msg empty(1, 0, 0);
  // A bare header with all counts zero is a well-formed message; it is the strict check that
  // demands a question.
  ASSERT_TRUE(parse(empty.span()));
  EXPECT_EQ(text_of(parse_strict_query(empty.span())), "VPN protocol error: strict Home DNS requires one complete question");
  EXPECT_EQ(text_of(parse_strict_query({})), "VPN protocol error: strict Home DNS query length is invalid");
  // One byte more than the 65535 that a 16-bit length can state.
  Bytes huge(65'536, 0);
  EXPECT_EQ(text_of(parse_strict_query(huge)), "VPN protocol error: strict Home DNS query length is invalid");
  EXPECT_FALSE(parse(Bytes(11, 0)));

  Msg good(1, kFlagRd, 1);
  good.question("example.com");
  EXPECT_EQ(text_of(parse_strict_query(good.span())), "ok");
  // A single byte behind the last counted record already makes the message malformed.
  auto trailing = good;
  trailing.u8(0);
  EXPECT_EQ(text_of(parse_strict_query(trailing.span())), "VPN protocol error: strict Home DNS query is malformed");
  // Counts that lie: two questions announced, one present; an answer count past the bytes.
  auto qd2 = good;
  qd2.b[5] = 2;
  EXPECT_FALSE(parse(qd2.span()));
  auto an = good;
  an.b[7] = 0xFF;
  EXPECT_FALSE(parse(an.span()));
  // Cut short anywhere.
  for (std::size_t n = 0; n < good.b.size(); ++n) EXPECT_FALSE(parse(Message(good.b).first(n))) << n;
  for (std::uint16_t flags : {kFlagQr, kFlagTc}) {
    auto q = good;
    // Both flags lie in the high byte of the flags field, which is byte 2 of the message.
    q.b[2] |= static_cast<std::uint8_t>(flags >> 8);
    EXPECT_EQ(text_of(parse_strict_query(q.span())), "VPN protocol error: strict Home DNS requires one complete question");
  }
}

TEST(DnsMessageParse, CompressionPointersMustPointBackAtReadPositions) {
  // A question "a.example" at 12, then an answer whose owner is the pointer under test.
  auto with_owner_pointer = [](std::uint16_t target) {
    Msg m(1, kFlagQr, 1, 1);
    m.question("a.example");
    // A complete A record follows the owner, so the pointer is the only thing that can make the
    // message fail.
    m.pointer(target).u16(kTypeA).u16(kClassIn).u32(1).u16(4).raw({1, 2, 3, 4});
    return m;
  };
  EXPECT_TRUE(parse(with_owner_pointer(12).span()));  // the question's name
  EXPECT_TRUE(parse(with_owner_pointer(14).span()));  // its second label
  // Header 12, the name "a.example" 11 and its type and class 4, so the record starts at 27.
  const std::size_t owner_at = 12 + 11 + 4;
  struct Case {
    const char* what;
    // Offset 13 is the letter "a" and not a length byte. Offset 23 is just behind the name's final
    // zero. Both lie earlier in the message, so pointing backwards is not enough: the target must
    // be a place where a label was read.
    std::uint16_t target;
  } cases[] = {{"mid-label", 13},
               {"to itself", static_cast<std::uint16_t>(owner_at)},
               {"forward", static_cast<std::uint16_t>(owner_at + 2)},
               {"past the end", 0x3FFF},
               {"into the header", 4},
               {"at the question's type", 23}};
  for (const auto& c : cases) EXPECT_FALSE(parse(with_owner_pointer(c.target).span())) << c.what;
  // A pointer whose second byte is missing.
  Msg cut(1, 0, 1);
  cut.u8(0xC0);
  EXPECT_FALSE(parse(cut.span()));
  // A loop through earlier names: 12 -> label "a" then pointer back to 12.
  Msg loop(1, 0, 1);
  // Following this pointer would come back to the same label and pointer for ever, so it has to be
  // refused while the name is still being read.
  loop.u8(1).u8('a').pointer(12).u16(1).u16(1);
  EXPECT_FALSE(parse(loop.span()));
  // Extended label types 0x40 and 0x80.
  for (std::uint8_t b : {0x40, 0x80, 0x7F, 0xBF}) {
    Msg ext(1, 0, 1);
    ext.u8(b).u8(0).u16(1).u16(1);
    EXPECT_FALSE(parse(ext.span())) << int(b);
  }
}

TEST(DnsMessageParse, NameLengthAndStepBounds) {
  // 127 one-byte labels: 254 bytes before the final zero, 255 with it.
  std::string longest;
  for (int i = 0; i < 127; ++i) longest += i ? ".a" : "a";
  Msg ok(1, 0, 1);
  ok.question(longest);
  auto parsed = parse(ok.span());
  ASSERT_TRUE(parsed);
  // The parsed name keeps its length bytes and final zero, which is why it counts 255.
  EXPECT_EQ(parsed->questions[0].name.size(), 255u);
  // 256 bytes: labels worth 255 bytes before the zero.
  Msg too_long(1, 0, 1);
  // Three labels of 1 + 63 bytes and one of 1 + 62 make 192 + 63 = 255, and the zero brings it to
  // 256. Each label is legal, so only the total can be refused.
  too_long.question(std::string(63, 'x') + "." + std::string(63, 'x') + "." + std::string(63, 'x') + "." +
                    std::string(62, 'x'));
  // Checks the test's own arithmetic, so that the refusal below is known to come from the first
  // length over the limit.
  EXPECT_EQ(wire_name(std::string(63, 'x') + "." + std::string(63, 'x') + "." + std::string(63, 'x') + "." +
                      std::string(62, 'x'))
                .size(),
            256u);
  EXPECT_FALSE(parse(too_long.span()));
  // A label length past the end of the message.
  Msg label_cut(1, 0, 1);
  label_cut.u8(10).raw({'a', 'b'});
  EXPECT_FALSE(parse(label_cut.span()));

  // Build directly: records whose owners form the chain, so every pointer is marked when read.
  auto chained = [](int records) {
    Msg m(1, kFlagQr, 1, static_cast<std::uint16_t>(records));
    // The root name puts a single zero at offset 12, where the first record's pointer leads.
    m.question("");
    std::uint16_t previous = 12;
    for (int i = 0; i < records; ++i) {
      const auto at = static_cast<std::uint16_t>(m.b.size());
      // Each owner points at the owner before it. Type 99 with no data keeps other record rules
      // out of the way.
      m.pointer(previous).u16(99).u16(kClassIn).u32(0).u16(0);
      previous = at;
    }
    return m;
  };
  // The k-th record's owner follows k pointers and then the root's zero: k + 1 steps.
  EXPECT_TRUE(parse(chained(127).span()));
  // With 127 records the last owner takes 128 steps and passes. One more record makes 129, so the
  // bound lies at 128 steps for a name.
  EXPECT_FALSE(parse(chained(128).span()));
}

TEST(DnsMessageParse, OptRecordPlacementAndRdataRules) {
  auto query = [] {
    // Announces one additional record without writing it; each case below appends its own.
    Msg m(1, kFlagRd, 1, 0, 0, 1);
    m.question("example.com");
    return m;
  };
  auto with_opt = query();
  with_opt.opt(1232, 0x05000000);
  auto parsed = parse(with_opt.span());
  ASSERT_TRUE(parsed);
  // The top byte of 0x05000000 is the high part of the extended response code.
  EXPECT_EQ(parsed->extended_rcode_high, 5);

  Msg in_answer(1, kFlagQr, 1, 1);
  // The same record that is accepted among the additional records is refused in the answer
  // section.
  in_answer.question("example.com").opt(512);
  EXPECT_FALSE(parse(in_answer.span()));
  auto named = query();
  named.record("x", kTypeOpt, 512, 0, {});
  EXPECT_FALSE(parse(named.span()));
  Msg twice(1, 0, 1, 0, 0, 2);
  twice.question("example.com").opt(512).opt(512);
  EXPECT_FALSE(parse(twice.span()));

  struct Case {
    const char* what;
    std::uint16_t type;
    Bytes rdata;
    bool ok;
  };
  Bytes soa = wire_name("ns");
  auto mbox = wire_name("h");
  soa.insert(soa.end(), mbox.begin(), mbox.end());
  // Copied while soa holds just its two names, before the numbers are added. SOA data ends with
  // five 32-bit numbers, so 20 bytes are right and 19 are one short.
  Bytes soa_short = soa;
  soa.resize(soa.size() + 20, 0);
  soa_short.resize(soa_short.size() + 19, 0);
  Bytes mx{0, 10};
  auto ex = wire_name("mx");
  mx.insert(mx.end(), ex.begin(), ex.end());
  Bytes rrsig(18, 0);
  rrsig.insert(rrsig.end(), ex.begin(), ex.end());
  // Copied before the signature byte goes on: the 18 fixed bytes and the signer's name alone are
  // not a complete RRSIG.
  Bytes rrsig_bare = rrsig;
  rrsig.push_back(1);
  Bytes nsec = ex;
  Bytes nsec_ok = nsec;
  // Two windows, each a number, a length and that many bitmap bytes: window 0 with one byte,
  // window 1 with two.
  nsec_ok.insert(nsec_ok.end(), {0, 1, 0x40, 1, 2, 0, 0});
  Bytes nsec_order = nsec;
  // Window 1 appears twice. Numbers must rise from one window to the next, so a repeat is refused
  // like a step back.
  nsec_order.insert(nsec_order.end(), {1, 1, 0x40, 1, 1, 0});
  Bytes nsec_lone = nsec;
  // The 7 behind the first window is a window number without its length byte.
  nsec_lone.insert(nsec_lone.end(), {0, 1, 0x40, 7});
  Bytes nsec_wide = nsec;
  // A window covers 256 types, one bit each, so its bitmap has at most 32 bytes. All 33 bytes are
  // present, so the length itself is what fails.
  nsec_wide.insert(nsec_wide.end(), {0, 33});
  nsec_wide.resize(nsec_wide.size() + 33, 0);
  Bytes svcb{0, 1, 0};
  Bytes svcb_ok = svcb;
  // After the priority and the root target come the parameters: key 1 with the two bytes "h2",
  // then key 3 with no value. Keys must rise, which svcb_order breaks by putting 3 before 1.
  svcb_ok.insert(svcb_ok.end(), {0, 1, 0, 2, 'h', '2', 0, 3, 0, 0});
  Bytes svcb_order = svcb;
  svcb_order.insert(svcb_order.end(), {0, 3, 0, 0, 0, 1, 0, 0});
  const Case cases[] = {
      {"A of 4", kTypeA, {1, 2, 3, 4}, true},
      {"A of 5", kTypeA, {1, 2, 3, 4, 5}, false},
      {"AAAA of 15", kTypeAaaa, Bytes(15, 1), false},
      {"AAAA of 16", kTypeAaaa, Bytes(16, 1), true},
      {"CNAME exact", kTypeCname, ex, true},
      {"CNAME with a spare byte", kTypeCname, [&] { auto v = ex; v.push_back(0); return v; }(), false},
      {"SOA with 20", kTypeSoa, soa, true},
      {"SOA with 19", kTypeSoa, soa_short, false},
      {"MX", kTypeMx, mx, true},
      {"MX without preference", kTypeMx, {0}, false},
      {"SRV too short", kTypeSrv, {0, 0, 0, 0, 0}, false},
      {"TXT empty", kTypeTxt, {}, true},
      {"TXT strings", kTypeTxt, {2, 'h', 'i', 0}, true},
      {"TXT string past the end", kTypeTxt, {3, 'h', 'i'}, false},
      {"RRSIG with a byte after the signer", kTypeRrsig, rrsig, true},
      {"RRSIG ending with its signer", kTypeRrsig, rrsig_bare, false},
      {"NSEC bitmaps", kTypeNsec, nsec_ok, true},
      {"NSEC windows out of order", kTypeNsec, nsec_order, false},
      {"NSEC lone byte", kTypeNsec, nsec_lone, false},
      {"NSEC bitmap of 33", kTypeNsec, nsec_wide, false},
      {"SVCB params", kTypeSvcb, svcb_ok, true},
      {"HTTPS keys out of order", kTypeHttps, svcb_order, false},
      {"unknown type", 999, {1, 2, 3}, true},
  };
  for (const auto& c : cases) {
    Msg m(1, kFlagQr, 1, 1);
    // The stated data length matches the bytes, so a refusal comes from the rules for the record's
    // type. Types without rules, such as 999, accept any data.
    m.question("example.com").name("example.com").u16(c.type).u16(kClassIn).u32(1).u16(static_cast<std::uint16_t>(c.rdata.size()));
    m.b.insert(m.b.end(), c.rdata.begin(), c.rdata.end());
    EXPECT_EQ(parse(m.span()).has_value(), c.ok) << c.what;
  }
  for (std::size_t remainder = 1; remainder <= 3; ++remainder) {
    Msg m(1, 0, 1, 0, 0, 1);
    m.question("example.com").name("").u16(kTypeOpt).u16(512).u32(0).u16(static_cast<std::uint16_t>(4 + remainder));
    // One complete option with code 10 and no value. The 1 to 3 bytes left behind it are too few
    // for another 4-byte option header.
    m.raw({0, 10, 0, 0});
    m.b.resize(m.b.size() + remainder, 0);
    EXPECT_FALSE(parse(m.span())) << remainder;
  }
}

TEST(DnsMessageKeys, CaseFoldedDigestMatchesB3sum) {
  Msg lower(0x1234, kFlagRd, 1);
  lower.question("printer.local", kTypeAaaa);
  // 0x0800 changes the opcode. It must show in the key's opcode bits and leave the digest alone,
  // which covers only the question.
  Msg upper(0x1234, kFlagRd | 0x0800, 1);
  upper.question("PRINTER.Local", kTypeAaaa);
  auto a = question_key(lower.span(), false);
  auto b = question_key(upper.span(), false);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->digest, b->digest);
  EXPECT_EQ(a->id, 0x1234);
  EXPECT_EQ(a->opcode_bits, 0);
  EXPECT_EQ(b->opcode_bits, 0x0800);
  // The flag says whether a response is expected, and this message is a query.
  EXPECT_FALSE(question_key(lower.span(), true));
  EXPECT_FALSE(question_key(Message(lower.b).first(11), false));

  // The digest is BLAKE3 of u16 length, name, type, class: compare with Debian's b3sum.
  support::TempDir dir;
  const auto path = dir.path() / "key-input";
  // The length prefix is that of the encoded name: 1 + 7 for "printer", 1 + 5 for "local" and the
  // final zero make 15.
  Bytes input{0, 15};
  auto n = wire_name("printer.local");
  input.insert(input.end(), n.begin(), n.end());
  input.insert(input.end(), {0, 28, 0, 1});
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(input.data(), 1, input.size(), f);
    // Closing flushes the buffered bytes, so it must come before b3sum opens the file.
    std::fclose(f);
  }
  const std::string command = "b3sum --no-names " + path.string();
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[80] = {};
  // Where b3sum is not installed nothing is printed, and the test fails here instead of being
  // skipped.
  ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
  ::pclose(pipe);
  std::string hex;
  for (auto byte : a->digest) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", byte);
    hex += two;
  }
  // A 32-byte digest is 64 hex digits; the newline that fgets keeps is left out.
  EXPECT_EQ(hex, std::string(line, 64));
}

TEST(DnsMessageResponses, MatchingSummariesAndClassification) {
  Msg query(7, kFlagRd, 1);
  query.question("Example.COM");
  auto response = [](std::uint16_t id, std::uint16_t flags, const std::string& n, std::uint16_t an = 0) {
    Msg m(id, static_cast<std::uint16_t>(kFlagQr | flags), 1, an);
    m.question(n);
    // Writes at most one record, so an answer count other than 0 or 1 would make the message lie.
    if (an) m.record(n, kTypeA, kClassIn, 60, {192, 0, 2, 1});
    return m;
  };
  auto ok = validate_response(query.span(), response(7, kFlagRa, "example.com", 1).span());
  ASSERT_TRUE(ok) << ok.error().text();
  // 255 stands for "no failure class". The query asked for "Example.COM", so the match also shows
  // that letter case is ignored.
  EXPECT_EQ(*ok, (ResponseSummary{.answered = true, .response_code = 0, .failed = false, .failure_class = 255}));
  const char* mismatch = "VPN protocol error: strict Home DNS response does not match query";
  // One difference each: the ID, the name and the opcode.
  for (const auto& bad : {response(8, 0, "example.com"), response(7, 0, "example.org"), response(7, 0x0800, "example.com")}) {
    auto r = validate_response(query.span(), bad.span());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), mismatch);
  }
  auto not_response = response(7, 0, "example.com");
  not_response.b[2] &= 0x7F;
  EXPECT_EQ(validate_response(query.span(), not_response.span()).error().text(), mismatch);
  // The query is checked first: its error is reported although the second argument is no response
  // either.
  EXPECT_EQ(validate_response(Bytes{1}, query.span()).error().text(), "VPN protocol error: strict Home DNS query is malformed");

  struct Summary {
    std::uint16_t flags;
    bool failed;
    // A truncated response is not counted as failed even when it carries code 2, and NXDOMAIN (3)
    // is a valid answer. Codes 5 and 2 without truncation are failures of class 3.
    std::uint8_t failure_class;
  } summaries[] = {{kFlagTc | 2, false, 255}, {5, true, 3}, {3, false, 255}, {2, true, 3}};
  for (const auto& s : summaries) {
    auto r = response_summary(response(7, s.flags, "example.com").span());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->failed, s.failed) << s.flags;
    EXPECT_EQ(r->failure_class, s.failure_class) << s.flags;
  }
  // The extended code from OPT: BADVERS (16) with RCODE 0 is a failure.
  Msg badvers(7, kFlagQr, 1, 0, 0, 1);
  // The extended code is the OPT part shifted left by four, plus the header's four bits: 1 * 16 +
  // 0 = 16.
  badvers.question("example.com").opt(1232, 0x01000000);
  EXPECT_EQ(response_summary(badvers.span())->response_code, 16);
  EXPECT_EQ(response_summary(query.span()).error().text(), "VPN protocol error: Home DNS response is malformed");

  auto parsed = parse(query.span());
  ASSERT_TRUE(parsed);
  Msg soa_nodata(7, kFlagQr, 1, 0, 1);
  // The 22 zero bytes are two root names and the five 32-bit numbers, the shortest valid SOA data.
  soa_nodata.question("example.com").record("com", kTypeSoa, kClassIn, 60, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  // A query without RD, for the case where the response offers recursion that was not asked for.
  Msg norec(7, 0, 1);
  norec.question("example.com");
  auto parsed_norec = parse(norec.span());
  // The response's questions are compared with the query's as they are read: another type, a
  // second question, a name cut short; and a response past 512 bytes (a long TXT answer).
  Msg other_type(7, kFlagQr, 1, 1);
  other_type.question("example.com", kTypeAaaa).record("example.com", kTypeA, kClassIn, 60, {192, 0, 2, 1});
  Msg two_questions(7, kFlagQr, 2, 1);
  two_questions.question("example.com").question("example.com").record("example.com", kTypeA, kClassIn, 60, {192, 0, 2, 1});
  Bytes cut = response(7, 0, "example.com", 1).b;
  // Leaves the header and the first five bytes of the question's name.
  cut.resize(12 + 5);
  Msg long_answer(7, kFlagQr, 1, 1);
  // Three strings with a length byte each: 201 + 201 + 200 = 602 bytes of data.
  long_answer.question("example.com").name("example.com").u16(kTypeTxt).u16(kClassIn).u32(60).u16(602).u8(200);
  long_answer.b.insert(long_answer.b.end(), 200, 'x');
  long_answer.u8(200);
  long_answer.b.insert(long_answer.b.end(), 200, 'y');
  long_answer.u8(199);
  long_answer.b.insert(long_answer.b.end(), 199, 'z');
  Bytes long_other = long_answer.b;
  long_other[12 + 1] = 'f';  // "fxample.com"
  // Expected values: 0 for a usable answer, 1 for a believable "no such name or data", 2 for a
  // reply that settles nothing, 255 for one that does not belong to the query. An empty reply
  // earns 1 through the AA flag, an SOA record, or RA when the query had set RD; otherwise it gets
  // 2.
  struct Class {
    const char* what;
    const ParsedMessage* q;
    Bytes response;
    std::uint8_t expected;
  } classes[] = {
      {"answer", &*parsed, response(7, 0, "example.com", 1).b, 0},
      {"nxdomain", &*parsed, response(7, 3, "example.com").b, 1},
      {"servfail", &*parsed, response(7, 2, "example.com").b, 2},
      {"truncated", &*parsed, response(7, kFlagTc, "example.com", 1).b, 2},
      {"nodata without aa or soa, recursion offered", &*parsed, response(7, kFlagRa, "example.com").b, 1},
      {"nodata, recursion not offered", &*parsed, response(7, 0, "example.com").b, 2},
      {"nodata, not asked for recursion", &*parsed_norec, response(7, kFlagRa, "example.com").b, 2},
      {"nodata authoritative", &*parsed, response(7, kFlagAa, "example.com").b, 1},
      {"nodata with soa", &*parsed, soa_nodata.b, 1},
      {"other id", &*parsed, response(9, 0, "example.com", 1).b, 255},
      {"other question", &*parsed, response(7, 0, "example.net", 1).b, 255},
      {"garbage", &*parsed, Bytes{1, 2, 3}, 255},
      {"question in another case", &*parsed, response(7, 0, "EXAMPLE.Com", 1).b, 0},
      {"a longer name", &*parsed, response(7, 0, "example.com.x", 1).b, 255},
      {"a shorter name", &*parsed, response(7, 0, "example", 1).b, 255},
      {"other type", &*parsed, other_type.b, 255},
      {"two questions", &*parsed, two_questions.b, 255},
      {"question cut short", &*parsed, cut, 255},
      {"long answer", &*parsed, long_answer.b, 0},
      {"long answer to another question", &*parsed, long_other, 255},
  };
  // Guards the two long cases, which would lose their point if the message shrank to 512 bytes or
  // less.
  ASSERT_GT(long_answer.b.size(), 512u);
  for (const auto& c : classes) EXPECT_EQ(classify_response(*c.q, c.response), c.expected) << c.what;
}

TEST(DnsMessageReplies, ServfailAndPayloadClamp) {
  // Sets flags that a reply must keep (RD and the opcode) beside ones it must drop (AA and
  // 0x0040), and an OPT record that must not come back.
  Msg query(0xBEEF, kFlagRd | 0x0800 | kFlagAa | 0x0040, 1, 0, 0, 1);
  query.question("example.com").opt(8192);
  auto reply = servfail_response(query.span());
  ASSERT_TRUE(reply) << reply.error().text();
  // 0x8082 is QR, RA and response code 2. The expected message counts one question and no
  // additional record.
  Msg expected(0xBEEF, 0x8082 | 0x0800 | kFlagRd, 1);
  expected.question("example.com");
  EXPECT_EQ(*reply, expected.b);
  EXPECT_EQ(servfail_response(Bytes{}).error().text(), "VPN protocol error: strict Home DNS query length is invalid");

  auto clamped = clamp_udp_payload_size(query.span(), 0, 4096);
  ASSERT_TRUE(clamped);
  auto again = parse(*clamped);
  ASSERT_TRUE(again);
  // An OPT record without data has 11 bytes: owner 1, type 2, class 2, TTL 4 and length 2. Its
  // class therefore starts 8 bytes before the end.
  EXPECT_EQ((*clamped)[clamped->size() - 8], 0x10);  // the class field: 4096, behind the root owner and type
  EXPECT_EQ((*clamped)[clamped->size() - 7], 0x00);
  Msg small(1, 0, 1, 0, 0, 1);
  small.question("example.com").opt(1232);
  // 1232 already lies within 0 to 4096. No value means there is nothing to change, so a caller
  // goes on with the message it has.
  EXPECT_FALSE(clamp_udp_payload_size(small.span(), 0, 4096));
  auto raised = clamp_udp_payload_size(small.span(), 4096, 4096);
  ASSERT_TRUE(raised);
  Msg small4096(1, 0, 1, 0, 0, 1);
  small4096.question("example.com").opt(4096);
  EXPECT_EQ(*raised, small4096.b);
  Msg plain(1, 0, 1);
  plain.question("example.com");
  // No OPT record is added to a query that has none, even when the range demands at least 4096.
  EXPECT_FALSE(clamp_udp_payload_size(plain.span(), 4096, 4096));
  EXPECT_FALSE(clamp_udp_payload_size(Bytes(5, 0), 0, 4096));
}

TEST(DnsMessageMdns, LocalQuestionsAndAnswers) {
  auto q = [](const std::string& n, std::uint16_t type = kTypeA, std::uint16_t flags = kFlagRd) {
    Msg m(0x4242, flags, 1);
    m.question(n, type);
    return m;
  };
  EXPECT_TRUE(local_address_question(q("printer.local").span()));
  EXPECT_TRUE(local_address_question(q("Printer.LOCAL", kTypeAaaa).span()));
  // The bare name "local" counts as well. What matters is the last label, so "local.printer" is
  // refused further down.
  EXPECT_TRUE(local_address_question(q("local").span()));
  EXPECT_FALSE(local_address_question(q("printer.local", kTypeTxt).span()));
  EXPECT_FALSE(local_address_question(q("local.printer").span()));
  EXPECT_FALSE(local_address_question(q("").span()));
  EXPECT_FALSE(local_address_question(q("printer.local", kTypeA, kFlagQr).span()));
  EXPECT_FALSE(local_address_question(q("printer.local", kTypeA, 0x0800).span()));

  const auto query = q("Printer.local");
  // 0x8001 is the Internet class with the mDNS cache-flush bit on top, which must be ignored for
  // matching and cleared in the reply.
  auto mdns = [](std::vector<std::pair<std::uint32_t, Bytes>> answers, std::uint16_t cls = 0x8001,
                 std::uint16_t flags = kFlagQr | kFlagAa) {
    Msg m(0x4242, flags, 1, static_cast<std::uint16_t>(answers.size()));
    m.question("printer.local");
    for (auto& [ttl, rdata] : answers) {
      m.name("PRINTER.local").u16(kTypeA).u16(cls).u32(ttl).u16(static_cast<std::uint16_t>(rdata.size()));
      m.b.insert(m.b.end(), rdata.begin(), rdata.end());
    }
    return m;
  };
  auto reply = answer_from_mdns(query.span(), mdns({{120, {192, 168, 77, 20}}}).span());
  ASSERT_TRUE(reply);
  auto parsed = parse(*reply);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->flags, kFlagQr | kFlagRa | kFlagRd);
  EXPECT_EQ(parsed->answer_count, 1);
  Msg expected(0x4242, kFlagQr | kFlagRa | kFlagRd, 1, 1);
  // The reply is built anew and not copied. The question keeps the query's spelling, the record's
  // owner is in lower case, the class is plain, AA is gone and the TTL of 120 has become 10.
  expected.question("Printer.local").record("printer.local", kTypeA, kClassIn, 10, {192, 168, 77, 20});
  EXPECT_EQ(*reply, expected.b);

  // From here one thing is wrong at a time: a link-local address, address data of six bytes, a TTL
  // of zero, a class other than Internet, an error code, and truncation.
  EXPECT_FALSE(answer_from_mdns(query.span(), mdns({{120, {169, 254, 1, 1}}}).span()));
  EXPECT_FALSE(answer_from_mdns(query.span(), mdns({{120, {192, 168, 77, 20, 1, 2}}}).span()));
  EXPECT_FALSE(answer_from_mdns(query.span(), mdns({{0, {192, 168, 77, 20}}}).span()));
  EXPECT_FALSE(answer_from_mdns(query.span(), mdns({{120, {192, 168, 77, 20}}}, 0x8003).span()));
  EXPECT_FALSE(answer_from_mdns(query.span(), mdns({{120, {192, 168, 77, 20}}}, 1, kFlagQr | 3).span()));
  EXPECT_FALSE(answer_from_mdns(query.span(), mdns({{120, {192, 168, 77, 20}}}, 1, kFlagQr | kFlagTc).span()));
  // Skipped addresses do not stop the walk; the second record is used.
  auto second = answer_from_mdns(query.span(), mdns({{5, {127, 0, 0, 1}}, {5, {10, 0, 0, 9}}}).span());
  ASSERT_TRUE(second);
  EXPECT_EQ(parse(*second)->answer_count, 1);
  std::vector<std::pair<std::uint32_t, Bytes>> twenty;
  for (std::uint8_t i = 1; i <= 20; ++i) twenty.push_back({60, {10, 0, 0, i}});
  auto many = answer_from_mdns(query.span(), mdns(twenty).span());
  ASSERT_TRUE(many);
  // All 20 addresses are usable, but a reply carries at most 16.
  EXPECT_EQ(parse(*many)->answer_count, 16);
  // Another ID is not an answer to this query.
  auto other = mdns({{120, {192, 168, 77, 20}}});
  other.b[1] ^= 1;
  EXPECT_FALSE(answer_from_mdns(query.span(), other.span()));
}

// The forms that take a message's parse answer as the ones that walk the message themselves, for
// each message of the table cut short at every length: the strict check (its error text too),
// the payload clamp for each range the Home DNS path uses, and the local question.
TEST(DnsMessageParse, OneParseFormsAnswerAsTheWalksDo) {
  std::vector<std::pair<const char*, Bytes>> table;
  // The message is passed by value because the chained writers return a reference to a temporary.
  // The copy belongs to add, which can move its bytes into the table.
  auto add = [&](const char* name, Msg m) { table.emplace_back(name, std::move(m.b)); };
  add("plain query", Msg(1, kFlagRd, 1).question("www.example.test"));
  for (std::uint16_t size : {0, 512, 1232, 4096, 8192, 65535}) {
    add("payload size", Msg(2, kFlagRd, 1, 0, 0, 1).question("www.example.test").opt(size));
  }
  add("local A", Msg(3, kFlagRd, 1).question("printer.local"));
  add("local AAAA, upper case, with OPT", Msg(4, 0, 1, 0, 0, 1).question("Printer.LOCAL", kTypeAaaa).opt(9000));
  add("QR set", Msg(5, kFlagQr, 1, 0, 0, 1).question("a.test").opt(8192));
  add("TC set", Msg(6, kFlagTc, 1).question("a.test"));
  add("two questions", Msg(7, 0, 2, 0, 0, 1).question("a.test").question("b.test").opt(8192));
  add("OPT in the answer section", Msg(8, 0, 1, 1).question("a.test").opt(8192));
  add("two OPT records", Msg(9, 0, 1, 0, 0, 2).question("a.test").opt(8192).opt(512));
  add("OPT with an owner", Msg(10, 0, 1, 0, 0, 1).question("a.test").record("a.test", kTypeOpt, 8192, 0, {}));
  add("pointer to the question", Msg(11, 0, 2, 0, 0, 1).question("a.test").pointer(12).u16(kTypeA).u16(kClassIn).opt(8192));
  // The first range can only lower a size, the second sets it to 4096 exactly, and the third moves
  // it either way: 8192 comes down to 1232 and 0 goes up to 512.
  const std::pair<std::uint16_t, std::uint16_t> ranges[] = {{0, 4096}, {4096, 4096}, {512, 1232}};
  for (const auto& [name, whole] : table) {
    for (std::size_t length = 0; length <= whole.size(); ++length) {
      const Message m(whole.data(), length);
      const auto parsed = parse(m);
      const auto walked = parse_strict_query(m);
      // Takes the parse result even when it failed, since the strict check has to report the same
      // error for it.
      const auto checked = check_strict_query(m, parsed);
      ASSERT_EQ(walked.has_value(), checked.has_value()) << name << " cut at " << length;
      if (!walked) {
        EXPECT_EQ(walked.error().text(), checked.error().text()) << name << " cut at " << length;
      }
      const auto local = local_address_question(m);
      // When the parse failed the raw form must find no local question either.
      ASSERT_EQ(local.has_value(), parsed && local_address_question(*parsed) != nullptr) << name << " cut at " << length;
      if (local) {
        EXPECT_EQ(*local, *local_address_question(*parsed)) << name;
      }
      // The remaining form needs a finished parse to work on.
      if (!parsed) continue;
      for (const auto& [least, most] : ranges) {
        EXPECT_EQ(clamp_udp_payload_size(m, least, most), clamp_udp_payload_size(m, *parsed, least, most))
            << name << " cut at " << length << " into [" << least << ", " << most << "]";
      }
    }
  }
}

// A 64 KiB response whose records all reuse one 127-pointer chain still parses, record by record.
TEST(DnsMessageParse, SharedPointerChainAcrossManyRecords) {
  Msg m(1, kFlagQr, 1, 0);
  m.question("");
  std::uint16_t previous = 12;
  std::uint16_t records = 0;
  // 126 links, so that a record pointing at the last one follows 127 pointers and then the zero:
  // 128 steps, the most a name may take. One more link would fail all the records that follow.
  for (int i = 0; i < 126; ++i, ++records) {
    const auto at = static_cast<std::uint16_t>(m.b.size());
    m.pointer(previous).u16(99).u16(kClassIn).u32(0).u16(0);
    previous = at;
  }
  while (m.b.size() + 12 <= 65'535) {
    // previous no longer moves, so the records all enter the same chain. The step bound must count
    // for each name afresh, not for the whole message.
    m.pointer(previous).u16(99).u16(kClassIn).u32(0).u16(0);
    ++records;
  }
  // The header was written with no answers, as the number is known only now. 12 + 5 bytes of
  // header and question leave room for 5459 records.
  m.b[6] = static_cast<std::uint8_t>(records >> 8);
  m.b[7] = static_cast<std::uint8_t>(records);
  ASSERT_GT(records, 5000);
  EXPECT_TRUE(parse(m.span()));
}

// Seeded, bounded mutation of valid messages through every entry point; what parses strictly
// must answer its own SERVFAIL, and nothing may crash under the sanitizers.
TEST(DnsMessageFuzz, MutatedMessagesThroughEveryOperation) {
  std::vector<Bytes> corpus;
  {
    Msg a(1, kFlagRd, 1, 0, 0, 1);
    corpus.push_back(a.question("www.Example.com").opt(8192).b);
    Msg b(2, kFlagQr | kFlagAa, 1, 2, 1, 0);
    b.question("printer.local").pointer(12).u16(kTypeA).u16(0x8001).u32(120).u16(4).raw({192, 168, 77, 20});
    // Offset 20 is the second label of "printer.local", so the owner is "local"; the alias data is
    // itself a pointer to the full name.
    b.pointer(20).u16(kTypeCname).u16(1).u32(5).u16(2).pointer(12);
    b.record("local", kTypeSoa, 1, 9, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    corpus.push_back(b.b);
    Msg c(3, kFlagQr, 1, 1, 0, 1);
    c.question("x.y", kTypeHttps).pointer(12).u16(kTypeHttps).u16(1).u32(1).u16(9).raw({0, 1, 0, 0, 1, 0, 1, 'h', 0});
    corpus.push_back(c.opt(512).b);
  }
  // A fixed seed makes a failing run repeat exactly.
  std::mt19937_64 rng(0x5EED'D115);
  std::size_t iterations = 10'000;
  // Text that is not a number reads as 0. The loop then does not run and the last check fails, so
  // a bad setting does not pass unnoticed.
  if (const char* v = std::getenv("DNS_FUZZ_ITERATIONS")) iterations = std::strtoull(v, nullptr, 10);
  std::size_t strict = 0;
  for (std::size_t i = 0; i < iterations; ++i) {
    Bytes m = corpus[rng() % corpus.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    // An edit may cut the message to nothing, and the next one would then take a remainder by
    // zero.
    for (int e = 0; e < edits && !m.empty(); ++e) {
      switch (rng() % 5) {
        case 0: m[rng() % m.size()] = static_cast<std::uint8_t>(rng()); break;
        case 1: m[rng() % m.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
        case 2: m.resize(rng() % (m.size() + 1)); break;
        // Inserts a byte whose top bits mark a pointer and shifts what follows, which disturbs
        // offsets and counts together.
        case 3: m.insert(m.begin() + static_cast<std::ptrdiff_t>(rng() % (m.size() + 1)), static_cast<std::uint8_t>(0xC0 | (rng() % 64))); break;
        // Aims behind the header with values below 64, which read as label lengths, so the damage
        // gets past the first checks more often.
        default: if (m.size() > 12) m[12 + rng() % (m.size() - 12)] = static_cast<std::uint8_t>(rng() % 64); break;
      }
    }
    const Message msg(m);
    auto parsed = parse(msg);
    (void)question_key(msg, false);
    (void)question_key(msg, true);
    (void)response_summary(msg);
    (void)clamp_udp_payload_size(msg, 0, 4096);
    (void)local_address_question(msg);
    (void)answer_from_mdns(corpus[0], msg);
    (void)answer_from_mdns(msg, corpus[1]);
    (void)validate_response(corpus[0], msg);
    if (parsed) (void)classify_response(*parsed, corpus[1]);
    ASSERT_EQ(parse_strict_query(msg).has_value(), check_strict_query(msg, parsed).has_value());
    if (parsed) {
      ASSERT_EQ(clamp_udp_payload_size(msg, 4096, 4096), clamp_udp_payload_size(msg, *parsed, 4096, 4096));
      ASSERT_EQ(local_address_question(msg).has_value(), local_address_question(*parsed) != nullptr);
    }
    // A strictly valid query must get a SERVFAIL that matches it in the response check, carries
    // code 2 and gives the same question digest when read as a response.
    if (parse_strict_query(msg)) {
      ++strict;
      auto failure = servfail_response(msg);
      ASSERT_TRUE(failure);
      auto summary = validate_response(msg, *failure);
      ASSERT_TRUE(summary) << summary.error().text();
      EXPECT_EQ(summary->response_code, 2);
      ASSERT_TRUE(question_key(msg, false));
      EXPECT_EQ(question_key(msg, false)->digest, question_key(*failure, true)->digest);
    }
  }
  // Without a single strict message the checks in the block above would never have run.
  EXPECT_GT(strict, 0u);
}

}  // namespace dns_message_test
}  // namespace mesh_vpn::userspace_stack::dns_message
