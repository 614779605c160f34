// ValidatedHomePacket: one packet that passed the Home packet gate (service/packet_gates.h), as
// the packet devices receive it for forwarding. A light header: the devices below the service
// take it without the gates' waits.
//
//   device->forward_home_packet(ValidatedHomePacket{.transport = summary, .packet = inspected, ...}, held);
#pragma once

#include <memory>

#include "mesh_vpn/admission/home_authorization.h"
#include "mesh_vpn/admission/inspection.h"
#include "mesh_vpn/wire/home_packet.h"

namespace mesh_vpn::service {

// One packet that passed the Home packet gate. It borrows the packet's bytes.
struct ValidatedHomePacket {
  HomeTransportSummary transport;
  admission::inspection::InspectedPacket packet;
  // The authorization record the packet was checked against (the record itself, not an equal one).
  std::shared_ptr<admission::home_authorization::HomeAuthorizationInner> authorization;
  HomePacketDirection direction = HomePacketDirection::FromDevice;
};

}  // namespace mesh_vpn::service
