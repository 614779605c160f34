#include "vantor_client_lib/file_transfer/io.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <numeric>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/hex.h"
#include "common/log.h"
#include "common/result.h"
#include "common/rt/runtime.h"
#include "support/temp_dir.h"
#include "vantor_client_lib/file_transfer/chunk_length.h"
#include "vantor_client_lib/file_transfer/engine_state.h"

namespace file_transfer_io_test {

namespace ft = vantor_client_lib::file_transfer;
namespace io = ft::io;
using namespace std::chrono_literals;
using Kind = io::IoFailure::Kind;

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return out;
}

std::shared_ptr<io::FdFile> open_file(const std::filesystem::path& path, int flags) {
  common::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, 0600));
  EXPECT_TRUE(fd) << path;
  return std::make_shared<io::FdFile>(std::move(fd));
}

// A real file whose calls can fail once with a chosen error, and that counts and caps them.
class FlakyFile final : public io::PositionalFile {
 public:
  explicit FlakyFile(std::shared_ptr<io::FdFile> inner) : inner_(std::move(inner)) {}
  std::optional<int> fail_next_read, fail_next_write, fail_sync;
  std::size_t max_read = SIZE_MAX, max_write = SIZE_MAX;
  bool accept_nothing = false;
  int reads = 0, writes = 0;

  common::Result<std::size_t, common::IoError> read_at(std::span<std::uint8_t> b, std::uint64_t off) override {
    ++reads;
    if (auto e = std::exchange(fail_next_read, std::nullopt)) return std::unexpected(common::IoError(*e));
    return inner_->read_at(b.first(std::min(b.size(), max_read)), off);
  }
  common::Result<std::size_t, common::IoError> write_at(std::span<const std::uint8_t> b, std::uint64_t off) override {
    ++writes;
    if (auto e = std::exchange(fail_next_write, std::nullopt)) return std::unexpected(common::IoError(*e));
    if (accept_nothing) return 0;
    return inner_->write_at(b.first(std::min(b.size(), max_write)), off);
  }
  common::Result<void, common::IoError> set_length(std::uint64_t n) override { return inner_->set_length(n); }
  common::Result<void, common::IoError> sync() override {
    if (fail_sync) return std::unexpected(common::IoError(*fail_sync));
    return inner_->sync();
  }

 private:
  std::shared_ptr<io::FdFile> inner_;
};

TEST(FileTransferChunks, LengthsOfAHundredThousandBytesAndOfOneFullChunk) {
  struct Row {
    std::uint64_t total;
    std::uint32_t index;
    ft::ChunkLength want;
  };
  const Row rows[] = {
      {100'000, 0, {true, 49'152}}, {100'000, 1, {true, 49'152}}, {100'000, 2, {true, 1'696}}, {100'000, 3, {}},
      {49'152, 0, {true, 49'152}},  {49'152, 1, {}},              {0, 0, {}},
      // 49,152 × (2^32 - 1) is computed in 64 bits.
      {std::uint64_t{49'152} * 0xFFFF'FFFFu + 1, 0xFFFF'FFFFu, {true, 1}},
  };
  for (const auto& r : rows) EXPECT_EQ(ft::chunk_length(r.total, r.index), r.want) << r.total << " #" << r.index;
}

class ChunkIo : public ::testing::Test {
 protected:
  support::TempDir dir;
  std::filesystem::path path = dir.path() / "source";
  std::vector<std::uint8_t> content = pattern(100'000);
  void SetUp() override { support::write_file(path, std::string(content.begin(), content.end())); }
};

TEST_F(ChunkIo, ReadsEachChunkAtItsPositionAndRefusesTheChunkPastTheEnd) {
  auto file = open_file(path, O_RDONLY);
  std::vector<std::uint8_t> joined;
  for (std::uint32_t i : {2u, 0u, 1u}) {  // any order: no shared cursor
    auto chunk = io::read_chunk_at(*file, content.size(), i);
    ASSERT_TRUE(chunk) << chunk.error().text();
    EXPECT_EQ(chunk->size(), ft::chunk_length(content.size(), i).length);
    EXPECT_TRUE(std::equal(chunk->begin(), chunk->end(), content.begin() + ft::chunk_offset(i)));
  }
  FlakyFile counted(file);
  auto past = io::read_chunk_at(counted, content.size(), 3);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind, Kind::InvalidInput);
  EXPECT_EQ(past.error().text(), "invalid input parameter");
  EXPECT_EQ(counted.reads, 0);  // nothing is read for a chunk that does not exist
}

TEST_F(ChunkIo, OneInterruptionIsRetriedShortReadsAreJoinedOtherErrorsEndTheRead) {
  FlakyFile flaky(open_file(path, O_RDONLY));
  flaky.fail_next_read = EINTR;
  flaky.max_read = 4'000;
  auto chunk = io::read_chunk_at(flaky, content.size(), 1);
  ASSERT_TRUE(chunk) << chunk.error().text();
  EXPECT_TRUE(std::equal(chunk->begin(), chunk->end(), content.begin() + 49'152));
  EXPECT_EQ(flaky.reads, 1 + 13);  // the interrupted call, then 49,152 bytes in reads of 4,000

  flaky.fail_next_read = EIO;
  auto failed = io::read_chunk_at(flaky, content.size(), 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (io::IoFailure{.kind = Kind::Os, .os_code = EIO}));
  EXPECT_EQ(failed.error().text(), common::IoError(EIO).text());
}

TEST_F(ChunkIo, AFileTruncatedAfterItsSizeWasTakenEndsEarly) {
  ASSERT_EQ(::truncate(path.c_str(), 60'000), 0);
  auto file = open_file(path, O_RDONLY);
  EXPECT_TRUE(io::read_chunk_at(*file, content.size(), 0));
  auto cut = io::read_chunk_at(*file, content.size(), 1);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, Kind::UnexpectedEof);
  EXPECT_EQ(cut.error().text(), "unexpected end of file");
}

TEST_F(ChunkIo, WritesWholeBuffersAtTheirPositions) {
  auto out = dir.path() / "sink";
  FlakyFile flaky(open_file(out, O_RDWR | O_CREAT | O_EXCL));
  flaky.fail_next_write = EINTR;
  flaky.max_write = 10'000;
  std::span<const std::uint8_t> all(content);
  ASSERT_TRUE(io::write_all_at(flaky, all.subspan(49'152), 49'152));  // the second half first
  ASSERT_TRUE(io::write_all_at(flaky, all.first(49'152), 0));
  EXPECT_EQ(support::read_file(out), content);

  const int before = flaky.writes;
  EXPECT_TRUE(io::write_all_at(flaky, {}, 5));  // empty: no call at all
  EXPECT_EQ(flaky.writes, before);
  EXPECT_EQ(std::filesystem::file_size(out), content.size());

  flaky.accept_nothing = true;
  auto zero = io::write_all_at(flaky, all.first(10), 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind, Kind::WriteZero);
  EXPECT_EQ(zero.error().text(), "write zero");
  flaky.accept_nothing = false;
  // A position at the very end of the 64-bit range cannot take a byte more.
  auto overflow = io::write_all_at(flaky, all.first(2), UINT64_MAX - 1);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().kind, Kind::Os);  // the system refuses such an offset first
  EXPECT_EQ(overflow.error().os_code, EINVAL);
}

class SinkWriter : public ::testing::Test {
 protected:
  support::TempDir dir;
  std::unique_ptr<common::rt::Runtime> runtime =
      common::rt::Runtime::create({.name = "sink-test", .worker_threads = 2, .blocking_threads = 2}).value();
  io::TransferId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::filesystem::path path = dir.path() / "received";
  ~SinkWriter() override { runtime->shutdown(5s); }

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    auto f = boost::asio::co_spawn(runtime->executor(), std::move(task), boost::asio::use_future);
    if (f.wait_for(10s) != std::future_status::ready) throw std::runtime_error("the task did not end in time");
    return f.get();
  }
  // Sends the items, then collects events until the writer ends (its event sender goes).
  std::vector<io::SinkEvent> feed(std::shared_ptr<io::PositionalFile> file, std::vector<io::SinkItem> items) {
    auto [events, received] = io::io_event_channel();
    auto sink = io::spawn_sink_writer(*runtime, id, std::move(file), std::move(events));
    return run([](auto sink, auto items, auto received) -> boost::asio::awaitable<std::vector<io::SinkEvent>> {
      for (auto& item : items) (void)co_await sink.send(std::move(item));
      { auto dropped = std::move(sink); }
      std::vector<io::SinkEvent> out;
      while (auto e = co_await received.receive()) out.push_back(std::get<io::SinkEvent>(*e));
      co_return out;
    }(std::move(sink), std::move(items), std::move(received)));
  }
};

TEST_F(SinkWriter, WritesInOrderCutsTheOldTailFlushesAndReportsTheDigest) {
  support::write_file(path, std::string(200'000, 'x'));  // an older, longer file in the way
  auto content = pattern(100'000);
  std::vector<io::SinkItem> items;
  for (std::uint32_t i = 0; i < 3; ++i) {
    auto c = ft::chunk_length(content.size(), i);
    items.push_back({std::vector<std::uint8_t>(content.begin() + ft::chunk_offset(i),
                                               content.begin() + ft::chunk_offset(i) + c.length)});
  }
  items.push_back({});
  auto events = feed(open_file(path, O_RDWR), std::move(items));
  ASSERT_EQ(events.size(), 4u);
  const std::uint64_t totals[] = {49'152, 98'304, 100'000};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].kind, io::SinkEvent::Kind::Written);
    EXPECT_EQ(events[i].written, totals[i]);
    EXPECT_EQ(events[i].transfer, id);
  }
  EXPECT_EQ(events[3].kind, io::SinkEvent::Kind::SinkDone);
  EXPECT_EQ(events[3].digest, common::Blake3::hash(content));
  EXPECT_EQ(support::read_file(path), content);
}

TEST_F(SinkWriter, AWriteOrSyncFailureIsReportedOnceAndASenderGoneEndsSilently) {
  auto flaky = std::make_shared<FlakyFile>(open_file(path, O_RDWR | O_CREAT));
  flaky->fail_next_write = ENOSPC;
  auto events = feed(flaky, {{std::vector<std::uint8_t>(10, 1)}, {std::vector<std::uint8_t>(10, 2)}, {}});
  ASSERT_EQ(events.size(), 1u);  // the writer stops at its first failure
  EXPECT_EQ(events[0].kind, io::SinkEvent::Kind::SinkFailed);

  flaky->fail_sync = EIO;
  events = feed(flaky, {{std::vector<std::uint8_t>(10, 1)}, {}});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kind, io::SinkEvent::Kind::SinkFailed);

  events = feed(flaky, {{std::vector<std::uint8_t>(10, 1)}});  // no finish request
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, io::SinkEvent::Kind::Written);
}

// The reader of an outgoing file, started as a transfer starts it, on a runtime's blocking pool.
class SourceReader : public ::testing::Test {
 protected:
  support::TempDir dir;
  std::unique_ptr<common::rt::Runtime> runtime =
      common::rt::Runtime::create({.name = "source-test", .worker_threads = 1, .blocking_threads = 2}).value();
  io::TransferId id{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  std::filesystem::path path = dir.path() / "outgoing";
  ~SourceReader() override { runtime->shutdown(5s); }

  // The next event, or none once the reader has ended (its event sender gone); 20 s at most.
  static std::optional<io::SourceEvent> next(common::rt::Receiver<io::IoEvent>& events) {
    std::optional<io::IoEvent> e;
    if (!eventually([&] { return (e = events.try_receive()) || events.is_finished(); }))
      ADD_FAILURE() << "the reader neither reported nor ended";
    if (!e) return std::nullopt;
    return std::get<io::SourceEvent>(std::move(*e));
  }
  static bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

// A file of 20 chunks and a bit: the reader reads 16 chunks on its first credits and waits; each
// credit given back lets exactly one more through; its digest is b3sum's of the file.
TEST_F(SourceReader, ReadsSixteenChunksAheadOfItsCreditsAndHashesTheFileAsB3sumDoes) {
  {
    auto [sender, receiver] = io::credit_channel(io::kCreditCapacity);
    for (std::size_t i = 0; i < io::kCreditCapacity; ++i) EXPECT_TRUE(sender.try_give());
    EXPECT_FALSE(sender.try_give());  // a 17th credit does not fit
  }
  const auto content = pattern(20 * 49'152 + 1'000);
  support::write_file(path, std::string(content.begin(), content.end()));
  const auto chunks = static_cast<std::uint32_t>((content.size() + 49'151) / 49'152);
  auto file = std::make_shared<FlakyFile>(open_file(path, O_RDONLY));
  auto [sender, events] = io::io_event_channel();
  auto credits = io::start_io_task(*runtime, id, file, content.size(), chunks, std::move(sender));

  std::vector<std::uint8_t> read;
  auto take = [&](std::uint32_t expected) {
    auto e = next(events);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->transfer, id);
    ASSERT_EQ(e->kind, io::SourceEvent::Kind::ChunkRead);
    EXPECT_EQ(e->chunk, expected);
    read.insert(read.end(), e->bytes.begin(), e->bytes.end());
  };
  for (std::uint32_t i = 0; i < 16; ++i) take(i);
  ASSERT_TRUE(eventually([&] { return credits.receiver_waiting(); }));
  EXPECT_EQ(file->reads, 16);
  EXPECT_FALSE(events.try_receive());
  ASSERT_TRUE(credits.try_give());
  take(16);
  ASSERT_TRUE(eventually([&] { return credits.receiver_waiting(); }));
  EXPECT_EQ(file->reads, 17);
  for (std::uint32_t i = 17; i < chunks; ++i) {
    ASSERT_TRUE(credits.try_give());
    take(i);
  }
  auto done = next(events);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->kind, io::SourceEvent::Kind::SourceDone);
  EXPECT_EQ(read, content);
  const std::string b3sum = support::run_command("b3sum --no-names '" + path.string() + "'");
  EXPECT_EQ(common::hex::encode(done->digest) + "\n", b3sum);
  EXPECT_FALSE(next(events));  // and the reader has ended
}

// A source cut short under the reader fails the chunk it cannot complete and ends the reader;
// credits closed before the end stop it without an event.
TEST_F(SourceReader, ACutSourceEndsTheReaderWithOneFailureAndClosedCreditsEndItSilently) {
  const auto content = pattern(3 * 49'152);
  support::write_file(path, std::string(content.begin(), content.begin() + 49'152 + 100));  // cut in chunk 1
  auto [sender, events] = io::io_event_channel();
  auto credits = io::start_io_task(*runtime, id, open_file(path, O_RDONLY), content.size(), 3, std::move(sender));
  auto first = next(events);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, io::SourceEvent::Kind::ChunkRead);
  auto failed = next(events);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind, io::SourceEvent::Kind::SourceFailed);
  EXPECT_EQ(failed->chunk, 1u);
  EXPECT_FALSE(next(events));

  auto [sender2, events2] = io::io_event_channel();
  auto many = pattern(40 * 49'152);
  support::write_file(path, std::string(many.begin(), many.end()));
  auto credits2 = io::start_io_task(*runtime, id, open_file(path, O_RDONLY), many.size(), 40, std::move(sender2));
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(next(events2));
  ASSERT_TRUE(eventually([&] { return credits2.receiver_waiting(); }));
  { auto dropped = std::move(credits2); }
  EXPECT_FALSE(next(events2));
}

// The engine's state, built from the sharing link's timings once they pass: empty tables, the
// handles as given, and a reader started on its runtime reports on the state's own channel; the
// reader ends when the state (and with it every credit sender) is gone.
TEST_F(SourceReader, TheEngineStateStartsReadersThatReportOnItsChannel) {
  const auto timings = ft::TransferTimings::sharing_link();
  ASSERT_TRUE(timings.validate());
  auto holder = std::make_shared<int>(1);
  auto text = std::make_shared<const std::string>("link");
  auto context = std::make_shared<int>(2);
  auto [sender, events] = io::io_event_channel();
  const auto before = common::Instant::now();
  auto state = ft::FileTransferEngineState::create(*runtime, holder, text, timings, std::move(sender), context);
  EXPECT_EQ(state.runtime, runtime.get());
  EXPECT_EQ(state.runtime_holder, holder);
  EXPECT_EQ(state.text, text);
  EXPECT_EQ(state.context, context);
  ASSERT_TRUE(state.frame_builder);
  EXPECT_GE(state.created, before);
  EXPECT_EQ(state.timings.durations, timings.durations);
  EXPECT_TRUE(state.transfers.empty());
  EXPECT_TRUE(state.ordered.empty());
  EXPECT_EQ(state.counter, 0u);

  const auto content = pattern(17 * 49'152);
  support::write_file(path, std::string(content.begin(), content.end()));
  state.transfers[id].credits =
      io::start_io_task(*state.runtime, id, open_file(path, O_RDONLY), content.size(), 17, state.engine_channel);
  for (std::uint32_t i = 0; i < 16; ++i) {
    auto e = next(events);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->chunk, i);
  }
  ASSERT_TRUE(eventually([&] { return state.transfers[id].credits->receiver_waiting(); }));
  { auto gone = std::move(state); }
  EXPECT_FALSE(next(events));  // the reader ended without another event
}

// A file of 100,000 bytes cut to 60,000 after the transfer took its size: chunk 1 cannot be
// completed, and the reader says so once in the log and once to the engine.
TEST_F(SourceReader, ASourceCutShortIsLoggedAndEndsWithSourceFailed) {
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::install(*common::log::Filter::parse("warn"), {sink});
  const auto content = pattern(100'000);
  support::write_file(path, std::string(content.begin(), content.begin() + 60'000));
  auto [sender, events] = io::io_event_channel();
  auto credits = io::start_io_task(*runtime, id, open_file(path, O_RDONLY), content.size(), 3, std::move(sender));
  std::vector<io::SourceEvent::Kind> kinds;
  while (auto e = next(events)) kinds.push_back(e->kind);
  common::log::install(*common::log::Filter::parse("off"), {});
  EXPECT_EQ(kinds, (std::vector{io::SourceEvent::Kind::ChunkRead, io::SourceEvent::Kind::SourceFailed}));
  auto records = sink->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "file transfer source read failed");
  EXPECT_EQ(*records[0].field("chunk"), "1");
  EXPECT_EQ(*records[0].field("error"), "unexpected end of file");
}

// A source that is all in memory: the reader's file calls cost nothing and are counted.
class MemorySource final : public io::PositionalFile {
 public:
  explicit MemorySource(std::uint64_t size) : size_(size) {}
  std::atomic<int> reads{0};
  common::Result<std::size_t, common::IoError> read_at(std::span<std::uint8_t> b, std::uint64_t off) override {
    ++reads;
    if (off >= size_) return 0;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(b.size(), size_ - off));
    std::fill_n(b.begin(), n, static_cast<std::uint8_t>(off / 49'152));
    return n;
  }
  common::Result<std::size_t, common::IoError> write_at(std::span<const std::uint8_t>, std::uint64_t) override {
    return std::unexpected(common::IoError(EBADF));
  }
  common::Result<void, common::IoError> set_length(std::uint64_t) override { return {}; }
  common::Result<void, common::IoError> sync() override { return {}; }

 private:
  std::uint64_t size_;
};

// Eight readers of 16 chunks each (17 events each) over an engine that takes nothing: the one
// queue fills to its 128 and holds the readers back on their threads; once drained, every event
// of every reader has arrived once, in each reader's order.
TEST(IoEventQueue, EightReadersAndAStalledEngineFillTheQueueAndLoseNothing) {
  auto runtime = common::rt::Runtime::create({.name = "queue-test", .worker_threads = 1, .blocking_threads = 8}).value();
  auto [sender, events] = io::io_event_channel();
  std::vector<std::shared_ptr<MemorySource>> files;
  std::vector<io::CreditSender> credits;
  for (std::uint8_t r = 0; r < 8; ++r) {
    files.push_back(std::make_shared<MemorySource>(16 * 49'152));
    credits.push_back(io::start_io_task(*runtime, io::TransferId{r}, files.back(), 16 * 49'152, 16, sender));
  }
  const auto until = std::chrono::steady_clock::now() + 20s;
  auto probe = sender;
  while (probe.try_reserve()) {  // a slot free: the readers are not held back yet
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the readers did not fill the queue";
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(probe.try_reserve().error(), common::rt::ReserveError::Full);  // 128 queued, no more
  { auto gone = std::move(sender), gone_probe = std::move(probe); }

  std::map<std::uint8_t, std::vector<std::uint32_t>> chunks;
  std::map<std::uint8_t, int> done;
  std::size_t count = 0;
  for (;;) {
    std::optional<io::IoEvent> e;
    while (!(e = events.try_receive()) && !events.is_finished()) std::this_thread::sleep_for(1ms);
    if (!e) break;
    ++count;
    const auto& source = std::get<io::SourceEvent>(*e);
    if (source.kind == io::SourceEvent::Kind::ChunkRead) chunks[source.transfer[0]].push_back(source.chunk);
    else if (source.kind == io::SourceEvent::Kind::SourceDone) ++done[source.transfer[0]];
    ASSERT_LT(std::chrono::steady_clock::now(), until) << count;
  }
  EXPECT_EQ(count, 8u * 17);
  std::vector<std::uint32_t> in_order(16);
  std::iota(in_order.begin(), in_order.end(), 0u);
  for (std::uint8_t r = 0; r < 8; ++r) {
    EXPECT_EQ(chunks[r], in_order) << int(r);
    EXPECT_EQ(done[r], 1) << int(r);
  }
  runtime->shutdown(5s);
}

}  // namespace file_transfer_io_test
