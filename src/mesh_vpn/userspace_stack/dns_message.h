// The strict DNS message codec of the Home name services: it parses the messages that travel
// between a paired device, the host and the home network's resolvers, matches answers to their
// queries by a question key, and builds the few replies the host writes itself (SERVFAIL, the
// unicast answer made from a multicast DNS response).
//
//   if (auto ok = dns_message::parse_strict_query(query); !ok) return std::unexpected(ok.error());
//   auto key = dns_message::question_key(query, /*expect_response=*/false);
//   auto summary = dns_message::validate_response(query, response);   // ResponseSummary or Protocol
//
// Pure: byte strings in, values out; no state between calls, no locks, no I/O. A parse succeeds
// completely or yields nothing. It is stricter than RFC 1035: a compression pointer must point
// backwards at a position this parse already read as a label length, a pointer or a final zero;
// trailing bytes, a misplaced or second OPT record and RDATA of a known type that does not fill
// its length exactly all make the whole message malformed. Names are the decompressed wire form
// with ASCII letters lower-cased, at most 255 bytes and 128 steps (labels, pointers, final zero).
// Every parse allocates one position stamp per message byte, so a pointer chain shared by many
// records costs the same per record as a plain name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/userspace_gateway/home_dns.h"

namespace mesh_vpn::userspace_stack::dns_message {

using Bytes = std::vector<std::uint8_t>;
using Message = std::span<const std::uint8_t>;

inline constexpr std::uint16_t kFlagQr = 0x8000;
inline constexpr std::uint16_t kFlagOpcode = 0x7800;
inline constexpr std::uint16_t kFlagAa = 0x0400;
inline constexpr std::uint16_t kFlagTc = 0x0200;
inline constexpr std::uint16_t kFlagRd = 0x0100;
inline constexpr std::uint16_t kFlagRa = 0x0080;
inline constexpr std::uint16_t kFlagRcode = 0x000F;

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeNs = 2;
inline constexpr std::uint16_t kTypeCname = 5;
inline constexpr std::uint16_t kTypeSoa = 6;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeMx = 15;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeSrv = 33;
inline constexpr std::uint16_t kTypeDname = 39;
inline constexpr std::uint16_t kTypeOpt = 41;
inline constexpr std::uint16_t kTypeRrsig = 46;
inline constexpr std::uint16_t kTypeNsec = 47;
inline constexpr std::uint16_t kTypeSvcb = 64;
inline constexpr std::uint16_t kTypeHttps = 65;
inline constexpr std::uint16_t kClassIn = 1;

// Failure classes of a Home DNS query: a failing response, a timeout, a transport or a protocol
// failure, and none.
inline constexpr std::uint8_t kFailureTimeout = 0;
inline constexpr std::uint8_t kFailureTransport = 1;
inline constexpr std::uint8_t kFailureProtocol = 2;
inline constexpr std::uint8_t kFailureResponse = 3;
inline constexpr std::uint8_t kNoFailure = 255;

// How an upstream datagram relates to a query (classify_response).
inline constexpr std::uint8_t kPositiveAnswer = 0;
inline constexpr std::uint8_t kNegativeAnswer = 1;
inline constexpr std::uint8_t kUnusableResponse = 2;
inline constexpr std::uint8_t kNotAResponse = 255;

struct Question {
  Bytes name;  // lower-cased wire form, final zero included
  std::uint16_t qtype = 0;
  std::uint16_t qclass = 0;
  friend bool operator==(const Question&, const Question&) = default;
};

struct ParsedMessage {
  std::vector<Question> questions;
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::uint16_t answer_count = 0;  // ANCOUNT as read
  bool authority_has_soa = false;
  std::uint8_t extended_rcode_high = 0;  // top byte of the OPT record's TTL, 0 without one
  // Where the OPT record's class (the advertised UDP payload size) stands, with one.
  std::optional<std::size_t> payload_size_at;
  // (flags & 0x000F) | (extended_rcode_high << 4)
  std::uint16_t response_code() const;
};

// The digest is BLAKE3 over the name's length (u16 big-endian), the name, the type and the class
// (u16 big-endian each); id and opcode bits are carried beside it.
using QuestionKey = userspace_gateway::home_dns::DnsQuestionKey;

struct ResponseSummary {
  bool answered = false;
  std::uint16_t response_code = 0;
  bool failed = false;
  std::uint8_t failure_class = kNoFailure;
  friend bool operator==(const ResponseSummary&, const ResponseSummary&) = default;
};

// The full strict parse; nothing for any broken rule.
std::optional<ParsedMessage> parse(Message message);

// A device's query: 1 to 65,535 bytes ("strict Home DNS query length is invalid"), parses
// ("strict Home DNS query is malformed"), QR and TC clear with one question ("strict Home DNS
// requires one complete question"). All `Protocol`.
[[nodiscard]] common::Result<void, VpnError> parse_strict_query(Message query);
// The same check of `query` given its full parse (nothing when it did not parse), so that one
// parse serves the check and what follows it.
[[nodiscard]] common::Result<void, VpnError> check_strict_query(Message query, const std::optional<ParsedMessage>& parsed);

// The summary of `response` when it answers `query`; `Protocol` "strict Home DNS query is
// malformed" or "strict Home DNS response does not match query".
[[nodiscard]] common::Result<ResponseSummary, VpnError> validate_response(Message query, Message response);

// The summary of a response alone: it must parse, have QR set and one question, else `Protocol`
// "Home DNS response is malformed".
[[nodiscard]] common::Result<ResponseSummary, VpnError> response_summary(Message response);

// The key of the first question; nothing when the message is short, its QR bit is not
// `expect_response`, QDCOUNT is not 1 or the question does not parse. Reads nothing behind it.
std::optional<QuestionKey> question_key(Message message, bool expect_response);

// The host's SERVFAIL to a strict query: its header and question, QR, opcode, RD and RA set,
// RCODE 2, every other section dropped. The strict check's errors, then `Protocol` "strict Home
// DNS query is malformed" or "strict Home DNS question is malformed".
[[nodiscard]] common::Result<Bytes, VpnError> servfail_response(Message query);

// The message with its OPT record's advertised UDP payload size clamped into [min, max]: a changed
// copy, or nothing when the message stands as it is (no OPT record, a walk that fails, or a size
// already inside). min > max is a programming error and aborts.
std::optional<Bytes> clamp_udp_payload_size(Message message, std::uint16_t min, std::uint16_t max);
// The same for a message that parsed, as `parsed`, with no second walk.
std::optional<Bytes> clamp_udp_payload_size(Message message, const ParsedMessage& parsed, std::uint16_t min,
                                            std::uint16_t max);

// The question of a standard query that multicast DNS can answer: one question of class IN, type
// A or AAAA, whose name's last label is "local".
std::optional<Question> local_address_question(Message query);
// The same rule on a query's parse: its question when the rule holds.
const Question* local_address_question(const ParsedMessage& query);

// The unicast reply to the device's query built from one mDNS responder datagram: its usable
// unicast addresses (at most 16, TTL at most 10 s), or nothing.
std::optional<Bytes> answer_from_mdns(Message query, Message mdns_response);

// 0 positive answer, 1 negative answer, 2 unusable response, 255 not a response to `query`.
std::uint8_t classify_response(const ParsedMessage& query, Message response);

// An address (4 or 16 bytes) a device can reach as an answer: not unspecified, broadcast,
// loopback, link-local or multicast.
bool usable_unicast(std::span<const std::uint8_t> address);

// The summary rule shared by validate_response and response_summary.
ResponseSummary summarize(const ParsedMessage& response);

}  // namespace mesh_vpn::userspace_stack::dns_message
