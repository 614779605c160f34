#include "relay_lib/circuit/relay_error.h"

#include <string_view>

#include "common/utf8.h"
#include "relay_lib/circuit/health.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/schema/block.h"

namespace relay_lib::circuit {

RelayErrorOutcome apply_relay_error(CircuitManager& manager, const SenderContext& sender,
                                    std::span<const std::uint8_t> payload, const signed_timestamp::Clocks& clocks) {
  if (sender.routed) return RelayErrorRefusal::Routed;
  if (!sender.connection_relay || *sender.connection_relay != sender.signer) return RelayErrorRefusal::NotFromRelay;
  auto block = schema::block::verify(payload);
  if (!block) return RelayErrorRefusal::Malformed;
  auto author = block->pub_key();
  if (!author || *author != sender.signer || !block->diff()) return RelayErrorRefusal::Malformed;
  if (!signed_timestamp::expiry_after(block->timestamp(), clocks)) return RelayErrorRefusal::StaleTimestamp;
  auto data = block->data();
  if (!data) return RelayErrorRefusal::Malformed;
  const std::string_view peer(reinterpret_cast<const char*>(data->data()), data->size());
  if (peer.empty() || !common::utf8::is_valid(peer) || peer == sender.signer ||
      !crypto::asymmetric::parse_identity_bytes(peer))
    return RelayErrorRefusal::Malformed;
  const std::size_t quarantined = report_unreachable_via_relay(manager, sender.signer, peer);
  return RelayErrorApplied{.peer = std::string(peer), .quarantined = quarantined};
}

}  // namespace relay_lib::circuit
