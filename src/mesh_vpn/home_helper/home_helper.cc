#include "mesh_vpn/home_helper/home_helper.h"

#include <algorithm>

#include "flatbuf/verifier.h"
#include "home_helper_generated.h"
#include "mesh_vpn/network_tables.h"

namespace mesh_vpn::home_helper {
namespace {

namespace gen = mesh_vpn::generated;
namespace v = flatbuf::verifier;
using v::Field;
using v::FieldType;
using v::TableDescriptor;

extern const TableDescriptor kAddress, kNetwork;
const Field kAddressFields[] = {
    {.name = "family", .slot = 4, .type = FieldType::U8},
    {.name = "octets", .slot = 6, .type = FieldType::Bytes, .required = true},
};
const TableDescriptor kAddress{kAddressFields};
const Field kNetworkFields[] = {
    {.name = "family", .slot = 4, .type = FieldType::U8},
    {.name = "octets", .slot = 6, .type = FieldType::Bytes, .required = true},
    {.name = "prefix_length", .slot = 8, .type = FieldType::U8},
};
const TableDescriptor kNetwork{kNetworkFields};
const Field kPrepareFields[] = {{.name = "version", .slot = 4, .type = FieldType::U16}};
const TableDescriptor kPrepare{kPrepareFields};
const Field kActivateFields[] = {
    {.name = "policy_generation", .slot = 4, .type = FieldType::U64},
    {.name = "mode", .slot = 6, .type = FieldType::U8},
    {.name = "dns_kind", .slot = 8, .type = FieldType::U8},
    {.name = "routes", .slot = 10, .type = FieldType::TableVector, .required = true, .table = &kNetwork},
    {.name = "home_networks", .slot = 12, .type = FieldType::TableVector, .required = true, .table = &kNetwork},
    {.name = "virtual_dns", .slot = 14, .type = FieldType::TableVector, .required = true, .table = &kAddress},
    {.name = "tunnel_ipv4", .slot = 16, .type = FieldType::Table, .required = true, .table = &kAddress},
    {.name = "tunnel_ipv6", .slot = 18, .type = FieldType::Table, .required = true, .table = &kAddress},
    {.name = "relays", .slot = 20, .type = FieldType::TableVector, .required = true, .table = &kAddress},
    {.name = "mtu", .slot = 22, .type = FieldType::U16},
};
const TableDescriptor kActivate{kActivateFields};
const Field kAddRelaysFields[] = {
    {.name = "relays", .slot = 4, .type = FieldType::TableVector, .required = true, .table = &kAddress}};
const TableDescriptor kAddRelays{kAddRelaysFields};
const TableDescriptor kEmpty{};
const Field kActivatedFields[] = {
    {.name = "interface_index", .slot = 4, .type = FieldType::U32},
    {.name = "interface_name", .slot = 6, .type = FieldType::String, .required = true},
    {.name = "data_channel", .slot = 8, .type = FieldType::String},
};
const TableDescriptor kActivated{kActivatedFields};
const Field kFailedFields[] = {
    {.name = "kind", .slot = 4, .type = FieldType::U8},
    {.name = "message", .slot = 6, .type = FieldType::String, .required = true},
};
const TableDescriptor kFailed{kFailedFields};
const Field kStatusReportFields[] = {{.name = "state", .slot = 4, .type = FieldType::U8}};
const TableDescriptor kStatusReport{kStatusReportFields};
const Field kTunnelPacketFields[] = {{.name = "packet", .slot = 4, .type = FieldType::Bytes, .required = true}};
const TableDescriptor kTunnelPacket{kTunnelPacketFields};
const v::UnionVariant kPayloadVariants[] = {
    {1, "Payload::Prepare", &kPrepare},           {2, "Payload::Activate", &kActivate},
    {3, "Payload::AddRelays", &kAddRelays},       {4, "Payload::Release", &kEmpty},
    {5, "Payload::Status", &kEmpty},              {6, "Payload::Prepared", &kEmpty},
    {7, "Payload::Activated", &kActivated},       {8, "Payload::Acknowledged", &kEmpty},
    {9, "Payload::Failed", &kFailed},             {10, "Payload::StatusReport", &kStatusReport},
    {11, "Payload::TunnelPacket", &kTunnelPacket},
};
const Field kMessageFields[] = {{.name = "payload", .slot = 6, .type = FieldType::Union, .variants = kPayloadVariants,
                                 .type_name = "payload_type", .type_slot = 4}};
const TableDescriptor kHelperMessage{kMessageFields};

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

std::expected<flatbuffers::Offset<gen::Activate>, VpnError> build_activate(Builder& b, const Activation& a) {
  if (auto ok = check_activate_policy(a); !ok) return std::unexpected(ok.error());
  auto routes = b.CreateVector(network_tables::write(b, a.policy.routes));
  auto home_networks = b.CreateVector(network_tables::write(b, a.policy.home_networks));
  auto virtual_dns = write_addresses(b, a.policy.virtual_dns);
  auto tunnel_ipv4 = write_address(b, boost::asio::ip::address_v4(a.tunnel_ipv4));
  auto tunnel_ipv6 = write_address(b, ipv6_from_bytes(a.tunnel_ipv6));
  auto relays = write_addresses(b, a.relays);
  return gen::CreateActivate(b, a.policy.generation, static_cast<std::uint8_t>(a.policy.mode) + 1,
                             static_cast<std::uint8_t>(a.policy.dns_kind) + 1, routes, home_networks, virtual_dns,
                             tunnel_ipv4, tunnel_ipv6, relays, a.mtu);
}

void finish_frame(Builder& b, flatbuffers::Offset<gen::HelperMessage> root) { b.FinishSizePrefixed(root, "VLHH"); }

std::expected<std::vector<std::uint8_t>, VpnError> finish_checked(Builder& b, gen::Payload type,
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

std::expected<void, VpnError> check_relay_exclusions(std::span<const IpAddress> relays) {
  if (relays.size() > 128) return std::unexpected(VpnError::protocol("Home relay exclusions exceed their limit"));
  for (const IpAddress& a : relays) {
    if (!is_unicast_underlay(a)) {
      return std::unexpected(VpnError::security("A Home relay exclusion must be a unicast underlay address"));
    }
  }
  return {};
}

std::expected<void, VpnError> check_activate_policy(const Activation& a) {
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

std::expected<std::vector<std::uint8_t>, VpnError> encode_request(const HelperRequest& request) {
  Builder b(1024);
  struct Visitor {
    Builder& b;
    std::expected<std::vector<std::uint8_t>, VpnError> operator()(const request::Prepare&) {
      return finish_checked(b, gen::Payload::Prepare, gen::CreatePrepare(b, 1).Union());
    }
    std::expected<std::vector<std::uint8_t>, VpnError> operator()(const request::Activate& r) {
      auto table = build_activate(b, r.activation);
      if (!table) return std::unexpected(table.error());
      return finish_checked(b, gen::Payload::Activate, table->Union());
    }
    std::expected<std::vector<std::uint8_t>, VpnError> operator()(const request::AddRelays& r) {
      auto relays = write_addresses(b, r.relays);
      return finish_checked(b, gen::Payload::AddRelays, gen::CreateAddRelays(b, relays).Union());
    }
    std::expected<std::vector<std::uint8_t>, VpnError> operator()(const request::Release&) {
      return finish_checked(b, gen::Payload::Release, gen::CreateRelease(b).Union());
    }
    std::expected<std::vector<std::uint8_t>, VpnError> operator()(const request::Status&) {
      return finish_checked(b, gen::Payload::Status, gen::CreateStatus(b).Union());
    }
  };
  return std::visit(Visitor{b}, request);
}

std::expected<std::span<const std::uint8_t>, VpnError> encode_tunnel_packet(TunnelBuilder& writer,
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

std::expected<std::size_t, VpnError> verify_frame(std::span<const std::uint8_t> frame) {
  v::FrameFormat format{.identifier = "VLHH", .max_length = kMaxFrame, .options = kFrameOptions, .size_prefixed = true};
  auto root = v::check_frame(frame, format, kHelperMessage);
  if (!root) return std::unexpected(malformed());
  return *root;
}

std::expected<HelperAnswer, VpnError> decode_service_message(std::span<const std::uint8_t> frame) {
  if (auto root = verify_frame(frame); !root) return std::unexpected(root.error());
  const gen::HelperMessage* message = gen::GetSizePrefixedHelperMessage(frame.data());
  auto in_range = [](const flatbuffers::String* s) { return s != nullptr && s->size() >= 1 && s->size() <= 1024; };
  switch (message->payload_type()) {
    case gen::Payload::Prepared:
      return answer::Prepared{};
    case gen::Payload::Activated: {
      const gen::Activated* a = message->payload_as_Activated();
      if (a == nullptr || a->interface_index() == 0 || !in_range(a->interface_name())) return std::unexpected(malformed());
      answer::Activated out{a->interface_index(), a->interface_name()->str(), std::nullopt};
      if (in_range(a->data_channel())) out.data_channel = a->data_channel()->str();
      return out;
    }
    case gen::Payload::Acknowledged:
      return answer::Acknowledged{};
    case gen::Payload::Failed: {
      const gen::Failed* f = message->payload_as_Failed();
      if (f == nullptr || f->kind() < 1 || f->kind() > 12) return std::unexpected(malformed());
      return answer::Failed{protocol::failure_report(static_cast<std::uint8_t>(f->kind() - 1), f->message()->string_view())};
    }
    case gen::Payload::StatusReport: {
      const gen::StatusReport* s = message->payload_as_StatusReport();
      if (s == nullptr || s->state() < 1 || s->state() > 3) return std::unexpected(malformed());
      return answer::StatusReport{static_cast<std::uint8_t>(s->state() - 1)};
    }
    default:
      return std::unexpected(malformed());
  }
}

std::expected<std::span<const std::uint8_t>, VpnError> decode_tunnel_packet(std::span<const std::uint8_t> frame) {
  if (!v::verify_size_prefixed_root(frame, kHelperMessage, kTunnelOptions)) return std::unexpected(malformed());
  const gen::HelperMessage* message = gen::GetSizePrefixedHelperMessage(frame.data());
  const gen::TunnelPacket* t = message->payload_as_TunnelPacket();
  if (t == nullptr) return std::unexpected(malformed());
  const auto* packet = t->packet();
  if (packet->size() < 1 || packet->size() > 1500) return std::unexpected(malformed());
  return std::span<const std::uint8_t>(packet->data(), packet->size());
}

}  // namespace mesh_vpn::home_helper
