#include "vantor_client_lib/client/delayed_envelope.h"

#include "common/result.h"
#include "relay_lib/schema/block.h"
#include "relay_lib/schema/wire_envelope.h"

namespace vantor_client_lib::client {

common::Result<common::Instant, std::string> check_delayed_envelope(std::span<const std::uint8_t> envelope,
                                                                   bool timestamp_known, std::int64_t timestamp,
                                                                   const relay_lib::signed_timestamp::Clocks& clocks) {
  if (envelope.size() > kDelayedEnvelopeLimit)
    return std::unexpected(std::string("delayed managed envelope exceeds the receive limit"));
  if (!timestamp_known) {
    auto decoded = relay_lib::schema::wire_envelope::envelope_expiry(envelope);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    auto block = relay_lib::schema::block::verify(decoded->envelope.data);
    if (!block) return std::unexpected(std::move(block.error()));
    timestamp = block->timestamp();
  }
  return relay_lib::signed_timestamp::expiry_after(timestamp, clocks);
}

}  // namespace vantor_client_lib::client
