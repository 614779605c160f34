// The allocations of the whole process so far, counted by the global operator new that
// allocation_counter.cc puts in place of the standard one: a test or benchmark that shows a path
// allocates nothing in steady state reads it before and after. Only executables that link
// allocation_counter.cc count (it replaces operator new for the whole program).
//
//   const auto before = support::allocations();
//   run_steady_state();
//   EXPECT_EQ(support::allocations() - before, 0u);
//
// A thread can count its own allocations into a tally as well, to tell apart the parts of a
// program that run on threads of their own (two runtimes, say):
//
//   std::atomic<std::uint64_t> sender{0};
//   support::count_thread_into(&sender);   // on each of the sender's threads
#pragma once

#include <atomic>
#include <cstdint>

namespace support {

std::uint64_t allocations();
// From now on the calling thread's allocations also go to `tally` (none: no longer), which must
// outlive the counting; where counts_every_allocation(), every allocation of the thread (malloc,
// aligned and C libraries' allocations too) also goes to `every`.
void count_thread_into(std::atomic<std::uint64_t>* tally, std::atomic<std::uint64_t>* every = nullptr);
// Whether allocations that bypass operator new are counted (under the address sanitizer).
bool counts_every_allocation();

}  // namespace support
