// The socket's log target and its cached level checks: one per-segment check costs an atomic load.
#pragma once

#include <string_view>

#include "common/log.h"

namespace ipstack::socket::tcp::detail {

inline constexpr std::string_view kTarget = "ipstack::socket::tcp";
inline const common::log::CachedEnabled trace_on(common::log::Level::Trace, kTarget);
inline const common::log::CachedEnabled debug_on(common::log::Level::Debug, kTarget);

inline void trace(std::string_view text) {
  if (trace_on()) common::log::trace(kTarget, text);
}
inline void debug(std::string_view text) {
  if (debug_on()) common::log::debug(kTarget, text);
}

}  // namespace ipstack::socket::tcp::detail
