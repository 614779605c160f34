// The sending side of a file transfer without the relay: 64 MiB read chunk by chunk from a file
// on tmpfs, each chunk kept in the send window, encoded and sent through the peer's lane to an
// in-process send double, its report taken as its send time and its acknowledgement applied at
// once. Beside it, in the same run, BLAKE3 and pwrite of the same 64 MiB; the target is at least
// half the slower of the two (reported as `vs_slower_baseline`).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <flatbuffers/flatbuffers.h>

#include "common/blake3.h"
#include "common/rt/runtime.h"
#include "common/unique_fd.h"
#include "support/frame_sender_double.h"
#include "vantor_client_lib/file_transfer/context.h"
#include "vantor_client_lib/file_transfer/io.h"
#include "vantor_client_lib/file_transfer/lanes/lanes.h"
#include "vantor_client_lib/file_transfer/window.h"

namespace {

namespace ft = vantor_client_lib::file_transfer;
namespace schema = relay_lib::schema::file_transfer;
constexpr std::uint64_t kBytes = 64ull << 20;
// Worked out from kBytes alone, while content() adds 1,000 bytes on top. The extra chunk is right
// only while those bytes spill into exactly one more chunk, so change the two together: send_file
// stops at this count, not at the file's size.
constexpr std::uint32_t kChunks = kBytes / schema::kChunkBytes + 1;  // the last one short
// The process id keeps two runs at the same time off each other's files.
const std::string kPath = "/dev/shm/ostrevane_lane_bench_" + std::to_string(::getpid());

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<std::uint8_t> content() {
  std::vector<std::uint8_t> bytes(kBytes + 1'000);
  // 31 is odd, so i * 31 takes every byte value once in 256 bytes; i >> 12 then shifts the pattern
  // by one every 4,096 bytes. Byte 0 is 0, byte 1 is 31, byte 4,096 is 1. The whole repeats after
  // 1 MiB.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + (i >> 12));
  return bytes;
}

// Holds `file` by reference across its suspensions, so the caller must keep the file alive until
// the coroutine ends.
boost::asio::awaitable<void> send_file(ft::io::PositionalFile& file, std::uint64_t size) {
  auto sender = std::make_shared<support::FrameSenderDouble>();
  auto [reports, reports_rx] = common::rt::bounded_channel<ft::lanes::ChunkReport>(128);
  auto executor = co_await boost::asio::this_coro::executor;
  ft::lanes::TransferLanes lanes(executor, sender, reports);
  flatbuffers::FlatBufferBuilder builder(schema::kMaxFrame);
  ft::context::FrameContext out{builder, lanes};
  const auto timings = ft::TransferTimings::sharing_link();
  ft::window::SendWindow window(timings, kChunks, 64);
  const ft::io::TransferId id{1};
  while (window.base < kChunks) {
    // Fill the window up to its limit before waiting, so that a chunk is in flight whose report
    // can end the wait below.
    while (window.next < kChunks && ft::window::in_flight(window) < ft::window::send_limit(window)) {
      auto bytes = ft::io::read_chunk_at(file, size, window.next).value();
      if (!ft::context::send_chunk(out, "peer", id, window.next, bytes)) std::abort();
      // Comes after the send because the move gives the bytes away.
      ft::window::push_new(window, std::move(bytes));
    }
    auto report = co_await reports_rx.receive();
    // The send time goes in before the acknowledgement, which is cumulative and names the next
    // chunk wanted: a report for chunk 0 acknowledges with 1.
    ft::window::record_send_time(window, report->chunk, report->sent);
    (void)ft::window::on_ack(window, report->chunk + 1, {}, common::Instant::now());
  }
}

void BM_LaneAndWindowBesideHashAndWrite(benchmark::State& state) {
  const auto bytes = content();
  {
    // The block closes the descriptor before the first pass opens the file to read. A short write
    // aborts, as the send would otherwise run on a cut file.
    common::UniqueFd fd(::open(kPath.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600));
    if (::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  }
  auto runtime = common::rt::Runtime::create({.name = "lane-bench", .worker_threads = 1, .blocking_threads = 1}).value();
  double lane_s = 0, hash_s = 0, write_s = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(common::Blake3::hash(bytes));
    hash_s += seconds_since(start);

    // Opened before the clock restarts, so the open and the truncation stay out of write_s.
    // Truncating drops the last pass's pages, so each pass writes to an empty file.
    common::UniqueFd out(::open((kPath + ".out").c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600));
    start = std::chrono::steady_clock::now();
    for (std::uint64_t off = 0; off < bytes.size(); off += schema::kChunkBytes) {
      const auto n = std::min<std::uint64_t>(schema::kChunkBytes, bytes.size() - off);
      if (::pwrite(out.get(), bytes.data() + off, n, static_cast<off_t>(off)) != static_cast<ssize_t>(n)) std::abort();
    }
    write_s += seconds_since(start);

    ft::io::FdFile file(common::UniqueFd(::open(kPath.c_str(), O_RDONLY | O_CLOEXEC)));
    start = std::chrono::steady_clock::now();
    // get() blocks until the coroutine ends, which keeps `file` alive for it, and rethrows what it
    // threw, such as a failed read. The hand-over to the worker thread counts in lane_s.
    boost::asio::co_spawn(runtime->executor(), send_file(file, bytes.size()), boost::asio::use_future).get();
    lane_s += seconds_since(start);
  }
  ::unlink(kPath.c_str());
  ::unlink((kPath + ".out").c_str());
  const double n = static_cast<double>(state.iterations());
  const double mib = static_cast<double>(bytes.size()) / (1 << 20);
  state.counters["lane_MiB_per_s"] = mib * n / lane_s;
  state.counters["blake3_MiB_per_s"] = mib * n / hash_s;
  state.counters["pwrite_MiB_per_s"] = mib * n / write_s;
  // The size and the passes cancel out, leaving the longer baseline time over the lane's. With
  // 0.03 s of hashing, 0.06 s of writing and 0.10 s in the lane it is 0.6.
  state.counters["vs_slower_baseline"] = (mib * n / lane_s) / std::min(mib * n / hash_s, mib * n / write_s);
}
// Real time, because the send runs on the runtime's worker, whose CPU time the benchmark thread's
// own would miss. The time shown covers all three parts of a pass; the counters separate them.
BENCHMARK(BM_LaneAndWindowBesideHashAndWrite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
