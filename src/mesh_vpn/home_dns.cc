#include "mesh_vpn/home_dns.h"

namespace mesh_vpn::home_dns {

VpnError tcp_frame_error() { return VpnError::protocol("Home DNS TCP frame is incomplete or has an invalid length"); }

}  // namespace mesh_vpn::home_dns
