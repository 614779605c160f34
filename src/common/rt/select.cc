#include "common/rt/select.h"

#include <cstdint>

#include "common/random.h"
#include "common/rt/race.h"

namespace common::rt::select_detail {

// Not a secret: the crypto source serves only because it is the process's one random source.
bool second_first() { return (common::random::u64() & 1) != 0; }

std::size_t fair_start(std::size_t n) {
  // Draws above the last whole multiple of n are drawn again, so that every start is as likely.
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    const std::uint64_t draw = common::random::u64();
    if (draw < limit) return static_cast<std::size_t>(draw % n);
  }
}

boost::asio::awaitable<void> consume_budget() {
  if (!race_detail::budget_spent()) co_return;
  auto yielding = race_detail::yield_now();
  co_await std::move(yielding);
}

}  // namespace common::rt::select_detail
