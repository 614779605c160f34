// The Home sharing state that the VPN controller keeps across runs is the member's sharing
// session (sharing/session.h); the controller names it by its older name.
#pragma once

#include "mesh_vpn/sharing/session.h"

namespace mesh_vpn::controller::sharing {

using HomeSharingService = mesh_vpn::sharing::session::SharingSession;
using SharingStatus = mesh_vpn::sharing::session::SharingStatus;
using SharingSnapshot = mesh_vpn::sharing::session::SharingSnapshot;

}  // namespace mesh_vpn::controller::sharing
