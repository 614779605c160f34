// The log targets that several files of the connection share: the connection's own events and
// the stream table's. A file whose events have a target of their own keeps it beside its code.
//
//   log::debug(quic::core::kConnectionTarget, "path validated");
#pragma once

#include <string_view>

namespace quic::core {

inline constexpr std::string_view kConnectionTarget = "quic::core::connection";
inline constexpr std::string_view kStreamStateTarget = "quic::core::connection::streams::state";

}  // namespace quic::core
