#include "ipstack/storage/ring_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>

#include "common/heap_release.h"

namespace ipstack::storage {

RingBuffer::RingBuffer(std::size_t capacity) : bytes_(nullptr, Free{}), capacity_(capacity) {
  if (capacity >= kMappedBytes) {
    void* mapped = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    bytes_ = std::unique_ptr<std::uint8_t[], Free>(static_cast<std::uint8_t*>(mapped), Free{capacity, true});
    return;
  }
  const std::size_t bytes = capacity == 0 ? 1 : capacity;
  bytes_ = std::unique_ptr<std::uint8_t[], Free>(static_cast<std::uint8_t*>(std::calloc(bytes, 1)), Free{bytes, false});
  if (!bytes_) throw std::bad_alloc();
}

void RingBuffer::Free::operator()(std::uint8_t* p) const {
  if (mapped) {
    ::munmap(p, bytes);
  } else {
    std::free(p);
    common::heap_release::freed(bytes);
  }
}

std::size_t RingBuffer::contiguous_window() const {
  if (is_empty()) return capacity();  // an enqueue resets the read position first
  if (is_full()) return 0;            // the write position has met the read position
  const std::size_t at = write_at();
  return at >= read_at_ ? capacity() - at : read_at_ - at;
}

std::span<std::uint8_t> RingBuffer::enqueue_many(std::size_t max) {
  if (is_empty()) read_at_ = 0;
  const std::size_t n = std::min(max, contiguous_window());
  const std::size_t at = write_at();
  length_ += n;
  return bytes().subspan(n == 0 ? 0 : at, n);
}

std::size_t RingBuffer::enqueue_slice(std::span<const std::uint8_t> data) {
  auto first = enqueue_many(data.size());
  std::copy_n(data.begin(), first.size(), first.begin());
  auto second = enqueue_many(data.size() - first.size());
  std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(first.size()), second.size(), second.begin());
  return first.size() + second.size();
}

std::size_t RingBuffer::enqueue_from(RingBuffer& source, std::size_t max) {
  if (is_empty()) read_at_ = 0;
  const std::size_t n = std::min({max, contiguous_window(), source.len()});
  const std::size_t at = write_at();
  const std::size_t copied = source.read_allocated(0, bytes().subspan(n == 0 ? 0 : at, n));
  source.dequeue_allocated(copied);
  length_ += copied;
  return copied;
}

std::span<const std::uint8_t> RingBuffer::get_allocated(std::size_t offset, std::size_t max) const {
  if (offset >= length_) return {};
  const std::size_t start = wrap(read_at_ + offset);
  const std::size_t n = std::min({max, length_ - offset, capacity() - start});
  return bytes().subspan(start, n);
}

std::size_t RingBuffer::read_allocated(std::size_t offset, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    auto piece = get_allocated(offset + done, out.size() - done);
    if (piece.empty()) break;
    std::copy(piece.begin(), piece.end(), out.begin() + static_cast<std::ptrdiff_t>(done));
    done += piece.size();
  }
  return done;
}

std::size_t RingBuffer::dequeue_allocated(std::size_t n) {
  const std::size_t taken = std::min(n, length_);
  read_at_ = taken == 0 ? read_at_ : wrap(read_at_ + taken);
  length_ -= taken;
  return taken;
}

std::size_t RingBuffer::dequeue_slice(std::span<std::uint8_t> out) {
  return dequeue_allocated(read_allocated(0, out));
}

std::array<std::span<std::uint8_t>, 2> RingBuffer::free_runs() {
  if (is_empty()) read_at_ = 0;
  if (is_full()) return {};
  const std::size_t at = write_at();
  const std::size_t first = std::min(window(), capacity() - at);
  return {bytes().subspan(at, first), bytes().first(window() - first)};
}

std::size_t RingBuffer::write_unallocated(std::size_t offset, std::span<const std::uint8_t> data) {
  // No move of an empty ring's read position here: bytes written out of order earlier sit
  // relative to it, and would no longer be where the claim finds them.
  if (offset > window()) return 0;
  const std::size_t n = std::min(data.size(), window() - offset);
  if (n == 0) return 0;
  // offset < window <= capacity, so one subtraction wraps the start.
  const std::size_t start = wrap(write_at() + offset);
  const std::size_t first = std::min(n, capacity() - start);
  std::copy_n(data.begin(), first, bytes().begin() + static_cast<std::ptrdiff_t>(start));
  std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(first), n - first, bytes().begin());
  return n;
}

std::size_t RingBuffer::enqueue_unallocated(std::size_t n) {
  const std::size_t added = std::min(n, window());
  length_ += added;
  return added;
}

}  // namespace ipstack::storage
