#include "common/random.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

namespace {

using common::random::u64;

// Draws from the per-thread block, across several refills: any value seen twice means bytes were
// handed out twice (a chance repeat of 64-bit draws among these few is about 2^-40).
TEST(RandomDraws, NeverRepeatAcrossDrawsAndThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  std::vector<std::vector<std::uint64_t>> drawn(kThreads + 1);  // the last is this thread's
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kEach; ++i) drawn[t].push_back(u64());
    });
  for (int i = 0; i < kEach; ++i) drawn[kThreads].push_back(u64());
  for (auto& th : threads) th.join();
  std::set<std::uint64_t> seen;
  std::size_t total = 0;
  for (const auto& d : drawn) {
    total += d.size();
    seen.insert(d.begin(), d.end());
  }
  EXPECT_EQ(seen.size(), total);
  // Not a stuck source: the bits vary.
  std::uint64_t ones = 0, zeros = 0;
  for (std::uint64_t v : drawn[0]) ones |= v, zeros |= ~v;
  EXPECT_EQ(ones, ~0ull);
  EXPECT_EQ(zeros, ~0ull);
}

std::vector<std::uint64_t>* drawn_at_thread_end = nullptr;

// Made before the thread's first draw, so ended after the thread's block is wiped.
struct DrawsAtThreadEnd {
  ~DrawsAtThreadEnd() {
    for (int i = 0; i < 3; ++i) drawn_at_thread_end->push_back(u64());
  }
};

// A thread that ends and a new one that starts: the new thread's draws are its own, and draws
// made while a thread ends (after its block is gone) still come from the generator.
TEST(RandomDraws, AThreadStartedAfterAnotherEndedDrawsNewBytes) {
  std::vector<std::uint64_t> first, second, at_end;
  drawn_at_thread_end = &at_end;
  std::thread([&] {
    thread_local DrawsAtThreadEnd ending;
    (void)ending;
    for (int i = 0; i < 10; ++i) first.push_back(u64());
  }).join();
  std::thread([&] { for (int i = 0; i < 10; ++i) second.push_back(u64()); }).join();
  drawn_at_thread_end = nullptr;
  ASSERT_EQ(at_end.size(), 3u);
  std::set<std::uint64_t> all(first.begin(), first.end());
  all.insert(second.begin(), second.end());
  all.insert(at_end.begin(), at_end.end());
  EXPECT_EQ(all.size(), first.size() + second.size() + at_end.size());
  EXPECT_EQ(all.count(0), 0u);  // never a wiped slot handed out
}

// A forked child holds a copy of its parent's partly used block: its draws must still differ from
// what the parent draws next from that block.
TEST(RandomDraws, AForkedChildNeverDrawsTheBytesItsParentDrawsNext) {
  (void)u64();  // a block in use, with most of it left
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  constexpr int kDraws = 8;
  if (child == 0) {
    close(pipe_fds[0]);
    std::uint64_t out[kDraws];
    for (auto& v : out) v = u64();
    const bool written = write(pipe_fds[1], out, sizeof out) == static_cast<ssize_t>(sizeof out);
    _exit(written ? 0 : 1);
  }
  close(pipe_fds[1]);
  std::vector<std::uint64_t> parent;
  for (int i = 0; i < kDraws; ++i) parent.push_back(u64());
  std::uint64_t from_child[kDraws];
  std::size_t got = 0;
  while (got < sizeof from_child) {
    const ssize_t n = read(pipe_fds[0], reinterpret_cast<char*>(from_child) + got, sizeof from_child - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, sizeof from_child);
  for (std::uint64_t v : from_child) EXPECT_EQ(std::ranges::count(parent, v), 0);
}

}  // namespace
