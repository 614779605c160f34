// common::Error: an error value with a message and an optional chain of causes.
//
// The full text of an error is its message followed by each cause's message, joined by ": ".
//
//   auto e = common::Error("cannot read /etc/x").caused_by(common::Error("permission denied"));
//   e.full_text();  // "cannot read /etc/x: permission denied"
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace common {

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // Returns this error with `cause` appended at the end of its cause chain.
  Error caused_by(Error cause) &&;
  Error caused_by(Error cause) const&;

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // The message and every cause's message, joined by ": ".
  std::string full_text() const;

  friend bool operator==(const Error& a, const Error& b) { return a.full_text() == b.full_text(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

}  // namespace common
