// IssuedConnectionId: a local connection ID the endpoint issued, with its sequence number and
// stateless reset token, as a NEW_CONNECTION_ID frame announces it.
//
//   quic::core::IssuedConnectionId issued{1, cid, quic::core::ResetToken::make(*key, cid)};
#pragma once

#include <cstdint>

#include "quic/core/connection_id.h"
#include "quic/core/reset_token.h"

namespace quic::core {

struct IssuedConnectionId {
  std::uint64_t sequence = 0;
  ConnectionId id;
  ResetToken reset_token;
  friend bool operator==(const IssuedConnectionId&, const IssuedConnectionId&) = default;
};

}  // namespace quic::core
