// Bytes handed to a decoder in a buffer that ends where readable memory ends: an exact-size copy
// placed against pages that cannot be read, 64 KiB and a page of them (as far as one vtable
// entry reaches), so a read past the end faults, with or without a sanitizer (AddressSanitizer
// does not see past the end of a buffer inside a larger object, nor does a Release build).
//
//   support::GuardedBuffer guarded(frame.size());
//   auto view = guarded.hold(frame);   // view.data() + view.size() is the first unreadable page
//   (void)decode(view);
//
// One buffer is reused for many inputs: each hold() copies the bytes to the end of its readable
// pages and invalidates the view before. Reads before the start are not guarded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace support {

class GuardedBuffer {
 public:
  // Room for inputs of up to `capacity` bytes.
  explicit GuardedBuffer(std::size_t capacity);
  ~GuardedBuffer();
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  std::size_t capacity() const { return readable_; }
  // A copy of `bytes` that ends at the unreadable page; at most capacity() bytes.
  std::span<const std::uint8_t> hold(std::span<const std::uint8_t> bytes);

 private:
  std::uint8_t* base_ = nullptr;
  std::size_t readable_ = 0;  // whole pages, the unreadable ones after them
};

// A one-off guarded copy: `decode(held)` with the bytes ending at an unreadable page.
template <typename F>
decltype(auto) with_guarded(std::span<const std::uint8_t> bytes, F&& decode) {
  GuardedBuffer guarded(bytes.size());
  return decode(guarded.hold(bytes));
}

}  // namespace support
