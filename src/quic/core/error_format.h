// The fmt::formatter of the QUIC core's error values. Each error type has one text: a `text()`
// member, or for an enumeration a free `text(e)` beside it. A type opts in with
// `kFormatsAsText`, and formatting then writes exactly that text.
//
//   template <> inline constexpr bool quic::core::kFormatsAsText<quic::core::TooManyGaps> = true;
//   fmt::format("{}", quic::core::TooManyGaps{});   // "too many gaps"
#pragma once

#include <string_view>

#include <fmt/core.h>

namespace quic::core {

template <typename T>
inline constexpr bool kFormatsAsText = false;

template <typename T>
decltype(auto) text_of(const T& error) {
  if constexpr (requires { error.text(); }) {
    return error.text();
  } else {
    return text(error);
  }
}

}  // namespace quic::core

template <typename T>
  requires quic::core::kFormatsAsText<T>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  auto format(const T& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quic::core::text_of(error), ctx);
  }
};
