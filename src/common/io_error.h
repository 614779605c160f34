// An operating-system input/output error: the system code and its display text.
//
//   if (::open(...) < 0) return std::unexpected(common::IoError::last());
//   err.text();   // "No such file or directory (os error 2)"
#pragma once

#include <cerrno>
#include <string>
#include <system_error>

namespace common {

class [[nodiscard]] IoError {
 public:
  explicit IoError(int errno_value) : code_(errno_value, std::generic_category()) {}
  IoError(int errno_value, std::string custom) : code_(errno_value, std::generic_category()), custom_(std::move(custom)) {}
  static IoError last() { return IoError(errno); }

  int code() const { return code_.value(); }
  const std::error_code& error_code() const { return code_; }
  bool already_exists() const { return code_.value() == EEXIST; }
  bool not_found() const { return code_.value() == ENOENT; }
  // The custom text when one was given, else the system's text with its number.
  std::string text() const;

 private:
  std::error_code code_;
  std::string custom_;
};

}  // namespace common
