// common::Result<T, E>: what every fallible function returns, a std::expected that the compiler does
// not let a caller drop. A plain std::expected can be discarded without a word, and a failure with
// it; this type is marked [[nodiscard]], so that ignoring one takes a visible `(void)` or a named
// variable.
//
//   common::Result<Config, ReadError> read(const std::filesystem::path& path);
//   if (auto config = read(path); !config) return std::unexpected(config.error());
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

namespace common {

template <typename T, typename E>
class [[nodiscard]] Result : public std::expected<T, E> {
 public:
  using Base = std::expected<T, E>;
  using Base::Base;
  using Base::operator=;

  constexpr Result() = default;
  // A std::expected made elsewhere (a library's answer) is a result as it stands.
  constexpr Result(Base base) : Base(std::move(base)) {}

  // A result compares as the std::expected it is. These take the place of std::expected's own
  // comparisons, which would read a second result as a plain value to compare with.
  friend constexpr bool operator==(const Result& a, const Result& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
  template <typename U>
    requires(!std::is_base_of_v<Base, U>)
  friend constexpr bool operator==(const Result& a, const U& value) {
    return static_cast<const Base&>(a) == value;
  }
};

}  // namespace common
