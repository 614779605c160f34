/*
 * Maps peer session errors: transport failures become mesh errors with the bare detail, all other
 * kinds security errors.
 */
#include "mesh_vpn/error.h"
#include "relay_lib/errors.h"

namespace mesh_vpn {

VpnError VpnError::from_relay_error(const relay_lib::errors::PeerSessionError& error) {
  using Kind = relay_lib::errors::PeerSessionError::Kind;
  if (error.kind == Kind::Transport) return mesh(error.detail);
  return security(error.text());
}

}  // namespace mesh_vpn
