#include "vantor_client_lib/client/client_error.h"

#include "common/kind_table.h"

namespace vantor_client_lib::client {

namespace {

namespace kind_table = common::kind_table;
using ClientKind = ClientError::Kind;

// A kind with a text payload has an empty text here (its payload is all of it) or the text
// before the payload.
constexpr kind_table::Entry<ClientKind> kClientErrorKinds[] = {
    {ClientKind::IdentityNotRegistered, "IdentityNotRegistered", "No identity registered"},
    {ClientKind::NoRelayConnection, "NoRelayConnection", "No relay connection"},
    {ClientKind::InvalidKey, "InvalidKey", ""},
    {ClientKind::Encryption, "Encryption", ""},
    {ClientKind::BlockBuild, "BlockBuild", ""},
    {ClientKind::NoAuthenticatedCircuit, "NoAuthenticatedCircuit", "Block builder returned no authenticated circuit"},
    {ClientKind::CircuitSendFailed, "CircuitSendFailed", "Authenticated circuit send failed"},
    {ClientKind::StreamFrame, "StreamFrame", ""},
    {ClientKind::LiveSession, "LiveSession", ""},
    {ClientKind::RelayPing, "RelayPing", "relay ping failed: "},
    {ClientKind::ProfileUnavailable, "ProfileUnavailable", ""},
};
static_assert(kind_table::complete(kClientErrorKinds, ClientKind::ProfileUnavailable));

bool carries_detail(ClientKind kind) {
  return kind == ClientKind::InvalidKey || kind == ClientKind::Encryption || kind == ClientKind::BlockBuild ||
         kind == ClientKind::LiveSession || kind == ClientKind::RelayPing;
}

}  // namespace

std::string ClientError::text() const {
  if (kind == Kind::StreamFrame) return std::string(frame);
  if (kind == Kind::ProfileUnavailable) return unavailable_for(profile);
  auto out = kind_table::text(kClientErrorKinds, kind);
  if (carries_detail(kind)) out += detail;
  return out;
}

std::string ClientError::debug() const {
  const auto& table = kClientErrorKinds;
  if (kind == Kind::StreamFrame) return kind_table::name_of_carrying(table, kind, kind_table::quoted(frame));
  if (kind == Kind::ProfileUnavailable) return kind_table::name_of_carrying(table, kind, debug_name(profile));
  if (carries_detail(kind)) return kind_table::name_of_carrying(table, kind, kind_table::quoted(detail));
  return kind_table::name(table, kind);
}

}  // namespace vantor_client_lib::client
