/*
 * Times a payload send and, once it succeeds, files its result under the peer's identity if the
 * engine keeps admission evidence.
 */
#include "mesh_vpn/mesh/admission_send.h"

#include <utility>

#include "common/instant.h"
#include "mesh_vpn/mesh/engine.h"
#include "mesh_vpn/mesh/evidence.h"
#include "mesh_vpn/mesh/send.h"

namespace mesh_vpn::mesh {

boost::asio::awaitable<common::Result<void, VpnError>> send_admission_request(const engine::MeshEngine& engine,
                                                                             std::string gateway_identity,
                                                                             std::vector<std::uint8_t> frame, bool first) {
  // Read before the await, so the recorded time marks the start of the send, not its completion.
  const common::Instant sent_at = common::Instant::now();
  // Copied first, because the send takes `gateway_identity` by move and the record still needs it.
  std::string peer = gateway_identity;
  auto sent = co_await send_vpn_payload(engine, std::move(gateway_identity), std::move(frame));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  if (engine.evidence()) {
    evidence::record_attempt(*engine.evidence(), std::move(*sent), std::move(peer), sent_at, first ? 1 : 0);
  }
  co_return common::Result<void, VpnError>{};
}

}  // namespace mesh_vpn::mesh
