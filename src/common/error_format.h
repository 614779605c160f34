// The fmt::formatter of the error values: each error type has one text, a `text()` member (or a
// free `text(e)` beside the type, as for an enumeration), and formatting writes exactly that text.
// A type opts in with `common::kFormatsAsText`; common's own errors are opted in here.
//
//   template <> inline constexpr bool common::kFormatsAsText<platform::tree_removal::Failure> = true;
//   fmt::format("cannot open {}: {}", path, common::IoError(ENOENT));   // "... (os error 2)"
#pragma once

#include <string>
#include <string_view>

#include <fmt/core.h>

#include "common/error.h"
#include "common/io_error.h"

namespace common {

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

// An Error's text is its full text: the message and every cause's.
inline std::string text(const Error& error) { return error.full_text(); }

template <>
inline constexpr bool kFormatsAsText<Error> = true;
template <>
inline constexpr bool kFormatsAsText<IoError> = true;

}  // namespace common

template <typename T>
  requires common::kFormatsAsText<T>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  auto format(const T& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(common::text_of(error), ctx);
  }
};
