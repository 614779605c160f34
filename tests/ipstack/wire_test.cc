// The wire formats against scapy: crafted packets parse or fail as the stack's rules say, emits
// equal scapy's bytes, and no parse reads past the end of its buffer.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "ipstack/wire/hop_by_hop.h"
#include "ipstack/wire/icmp.h"
#include "ipstack/wire/ip.h"
#include "ipstack/wire/tcp.h"
#include "ipstack/wire/udp.h"
#include "support/guarded_buffer.h"

namespace ipstack_wire_test {

using namespace ipstack::wire;
using Bytes = std::vector<std::uint8_t>;

const Ipv4Address kS4{{10, 0, 0, 2}}, kD4{{10, 0, 0, 1}};
const Ipv6Address kS6{{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};
const Ipv6Address kD6{{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};

// The oracle's cases by name; empty with a reason when scapy is not there.
struct Oracle {
  std::map<std::string, Bytes> cases;
  std::string missing;  // scapy cannot be imported: the tests skip
  std::string broken;   // the oracle itself failed: the tests fail
};

const Oracle& oracle() {
  static const Oracle o = [] {
    Oracle r;
    std::string cmd = std::string(IPSTACK_ORACLE_PYTHON) + " " + IPSTACK_ORACLE_SCRIPT + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return r.missing = "cannot start the oracle", r;
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int status = ::pclose(p);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return r.missing = out, r;
    if (status != 0) return r.broken = "the scapy oracle failed: " + out, r;
    std::size_t at = 0;
    while (at < out.size()) {
      std::size_t nl = out.find('\n', at);
      std::string line = out.substr(at, nl - at);
      at = nl == std::string::npos ? out.size() : nl + 1;
      std::size_t sp = line.find(' ');
      if (sp == std::string::npos) continue;
      Bytes b;
      for (std::size_t i = sp + 1; i + 1 < line.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
      r.cases[line.substr(0, sp)] = b;
    }
    return r;
  }();
  return o;
}

#define REQUIRE_ORACLE()                                                 \
  do {                                                                   \
    if (!oracle().broken.empty()) FAIL() << oracle().broken;             \
    if (!oracle().missing.empty()) GTEST_SKIP() << oracle().missing;     \
  } while (false)

const Bytes& packet(const std::string& name) {
  auto it = oracle().cases.find(name);
  if (it == oracle().cases.end()) {
    ADD_FAILURE() << "no oracle case " << name;
    static const Bytes empty;
    return empty;
  }
  return it->second;
}

// One packet through the parses the stack's input runs: the IP header, then its upper layer.
struct Decoded {
  std::optional<Ipv4Repr> v4;
  std::optional<Ipv6Repr> v6;
  std::optional<UdpRepr> udp;
  std::span<const std::uint8_t> udp_payload;
  std::optional<TcpRepr> tcp;
  std::optional<Icmpv4Repr> icmp4;
  std::optional<Icmpv6Repr> icmp6;
  std::optional<Ipv6HopByHopRepr> hbh;
  bool ok = false;
};

Decoded decode(std::span<const std::uint8_t> bytes, const ChecksumModes& caps = {}) {
  Decoded d;
  IpAddress src, dst;
  IpProtocol proto{};
  std::span<const std::uint8_t> payload;
  if (!bytes.empty() && (bytes[0] >> 4) == 4) {
    auto p = Ipv4Packet::new_checked(bytes);
    if (!p) return d;
    auto r = Ipv4Repr::parse(*p, caps);
    if (!r) return d;
    d.v4 = *r, src = r->src_addr, dst = r->dst_addr, proto = r->next_header, payload = p->payload();
  } else {
    auto p = Ipv6Packet::new_checked(bytes);
    if (!p) return d;
    auto r = Ipv6Repr::parse(*p);
    if (!r) return d;
    d.v6 = *r, src = r->src_addr, dst = r->dst_addr, proto = r->next_header, payload = p->payload();
  }
  switch (proto) {
    case IpProtocol::Udp: {
      auto p = UdpPacket::new_checked(payload);
      if (!p) return d;
      auto r = UdpRepr::parse(*p, src, dst, caps);
      if (!r) return d;
      d.udp = *r, d.udp_payload = p->payload();
      break;
    }
    case IpProtocol::Tcp: {
      auto p = TcpPacket::new_checked(payload);
      if (!p) return d;
      auto r = TcpRepr::parse(*p, src, dst, caps);
      if (!r) return d;
      d.tcp = *r;
      break;
    }
    case IpProtocol::Icmp: {
      auto p = Icmpv4Packet::new_checked(payload);
      if (!p) return d;
      auto r = Icmpv4Repr::parse(*p, caps);
      if (!r) return d;
      d.icmp4 = *r;
      break;
    }
    case IpProtocol::Icmpv6: {
      auto p = Icmpv6Packet::new_checked(payload);
      if (!p) return d;
      auto r = Icmpv6Repr::parse(*p, src, dst, caps);
      if (!r) return d;
      d.icmp6 = *r;
      break;
    }
    case IpProtocol::HopByHop: {
      auto ext = Ipv6ExtHeader::new_checked(payload);
      if (!ext) return d;
      auto head = Ipv6ExtHeaderRepr::parse(*ext);
      if (!head) return d;
      auto h = Ipv6HopByHopHeader::new_checked(head->data);
      if (!h) return d;
      auto r = Ipv6HopByHopRepr::parse(*h);
      if (!r) return d;
      d.hbh = *r;
      break;
    }
    default:
      break;
  }
  d.ok = true;
  return d;
}

struct ParseCase {
  const char* name;
  bool parses;
  std::function<void(const Decoded&)> check = [](const Decoded&) {};
};

TEST(WireFormats, CraftedPacketsParseOrFailAsTheRulesSay) {
  REQUIRE_ORACLE();
  const ParseCase cases[] = {
      {"ipv4_trailing", true, [](const Decoded& d) {
         EXPECT_EQ(d.v4->payload_len, 13u);
         EXPECT_EQ(d.udp_payload.size(), 5u);  // trailing bytes past the total length are not the packet's
       }},
      {"ipv4_options", true, [](const Decoded& d) { EXPECT_EQ(d.udp->dst_port, 9); }},
      {"ipv4_more_fragments", false},
      {"ipv4_offset_8", false},
      {"ipv4_bad_checksum", false},
      {"udp4_zero_checksum", true, [](const Decoded& d) { EXPECT_EQ(d.udp->src_port, 5); }},
      {"udp6_zero_checksum", false},
      {"udp_dst_port_0", false},
      {"udp_length_7", false},
      {"udp_length_past_buffer", false},
      {"udp_bad_checksum", false},
      {"udp_zero_sum_emit", true},
      {"tcp_syn_fin", false},
      {"tcp_fin_rst", false},
      {"tcp_src_port_0", false},
      {"tcp_dst_port_0", false},
      {"tcp_bad_checksum", false},
      {"tcp_window_scale_15", true, [](const Decoded& d) {
         EXPECT_EQ(d.tcp->window_scale, std::optional<std::uint8_t>(14));
         EXPECT_EQ(d.tcp->control, TcpControl::Syn);
       }},
      {"tcp_sack_4_blocks", true, [](const Decoded& d) {
         using R = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
         EXPECT_EQ(d.tcp->sack_ranges[0], R({1, 2}));
         EXPECT_EQ(d.tcp->sack_ranges[2], R({5, 6}));
         EXPECT_EQ(d.tcp->ack_number, SeqNumber(5));
       }},
      {"tcp_sack_length_12", false},
      {"tcp_mss_cut_short", false},
      {"tcp_timestamps_length_6", true, [](const Decoded& d) {
         EXPECT_FALSE(d.tcp->timestamp.has_value());
         EXPECT_EQ(d.tcp->payload.size(), 3u);
       }},
      {"icmp_timestamp_request", false},
      {"icmp_echo_code_1", false},
      {"icmp_unreachable_short_quote", false},
      {"icmp_unreachable", true, [](const Decoded& d) {
         const auto& e = std::get<Icmpv4Error>(d.icmp4->message);
         EXPECT_EQ(e.code, 3);
         EXPECT_EQ(e.header.src_addr, kD4);
         EXPECT_EQ(e.header.hop_limit, 9);
         EXPECT_EQ(e.header.next_header, IpProtocol::Udp);
         EXPECT_EQ(e.data.size(), 8u);
       }},
      {"icmp6_neighbor_solicitation", false},
      {"icmp6_type_200", false},
      {"icmp6_too_big_code_1", false},
      {"icmp6_unreachable", true, [](const Decoded& d) {
         const auto& e = std::get<Icmpv6Error>(d.icmp6->message);
         EXPECT_EQ(e.code, 4);
         EXPECT_EQ(e.header.payload_len, 8u);
         EXPECT_EQ(e.header.hop_limit, 3);
         EXPECT_EQ(e.data.size(), 8u);
       }},
      {"hbh_six_pad1", true, [](const Decoded& d) { EXPECT_EQ(d.hbh->options.size(), 4u); }},
      {"hbh_router_alert_length_3", false},
      {"hbh_router_alert_2", true, [](const Decoded& d) {
         const auto& alert = std::get<HopByHopOption::Alert>(d.hbh->options.at(0).option);
         EXPECT_EQ(alert.value, static_cast<std::uint16_t>(RouterAlert::ActiveNetworks));
         EXPECT_EQ(d.hbh->options[0].display(), "IPv6 Option RouterAlert value=ActiveNetworks");
       }},
      {"mld_query", true, [](const Decoded& d) {
         const auto& q = std::get<MldQuery>(d.icmp6->message);
         EXPECT_EQ(q.max_resp_code, 1000);
         EXPECT_EQ(q.mcast_addr.octets[0], 0xff);
         EXPECT_TRUE(q.s_flag);
         EXPECT_EQ(q.qrv, 2);
         EXPECT_EQ(q.qqic, 125);
         EXPECT_EQ(q.num_srcs, 1);
         EXPECT_EQ(q.data.size(), 16u);
       }},
  };
  auto capture = std::make_shared<common::log::CaptureSink>();
  common::log::install(*common::log::Filter::parse("trace"), {capture});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d = decode(packet(c.name));
    ASSERT_EQ(d.ok, c.parses);
    if (d.ok) c.check(d);
  }
  // A fifth hop-by-hop option and a window scale above 14 each write one line.
  std::size_t hbh_lines = 0, scale_lines = 0;
  for (const auto& r : capture->records()) {
    hbh_lines += r.message == "error when parsing hop-by-hop options: IPv6 Option Pad1 ";
    scale_lines += r.message == "10.0.0.2:1000:10.0.0.1:80: parsed window scaling factor >14, setting to 14";
  }
  EXPECT_EQ(hbh_lines, 1u);
  EXPECT_EQ(scale_lines, 1u);
  EXPECT_TRUE(capture->contains("sACK with >3 blocks, truncating to 3"));
  common::log::install(*common::log::Filter::parse("warn"), {});
  // A header length below 20 bytes would put the payload over the header: refused.
  Bytes short_header = packet("ipv4_trailing");
  short_header[0] = 0x44;
  EXPECT_FALSE(decode(short_header, ChecksumModes::none()).ok);
  // A protocol number the stack does not know passes through unchanged.
  Bytes other = packet("ipv4_trailing");
  other[9] = 200;
  Decoded passed = decode(other, ChecksumModes::none());
  ASSERT_TRUE(passed.ok);
  EXPECT_EQ(static_cast<int>(passed.v4->next_header), 200);
  // The same checksum-bad packets pass when verification is off: the refusal was the checksum's.
  EXPECT_TRUE(decode(packet("ipv4_bad_checksum"), ChecksumModes::none()).ok);
  EXPECT_TRUE(decode(packet("tcp_bad_checksum"), ChecksumModes::none()).ok);
  EXPECT_TRUE(decode(packet("udp_bad_checksum"), ChecksumModes::none()).ok);
}

Bytes emitted(std::size_t len, const std::function<void(std::span<std::uint8_t>)>& emit) {
  Bytes out(len, 0);
  emit(out);
  return out;
}

TEST(WireFormats, EmitsEqualScapysBytes) {
  REQUIRE_ORACLE();
  const ChecksumModes caps;
  const Bytes ten(10, 0);
  Ipv4Repr ip{kS4, kD4, IpProtocol::Udp, 10, 20};
  Bytes ip_out(ip.buffer_len(), 0);
  ip.emit(ip_out, caps);
  EXPECT_EQ(ip_out, packet("ipv4_emit"));  // identification 0, Don't Fragment

  const std::string hello = "hello, world!";
  auto text = [](const std::string& s) { return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  UdpRepr udp{40000, 53};
  EXPECT_EQ(emitted(20, [&](auto o) { udp.emit(o, kS4, kD4, text(hello).first(12), caps); }), packet("udp4_emit"));
  EXPECT_EQ(emitted(21, [&](auto o) { udp.emit(o, kS6, kD6, text(hello), caps); }), packet("udp6_emit"));
  // A sum of zero goes out as 0xFFFF.
  const Bytes& zero_payload = packet("udp_zero_sum_payload");
  Bytes zero_full = emitted(30, [&](auto o) {
    Ipv4Repr{kS4, kD4, IpProtocol::Udp, 10, 64}.emit(o.first(20), caps);
    UdpRepr{7, 9}.emit(o.subspan(20), kS4, kD4, zero_payload, caps);
  });
  const Bytes& scapy_zero = packet("udp_zero_sum_emit");
  EXPECT_EQ(Bytes(zero_full.begin() + 20, zero_full.end()), Bytes(scapy_zero.begin() + 20, scapy_zero.end()));
  EXPECT_EQ(zero_full[26], 0xFF);
  EXPECT_EQ(zero_full[27], 0xFF);

  TcpRepr synack;
  synack.src_port = 80, synack.dst_port = 1000, synack.control = TcpControl::Syn;
  synack.seq_number = SeqNumber(4294967280u), synack.ack_number = SeqNumber(17), synack.window_len = 65535;
  synack.max_seg_size = 1460, synack.window_scale = 7, synack.sack_permitted = true;
  synack.sack_ranges[0] = {{1, 2}};  // never beside SACK-permitted: only the latter goes out
  EXPECT_EQ(synack.header_len(), 32u);
  EXPECT_EQ(emitted(synack.buffer_len(), [&](auto o) { synack.emit(o, kS4, kD4, caps); }), packet("tcp_synack_emit"));

  const std::string data = "payload";
  TcpRepr seg;
  seg.src_port = 443, seg.dst_port = 50000, seg.control = TcpControl::Psh;
  seg.seq_number = SeqNumber(1), seg.ack_number = SeqNumber(2), seg.window_len = 512;
  seg.sack_ranges[0] = {{100, 200}}, seg.sack_ranges[1] = {{300, 400}}, seg.timestamp = {{7, 9}};
  seg.payload = text(data);
  EXPECT_EQ(emitted(seg.buffer_len(), [&](auto o) { seg.emit(o, kS6, kD6, caps); }), packet("tcp_data_emit"));
  EXPECT_EQ(seg.display(), "TCP src=443 dst=50000 psh seq=1 ack=2 win=512 len=7");
  EXPECT_EQ(synack.display(), "TCP src=80 dst=1000 syn seq=4294967280 ack=17 win=65535 len=0 mss=1460");

  const std::string ping = "ping";
  Icmpv4Repr echo{IcmpEcho{false, 0x1234, 7, text(ping)}};
  EXPECT_EQ(emitted(echo.buffer_len(), [&](auto o) { echo.emit(o, caps); }), packet("icmp_echo_emit"));
  const Bytes quoted(8, 0xaa);
  Icmpv4Repr te{Icmpv4Error{true, 0, Ipv4Repr{kD4, kS4, IpProtocol::Tcp, 20, 1}, quoted}};
  EXPECT_EQ(te.buffer_len(), 36u);
  EXPECT_EQ(emitted(te.buffer_len(), [&](auto o) { te.emit(o, caps); }), packet("icmp_time_exceeded_emit"));

  // An error with 2,000 data bytes is cut to 1,192 of them, 1,240 in all.
  Bytes big(2000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
  Icmpv6Repr err{Icmpv6Error{1, 4, 0, Ipv6Repr{kD6, kS6, IpProtocol::Udp, 2008, 64}, big}};
  ASSERT_EQ(err.buffer_len(), 1240u);
  Bytes err_out = emitted(err.buffer_len(), [&](auto o) { err.emit(o, kS6, kD6, caps); });
  EXPECT_EQ(err_out, packet("icmp6_error_emit"));
  EXPECT_EQ(err_out.size() - 48, 1192u);
  const std::string hi = "hello";
  Icmpv6Repr echo6{IcmpEcho{false, 3, 4, text(hi)}};
  EXPECT_EQ(emitted(echo6.buffer_len(), [&](auto o) { echo6.emit(o, kS6, kD6, caps); }), packet("icmp6_echo_emit"));

  MldQuery query;
  query.max_resp_code = 1000, query.mcast_addr = Ipv6Address{{0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb}};
  query.s_flag = true, query.qrv = 2, query.qqic = 125;
  Icmpv6Repr q6{query};
  EXPECT_EQ(emitted(q6.buffer_len(), [&](auto o) { q6.emit(o, kS6, kD6, caps); }), packet("mld_query_emit"));
  const MldAddressRecord records[] = {
      {4, 0, 0, Ipv6Address{{0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb}}},
      {3, 0, 0, Ipv6Address{{0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 3}}},
  };
  Icmpv6Repr report{MldRecordReport{records}};
  EXPECT_EQ(report.buffer_len(), 48u);
  EXPECT_EQ(emitted(report.buffer_len(), [&](auto o) { report.emit(o, kS6, kD6, caps); }), packet("mld_report_emit"));

  // What is emitted parses back to what was emitted.
  Bytes whole(synack.buffer_len() + 20, 0);
  Ipv4Repr{kS4, kD4, IpProtocol::Tcp, synack.buffer_len(), 64}.emit(std::span(whole).first(20), caps);
  synack.emit(std::span(whole).subspan(20), kS4, kD4, caps);
  Decoded back = decode(whole);
  ASSERT_TRUE(back.ok);
  EXPECT_EQ(back.tcp->max_seg_size, std::optional<std::uint16_t>(1460));
  EXPECT_TRUE(back.tcp->sack_permitted);
  EXPECT_FALSE(back.tcp->sack_ranges[0].has_value());
}

TEST(WireFormats, InputCutShortOrHugeIsNeverReadPastItsEnd) {
  REQUIRE_ORACLE();
  support::GuardedBuffer guarded(65575);
  for (const auto& [name, bytes] : oracle().cases) {
    SCOPED_TRACE(name);
    for (std::size_t len = 0; len <= std::min<std::size_t>(60, bytes.size()); ++len) {
      (void)decode(guarded.hold(std::span(bytes).first(len)));
      (void)decode(guarded.hold(std::span(bytes).first(len)), ChecksumModes::none());
      // The upper layers alone, cut the same way, as a socket's stored message is re-read.
      auto cut = guarded.hold(std::span(bytes).first(len));
      (void)UdpPacket::new_checked(cut);
      if (auto t = TcpPacket::new_checked(cut)) (void)TcpRepr::parse(*t, kS4, kD4, ChecksumModes::none());
      if (auto i = Icmpv4Packet::new_checked(cut)) (void)Icmpv4Repr::parse(*i, ChecksumModes::none());
      if (auto i = Icmpv6Packet::new_checked(cut)) (void)Icmpv6Repr::parse(*i, kS6, kD6, ChecksumModes::none());
    }
  }
  // 65,575 bytes with IHL 15 and the largest total length, for each upper layer.
  for (std::uint8_t proto : {1, 6, 17, 58}) {
    Bytes huge(65575, 0x01);
    huge[0] = 0x4F, huge[2] = 0xFF, huge[3] = 0xFF, huge[6] = 0, huge[7] = 0, huge[9] = proto;
    Decoded d = decode(guarded.hold(huge), ChecksumModes::none());
    ASSERT_TRUE(d.v4.has_value());
    EXPECT_EQ(d.v4->payload_len, 65535u - 60u);
  }
}

TEST(SeqNumber, WrapsModuloTwoToTheThirtySecond) {
  const SeqNumber high(4294967280u);
  EXPECT_EQ(high + 32, SeqNumber(16));
  EXPECT_TRUE(SeqNumber(16) > high);
  EXPECT_TRUE(high < SeqNumber(16));
  EXPECT_EQ(SeqNumber(16) - high, 32u);
  EXPECT_EQ(SeqNumber(16) - 32, high);
  EXPECT_EQ(high.to_string(), "4294967280");
  EXPECT_EQ(SeqNumber(5).debug(), "SeqNumber(5)");
  EXPECT_EQ(SeqNumber(0) + 0x7FFFFFFFu, SeqNumber(0x7FFFFFFFu));
}

TEST(WireFormatsDeathTest, ImpossibleListenerValuesStopTheProcess) {
  Bytes out(48);
  MldQuery query;
  query.qrv = 8;
  EXPECT_DEATH(Icmpv6Repr{query}.emit(std::span(out).first(28), kS6, kD6, {}), "assertion failed: value < 8");
  const MldAddressRecord unicast[] = {{1, 0, 0, kD6}};
  EXPECT_DEATH(Icmpv6Repr{MldRecordReport{unicast}}.emit(std::span(out).first(28), kS6, kD6, {}),
               "assertion failed: addr.is_multicast\\(\\)");
}

TEST(SeqNumberDeathTest, StepsBeyondHalfTheSpaceStopTheProcess) {
  EXPECT_DEATH((void)(SeqNumber(1) + 0x80000000u), "attempt to add to sequence number with unsigned overflow");
  EXPECT_DEATH((void)(SeqNumber(1) - 0x80000000u), "attempt to subtract to sequence number with unsigned overflow");
  EXPECT_DEATH((void)(SeqNumber(1) - SeqNumber(2)), "attempt to subtract sequence numbers with underflow");
}

}  // namespace ipstack_wire_test
