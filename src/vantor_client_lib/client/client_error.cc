#include "vantor_client_lib/client/client_error.h"

#include <fmt/format.h>

namespace vantor_client_lib::client {

std::string ClientError::text() const {
  switch (kind) {
    case Kind::IdentityNotRegistered: return "No identity registered";
    case Kind::NoRelayConnection: return "No relay connection";
    case Kind::InvalidKey:
    case Kind::Encryption:
    case Kind::BlockBuild:
    case Kind::LiveSession: return detail;
    case Kind::NoAuthenticatedCircuit: return "Block builder returned no authenticated circuit";
    case Kind::CircuitSendFailed: return "Authenticated circuit send failed";
    case Kind::StreamFrame: return std::string(frame);
    case Kind::RelayPing: return "relay ping failed: " + detail;
    case Kind::ProfileUnavailable: return unavailable_for(profile);
  }
  return {};
}

std::string ClientError::debug() const {
  switch (kind) {
    case Kind::IdentityNotRegistered: return "IdentityNotRegistered";
    case Kind::NoRelayConnection: return "NoRelayConnection";
    case Kind::InvalidKey: return fmt::format("InvalidKey({:?})", detail);
    case Kind::Encryption: return fmt::format("Encryption({:?})", detail);
    case Kind::BlockBuild: return fmt::format("BlockBuild({:?})", detail);
    case Kind::NoAuthenticatedCircuit: return "NoAuthenticatedCircuit";
    case Kind::CircuitSendFailed: return "CircuitSendFailed";
    case Kind::StreamFrame: return fmt::format("StreamFrame({:?})", frame);
    case Kind::LiveSession: return fmt::format("LiveSession({:?})", detail);
    case Kind::RelayPing: return fmt::format("RelayPing({:?})", detail);
    case Kind::ProfileUnavailable: return fmt::format("ProfileUnavailable({})", debug_name(profile));
  }
  return {};
}

}  // namespace vantor_client_lib::client
