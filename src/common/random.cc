#include "common/random.h"

#include <openssl/mem.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <atomic>
#include <cstring>

namespace common::random {

void fill(std::span<std::uint8_t> out) {
  if (!out.empty()) RAND_bytes(out.data(), out.size());
}

namespace {

// Small draws (a fair choice, a table key) are taken from a per-thread block of the generator's
// output, drawn in bulk: one RAND_bytes call a block instead of one a draw. Every byte is handed
// out once and wiped as it goes. A child of fork() starts from the parent's copy of the block, so
// the fork count below makes it draw a block of its own before its first draw; a thread that ends
// wipes what it had not handed out.
std::atomic<std::uint64_t> forks{0};

void count_fork_in_child() { forks.fetch_add(1, std::memory_order_relaxed); }

// Registered before any block is drawn, so that no fork can come between a block and the count.
bool fork_count_registered() {
  static const bool registered = pthread_atfork(nullptr, nullptr, count_fork_in_child) == 0;
  return registered;
}

struct Block {
  static constexpr std::size_t kSize = 512;
  alignas(8) std::uint8_t bytes[kSize]{};
  std::size_t next = kSize;  // the first byte not yet handed out
  std::uint64_t fork_count = 0;
  bool gone = false;         // the thread is ending: draws go to the generator itself
};

// Trivially destructible, so that a draw from another thread-local's destructor still finds it;
// the wipe is done by `BlockWipe` below.
constinit thread_local Block block;

struct BlockWipe {
  ~BlockWipe() {
    OPENSSL_cleanse(block.bytes, sizeof block.bytes);
    block.next = Block::kSize;
    block.gone = true;
  }
};

}  // namespace

std::uint64_t u64() {
  std::uint64_t v = 0;
  Block& b = block;
  if (b.gone || !fork_count_registered()) {
    RAND_bytes(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
    return v;
  }
  const std::uint64_t fork_count = forks.load(std::memory_order_relaxed);
  if (b.next + sizeof v > Block::kSize || b.fork_count != fork_count) {
    thread_local BlockWipe wipe_at_thread_end;
    (void)wipe_at_thread_end;
    RAND_bytes(b.bytes, Block::kSize);
    b.next = 0;
    b.fork_count = fork_count;
  }
  std::memcpy(&v, b.bytes + b.next, sizeof v);
  // A plain store suffices: the block outlives the call, so the compiler keeps it.
  std::memset(b.bytes + b.next, 0, sizeof v);
  b.next += sizeof v;
  return v;
}

void wipe(std::span<std::uint8_t> secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

}  // namespace common::random
