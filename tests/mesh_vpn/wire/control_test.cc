/*
 * Exercises the encoders and decoders of Home and classic VPN control frames from both ends. Valid
 * values go through an encoder and back through the matching decoder, and the result must equal
 * the input. Field sets that an encoder would refuse are written straight with FlatBuffers, so
 * that the decoder's own rules get reached. Refusals are compared by full error text, which also
 * pins down which check reports first. Both families share the VLVC frame identifier, so several
 * tests hand one family's frame to the other's decoder.
 */
#include "mesh_vpn/wire/control.h"

#include <algorithm>
#include <array>
#include <new>
#include <string_view>

#include <gtest/gtest.h>

#include "common/result.h"
#include "vpn_generated.h"

namespace mesh_vpn::wire::control {

using common::ip_network::IpNetwork;

namespace mesh_vpn_control_test {

namespace gen = mesh_vpn::generated;
namespace ip = boost::asio::ip;
namespace home_dns = mesh_vpn::userspace_gateway::home_dns;
using Bytes = std::vector<std::uint8_t>;

IpNetwork net(const char* a, std::uint8_t p) { return IpNetwork{ip::make_address(a), p}; }
template <typename Id>
Id id(std::uint8_t fill) {
  std::array<std::uint8_t, 16> b;
  b.fill(fill);
  return Id::create(b).value();
}
std::array<std::uint8_t, 16> tunnel6(std::uint8_t n) {
  return {0xfd, 0x77, 0xa7, 0xc1, 0x5e, 0x3b, 0, 0, 0, 0, 0, 0, 0, 0, 0, n};
}

// Builds the largest acceptance that still decodes: 2 default routes, 31 IPv4 and 31 IPv6 home
// networks make 64 route tables. Tests that need a refusal start from this value and spoil one
// thing, so adding a required field here keeps them all on the rule they mean to hit.
HomeAdmissionAccepted internet_acceptance(HomeDnsPolicy dns) {
  HomeAdmissionAccepted a{.attempt_id = id<HomeAttemptId>(1), .session_id = id<HomeSessionId>(2)};
  a.policy_generation = 9;
  a.mode = config::HomeConnectionMode::HomeInternet;
  a.dns_policy = dns;
  // The IPv6 default route stands last because AcceptanceRules drops it with pop_back.
  a.routes = {net("0.0.0.0", 0), net("::", 0)};
  for (int i = 0; i < 31; ++i) a.home_networks.push_back(net(fmt::format("192.168.{}.0", i).c_str(), 24));
  for (int i = 0; i < 31; ++i) a.home_networks.push_back(net(fmt::format("2001:db8:0:{:x}::", i).c_str(), 64));
  a.virtual_dns = {ip::make_address("10.77.0.1"), ip::make_address("fd77:a7c1:5e3b::1")};
  a.tunnel_ipv4 = {10, 77, 0, 5};
  a.tunnel_ipv6 = tunnel6(5);
  a.host_name = "Living room";
  a.directory_available = true;
  a.home_internet = HomeInternetStatus::Available;
  return a;
}

// Success becomes the word "decoded", so one string comparison covers both outcomes and an
// unexpected success shows up readably in the failure output.
std::string error_of(const common::Result<HomeControlMessage, VpnError>& r) {
  return r ? "decoded" : r.error().text();
}

TEST(HomeControl, InternetAcceptanceWithSixtyFourRouteTablesRoundTrips) {
  for (HomeDnsPolicy dns : {HomeDnsPolicy::StrictHome, HomeDnsPolicy::HostFallback}) {
    HomeAdmissionAccepted a = internet_acceptance(dns);
    // The observation is consistent in itself: a failed outcome comes with a failure kind and a
    // response code. Its age is split into whole seconds and nanoseconds, here 1.25 seconds.
    a.dns_observation = home_dns::HomeDnsObservation{.sequence = 3,
                                                     .query_ordinal = 4,
                                                     .transport = home_dns::HomeDnsTransport::UdpOnly,
                                                     .outcome = home_dns::HomeDnsOutcome::Failed,
                                                     .failure = home_dns::HomeDnsObservation::kErrorResponse,
                                                     .response_code = 2,
                                                     .age_seconds = 1,
                                                     .age_nanos = 250'000'000};
    auto frame = encode_home_accepted(a);
    ASSERT_TRUE(frame) << frame.error().text();
    auto decoded = decode_home_control(*frame);
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(std::get<HomeAdmissionAccepted>(*decoded), a);
  }
}

TEST(HomeControl, AcceptanceWithoutPolicyGenerationIsNotWritten) {
  auto a = internet_acceptance(HomeDnsPolicy::StrictHome);
  // Zero is refused by the encoder, so no frame exists for a decoder to see. The text has two
  // prefixes because a configuration error is reported inside a protocol error.
  a.policy_generation = 0;
  EXPECT_EQ(encode_home_accepted(a).error().text(), "VPN protocol error: configuration error: Home policy generation must be nonzero");
}

// A frame written directly: an acceptance whose four route vectors hold `v4 + v6` routes.
Bytes raw_acceptance(int routes4, int routes6, int networks4, int networks6) {
  // Works without the encoder, so it can exceed the route limit and leave out fields such as the
  // IDs, which stay absent from the table.
  flatbuffers::FlatBufferBuilder b;
  auto v4 = [&](int n) {
    std::vector<flatbuffers::Offset<gen::Ipv4Route>> out;
    for (int i = 0; i < n; ++i) out.push_back(gen::CreateIpv4Route(b, 0x0A000000u + static_cast<std::uint32_t>(i << 8), 24));
    return b.CreateVector(out);
  };
  auto v6 = [&](int n) {
    std::vector<flatbuffers::Offset<gen::Ipv6Route>> out;
    for (int i = 0; i < n; ++i) {
      // The index is the sixth byte and the bytes after it are zero, so i = 3 gives
      // 2001:db8:3::/48.
      std::array<std::uint8_t, 16> a{0x20, 0x01, 0x0d, 0xb8, 0, static_cast<std::uint8_t>(i)};
      out.push_back(gen::CreateIpv6Route(b, b.CreateVector(a.data(), 16), 48));
    }
    return b.CreateVector(out);
  };
  // FlatBuffers cannot nest one object inside another that is still open, so the four vectors must
  // be complete before the accepted table is started below.
  auto r4 = v4(routes4);
  auto r6 = v6(routes6);
  auto n4 = v4(networks4);
  auto n6 = v6(networks6);
  gen::HomeAcceptedBuilder accepted(b);
  accepted.add_routes(r4);
  accepted.add_ipv6_routes(r6);
  accepted.add_home_networks(n4);
  accepted.add_home_ipv6_networks(n6);
  auto table = accepted.Finish();
  // The identifier lands in bytes 4 to 7 of the frame, right after the four-byte root offset.
  b.Finish(gen::CreateVpnControlMessage(b, 1, 0, 0, 0, 0, 0, 0, 0, table), "VLVC");
  // The builder owns the buffer and frees it on return, so the bytes are copied out.
  return Bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

TEST(HomeControl, SixtyFiveRouteEntriesAreTooManyTables) {
  // 20 + 20 + 20 + 4 routes are 64, and with the root and the accepted table the frame has 66
  // tables. That passes verification, and the refusal comes from the later field check. One more
  // route makes 67 tables and fails in the verifier itself.
  EXPECT_EQ(error_of(decode_home_control(raw_acceptance(20, 20, 20, 4))), "VPN protocol error: invalid Home accepted field set");
  EXPECT_EQ(error_of(decode_home_control(raw_acceptance(20, 20, 20, 5))),
            "VPN protocol error: malformed Home control message: Too many tables.\n");
}

TEST(HomeControl, FrameChecks) {
  Bytes frame = encode_home_accepted(internet_acceptance(HomeDnsPolicy::StrictHome)).value();
  Bytes big = frame;
  big.resize(kVpnControlMaxFrame + 1);
  // Breaks the identifier as well as the size. The size error must still be the one reported,
  // which shows that the length is checked first.
  big[4] = 'X';
  EXPECT_EQ(error_of(decode_home_control(big)), "VPN protocol error: Home control frame exceeds hard limit");
  // Seven bytes end inside the identifier, one short of the eight that root offset and identifier
  // need.
  EXPECT_EQ(error_of(decode_home_control(Bytes(frame.begin(), frame.begin() + 7))),
            "VPN protocol error: frame is not a Home control message");
  // A classic rejection has the right identifier, so it gets past the frame check and fails
  // because it holds no Home variant.
  Bytes classic = encode_vpn_rejection("no").value();
  EXPECT_EQ(error_of(decode_home_control(classic)), "VPN protocol error: Home control message must contain exactly one variant");
  // The frame here is a valid acceptance; asking it for a request must give an error and not an
  // empty request.
  EXPECT_EQ(error_of(home_request_of(frame)), "VPN protocol error: Home request variant is absent");
}

// Sets just what an initial request needs and leaves the rest at the struct's defaults. 0xFF
// offers more capability bits than the required 31, which is allowed.
HomeAdmissionRequest initial_request() {
  return HomeAdmissionRequest{.supported_capabilities = 0xFF, .attempt_id = id<HomeAttemptId>(7)};
}

TEST(HomeControl, RequestsRoundTripAndTheirRules) {
  auto renew = initial_request();
  renew.operation = HomeOperation::Renew;
  renew.session_id = id<HomeSessionId>(8);
  renew.known_policy_generation = 4;
  renew.mode = config::HomeConnectionMode::HomeInternet;
  renew.access_password = "correct horse";
  renew.sharing_hidden = true;
  renew.directory_revision = 12;
  for (const HomeAdmissionRequest& r : {initial_request(), renew}) {
    auto frame = encode_home_request(r);
    ASSERT_TRUE(frame) << frame.error().text();
    auto back = decode_home_control(*frame);
    ASSERT_TRUE(back) << back.error().text();
    auto expected = r;
    // A decoded request carries 31 as its required capabilities, the low five bits, so the
    // expected value is adjusted before the comparison.
    expected.required_capabilities = 31;
    EXPECT_EQ(std::get<HomeAdmissionRequest>(*back), expected);
  }
  // The change is applied to a fresh valid request for each case, so cases cannot influence one
  // another.
  struct Case {
    std::function<void(HomeAdmissionRequest&)> change;
    std::string error;
  };
  const std::string inconsistent = "VPN protocol error: Home admission operation fields are inconsistent";
  // The first case gives an initial request a session and the second a Replace without one. The
  // third is a Renew that has its session but none of the other fields filled in for the accepted
  // renew above. In the last two, 15 lacks bit 16 of the required 31, and it is refused on either
  // side.
  const Case cases[] = {
      {[](auto& r) { r.session_id = id<HomeSessionId>(1); }, inconsistent},
      {[](auto& r) { r.operation = HomeOperation::Replace; }, inconsistent},
      {[](auto& r) { r.operation = HomeOperation::Renew, r.session_id = id<HomeSessionId>(1); }, inconsistent},
      {[](auto& r) { r.operation = HomeOperation::Probe, r.sharing_hidden = true, r.session_id = id<HomeSessionId>(1); },
       "VPN protocol error: Home probe carries file sharing fields"},
      {[](auto& r) { r.required_capabilities = 15; }, "VPN protocol error: Home control version or capabilities are unsupported"},
      {[](auto& r) { r.supported_capabilities = 15; }, "VPN protocol error: Home control version or capabilities are unsupported"},
  };
  for (const Case& c : cases) {
    auto r = initial_request();
    c.change(r);
    auto frame = encode_home_request(r);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().text(), c.error);
  }
}

// Frames a request without the encoder's checks. The fill callback runs while the table is open,
// so it can add scalars but must not create strings or vectors; those belong in pre, which runs
// before the table starts.
Bytes raw_request(const std::function<void(gen::HomeRequestBuilder&)>& fill,
                  const std::function<void(flatbuffers::FlatBufferBuilder&, std::vector<flatbuffers::Offset<void>>&)>& pre = {}) {
  flatbuffers::FlatBufferBuilder b;
  std::vector<flatbuffers::Offset<void>> offsets;
  // Calling an empty std::function throws, and the default argument is empty.
  if (pre) pre(b, offsets);
  gen::HomeRequestBuilder r(b);
  fill(r);
  auto table = r.Finish();
  gen::VpnControlMessageBuilder root(b);
  root.add_home_request(table);
  b.Finish(root.Finish(), "VLVC");
  (void)offsets;
  return Bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

// The access password never shows in a printed request, and a request that goes leaves no
// copy of it behind.
TEST(HomeControl, ARequestPrintsItsPasswordRedactedAndWipesItWhenItGoes) {
  auto request = initial_request();
  // Without a password the text says "none", so a reader of a log can tell a missing password from
  // a hidden one.
  EXPECT_EQ(::testing::PrintToString(request).find("redacted"), std::string::npos);
  EXPECT_NE(::testing::PrintToString(request).find("access password none"), std::string::npos);
  request.access_password = "hunter22";
  const std::string printed = ::testing::PrintToString(request);
  EXPECT_EQ(printed.find("hunter22"), std::string::npos) << printed;
  EXPECT_NE(printed.find("access password <redacted>"), std::string::npos) << printed;

  // A short password lives inside the request's own bytes: they hold no trace of it once it went.
  alignas(HomeAdmissionRequest) std::array<char, sizeof(HomeAdmissionRequest)> storage{};
  // Placement new puts the request into a plain char array, whose bytes can still be searched
  // after the destructor has run.
  auto* placed = new (storage.data()) HomeAdmissionRequest(initial_request());
  placed->access_password = "hunter22";
  // Proves that the eight characters really sit inside the object. Were they on the heap, the
  // search after destruction would succeed without showing anything.
  ASSERT_NE(std::string_view(storage.data(), storage.size()).find("hunter22"), std::string_view::npos);
  // Storage filled by placement new is not destroyed automatically, so the destructor is called by
  // hand, exactly once.
  placed->~HomeAdmissionRequest();
  // Searches for one character less than the password, so a copy that lost just its last byte is
  // still found.
  EXPECT_EQ(std::string_view(storage.data(), storage.size()).find("hunter2"), std::string_view::npos);
}

// The encoder's builder holds the password too: every buffer it frees, also the one it outgrew
// for a long password, is zeros by then.
TEST(HomeControl, EncodingARequestLeavesNoCopyOfItsPasswordInTheBuffersItFrees) {
  for (const std::size_t length : {8u, 256u}) {
    auto request = initial_request();
    // The marker "secret7" is seven characters long, so length 8 gives one q before it and length
    // 256 gives 249.
    request.access_password = std::string(length - 7, 'q') + "secret7";
    std::vector<Bytes> released;
    // The observer copies the bytes during the call because the buffer is about to be freed.
    observe_released_request_buffers([&](std::span<const std::uint8_t> b) { released.emplace_back(b.begin(), b.end()); });
    auto frame = encode_home_request(request);
    // The observer captures the local vector by reference. It is removed before the first ASSERT,
    // which could return early and leave a dangling reference installed.
    observe_released_request_buffers(nullptr);
    ASSERT_TRUE(frame) << frame.error().text();
    const std::string_view encoded(reinterpret_cast<const char*>(frame->data()), frame->size());
    // The password must be in the finished frame; otherwise zeroed buffers would prove nothing
    // about wiping.
    EXPECT_NE(encoded.find("secret7"), std::string_view::npos);
    // With no released buffers the loop below would pass without checking anything.
    ASSERT_FALSE(released.empty());
    for (const Bytes& buffer : released)
      EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0; })) << length;
  }
}

TEST(HomeControl, PresenceProbesAndWireRules) {
  // One pattern of sixteen bytes serves as session ID, nonce and attempt ID, since these tests
  // look at which fields are present and not at their values.
  std::array<std::uint8_t, 16> sixteen;
  sixteen.fill(3);
  std::array<std::uint8_t, 4> target{192, 168, 1, 20};
  // Operation 4 is decoded as a presence probe and other operations as admission requests, so one
  // builder can put presence fields on either kind.
  auto probe = [&](std::uint8_t operation, std::array<std::uint8_t, 4> address, std::uint16_t port) {
    flatbuffers::FlatBufferBuilder b;
    auto session = b.CreateVector(sixteen.data(), 16);
    auto nonce = b.CreateVector(sixteen.data(), 16);
    auto addr = b.CreateVector(address.data(), 4);
    // Built even for operation 4, because vectors cannot be created once the table is open.
    // Without an add_attempt_id call the table does not refer to it.
    auto attempt = b.CreateVector(sixteen.data(), 16);
    gen::HomeRequestBuilder r(b);
    r.add_version(1);
    r.add_supported_capabilities(31);
    r.add_required_capabilities(31);
    r.add_operation(operation);
    r.add_session_id(session);
    r.add_presence_nonce(nonce);
    r.add_presence_address(addr);
    r.add_presence_port(port);
    if (operation != 4) r.add_attempt_id(attempt), r.add_mode(1);
    auto table = r.Finish();
    gen::VpnControlMessageBuilder root(b);
    root.add_home_request(table);
    b.Finish(root.Finish(), "VLVC");
    return Bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
  };
  auto decoded = decode_home_control(probe(4, target, 443));
  ASSERT_TRUE(decoded) << decoded.error().text();
  const auto& p = std::get<HomePresenceProbe>(*decoded);
  EXPECT_EQ(p.address, target);
  EXPECT_EQ(p.port, 443);
  // The same presence fields under operation 1 turn a readable frame into a refused one.
  EXPECT_EQ(error_of(decode_home_control(probe(1, target, 443))),
            "VPN protocol error: Home admission request carries presence fields");
  // A loopback address and a zero port are each refused while the other half of the target is
  // valid.
  EXPECT_EQ(error_of(decode_home_control(probe(4, {127, 0, 0, 1}, 443))), "VPN protocol error: Home presence target is invalid");
  EXPECT_EQ(error_of(decode_home_control(probe(4, target, 0))), "VPN protocol error: Home presence target is invalid");

  EXPECT_EQ(error_of(decode_home_control(raw_request([](auto& r) { r.add_mode(1); }))),
            "VPN protocol error: Home attempt ID is absent");
  // Takes raw numbers for operation and mode, so values outside the enums can be written.
  // Everything else is acceptable, which leaves the argument under test as the cause of the
  // refusal.
  auto with_attempt = [&](std::uint8_t operation, std::uint8_t mode, std::uint16_t version) {
    flatbuffers::FlatBufferBuilder b;
    auto attempt = b.CreateVector(sixteen.data(), 16);
    auto table = gen::CreateHomeRequest(b, version, 31, 31, attempt, operation, mode);
    gen::VpnControlMessageBuilder root(b);
    root.add_home_request(table);
    b.Finish(root.Finish(), "VLVC");
    return Bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
  };
  EXPECT_EQ(error_of(decode_home_control(with_attempt(0, 1, 1))), "VPN protocol error: unknown Home operation");
  EXPECT_EQ(error_of(decode_home_control(with_attempt(6, 1, 1))), "VPN protocol error: unknown Home operation");
  EXPECT_EQ(error_of(decode_home_control(with_attempt(1, 0, 1))), "VPN protocol error: unknown Home mode");
  EXPECT_EQ(error_of(decode_home_control(with_attempt(1, 1, 2))),
            "VPN protocol error: Home control version or capabilities are unsupported");
  // The frame refused just above for version 2 is still readable here: home_request_of hands out
  // the request without applying the version rule.
  EXPECT_EQ(error_of(home_request_of(with_attempt(1, 1, 2))), "decoded");
}

TEST(HomeControl, AcceptanceRules) {
  struct Case {
    std::function<void(HomeAdmissionAccepted&)> change;
    std::string error;
  };
  const Case cases[] = {
      {[](auto& a) { a.tunnel_ipv4 = {10, 77, 0, 255}, a.tunnel_ipv6 = tunnel6(255); }, "VPN protocol error: invalid Home tunnel addresses"},
      {[](auto& a) { a.tunnel_ipv6 = tunnel6(6); }, "VPN protocol error: invalid Home tunnel addresses"},
      {[](auto& a) { a.host_name = std::string(49, 'h'); }, "VPN protocol error: configuration error: Home display name is invalid"},
      {[](auto& a) { a.routes.pop_back(); }, "VPN protocol error: Home internet policy requires both default routes"},
      {[](auto& a) {
         // DNS response codes, extended by EDNS, have 12 bits, so 4095 is the largest possible and
         // 4096 lies just above it.
         a.dns_observation = home_dns::HomeDnsObservation{.sequence = 1, .query_ordinal = 1, .response_code = 4096};
       },
       "VPN protocol error: Home DNS observation is inconsistent"},
  };
  for (const Case& c : cases) {
    auto a = internet_acceptance(HomeDnsPolicy::StrictHome);
    c.change(a);
    // The rules are enforced while encoding, so a broken acceptance does not become a frame.
    auto frame = encode_home_accepted(a);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().text(), c.error);
  }
}

// The three bytes of a rejection: the reason code, the access-denial detail (1 to 5 for the
// details 0 to 4) and the Home internet detail (2 and 3 for the refusal's bit 0 and 1).
TEST(HomeControl, RejectionDetailTable) {
  using Kind = HomeRefusalReason::Kind;
  const std::string denial = "VPN protocol error: Home access denial detail requires an access-denied rejection";
  const std::string internet = "VPN protocol error: Home internet detail requires an unsupported-mode rejection";
  // Details are shifted on the wire: {4, 3, 0} gives access detail 3 - 1 = 2, and {2, 0, 3} gives
  // internet bit 3 - 2 = 1. A detail value beyond the known ones is not an error: {4, 6, 0}
  // becomes Unrecognized and {2, 0, 4} falls back to the plain UnsupportedMode. A known detail
  // under the wrong reason is an error, as in {5, 0, 2}, but {13, 0, 255} ignores its unknown one.
  struct Case {
    std::uint8_t r, a, i;
    std::optional<HomeRefusalReason> reason;  // none: the error
    std::string error = "";
  } cases[] = {
      {4, 0, 0, HomeRefusalReason{Kind::AccessDenied}},
      {4, 1, 0, HomeRefusalReason{Kind::AccessDenied, 0}},
      {4, 3, 0, HomeRefusalReason{Kind::AccessDenied, 2}},
      {4, 5, 0, HomeRefusalReason{Kind::AccessDenied, 4}},
      {4, 6, 0, HomeRefusalReason{Kind::Unrecognized}},
      {0, 7, 0, HomeRefusalReason{Kind::Unrecognized}},
      {200, 0, 0, HomeRefusalReason{Kind::Unrecognized}},
      {200, 0, 3, HomeRefusalReason{Kind::Unrecognized}},
      {2, 0, 2, HomeRefusalReason{Kind::HomeInternetRefused, 0}},
      {2, 0, 3, HomeRefusalReason{Kind::HomeInternetRefused, 1}},
      {2, 0, 4, HomeRefusalReason{Kind::UnsupportedMode}},
      {13, 0, 255, HomeRefusalReason{Kind::PasswordRejected}},
      {2, 1, 3, std::nullopt, denial},
      {5, 0, 2, std::nullopt, internet},
      {5, 0, 3, std::nullopt, internet},
      {1, 1, 0, std::nullopt, denial},
      {2, 0, 1, std::nullopt, "VPN protocol error: Home internet refusal cannot report available internet"},
      {3, 0, 1, std::nullopt, internet},
  };
  for (const auto& c : cases) {
    auto decoded = decode_rejection_reason(c.r, c.a, c.i);
    // The three bytes name the row in a failure message, since the rows share these checks.
    const std::string name = std::to_string(c.r) + "," + std::to_string(c.a) + "," + std::to_string(c.i);
    if (c.reason) {
      ASSERT_TRUE(decoded) << name << ": " << decoded.error().text();
      EXPECT_EQ(decoded->kind, c.reason->kind) << name;
      EXPECT_EQ(decoded->detail, c.reason->detail) << name;
    } else {
      ASSERT_FALSE(decoded) << name;
      EXPECT_EQ(decoded.error().text(), c.error) << name;
    }
  }
}

TEST(HomeControl, RejectionsRoundTripAndTheirRules) {
  using Kind = HomeRefusalReason::Kind;
  // Carries a session and a policy generation next to the reason; the other rejections leave both
  // out.
  const HomeAdmissionRejection reconnect{id<HomeAttemptId>(1), {Kind::ReconnectRequired}, "come back", id<HomeSessionId>(2), 5};
  // 512 characters is the longest message accepted; 513 is refused below.
  const HomeAdmissionRejection denied{id<HomeAttemptId>(1), {Kind::AccessDenied}, std::string(512, 'x')};
  const HomeAdmissionRejection pending{id<HomeAttemptId>(1), {Kind::AccessDenied, 2}, "later"};
  const HomeAdmissionRejection lan_only{id<HomeAttemptId>(1), {Kind::HomeInternetRefused, 0}, "LAN only"};
  const HomeAdmissionRejection unlinked{id<HomeAttemptId>(1), {Kind::AccessDenied, 4}, "not linked"};
  const HomeAdmissionRejection refused_bit{id<HomeAttemptId>(1), {Kind::HomeInternetRefused, 1}, "no internet"};
  for (const auto& r : {reconnect, denied, pending, lan_only, unlinked, refused_bit}) {
    auto frame = encode_home_rejected(r);
    ASSERT_TRUE(frame) << frame.error().text();
    auto back = decode_home_control(*frame);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(std::get<HomeAdmissionRejection>(*back), r);
  }
  // Keeps the session and generation but changes the reason to StalePolicy, for which the encoder
  // refuses that combination.
  auto stale = reconnect;
  stale.reason = {Kind::StalePolicy};
  EXPECT_EQ(encode_home_rejected(stale).error().text(), "VPN protocol error: Home rejection metadata is inconsistent");
  auto empty = denied;
  empty.message.clear();
  EXPECT_EQ(encode_home_rejected(empty).error().text(), "VPN protocol error: Home rejection message is invalid");
  empty.message.assign(513, 'x');
  EXPECT_EQ(encode_home_rejected(empty).error().text(), "VPN protocol error: Home rejection message is invalid");
  // Unrecognized is what decoding makes of codes it does not know, so there is no definite code to
  // write for it.
  HomeAdmissionRejection unknown{id<HomeAttemptId>(1), {Kind::Unrecognized}, "?"};
  EXPECT_EQ(encode_home_rejected(unknown).error().text(), "VPN protocol error: an unrecognized Home rejection cannot be sent");

  EXPECT_EQ(decode_rejection_reason(2, 0, 1).error().text(),
            "VPN protocol error: Home internet refusal cannot report available internet");
  EXPECT_EQ(decode_rejection_reason(3, 0, 2).error().text(),
            "VPN protocol error: Home internet detail requires an unsupported-mode rejection");
  EXPECT_EQ(decode_rejection_reason(5, 1, 0).error().text(),
            "VPN protocol error: Home access denial detail requires an access-denied rejection");
  // An unknown reason code wins over its details: 9 and 1 are not judged here, while an internet
  // detail of 1 under reason 3 is an error.
  EXPECT_EQ(decode_rejection_reason(0, 9, 1).value().kind, Kind::Unrecognized);
  EXPECT_EQ(decode_rejection_reason(4, 6, 0).value().kind, Kind::Unrecognized);
  EXPECT_EQ(decode_rejection_reason(13, 0, 7).value().kind, Kind::PasswordRejected);
}

// --- Classic ---------------------------------------------------------------------------------

Bytes classic_request(const std::vector<std::pair<std::uint32_t, std::uint8_t>>& v4,
                      const std::vector<std::pair<std::array<std::uint8_t, 16>, std::uint8_t>>& v6,
                      std::optional<std::string> password = std::nullopt) {
  flatbuffers::FlatBufferBuilder b;
  std::vector<flatbuffers::Offset<gen::Ipv4Route>> r4;
  for (auto [a, p] : v4) r4.push_back(gen::CreateIpv4Route(b, a, p));
  std::vector<flatbuffers::Offset<gen::Ipv6Route>> r6;
  // The address vector is finished while the arguments are evaluated, before the route table
  // itself is opened.
  for (auto [a, p] : v6) r6.push_back(gen::CreateIpv6Route(b, b.CreateVector(a.data(), 16), p));
  auto routes4 = b.CreateVector(r4);
  auto routes6 = b.CreateVector(r6);
  // A null offset makes FlatBuffers leave the field out, so no password differs from an empty one,
  // which would be written as a string.
  flatbuffers::Offset<flatbuffers::String> pw;
  if (password) pw = b.CreateString(*password);
  b.Finish(gen::CreateVpnControlMessage(b, 0, 0, routes4, pw, 0, 0, routes6), "VLVC");
  return Bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

// Separates three outcomes: an error, a frame that is not a control message (a successful result
// holding no message, "none"), and a decoded message.
std::string classic_error(const common::Result<std::optional<ClassicControlMessage>, VpnError>& r) {
  if (!r) return r.error().text();
  return *r ? "decoded" : "none";
}

TEST(ClassicControl, DefaultRoutesAndRouteLimits) {
  std::array<std::uint8_t, 16> loopback{};
  loopback[15] = 1;
  Bytes request = classic_request({{0x0A010203, 0}}, {{loopback, 0}}, std::string(1024, 'p'));
  auto decoded = decode_classic_control(request);
  ASSERT_TRUE(decoded && *decoded) << classic_error(decoded);
  const auto& r = std::get<ClassicRequest>(**decoded);
  EXPECT_EQ(r.routes, (std::vector<IpNetwork>{net("0.0.0.0", 0), net("::", 0)}));
  EXPECT_EQ(r.password.size(), 1024u);
  EXPECT_GE(r.password.data(), reinterpret_cast<const char*>(request.data()));  // a view into the frame
  EXPECT_EQ(classic_error(decode_classic_control(classic_request({{0, 0}}, {{loopback, 0}}, std::string(1025, 'p')))),
            "VPN protocol error: VPN password exceeds hard limit");
  // Two routes are not enough by number; there must be a default route for each family, and both
  // of these are IPv4.
  EXPECT_EQ(classic_error(decode_classic_control(classic_request({{0, 0}, {0, 0}}, {}))),
            "VPN protocol error: VPN connection must request IPv4 and IPv6 default routes");
  EXPECT_EQ(classic_error(decode_classic_control(classic_request({}, {}))),
            "VPN protocol error: VPN connection requires 1-64 routes");

  // 65 routes and the root make 66 tables, which still verify, so each decoder reports its own
  // route limit. The 66th route makes 67 tables and the verifier refuses the frame for both.
  std::vector<std::pair<std::uint32_t, std::uint8_t>> v4(65, {0, 0});
  Bytes sixty_five = classic_request(v4, {});
  EXPECT_EQ(decode_vpn_control(sixty_five).error().text(), "VPN protocol error: VPN connection request exceeds its route limit");
  EXPECT_EQ(classic_error(decode_classic_control(sixty_five)), "VPN protocol error: VPN connection requires 1-64 routes");
  v4.emplace_back(0, 0);
  Bytes sixty_six = classic_request(v4, {});
  const std::string too_many = "VPN protocol error: malformed VPN control message: Too many tables.\n";
  EXPECT_EQ(decode_vpn_control(sixty_six).error().text(), too_many);
  EXPECT_EQ(classic_error(decode_classic_control(sixty_six)), too_many);
  std::vector<std::pair<std::array<std::uint8_t, 16>, std::uint8_t>> v6(24, {loopback, 128});
  // 40 + 24 routes reach the limit of 64 exactly. None is an IPv6 default route, yet the frame is
  // classified as a connection request, because decode_vpn_control does not apply that rule.
  EXPECT_EQ(decode_vpn_control(classic_request(std::vector(40, std::pair<std::uint32_t, std::uint8_t>{0, 0}), v6)).value(),
            ClassicControl::ConnectionRequest);
}

TEST(ClassicControl, ResponsesAndFrameCheck) {
  std::array<std::uint8_t, 4> v4{10, 77, 0, 9};
  auto accepted = encode_admission_accepted(v4, tunnel6(9));
  ASSERT_TRUE(accepted);
  auto decoded = decode_classic_control(*accepted);
  ASSERT_TRUE(decoded && *decoded) << classic_error(decoded);
  EXPECT_EQ(std::get<ClassicAccepted>(**decoded).tunnel_ipv4, v4);
  // The IPv4 address ends in 9 and the IPv6 one in 8, so the pair is refused before it is sent.
  EXPECT_EQ(encode_admission_accepted(v4, tunnel6(8)).error().text(),
            "VPN protocol error: VPN host assigned invalid tunnel addresses");

  auto rejected = encode_vpn_rejection(std::string(512, 'r'));
  ASSERT_TRUE(rejected);
  EXPECT_EQ(std::get<ClassicRejected>(*decode_classic_control(*rejected).value()).message, std::string(512, 'r'));
  EXPECT_EQ(decode_vpn_control(*rejected).value(), ClassicControl::AdmissionResponse);
  EXPECT_EQ(encode_vpn_rejection(std::string(513, 'r')).error().text(),
            "VPN protocol error: VPN admission response message is invalid");
  // Each euro sign takes three bytes in UTF-8, so 200 of them are 600 bytes. The limit of 512
  // counts bytes and not characters.
  std::string euros;
  for (int i = 0; i < 200; ++i) euros += "\xE2\x82\xAC";
  EXPECT_EQ(encode_vpn_rejection(euros).error().text(),
            "VPN protocol error: VPN admission response message is invalid");

  // Root offset 8 followed by another identifier. Such a frame is no error for the classic
  // decoder; it yields an empty result.
  Bytes packet_batch{8, 0, 0, 0, 'V', 'L', 'V', 'P'};
  packet_batch.resize(20000);
  EXPECT_EQ(classic_error(decode_classic_control(packet_batch)), "none");
  // The identifier is intact and zeros are appended, so this counts as a control message and its
  // size is refused.
  Bytes oversized = *rejected;
  oversized.resize(kVpnControlMaxFrame + 1);
  EXPECT_EQ(classic_error(decode_classic_control(oversized)), "VPN protocol error: VPN control message exceeds hard limit");
  // A Home frame has the control identifier too, so it is reported as an error and not as "none".
  Bytes home = encode_home_rejected({id<HomeAttemptId>(1), {HomeRefusalReason::Kind::Busy}, "busy"}).value();
  EXPECT_EQ(classic_error(decode_classic_control(home)),
            "VPN protocol error: extended VPN control message requires a typed decoder");
}

}  // namespace mesh_vpn_control_test
}  // namespace mesh_vpn::wire::control
