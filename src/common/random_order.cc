#include "common/random_order.h"

#include "common/random.h"

namespace common::random {

namespace {

// xoshiro256** (Blackman and Vigna), one state a thread.
struct OrderState {
  std::uint64_t s[4] = {0, 0, 0, 0};
  bool seeded = false;
};
thread_local OrderState order_state;

constexpr std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

std::uint64_t order_u64() {
  auto& st = order_state;
  if (!st.seeded) {
    // An all-zero state would draw zeros for ever.
    do {
      for (auto& word : st.s) word = u64();
    } while ((st.s[0] | st.s[1] | st.s[2] | st.s[3]) == 0);
    st.seeded = true;
  }
  const std::uint64_t out = rotl(st.s[1] * 5, 7) * 9;
  const std::uint64_t t = st.s[1] << 17;
  st.s[2] ^= st.s[0];
  st.s[3] ^= st.s[1];
  st.s[1] ^= st.s[2];
  st.s[0] ^= st.s[3];
  st.s[2] ^= t;
  st.s[3] = rotl(st.s[3], 45);
  return out;
}

}  // namespace common::random
