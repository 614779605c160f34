// common::Error: an error value with a message and an optional chain of causes.
//
// The full text of an error is its message followed by each cause's message, joined by ": ". An
// error may also carry a typed value (the failure it was made from), so that a caller can search
// the chain for a kind of failure instead of reading texts.
//
//   auto e = common::Error("cannot read /etc/x").caused_by(common::Error("permission denied"));
//   e.full_text();  // "cannot read /etc/x: permission denied"
//   auto s = common::Error::of(SessionChanged{}, "peer session changed before emission");
//   if (s.find<SessionChanged>()) retry();
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace common {

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An error that carries `value` (found again with find<T>) with `message` as its message.
  template <typename T>
  static Error of(T value, std::string message) {
    Error e(std::move(message));
    e.type_ = &typeid(T);
    e.value_ = std::make_shared<const T>(std::move(value));
    return e;
  }

  // Returns this error with `cause` appended at the end of its cause chain.
  Error caused_by(Error cause) &&;
  Error caused_by(Error cause) const&;

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // The message and every cause's message, joined by ": ".
  std::string full_text() const;

  // The value of type T this error or the first of its causes carries; null when none does.
  template <typename T>
  const T* find() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (e->type_ != nullptr && *e->type_ == typeid(T)) return static_cast<const T*>(e->value_.get());
    }
    return nullptr;
  }

  friend bool operator==(const Error& a, const Error& b) { return a.full_text() == b.full_text(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  const std::type_info* type_ = nullptr;
  std::shared_ptr<const void> value_;
};

}  // namespace common
