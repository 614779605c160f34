#include "mesh_vpn/pairing/host_task.h"

namespace mesh_vpn::pairing::host {

boost::asio::awaitable<common::Result<void, VpnError>> run(std::shared_ptr<const void> pairing_state,
                                                           common::rt::CancellationToken token) {
  (void)pairing_state;
  co_await token.cancelled();
  co_return common::Result<void, VpnError>{};
}

}  // namespace mesh_vpn::pairing::host
