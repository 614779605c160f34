// The control messages of a send and of a receive, with Linux's lengths.
#include <netinet/in.h>
#include <netinet/udp.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "quic/udp/imp.h"
#include "quic/udp/loopback.h"

namespace udp_control_test {

using namespace quic_udp_test;
using quic::udp::EcnCodepoint;
using quic::udp::Transmit;
namespace imp = quic::udp::imp;

// Checks both directions of the control data without a socket. For sends, the encoder's bytes are
// walked with the system's CMSG macros and flattened into records of level, type, size and value,
// to compare with a table. For receives, a builder lays out messages by hand and passes them to
// the decoder, whose optional fields must reflect just the messages present. The expected lengths
// include headers and padding, so they depend on the platform's cmsghdr layout.
struct Message {
  int level;
  int type;
  std::size_t data_length;
  int value;  // the first int of the data (ECN) or the 16-bit segment size
};

// Encodes `t`, stores the encoder's byte count in `length`, and returns the messages in buffer
// order. They hold copies, so they outlive the local buffer.
std::vector<Message> encoded(const Transmit& t, std::size_t* length) {
  imp::ControlBuffer buffer;
  *length = imp::encode_control(t, buffer);
  msghdr message{};
  message.msg_control = buffer.bytes.data();
  // CMSG_NXTHDR stops at this length, so the walk covers just what the encoder reported.
  message.msg_controllen = *length;
  std::vector<Message> out;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    // cmsg_len counts the header as well; subtracting CMSG_LEN(0) leaves the data size alone. The
    // value stays 0 for data of other sizes, such as packet information.
    Message m{c->cmsg_level, c->cmsg_type, c->cmsg_len - CMSG_LEN(0), 0};
    if (m.data_length == sizeof(int)) std::memcpy(&m.value, CMSG_DATA(c), sizeof(int));
    if (m.data_length == sizeof(std::uint16_t)) {
      // Read through a 16-bit variable: copying two bytes straight into the int would depend on
      // byte order.
      std::uint16_t v;
      std::memcpy(&v, CMSG_DATA(c), sizeof v);
      m.value = v;
    }
    out.push_back(m);
  }
  return out;
}

TEST(UdpControl, SendMessagesInOrderWithTheirLevels) {
  const auto bytes = pattern(3600);
  const auto one_segment = pattern(1200);
  struct Case {
    const char* name;
    Transmit transmit;
    std::size_t length;
    std::vector<std::pair<int, int>> messages;  // level, type
  };
  // With a 16-byte header and padding to 8, an int or a 16-bit size takes 24 bytes, in_pktinfo (12
  // bytes) 32 and in6_pktinfo (20 bytes) 40. Hence 32 + 24 + 24 = 80 for the IPv4 source with
  // segments, and 40 + 24 = 64 for the IPv6 source.
  const Case cases[] = {
      {"IPv4", {.destination = address("192.0.2.1", 443), .ecn = EcnCodepoint::Ect0, .contents = bytes}, 24,
       {{IPPROTO_IP, IP_TOS}}},
      {"v4-mapped: ECN at the IPv4 level",
       {.destination = address("::ffff:192.0.2.1", 443), .ecn = EcnCodepoint::Ect0, .contents = bytes}, 24,
       {{IPPROTO_IP, IP_TOS}}},
      {"IPv6: ECN as the traffic class",
       {.destination = address("2001:db8::1", 443), .ecn = EcnCodepoint::Ect0, .contents = bytes}, 24,
       {{IPPROTO_IPV6, IPV6_TCLASS}}},
      {"IPv4 source and segments",
       {.destination = address("192.0.2.1", 443),
        .contents = bytes,
        .segment_size = 1200,
        .src_ip = ip("192.0.2.9")},
       80,
       {{IPPROTO_IP, IP_PKTINFO}, {IPPROTO_IP, IP_TOS}, {SOL_UDP, UDP_SEGMENT}}},
      {"IPv6 source",
       {.destination = address("2001:db8::1", 443),
        .contents = bytes,
        .src_ip = ip("2001:db8::9")},
       64,
       {{IPPROTO_IPV6, IPV6_PKTINFO}, {IPPROTO_IPV6, IPV6_TCLASS}}},
      {"one segment: no segment size",
       {.destination = address("192.0.2.1", 443), .contents = one_segment, .segment_size = 1200}, 24,
       {{IPPROTO_IP, IP_TOS}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t length = 0;
    auto messages = encoded(c.transmit, &length);
    EXPECT_EQ(length, c.length);
    // Must stop the test on a mismatch, since the loop indexes both lists by the same i.
    ASSERT_EQ(messages.size(), c.messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
      EXPECT_EQ(messages[i].level, c.messages[i].first);
      EXPECT_EQ(messages[i].type, c.messages[i].second);
    }
  }
  // The ECN bits as an int, 0 without a codepoint; the segment size in 16 bits.
  std::size_t length = 0;
  auto messages = encoded({.destination = address("192.0.2.1", 443), .contents = bytes, .segment_size = 1200}, &length);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].data_length, sizeof(int));
  EXPECT_EQ(messages[0].value, 0);
  EXPECT_EQ(messages[1].data_length, 2u);
  EXPECT_EQ(messages[1].value, 1200);
  messages = encoded({.destination = address("2001:db8::1", 443), .ecn = EcnCodepoint::Ce, .contents = bytes}, &length);
  EXPECT_EQ(messages[0].value, 0b11);
}

// A receive's control area holding the given messages.
class Received {
 public:
  // Appends one message and returns the object for chaining. The type of `value` fixes the data
  // size, so callers pick it to match what they imitate.
  template <typename T>
  Received& add(int level, int type, const T& value) {
    auto* c = reinterpret_cast<cmsghdr*>(buffer_.bytes.data() + used_);
    c->cmsg_level = level;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(sizeof(T));
    std::memcpy(CMSG_DATA(c), &value, sizeof(T));
    // CMSG_SPACE adds the tail padding that cmsg_len leaves out, which keeps the next header
    // aligned: a one-byte TOS has length 17 but advances by 24.
    used_ += CMSG_SPACE(sizeof(T));
    return *this;
  }
  imp::ReceivedControl decode() {
    msghdr message{};
    message.msg_control = buffer_.bytes.data();
    // Limits the decoder to the messages added; the rest of the buffer is not part of the area.
    message.msg_controllen = used_;
    return imp::decode_control(message);
  }

 private:
  imp::ControlBuffer buffer_;
  std::size_t used_ = 0;
};

TEST(UdpControl, ReceiveMessages) {
  // This is the class above, which hides the struct of the same name from loopback.h. The IPv4 TOS
  // is passed as one byte, the IPv6 traffic class below as an int.
  EXPECT_EQ(Received().add(IPPROTO_IP, IP_TOS, std::uint8_t{3}).decode().ecn, EcnCodepoint::Ce);
  EXPECT_EQ(Received().add(IPPROTO_IP, IP_TOS, std::uint8_t{0}).decode().ecn, std::nullopt);
  // 0x2e is 0b101110: the low two bits, 10, are Ect0, and the upper six are the DSCP.
  EXPECT_EQ(Received().add(IPPROTO_IPV6, IPV6_TCLASS, 0x2e).decode().ecn, EcnCodepoint::Ect0);  // DSCP kept apart
  EXPECT_EQ(Received().add(IPPROTO_IPV6, IPV6_TCLASS, 0).decode().ecn, std::nullopt);

  in_pktinfo v4{};
  v4.ipi_addr.s_addr = htonl(0xc0000201);  // 192.0.2.1
  in6_pktinfo v6{};
  v6.ipi6_addr = in6addr_loopback;
  // Two messages in one area: the decoder has to step over the packet information to reach the
  // segment size.
  auto both = Received().add(IPPROTO_IP, IP_PKTINFO, v4).add(SOL_UDP, UDP_GRO, 1200).decode();
  EXPECT_EQ(both.dst_ip, ip("192.0.2.1"));
  EXPECT_EQ(both.stride, 1200u);
  auto six = Received().add(IPPROTO_IPV6, IPV6_PKTINFO, v6).decode();
  EXPECT_EQ(six.dst_ip, ip("::1"));
  EXPECT_EQ(six.stride, std::nullopt);
  EXPECT_EQ(six.ecn, std::nullopt);
}

}  // namespace udp_control_test
