/*
 * Turns a ReadError into a user-facing message or a debug form, both looked up by kind in one
 * table. Values the error carries are added afterwards.
 */
#include "quic/core/read_error.h"

#include <string>

#include "common/kind_table.h"

namespace quic::core {

namespace {

namespace kind_table = common::kind_table;
using ReadKind = ReadError::Kind;

// Reset: the text before the peer's code.
constexpr kind_table::Entry<ReadKind> kReadErrorKinds[] = {
    {ReadKind::Reset, "Reset", "stream reset by peer: error "},
    {ReadKind::ConnectionLost, "ConnectionLost", "connection lost"},
    {ReadKind::ClosedStream, "ClosedStream", "closed stream"},
    {ReadKind::IllegalOrderedRead, "IllegalOrderedRead", "ordered read after unordered read"},
    {ReadKind::ZeroRttRejected, "ZeroRttRejected", "0-RTT rejected"},
};
// Names the last enumerator; a kind appended after it needs a table row and a new argument here.
static_assert(kind_table::complete(kReadErrorKinds, ReadKind::ZeroRttRejected));

}  // namespace

std::string ReadError::text() const {
  auto out = kind_table::text(kReadErrorKinds, kind);
  // The connection's terminal error is not added here; only debug_string shows it.
  if (kind == Kind::Reset) out += std::to_string(error_code.value());
  return out;
}

std::string debug_string(const ReadError& e) {
  switch (e.kind) {
    case ReadKind::Reset:
      return kind_table::name_of_carrying(kReadErrorKinds, e.kind, std::to_string(e.error_code.value()));
    case ReadKind::ConnectionLost:
      // ReadError::of can build this kind without a reason, hence the fallback.
      return kind_table::name_of_carrying(kReadErrorKinds, e.kind,
                                          e.reason ? debug_string(*e.reason) : std::string("None"));
    default:
      return kind_table::name(kReadErrorKinds, e.kind);
  }
}

}  // namespace quic::core
