/*
 * Grows an Error's chain at its far end and walks it to join the messages.
 */
#include "common/error.h"

namespace common {

Error Error::caused_by(Error cause) && {
  if (!cause_) {
    cause_ = std::make_shared<const Error>(std::move(cause));
  } else {
    // Causes are shared and const: the chain is copied, and other copies of this error keep
    // theirs.
    cause_ = std::make_shared<const Error>(cause_->caused_by(std::move(cause)));
  }
  return std::move(*this);
}

Error Error::caused_by(Error cause) const& {
  Error copy = *this;
  return std::move(copy).caused_by(std::move(cause));
}

std::string Error::full_text() const {
  std::string text = message_;
  for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
    text += ": ";
    text += c->message_;
  }
  return text;
}

}  // namespace common
