/*
 * Drives the client side of the helper's message protocol, both over a real Unix socket pair and
 * on bare frames. In the socket tests a request is encoded, written to one end, answered by a fake
 * helper thread at the other, and the answer is cut out of the stream by its size prefix and
 * decoded. The remaining tests feed the encoders and decoders values at and just beyond their
 * limits and compare the outcome as a short string. Some frames are built with the generated
 * FlatBuffers code, which lets the tests make messages that the encoders themselves refuse.
 */
#include "mesh_vpn/home_helper/home_helper.h"
#include "mesh_vpn/home_helper/windows.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "common/result.h"
#include "home_helper_generated.h"
#include "support/flatc_json.h"
#include "support/home_activation.h"

namespace mesh_vpn {

using common::ip_network::IpAddress;
using common::ip_network::IpNetwork;

namespace home_helper_home_helper_test {

namespace gen = mesh_vpn::generated;
namespace ip = boost::asio::ip;
using Bytes = std::vector<std::uint8_t>;

// Takes the prefix as given and throws on address text that does not parse, so call it with
// literals.
IpNetwork net(const char* a, std::uint8_t p) { return IpNetwork{ip::make_address(a), p}; }

using support::valid_home_activation;

// Folds success and failure into one string, so a table can list accepted and refused inputs side
// by side.
std::string error_of(const common::Result<Bytes, VpnError>& r) { return r ? "encoded" : r.error().text(); }

// Both ends of the helper link: a Unix stream socket pair, the helper's end served by a thread.
class HelperLink : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0); }
  // The order matters. Closing the test's end gives the helper thread an end of stream, which ends
  // its loop and lets join return. The helper's own end is closed after the join, because the
  // thread may still be reading from that descriptor until then.
  void TearDown() override {
    ::close(fds_[0]);
    if (helper_.joinable()) helper_.join();
    ::close(fds_[1]);
  }

  // A stream socket may take fewer bytes than offered, so the span shrinks by what each write
  // accepted. The fatal assertion leaves just this function, not the test that called it.
  static void write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      ASSERT_GT(n, 0);
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
  }
  // Fails on end of stream as well as on an error, and the bytes read up to that point are then
  // lost to the caller.
  static bool read_exact(int fd, std::uint8_t* out, std::size_t n) {
    while (n > 0) {
      ssize_t got = ::read(fd, out, n);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  // Cuts one frame out of the stream by its size prefix.
  static std::optional<Bytes> read_frame(int fd) {
    std::uint8_t prefix[4];
    // A closed peer shows up here as a missing prefix, which is how the helper's loop normally
    // ends.
    if (!read_exact(fd, prefix, 4)) return std::nullopt;
    std::uint32_t size;
    // The prefix counts the bytes that follow it, so a frame of 100 bytes in all carries 96. It is
    // copied out byte by byte because a char array has no guaranteed alignment for a 32-bit read.
    std::memcpy(&size, prefix, 4);
    if (size + 4 > home_helper::kMaxFrame) return std::nullopt;
    // The prefix stays in front of the returned frame, since the size-prefixed accessors and the
    // decoders under test expect it there.
    Bytes frame(size + 4);
    std::memcpy(frame.data(), prefix, 4);
    if (!read_exact(fd, frame.data() + 4, size)) return std::nullopt;
    return frame;
  }

  // The fake helper: answers each request by its kind and echoes tunnel packets back.
  void start_helper() {
    // Takes the descriptor by value and serves one request at a time, with one answer for each.
    // The loop runs until the test's end is closed, so a started helper depends on TearDown to
    // stop it.
    helper_ = std::thread([fd = fds_[1]] {
      while (auto frame = read_frame(fd)) {
        const auto* m = gen::GetSizePrefixedHelperMessage(frame->data());
        // A new builder for each answer, so nothing of the previous message is left in the buffer.
        flatbuffers::FlatBufferBuilder b;
        switch (m->payload_type()) {
          case gen::Payload::Prepare:
            b.FinishSizePrefixed(gen::CreateHelperMessage(b, gen::Payload::Prepared, gen::CreatePrepared(b).Union()), "VLHH");
            break;
          case gen::Payload::Activate: {
            // The string is finished before the table that refers to it is begun; FlatBuffers does
            // not allow one to be built inside the other.
            auto name = b.CreateString("ostrevane0");
            // No channel name is passed, which is why the decoded answer is expected to have no
            // data_channel.
            auto activated = gen::CreateActivated(b, 17, name);
            b.FinishSizePrefixed(gen::CreateHelperMessage(b, gen::Payload::Activated, activated.Union()), "VLHH");
            break;
          }
          case gen::Payload::Status: {
            // Status is answered with a failure on purpose. Wire kind 4 with an empty text
            // exercises both the shift to report kind 3 and the built-in text that replaces an
            // empty one.
            auto failed = gen::CreateFailed(b, 4, b.CreateString(""));
            b.FinishSizePrefixed(gen::CreateHelperMessage(b, gen::Payload::Failed, failed.Union()), "VLHH");
            break;
          }
          case gen::Payload::TunnelPacket: {
            // Points into the request frame, which lives until the end of this loop pass;
            // CreateVector copies the bytes into the answer before that.
            auto p = m->payload_as_TunnelPacket()->packet();
            auto packet = gen::CreateTunnelPacket(b, b.CreateVector(p->data(), p->size()));
            b.FinishSizePrefixed(gen::CreateHelperMessage(b, gen::Payload::TunnelPacket, packet.Union()), "VLHH");
            break;
          }
          default:
            // AddRelays and Release both end up here and get the same plain acknowledgement.
            b.FinishSizePrefixed(gen::CreateHelperMessage(b, gen::Payload::Acknowledged, gen::CreateAcknowledged(b).Union()),
                                 "VLHH");
        }
        write_all(fd, std::span(b.GetBufferPointer(), b.GetSize()));
      }
    });
  }

  // Writes one request and blocks until its answer arrives, so answers cannot be mixed up between
  // calls. The error may come from the encoder, from a link that closed or gave an unusable frame
  // ("no answer"), or from the decoder. Needs start_helper first, or the read waits without end.
  common::Result<home_helper::HelperAnswer, VpnError> round_trip(const home_helper::HelperRequest& request) {
    auto frame = home_helper::encode_request(request);
    if (!frame) return std::unexpected(frame.error());
    write_all(fds_[0], *frame);
    auto answer = read_frame(fds_[0]);
    if (!answer) return std::unexpected(VpnError::protocol("no answer"));
    return home_helper::decode_service_message(*answer);
  }

  // Index 0 is the test's end, index 1 the helper's.
  int fds_[2];
  // Joinable after start_helper alone; tests that never start it skip the join.
  std::thread helper_;
};

TEST_F(HelperLink, RequestsAreAnsweredOverTheSocket) {
  start_helper();
  auto prepared = round_trip(home_helper::request::Prepare{});
  ASSERT_TRUE(prepared) << prepared.error().text();
  EXPECT_TRUE(std::holds_alternative<home_helper::answer::Prepared>(*prepared));

  auto activated = round_trip(home_helper::request::Activate{valid_home_activation()});
  ASSERT_TRUE(activated) << activated.error().text();
  const auto& a = std::get<home_helper::answer::Activated>(*activated);
  EXPECT_EQ(a.interface_index, 17u);
  EXPECT_EQ(a.interface_name, "ostrevane0");
  EXPECT_FALSE(a.data_channel);

  // The loopback relay goes through here although an Activate request refuses the same address as
  // a relay.
  for (home_helper::HelperRequest r : {home_helper::HelperRequest(home_helper::request::AddRelays{{ip::make_address("127.0.0.1")}}),
                                       home_helper::HelperRequest(home_helper::request::Release{})}) {
    auto ack = round_trip(r);
    ASSERT_TRUE(ack) << ack.error().text();
    EXPECT_TRUE(std::holds_alternative<home_helper::answer::Acknowledged>(*ack));
  }

  auto failed = round_trip(home_helper::request::Status{});
  // A reported failure is still a successfully decoded message, so the Result holds a value and
  // the failure sits in the variant.
  ASSERT_TRUE(failed);
  const auto& report = std::get<home_helper::answer::Failed>(*failed).report;
  EXPECT_EQ(report.kind, 3);
  EXPECT_EQ(report.message, "Too many requests to the Ostrevane VPN service");
}

TEST_F(HelperLink, TunnelPacketCrossesBothWays) {
  start_helper();
  Bytes packet(1500);
  // Multiplying by 7 modulo 256 runs through all 256 byte values before repeating, so lost or
  // shifted bytes show up. Byte 37, for instance, is 259 - 256 = 3.
  for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i * 7);
  home_helper::TunnelBuilder writer;
  // The second round uses the same writer again, to show that a frame is not affected by the one
  // built before it.
  for (int round = 0; round < 2; ++round) {
    auto frame = home_helper::encode_tunnel_packet(writer, packet);
    ASSERT_TRUE(frame);
    write_all(fds_[0], *frame);
    auto echoed = read_frame(fds_[0]);
    ASSERT_TRUE(echoed);
    auto view = home_helper::decode_tunnel_packet(*echoed);
    ASSERT_TRUE(view) << view.error().text();
    EXPECT_TRUE(std::equal(view->begin(), view->end(), packet.begin(), packet.end()));
    // The view must lie within the received frame: decoding hands out a window rather than a copy,
    // so the frame has to outlive it.
    EXPECT_GE(view->data(), echoed->data());
    EXPECT_LE(view->data() + view->size(), echoed->data() + echoed->size());
  }
}

// No helper thread is started, because it would consume the very bytes this test looks for.
TEST_F(HelperLink, RefusedRequestSendsNoBytes) {
  auto activation = valid_home_activation();
  activation.mtu = 1501;
  auto r = home_helper::encode_request(home_helper::request::Activate{activation});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "VPN protocol error: Home tunnel MTU is outside its permitted range");
  // The runtime writes only what encode_request returned: nothing reached the helper's end.
  ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
  std::uint8_t byte;
  // In non-blocking mode an empty but open socket gives -1 with EAGAIN. A blocking read would hang
  // here, and a result of 1 would mean that part of a request had been sent.
  EXPECT_EQ(::read(fds_[1], &byte, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST(HomeHelper, ActivationChecks) {
  struct Case {
    std::function<void(home_helper::Activation&)> change;
    std::string error;
  };
  // Builds fd77:a7c1:5e3b::n, so the host number can be varied alone.
  auto v6 = [](std::uint8_t n) {
    return std::array<std::uint8_t, 16>{0xfd, 0x77, 0xa7, 0xc1, 0x5e, 0x3b, 0, 0, 0, 0, 0, 0, 0, 0, 0, n};
  };
  const std::string addresses = "VPN protocol error: Home tunnel addresses are invalid";
  const std::string mtu = "VPN protocol error: Home tunnel MTU is outside its permitted range";
  const std::string unicast = "security validation failed: A Home relay exclusion must be a unicast underlay address";
  // The MTU rows mark the range 1280 to 1500 from both sides; the unchanged activation already has
  // 1280. Host numbers 1 and 255 are refused even when both families carry the same one. The 128
  // equal relays show that repeats are accepted, and the 129 loopback relays expect the count
  // error, so the count is judged before the addresses.
  std::vector<Case> cases = {
      {[](auto&) {}, "encoded"},
      {[&](auto& a) { a.tunnel_ipv6 = v6(3); }, addresses},
      {[&](auto& a) { a.tunnel_ipv4 = {10, 77, 0, 1}, a.tunnel_ipv6 = v6(1); }, addresses},
      {[&](auto& a) { a.tunnel_ipv4 = {10, 77, 0, 255}, a.tunnel_ipv6 = v6(255); }, addresses},
      {[&](auto& a) { a.tunnel_ipv4 = {10, 77, 1, 2}; }, addresses},
      {[](auto& a) { a.mtu = 1500; }, "encoded"},
      {[&](auto& a) { a.mtu = 1279; }, mtu},
      {[&](auto& a) { a.mtu = 1501; }, mtu},
      {[](auto& a) { a.policy.routes = {net("0.0.0.0", 0)}; },
       "VPN protocol error: Home internet policy requires both default routes"},
      {[](auto& a) { a.relays.assign(128, ip::make_address("192.0.2.1")); }, "encoded"},
      {[](auto& a) { a.relays.assign(129, ip::make_address("127.0.0.1")); },
       "VPN protocol error: Home relay exclusions exceed their limit"},
  };
  for (const char* bad : {"10.77.0.9", "127.0.0.1", "239.1.1.1", "255.255.255.255", "0.0.0.0", "::1", "ff02::1",
                          "fd77:a7c1:5e3b::9", "::"}) {
    // Captures a pointer to a string literal, which stays valid after the loop. The bad address is
    // appended, so one bad entry behind the existing relays is enough for a refusal.
    cases.push_back({[bad](auto& a) { a.relays.push_back(ip::make_address(bad)); }, unicast});
  }
  for (const Case& c : cases) {
    // Each case starts from a fresh activation, so a change cannot leak into the next one.
    auto a = valid_home_activation();
    c.change(a);
    EXPECT_EQ(error_of(home_helper::encode_request(home_helper::request::Activate{a})), c.error);
  }
}

TEST(HomeHelper, RequestFramesAndTheirLayout) {
  auto prepare = home_helper::encode_request(home_helper::request::Prepare{}).value();
  const auto* m = gen::GetSizePrefixedHelperMessage(prepare.data());
  EXPECT_EQ(m->payload_as_Prepare()->version(), 1);
  // Four bytes of size prefix and four of root offset come first, which puts the file identifier
  // at bytes 8 to 11.
  EXPECT_EQ(std::string(prepare.begin() + 8, prepare.begin() + 12), "VLHH");
  std::uint32_t prefix;
  std::memcpy(&prefix, prepare.data(), 4);
  EXPECT_EQ(prefix, prepare.size() - 4);

  auto activate = home_helper::encode_request(home_helper::request::Activate{valid_home_activation()}).value();
  std::string json = support::flatc_json("home_helper.fbs", activate, {.size_prefixed = true});
  // Decoding against the schema pins field names and wire numbers, not just what this program
  // reads back. The octets entry includes flatc's line break and indentation and shows the address
  // stored from its first octet on.
  for (const char* part : {"\"payload_type\": \"Activate\"", "\"policy_generation\": 7", "\"mode\": 2", "\"dns_kind\": 1",
                           "\"mtu\": 1280", "\"prefix_length\": 24", "\"octets\": [\n          192,"}) {
    EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;
  }
  std::string release = support::flatc_json("home_helper.fbs", home_helper::encode_request(home_helper::request::Release{}).value(),
                                            {.size_prefixed = true});
  EXPECT_NE(release.find("\"payload_type\": \"Release\""), std::string::npos) << release;

  // AddRelays is not checked per address; only the frame limit bounds it.
  std::vector<IpAddress> many(1000, ip::make_address("::1"));
  // The octets alone would come to 1,000 x 16 = 16,000 bytes; what each address adds around them
  // takes the frame over the limit.
  EXPECT_EQ(error_of(home_helper::encode_request(home_helper::request::AddRelays{many})),
            "VPN protocol error: Ostrevane VPN service message exceeds its size limit");
  many.resize(100);
  EXPECT_EQ(error_of(home_helper::encode_request(home_helper::request::AddRelays{many})), "encoded");
}

// The callback builds any strings or nested tables in the given builder and returns the root. The
// bytes are copied out because the builder's buffer goes away on return.
Bytes answer_frame(const std::function<flatbuffers::Offset<gen::HelperMessage>(flatbuffers::FlatBufferBuilder&)>& make) {
  flatbuffers::FlatBufferBuilder b;
  b.FinishSizePrefixed(make(b), "VLHH");
  return Bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

// Flattens an answer to one line, such as "activated eth9 pipe" or "failed 11 no". The interface
// index is left out, and answers without a branch of their own read "other".
std::string decoded(const Bytes& frame) {
  auto r = home_helper::decode_service_message(frame);
  if (!r) return r.error().text();
  return std::visit(
      [](const auto& a) -> std::string {
        using T = std::decay_t<decltype(a)>;
        // The branches are chosen at compile time, since each names members that the other answer
        // types do not have.
        if constexpr (std::is_same_v<T, home_helper::answer::Activated>) {
          return "activated " + a.interface_name + (a.data_channel ? " " + *a.data_channel : "");
        } else if constexpr (std::is_same_v<T, home_helper::answer::Failed>) {
          return "failed " + std::to_string(a.report.kind) + " " + a.report.message;
        } else if constexpr (std::is_same_v<T, home_helper::answer::StatusReport>) {
          return "state " + std::to_string(a.state);
        } else {
          return "other";
        }
      },
      *r);
}

TEST(HomeHelper, AnswerDecoding) {
  const std::string malformed = "VPN protocol error: malformed Ostrevane VPN service message";
  auto activated = [](std::uint32_t index, std::string name, std::optional<std::string> channel) {
    return answer_frame([=](auto& b) {
      auto n = b.CreateString(name);
      // A null offset leaves the field out of the table altogether, which is different from
      // sending an empty string.
      auto c = channel ? b.CreateString(*channel) : flatbuffers::Offset<flatbuffers::String>();
      return gen::CreateHelperMessage(b, gen::Payload::Activated, gen::CreateActivated(b, index, n, c).Union());
    });
  };
  auto failed = [](std::uint8_t kind, std::string text) {
    return answer_frame([=](auto& b) {
      auto t = b.CreateString(text);
      return gen::CreateHelperMessage(b, gen::Payload::Failed, gen::CreateFailed(b, kind, t).Union());
    });
  };
  auto status = [](std::uint8_t state) {
    return answer_frame([=](auto& b) {
      return gen::CreateHelperMessage(b, gen::Payload::StatusReport, gen::CreateStatusReport(b, state).Union());
    });
  };
  // One byte over the 1,024 that a name may have. As a channel name it is dropped and the
  // activation stands; as an interface name it makes the whole answer malformed.
  std::string long_name(1025, 'n');
  std::string accented = std::string(1023, 'a') + "\xC3\xA9";  // 1,025 bytes; the cut falls inside "é"
  EXPECT_EQ(decoded(activated(3, "eth9", "pipe")), "activated eth9 pipe");
  EXPECT_EQ(decoded(activated(3, "eth9", long_name)), "activated eth9");
  EXPECT_EQ(decoded(activated(0, "eth9", std::nullopt)), malformed);
  EXPECT_EQ(decoded(activated(3, "", std::nullopt)), malformed);
  EXPECT_EQ(decoded(activated(3, long_name, std::nullopt)), malformed);
  EXPECT_EQ(decoded(failed(4, "")), "failed 3 Too many requests to the Ostrevane VPN service");
  EXPECT_EQ(decoded(failed(12, "no")), "failed 11 no");
  EXPECT_EQ(decoded(failed(1, accented)), "failed 0 " + std::string(1023, 'a'));
  // Wire kinds run from 1 to 12 and are reported one lower, so 13 and 0 have no counterpart.
  EXPECT_EQ(decoded(failed(13, "x")), malformed);
  EXPECT_EQ(decoded(failed(0, "x")), malformed);
  // States are shifted the same way: 1 on the wire becomes 0.
  EXPECT_EQ(decoded(status(1)), "state 0");
  EXPECT_EQ(decoded(status(4)), malformed);

  home_helper::TunnelBuilder writer;
  Bytes packet(40, 1);
  auto tunnel = home_helper::encode_tunnel_packet(writer, packet).value();
  // A well-formed tunnel packet is still no answer, so this decoder turns it away.
  EXPECT_EQ(decoded(Bytes(tunnel.begin(), tunnel.end())), malformed);
  EXPECT_EQ(decoded(answer_frame([](auto& b) { return gen::CreateHelperMessage(b); })), malformed);
  // One byte short of the 12 that prefix, root offset and identifier take.
  EXPECT_EQ(decoded(Bytes(11, 0)), malformed);

  // The length bound: a frame of exactly 32,768 bytes is verified, one more byte is refused.
  Bytes big = activated(3, "eth9", std::nullopt);
  Bytes padded(home_helper::kMaxFrame, 0);
  // Put the frame at the end, with the root offset moved accordingly.
  std::size_t shift = padded.size() - big.size();
  // Skips the old size prefix. The old root offset and identifier move along too and become mere
  // filler, as both are written again at the front; the new prefix stays zero.
  std::copy(big.begin() + 4, big.end(), padded.begin() + static_cast<std::ptrdiff_t>(shift) + 4);
  std::uint32_t root;
  std::memcpy(&root, big.data() + 4, 4);
  // A root offset counts from its own position at byte 4, so it grows by exactly the distance the
  // frame moved. Offsets inside the frame are relative as well and need no change.
  root += static_cast<std::uint32_t>(shift);
  std::memcpy(padded.data() + 4, &root, 4);
  std::memcpy(padded.data() + 8, "VLHH", 4);
  EXPECT_EQ(decoded(padded), "activated eth9");
  padded.push_back(0);
  EXPECT_EQ(decoded(padded), malformed);
}

TEST(HomeHelper, TunnelPacketBounds) {
  home_helper::TunnelBuilder writer;
  // An empty packet is refused with the same text as one that is a byte too long.
  for (std::size_t size : {std::size_t{0}, std::size_t{1501}}) {
    auto r = home_helper::encode_tunnel_packet(writer, Bytes(size, 9));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "IP packet rejected: tunnel packet exceeds the Home tunnel MTU");
  }
  for (std::size_t size : {std::size_t{1}, std::size_t{1500}}) {
    // The packet is a temporary that is gone by the next statement, so the frame cannot rely on
    // it. The writer has refused two packets by now and must still work.
    auto frame = home_helper::encode_tunnel_packet(writer, Bytes(size, 9));
    ASSERT_TRUE(frame);
    EXPECT_EQ(home_helper::decode_tunnel_packet(*frame).value().size(), size);
  }
  // Built by hand because the encoder refuses an empty packet; the decoder has to refuse it
  // independently.
  Bytes empty = answer_frame([](auto& b) {
    return gen::CreateHelperMessage(b, gen::Payload::TunnelPacket,
                                    gen::CreateTunnelPacket(b, b.CreateVector(std::vector<std::uint8_t>{})).Union());
  });
  EXPECT_FALSE(home_helper::decode_tunnel_packet(empty));
}

// A tunnel channel the helper names must lie beside its pipe and fit a socket path; the helper
// pipe itself only the latter.
TEST(HelperPipeNames, AChannelStaysBesideThePipe) {
  // This path has 30 bytes. The longest channel adds a dash and 76 more to reach 107, which with
  // its closing NUL fills the 108 bytes of a Linux socket address.
  const std::string pipe = "/run/ostrevane/vpn-helper.sock";
  struct Case {
    const char* name;
    // A std::string so that it can hold a NUL. The row with one passes the length 8 explicitly, as
    // the literal would otherwise end at "-a" and name an acceptable channel.
    std::string path;
    // Empty when the path is the helper pipe itself; then the length rule alone decides.
    std::string helper_pipe;
    std::string error;  // empty: accepted
  } cases[] = {
      {"the pipe", pipe, "", ""},
      {"a channel", pipe + "-tun0", pipe, ""},
      {"the longest path", pipe + "-" + std::string(107 - pipe.size() - 1, 'x'), pipe, ""},
      {"a path a byte longer", pipe + "-" + std::string(107 - pipe.size(), 'x'), pipe, "File name too long (os error 36)"},
      {"the pipe a byte too long", std::string(108, 'p'), "", "File name too long (os error 36)"},
      {"a way up", pipe + "-../x", pipe, "Invalid argument (os error 22)"},
      {"a directory", pipe + "-a/b", pipe, "Invalid argument (os error 22)"},
      {"two dots in the name", pipe + "-a..b", pipe, "Invalid argument (os error 22)"},
      {"a NUL", pipe + std::string("-a\0/../x", 8), pipe, "Invalid argument (os error 22)"},
      {"the pipe without the dash", pipe + "tun", pipe, "Invalid argument (os error 22)"},
      {"another pipe's channel", "/run/ostrevane/other.sock-tun", pipe, "Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) {
    auto checked = home_helper::windows::check_pipe_name(c.path, c.helper_pipe);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().text();
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().kind(), VpnError::Kind::Io) << c.name;
      EXPECT_EQ(checked.error().text(), c.error) << c.name;
    }
  }
}

}  // namespace home_helper_home_helper_test
}  // namespace mesh_vpn
