// EndpointNotice: what a connection tells its endpoint: it wants more local connection IDs, the
// peer's stateless reset token for its path changed, the peer retired one of its IDs, or it is
// drained and may be forgotten.
//
//   connection.endpoint_events.push_back(EndpointNotice{EndpointNotice::Drained{}});
#pragma once

#include <cstdint>
#include <variant>

#include "quic/core/reset_token.h"
#include "quic/core/socket_address.h"
#include "quic/core/time.h"

namespace quic::core {

// What a connection tells the endpoint.
struct EndpointNotice {
  struct NeedCids {
    Instant now;
    std::uint64_t count = 0;
  };
  struct ResetTokenChanged {
    SocketAddress remote;
    ResetToken token;
  };
  struct RetireConnectionId {
    Instant now;
    std::uint64_t sequence = 0;
    bool issue_replacement = false;
  };
  struct Drained {};
  std::variant<NeedCids, ResetTokenChanged, RetireConnectionId, Drained> kind;
};

}  // namespace quic::core
