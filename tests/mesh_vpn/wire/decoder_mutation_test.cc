// Seeded, bounded mutation runs over the VPN and Home decoders: any input is refused or read,
// never read out of bounds or through a misaligned load (see support/mutation.h).
#include <gtest/gtest.h>

#include "common/result.h"
#include "mesh_vpn/home_helper/home_helper.h"
#include "mesh_vpn/home_runtime/directory/frame.h"
#include "mesh_vpn/wire/control.h"
#include "mesh_vpn/wire/vpn_batch.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "support/mutation.h"

namespace mesh_vpn {

using common::ip_network::IpNetwork;

namespace mesh_vpn_decoder_mutation_test {

namespace ip = boost::asio::ip;
namespace directory = home_runtime::directory;
using Bytes = std::vector<std::uint8_t>;
using Frame = std::span<const std::uint8_t>;

IpNetwork net(const char* a, std::uint8_t p) { return IpNetwork{ip::make_address(a), p}; }
template <typename Id>
Id id(std::uint8_t fill) {
  std::array<std::uint8_t, 16> b;
  b.fill(fill);
  return Id::create(b).value();
}

// The seed frame of a run: an encoder's output, which must succeed.
template <typename T, typename E>
T seed(common::Result<T, E> encoded) {
  // ADD_FAILURE records the failure without ending the test, so the run goes on with an empty
  // value and the later seeds are still tried.
  if (!encoded) ADD_FAILURE() << "seed frame: " << encoded.error().text();
  return encoded.value_or(T{});
}

// Each run starts from a well-formed frame, so that mutations reach deep into a decoder before
// something is refused. Results are discarded: a refusal and a success are equally fine here.
TEST(DecoderMutation, VpnAndHomeReadersSurviveMutatedInput) {
  using namespace wire::control;
  // The fields must satisfy the encoder: a nonzero policy generation, both default routes for Home
  // internet, and tunnel addresses that both end in 5.
  HomeAdmissionAccepted accepted{.attempt_id = id<HomeAttemptId>(1), .session_id = id<HomeSessionId>(2)};
  accepted.policy_generation = 9;
  accepted.mode = config::HomeConnectionMode::HomeInternet;
  accepted.routes = {net("0.0.0.0", 0), net("::", 0)};
  accepted.home_networks = {net("192.168.1.0", 24), net("2001:db8::", 64)};
  accepted.virtual_dns = {ip::make_address("10.77.0.1"), ip::make_address("fd77:a7c1:5e3b::1")};
  accepted.tunnel_ipv4 = {10, 77, 0, 5};
  accepted.tunnel_ipv6 = {0xfd, 0x77, 0xa7, 0xc1, 0x5e, 0x3b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
  accepted.host_name = "Living room";
  HomeAdmissionRequest request{.attempt_id = id<HomeAttemptId>(3)};
  request.operation = HomeOperation::Renew;
  request.session_id = id<HomeSessionId>(4);
  request.known_policy_generation = 4;
  request.access_password = "correct horse";
  // Both readers get every input because they stop at different points; home_request_of still
  // hands out a request whose version decode_home_control refuses.
  auto home = [](Frame b) {
    (void)decode_home_control(b);
    (void)home_request_of(b);
  };
  support::mutate(seed(encode_home_accepted(accepted)), 11, home);
  support::mutate(seed(encode_home_request(request)), 12, home);
  // This reason can carry a session and a policy generation, so the seed frame has those optional
  // fields to mutate as well.
  const HomeAdmissionRejection rejected{id<HomeAttemptId>(5), {HomeRefusalReason::Kind::ReconnectRequired}, "come back",
                                        id<HomeSessionId>(6), 5};
  support::mutate(seed(encode_home_rejected(rejected)), 13, home);
  support::mutate(seed(encode_admission_accepted(accepted.tunnel_ipv4, accepted.tunnel_ipv6)), 14, [](Frame b) {
    (void)decode_vpn_control(b);
    (void)decode_classic_control(b);
  });

  // 0x45 starts an IPv4 packet with a 20-byte header, which the first packet fills exactly. 0x60
  // starts an IPv6 packet, whose 40-byte header fits into the 60 bytes.
  std::vector<Bytes> packets{Bytes(20, 0x45), Bytes(60, 0x60)};
  support::mutate(seed(wire::vpn_batch::encode(packets)), 15, [](Frame b) { (void)wire::vpn_batch::decode(b); });

  directory::DirectoryBuilder builder;
  std::vector<directory::Member> members;
  for (std::uint8_t i = 0; i < 3; ++i) {
    members.push_back({relay_lib::crypto::asymmetric::generate_signing_key().second.text(), "Device", i});
  }
  // This key is not put into the member list, so the directory is read on behalf of someone whom
  // the seed frame does not contain.
  auto me = relay_lib::crypto::asymmetric::generate_signing_key().second.text();
  auto directory_frame = directory::build_directory(builder, 7, 0, members).value();
  // The introduction reader also gets directory frames, so it meets input of a wrong but
  // well-formed kind.
  support::mutate(directory_frame, 16, [&](Frame b) {
    (void)directory::decode_for_member(b, me, me);
    (void)directory::decode_introduction_request(b, me);
  });
  directory::RequestId request_id{};
  support::mutate(directory::encode_introduction_request(members[0].identity, request_id).value(), 17,
                  [&](Frame b) { (void)directory::decode_introduction_request(b, me); });

  // Reuses the DNS and tunnel addresses of the acceptance above, so a change to those values also
  // changes this seed.
  home_helper::Activation activation;
  activation.policy.routes = {net("0.0.0.0", 0), net("::", 0)};
  activation.policy.home_networks = {net("192.168.1.0", 24)};
  activation.policy.virtual_dns = accepted.virtual_dns;
  activation.policy.generation = 7;
  activation.policy.mode = config::HomeConnectionMode::HomeInternet;
  activation.tunnel_ipv4 = accepted.tunnel_ipv4;
  activation.tunnel_ipv6 = accepted.tunnel_ipv6;
  activation.mtu = 1280;
  activation.relays = {ip::make_address("192.168.1.10")};
  auto helper = [](Frame b) {
    (void)home_helper::decode_service_message(b);
    (void)home_helper::decode_tunnel_packet(b);
  };
  support::mutate(seed(home_helper::encode_request(home_helper::request::Activate{activation})), 18, helper);
  home_helper::TunnelBuilder tunnel;
  auto packet = home_helper::encode_tunnel_packet(tunnel, Bytes(40, 0x45)).value();
  // The encoded packet is copied into a vector of its own, the form in which the other seeds are
  // passed.
  support::mutate(Bytes(packet.begin(), packet.end()), 19, helper);
}

}  // namespace mesh_vpn_decoder_mutation_test
}  // namespace mesh_vpn
