#include "quic/core/assert.h"

#include <cstdio>
#include <cstdlib>

namespace quic::core {

void assertion_failed(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
  std::abort();
}

}  // namespace quic::core
