#include "support/guarded_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace support {
namespace {

std::size_t page_size() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

// As far as a read past the end can reach through one vtable entry (64 KiB) and the four bytes
// of the offset it finds there, in whole pages.
std::size_t guard_size() {
  const std::size_t page = page_size();
  return (65'536 + 4 + page - 1) / page * page;
}

}  // namespace

GuardedBuffer::GuardedBuffer(std::size_t capacity) {
  const std::size_t page = page_size();
  readable_ = (capacity + page - 1) / page * page;
  void* mapping = mmap(nullptr, readable_ + guard_size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) throw std::runtime_error("guarded buffer: mmap failed");
  base_ = static_cast<std::uint8_t*>(mapping);
  if (mprotect(base_ + readable_, guard_size(), PROT_NONE) != 0) {
    munmap(base_, readable_ + guard_size());
    throw std::runtime_error("guarded buffer: mprotect failed");
  }
}

GuardedBuffer::~GuardedBuffer() { munmap(base_, readable_ + guard_size()); }

std::span<const std::uint8_t> GuardedBuffer::hold(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > readable_) throw std::length_error("guarded buffer: input larger than its capacity");
  std::uint8_t* start = base_ + readable_ - bytes.size();
  if (!bytes.empty()) std::memmove(start, bytes.data(), bytes.size());
  return {start, bytes.size()};
}

}  // namespace support
