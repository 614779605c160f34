/*
 * Builds an IoError's display text; an empty custom text counts as none.
 */
#include "common/io_error.h"

#include <fmt/format.h>

namespace common {

std::string IoError::text() const {
  if (!custom_.empty()) return custom_;
  return fmt::format("{} (os error {})", code_.message(), code_.value());
}

}  // namespace common
