/*
 * Maps each failure kind to a fixed sentence, appending the server name or the remote address for
 * the two kinds that carry one; a value outside the enumerators gives an empty string.
 */
#include "quic/core/connect_error.h"

namespace quic::core {

std::string ConnectError::text() const {
  switch (kind) {
    case Kind::EndpointStopping:
      return "endpoint stopping";
    case Kind::CidsExhausted:
      return "CIDs exhausted";
    case Kind::InvalidServerName:
      return "invalid server name: " + server_name;
    case Kind::InvalidRemoteAddress:
      return "invalid remote address: " + remote.to_string();
    case Kind::NoDefaultClientConfig:
      return "no default client config";
    case Kind::UnsupportedVersion:
      return "unsupported QUIC version";
  }
  return {};
}

}  // namespace quic::core
