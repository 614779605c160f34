/*
 * Renders a ConnectionError in two forms: a readable message and a variant-style debug string.
 * Both take the fixed part from one table and then switch on the kind to add the payload's own
 * rendering. The kind and the variant alternative must therefore agree, as the header's payload
 * factories make them. A new kind needs a table row, plus a case in both switches if it carries a
 * payload.
 */
#include "quic/core/connection_error.h"

#include "common/kind_table.h"

namespace quic::core {

namespace {

namespace kind_table = common::kind_table;
using ConnectionKind = ConnectionError::Kind;

// A kind with a payload has the text before the payload's (TransportError: the payload's alone).
constexpr kind_table::Entry<ConnectionKind> kConnectionErrorKinds[] = {
    {ConnectionKind::VersionMismatch, "VersionMismatch", "peer doesn't implement any supported version"},
    {ConnectionKind::TransportError, "TransportError", ""},
    {ConnectionKind::ConnectionClosed, "ConnectionClosed", "aborted by peer: "},
    {ConnectionKind::ApplicationClosed, "ApplicationClosed", "closed by peer: "},
    {ConnectionKind::Reset, "Reset", "reset by peer"},
    {ConnectionKind::TimedOut, "TimedOut", "timed out"},
    {ConnectionKind::LocallyClosed, "LocallyClosed", "closed"},
    {ConnectionKind::CidsExhausted, "CidsExhausted", "CIDs exhausted"},
};
// CidsExhausted stands here as the last enumerator; a kind added after it has to take its place in
// this check.
static_assert(kind_table::complete(kConnectionErrorKinds, ConnectionKind::CidsExhausted));

}  // namespace

std::string ConnectionError::text() const {
  auto out = kind_table::text(kConnectionErrorKinds, kind);
  switch (kind) {
    // std::get throws std::bad_variant_access when the payload is another alternative, so
    // ConnectionError::of() is only for kinds without a payload.
    case Kind::TransportError: return out + std::get<core::TransportError>(payload).text();
    case Kind::ConnectionClosed: return out + std::get<frame::ConnectionClose>(payload).to_string();
    case Kind::ApplicationClosed: return out + std::get<frame::ApplicationClose>(payload).to_string();
    // These kinds are complete with the table's text: Reset gives "reset by peer".
    default: return out;
  }
}

std::string debug_string(const ConnectionError& e) {
  switch (e.kind) {
    case ConnectionKind::TransportError:
      return kind_table::name_of_carrying(kConnectionErrorKinds, e.kind,
                                          debug_string(std::get<core::TransportError>(e.payload)));
    case ConnectionKind::ConnectionClosed:
      return kind_table::name_of_carrying(kConnectionErrorKinds, e.kind,
                                          frame::debug_string(std::get<frame::ConnectionClose>(e.payload)));
    case ConnectionKind::ApplicationClosed:
      return kind_table::name_of_carrying(kConnectionErrorKinds, e.kind,
                                          frame::debug_string(std::get<frame::ApplicationClose>(e.payload)));
    default:
      return kind_table::name(kConnectionErrorKinds, e.kind);
  }
}

}  // namespace quic::core
