#include "mesh_vpn/home_helper/home_helper.h"

#include <algorithm>

#include "common/result.h"
#include "flatbuf/verifier.h"
#include "home_helper_generated.h"
#include "home_helper_tables.h"
#include "mesh_vpn/wire/network_tables.h"

namespace mesh_vpn::home_helper {

using common::ip_network::address_bytes16;
using common::ip_network::IpAddress;
using common::ip_network::IpNetwork;
using common::ip_network::ipv6_from_bytes;

namespace {

namespace gen = mesh_vpn::generated;
namespace v = flatbuf::verifier;
using MessageTable = generated::tables::HelperMessage;
using Payload = generated::tables::Payload;

const v::Options kFrameOptions{.max_depth = 6, .max_tables = 272, .max_apparent_size = kMaxFrame};
const v::Options kTunnelOptions{.max_depth = 6, .max_tables = 6, .max_apparent_size = 2048};

VpnError malformed() { return VpnError::protocol("malformed Ostrevane VPN service message"); }

using Builder = flatbuffers::FlatBufferBuilder;

flatbuffers::Offset<gen::HelperAddress> write_address(Builder& b, const IpAddress& a) {
  auto bytes = address_bytes16(a);
  bool v4 = a.is_v4();
  auto octets = v4 ? b.CreateVector(bytes.data() + 12, 4) : b.CreateVector(bytes.data(), 16);
  return gen::CreateHelperAddress(b, v4 ? 1 : 2, octets);
}

flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<gen::HelperAddress>>> write_addresses(
    Builder& b, std::span<const IpAddress> list) {
  std::vector<flatbuffers::Offset<gen::HelperAddress>> offsets;
  offsets.reserve(list.size());
  for (const IpAddress& a : list) offsets.push_back(write_address(b, a));
  return b.CreateVector(offsets);
}

common::Result<flatbuffers::Offset<gen::Activate>, VpnError> build_activate(Builder& b, const Activation& a) {
  if (auto ok = check_activate_policy(a); !ok) return std::unexpected(ok.error());
  auto routes = b.CreateVector(wire::network_tables::write(b, a.policy.routes));
  auto home_networks = b.CreateVector(wire::network_tables::write(b, a.policy.home_networks));
  auto virtual_dns = write_addresses(b, a.policy.virtual_dns);
  auto tunnel_ipv4 = write_address(b, boost::asio::ip::address_v4(a.tunnel_ipv4));
  auto tunnel_ipv6 = write_address(b, ipv6_from_bytes(a.tunnel_ipv6));
  auto relays = write_addresses(b, a.relays);
  return gen::CreateActivate(b, a.policy.generation, static_cast<std::uint8_t>(a.policy.mode) + 1,
                             static_cast<std::uint8_t>(a.policy.dns_kind) + 1, routes, home_networks, virtual_dns,
                             tunnel_ipv4, tunnel_ipv6, relays, a.mtu);
}

void finish_frame(Builder& b, flatbuffers::Offset<gen::HelperMessage> root) { b.FinishSizePrefixed(root, "VLHH"); }

common::Result<std::vector<std::uint8_t>, VpnError> finish_checked(Builder& b, gen::Payload type,
                                                                  flatbuffers::Offset<void> variant) {
  finish_frame(b, gen::CreateHelperMessage(b, type, variant));
  if (b.GetSize() > kMaxFrame) {
    return std::unexpected(VpnError::protocol("Ostrevane VPN service message exceeds its size limit"));
  }
  return std::vector<std::uint8_t>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

bool is_unicast_underlay(const IpAddress& a) {
  namespace ip = boost::asio::ip;
  if (a.is_v4()) {
    std::uint32_t x = a.to_v4().to_uint();
    return x != 0 && (x >> 24) != 127 && (x >> 28) != 0xE && x != 0xFFFFFFFF && (x >> 8) != 0x0A4D00;
  }
  auto b = a.to_v6().to_bytes();
  static const IpNetwork tunnel{ip::make_address("fd77:a7c1:5e3b::"), 64};
  return !a.is_unspecified() && !a.is_loopback() && b[0] != 0xFF && !tunnel.contains(a);
}

}  // namespace

struct TunnelBuilder::Impl {
  Builder builder{2048};
};
TunnelBuilder::TunnelBuilder() : impl_(std::make_unique<Impl>()) {}
TunnelBuilder::~TunnelBuilder() = default;

common::Result<void, VpnError> check_relay_exclusions(std::span<const IpAddress> relays) {
  if (relays.size() > 128) return std::unexpected(VpnError::protocol("Home relay exclusions exceed their limit"));
  for (const IpAddress& a : relays) {
    if (!is_unicast_underlay(a)) {
      return std::unexpected(VpnError::security("A Home relay exclusion must be a unicast underlay address"));
    }
  }
  return {};
}

common::Result<void, VpnError> check_activate_policy(const Activation& a) {
  if (auto ok = home_policy::validate_admitted_routes(a.policy); !ok) return ok;
  std::uint8_t n = a.tunnel_ipv4[3];
  bool v4_ok = a.tunnel_ipv4[0] == 10 && a.tunnel_ipv4[1] == 77 && a.tunnel_ipv4[2] == 0 && n >= 2 && n <= 254;
  std::array<std::uint8_t, 16> expected_v6{0xfd, 0x77, 0xa7, 0xc1, 0x5e, 0x3b};
  expected_v6[15] = n;
  if (!v4_ok || a.tunnel_ipv6 != expected_v6) {
    return std::unexpected(VpnError::protocol("Home tunnel addresses are invalid"));
  }
  if (a.mtu < 1280 || a.mtu > 1500) {
    return std::unexpected(VpnError::protocol("Home tunnel MTU is outside its permitted range"));
  }
  return check_relay_exclusions(a.relays);
}

common::Result<std::vector<std::uint8_t>, VpnError> encode_request(const HelperRequest& request) {
  Builder b(1024);
  struct Visitor {
    Builder& b;
    common::Result<std::vector<std::uint8_t>, VpnError> operator()(const request::Prepare&) {
      return finish_checked(b, gen::Payload::Prepare, gen::CreatePrepare(b, 1).Union());
    }
    common::Result<std::vector<std::uint8_t>, VpnError> operator()(const request::Activate& r) {
      auto table = build_activate(b, r.activation);
      if (!table) return std::unexpected(table.error());
      return finish_checked(b, gen::Payload::Activate, table->Union());
    }
    common::Result<std::vector<std::uint8_t>, VpnError> operator()(const request::AddRelays& r) {
      auto relays = write_addresses(b, r.relays);
      return finish_checked(b, gen::Payload::AddRelays, gen::CreateAddRelays(b, relays).Union());
    }
    common::Result<std::vector<std::uint8_t>, VpnError> operator()(const request::Release&) {
      return finish_checked(b, gen::Payload::Release, gen::CreateRelease(b).Union());
    }
    common::Result<std::vector<std::uint8_t>, VpnError> operator()(const request::Status&) {
      return finish_checked(b, gen::Payload::Status, gen::CreateStatus(b).Union());
    }
  };
  return std::visit(Visitor{b}, request);
}

common::Result<std::span<const std::uint8_t>, VpnError> encode_tunnel_packet(TunnelBuilder& writer,
                                                                            std::span<const std::uint8_t> packet) {
  if (packet.empty() || packet.size() > 1500) {
    return std::unexpected(VpnError::packet("tunnel packet exceeds the Home tunnel MTU"));
  }
  Builder& b = writer.impl_->builder;
  b.Clear();
  auto bytes = b.CreateVector(packet.data(), packet.size());
  auto table = gen::CreateTunnelPacket(b, bytes);
  finish_frame(b, gen::CreateHelperMessage(b, gen::Payload::TunnelPacket, table.Union()));
  return std::span<const std::uint8_t>(b.GetBufferPointer(), b.GetSize());
}

common::Result<std::size_t, VpnError> verify_frame(std::span<const std::uint8_t> frame) {
  v::FrameFormat format{.identifier = "VLHH", .max_length = kMaxFrame, .options = kFrameOptions, .size_prefixed = true};
  auto root = v::check_frame(frame, format, MessageTable::kDescriptor);
  if (!root) return std::unexpected(malformed());
  return *root;
}

common::Result<HelperAnswer, VpnError> decode_service_message(std::span<const std::uint8_t> frame) {
  auto root = verify_frame(frame);
  if (!root) return std::unexpected(root.error());
  MessageTable message(flatbuf::table_reader::Table(frame, *root));
  auto in_range = [](std::optional<std::string_view> s) { return s && s->size() >= 1 && s->size() <= 1024; };
  switch (static_cast<Payload>(message.payload_type())) {
    case Payload::Prepared:
      return answer::Prepared{};
    case Payload::Activated: {
      auto a = message.payload_as_activated();
      if (!a || a->interface_index() == 0 || !in_range(a->interface_name())) return std::unexpected(malformed());
      answer::Activated out{a->interface_index(), std::string(a->interface_name()), std::nullopt};
      if (in_range(a->data_channel())) out.data_channel = std::string(*a->data_channel());
      return out;
    }
    case Payload::Acknowledged:
      return answer::Acknowledged{};
    case Payload::Failed: {
      auto f = message.payload_as_failed();
      if (!f || f->kind() < 1 || f->kind() > 12) return std::unexpected(malformed());
      return answer::Failed{protocol::failure_report(static_cast<std::uint8_t>(f->kind() - 1), f->message())};
    }
    case Payload::StatusReport: {
      auto s = message.payload_as_status_report();
      if (!s || s->state() < 1 || s->state() > 3) return std::unexpected(malformed());
      return answer::StatusReport{static_cast<std::uint8_t>(s->state() - 1)};
    }
    default:
      return std::unexpected(malformed());
  }
}

common::Result<std::span<const std::uint8_t>, VpnError> decode_tunnel_packet(std::span<const std::uint8_t> frame) {
  auto root = v::verify_size_prefixed_root(frame, MessageTable::kDescriptor, kTunnelOptions);
  if (!root) return std::unexpected(malformed());
  auto t = MessageTable(flatbuf::table_reader::Table(frame, *root)).payload_as_tunnel_packet();
  if (!t) return std::unexpected(malformed());
  auto packet = t->packet();
  if (packet.size() < 1 || packet.size() > 1500) return std::unexpected(malformed());
  return packet;
}

}  // namespace mesh_vpn::home_helper
