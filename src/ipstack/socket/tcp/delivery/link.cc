#include "ipstack/socket/tcp/delivery/link.h"

#include <new>

namespace ipstack::socket::tcp::delivery {

bool SpanQueue::allocate(std::size_t capacity) {
  try {
    slots_.assign(capacity, SentSpan{});
  } catch (const std::bad_alloc&) {
    return false;
  }
  clear();
  return true;
}

void SpanQueue::release() {
  slots_ = {};
  clear();
}

}  // namespace ipstack::socket::tcp::delivery
