// The allocations of the whole process so far, counted by the global operator new that
// allocation_counter.cc puts in place of the standard one: a test or benchmark that shows a path
// allocates nothing in steady state reads it before and after. Only executables that link
// allocation_counter.cc count (it replaces operator new for the whole program).
//
//   const auto before = support::allocations();
//   run_steady_state();
//   EXPECT_EQ(support::allocations() - before, 0u);
#pragma once

#include <cstdint>

namespace support {

std::uint64_t allocations();

}  // namespace support
