#include "ipstack/socket/tcp/delivery/link.h"

#include <new>

#include "common/heap_release.h"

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
  const std::size_t bytes = slots_.capacity() * sizeof(SentSpan);
  slots_ = {};
  common::heap_release::freed(bytes);
  clear();
}

}  // namespace ipstack::socket::tcp::delivery
