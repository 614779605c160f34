// Internal preconditions of the QUIC core: a broken one is a programming error, never peer input,
// and stops the process with a fixed text.
//
//   quic::core::check(len <= 20, "connection ID longer than 20 bytes");
#pragma once

namespace quic::core {

[[noreturn]] void assertion_failed(const char* text);

inline void check(bool condition, const char* text) {
  if (!condition) assertion_failed(text);
}

}  // namespace quic::core
