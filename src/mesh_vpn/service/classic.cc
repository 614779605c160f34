#include "mesh_vpn/service/classic.h"

#include <fmt/format.h>

#include <variant>

#include "common/log.h"
#include "common/random.h"
#include "mesh_vpn/admission/home_admission/gates.h"
#include "mesh_vpn/admission/inspection.h"
#include "mesh_vpn/admission/password_access.h"
#include "mesh_vpn/service/admission_lanes.h"
#include "mesh_vpn/service/host_loop.h"
#include "mesh_vpn/service/packet_path.h"
#include "mesh_vpn/status.h"
#include "mesh_vpn/wire/control.h"

namespace mesh_vpn::service::classic {

namespace {

constexpr std::string_view kTarget = "mesh_vpn::service::classic";

void activity(const std::shared_ptr<status::VpnRuntimeState>& status) {
  if (status) status->record_activity();
}

bool in(const common::ip_network::IpAddress& address, std::string_view network) {
  auto parsed = common::ip_network::parse_network(network);
  return parsed && parsed->contains(address);
}

}  // namespace

bool is_public_destination(const common::ip_network::IpAddress& destination) {
  if (destination.is_v4()) {
    if (destination.to_v4() == boost::asio::ip::address_v4::broadcast()) return false;
    for (auto network : {"10.0.0.0/8", "127.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "224.0.0.0/4"})
      if (in(destination, network)) return false;
    return true;
  }
  if (destination == boost::asio::ip::address_v6::loopback()) return false;
  for (auto network : {"fc00::/7", "fe80::/10", "ff00::/8"})
    if (in(destination, network)) return false;
  return true;
}

boost::asio::awaitable<bool> next_message(mesh::engine::MeshIncomingMessage& message, const Intake& intake) {
  auto decoded = wire::control::decode_classic_control(message.payload);
  const std::string sender = message.sender;
  if (!decoded) {
    activity(intake.status);
    warn_limited("VPN control message dropped", {{"sender", sender}, {"error", decoded.error().text()}}, kTarget);
    co_return true;
  }
  if (!*decoded) co_return false;
  auto* request = std::get_if<ClassicRequest>(&**decoded);
  if (request == nullptr) {
    activity(intake.status);
    warn_limited("unexpected VPN control message", {{"sender", sender}}, kTarget);
    co_return true;
  }
  admission::classic::ConnectionRequest owned(std::move(request->routes), std::string(request->password));
  // The frame's copy of the password goes now; the job owns the only other one.
  if (!request->password.empty()) common::random::wipe(message.payload);
  std::size_t lane = 0;
  if (co_await admission::leases::live_lease(*intake.state, sender)) {
    lane = 1;
  } else if (intake.state->password && intake.state->password->has_verifier()) {
    lane = 2;
  }
  if (!intake.lanes->submit(lane, handle_request(sender, std::move(owned), intake))) activity(intake.status);
  co_return true;
}

boost::asio::awaitable<void> handle_request(std::string sender, admission::classic::ConnectionRequest request,
                                            Intake intake) {
  // One client's requests are decided one at a time, as a Home device's are: two at once could
  // each see no lease and take two addresses.
  auto gate = co_await intake.state->gates->enter(sender);
  common::Result<admission::classic::TunnelAddresses, VpnError> admitted = std::unexpected(VpnError::state("no answer"));
  if (gate) {
    admitted = co_await admission::classic::admit(*intake.state, intake.runtime, sender, request);
  } else {
    admitted = std::unexpected(std::move(gate.error()));
  }
  common::Result<std::vector<std::uint8_t>, VpnError> frame = std::unexpected(VpnError::state("no answer"));
  if (admitted) {
    frame = wire::control::encode_admission_accepted(admitted->ipv4, admitted->ipv6);
  } else {
    activity(intake.status);
    warn_limited("VPN client admission rejected", {{"sender", sender}, {"error", admitted.error().text()}}, kTarget);
    const bool own_text = admitted.error().kind() == VpnError::Kind::Security;
    frame = wire::control::encode_vpn_rejection(own_text ? admitted.error().detail()
                                                         : std::string("VPN host could not validate the connection"));
  }
  co_await send_admission_response(std::move(sender), std::move(frame), intake.mesh, intake.status);
}

boost::asio::awaitable<void> send_admission_response(std::string sender,
                                                     common::Result<std::vector<std::uint8_t>, VpnError> frame,
                                                     std::shared_ptr<HostMesh> mesh,
                                                     std::shared_ptr<status::VpnRuntimeState> status) {
  if (!frame) {
    activity(status);
    warn_limited("VPN admission response encoding failed", {{"sender", sender}, {"error", frame.error().text()}},
                 kTarget);
    co_return;
  }
  std::string target = sender;
  auto sent = co_await mesh->send_payload(std::move(target), std::move(*frame));
  if (!sent) {
    activity(status);
    warn_limited("VPN admission response failed", {{"sender", sender}, {"error", sent.error().text()}}, kTarget);
  }
}

boost::asio::awaitable<void> refuse_unpaired(std::string sender, std::shared_ptr<HostMesh> mesh,
                                             std::shared_ptr<status::VpnRuntimeState> status) {
  activity(status);
  warn_limited("classic VPN admission refused", {{"sender", sender}});
  auto frame = wire::control::encode_vpn_rejection(kUnpairedRefusal);
  if (!frame) {
    warn_limited("VPN admission refusal encoding failed", {{"sender", sender}, {"error", frame.error().text()}});
    co_return;
  }
  std::string target = sender;
  auto sent = co_await mesh->send_payload(std::move(target), std::move(*frame));
  if (!sent) warn_limited("VPN admission refusal failed", {{"sender", sender}, {"error", sent.error().text()}});
}

boost::asio::awaitable<void> deliver_batch(ClassicBatch batch, PacketWrite write) {
  packet_path::BatchCounters counters;
  bool batch_mark = false;
  for (const std::span<const std::uint8_t> bytes : batch.packets) {
    auto refused = [&](std::string_view message, const VpnError& error) {
      batch.runtime.record_activity();
      warn_limited(message, {{"error", error.text()}}, kTarget);
    };
    auto inspected = admission::inspection::inspect_tunnel_packet(bytes, batch.mtu);
    if (!inspected) {
      refused("remote tunnel packet dropped", inspected.error());
      continue;
    }
    auto allowed = co_await remote_tunnel_policy(batch.state, batch.lease, inspected->source, inspected->destination,
                                                 batch_mark);
    if (!allowed) {
      refused("remote tunnel policy drop", allowed.error());
      continue;
    }
    if (!write) {
      batch.runtime.record_activity();
      continue;
    }
    auto written = co_await write(bytes);
    if (!written) {
      refused("VPN gateway packet delivery failed", written.error());
    } else if (!*written) {
      batch.runtime.record_activity();
    } else {
      counters.packets += 1;
      counters.bytes += bytes.size();
    }
  }
  packet_path::finish_batch(batch.runtime, counters);
}

boost::asio::awaitable<common::Result<void, VpnError>> remote_tunnel_policy(admission::AdmissionState& state,
                                                                           const admission::LeaseHandle& lease,
                                                                           const common::ip_network::IpAddress& source,
                                                                           const common::ip_network::IpAddress& destination,
                                                                           bool& batch_mark) {
  const bool own = source.is_v4() ? source.to_v4().to_bytes() == lease->tunnel_ipv4
                                  : source.to_v6().to_bytes() == lease->tunnel_ipv6;
  if (!own) co_return std::unexpected(VpnError::security(fmt::format("source {} is outside the client lease", source.to_string())));
  if (auto allowed = co_await admission::leases::require_forwarding(state, lease, is_public_destination(destination));
      !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  if (!batch_mark) {
    if (auto live = co_await admission::leases::lease_for_sender(state, lease); !live)
      co_return std::unexpected(std::move(live.error()));
    batch_mark = true;
  }
  co_return common::Result<void, VpnError>{};
}

}  // namespace mesh_vpn::service::classic
