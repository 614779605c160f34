/*
 * Moves file bytes between positional file calls and one bounded event queue, hashing them on the
 * way. Incoming chunks go through a coroutine that handles one item at a time: the blocking pool
 * writes and hashes it, and its event must be accepted before the next item is taken. Outgoing
 * chunks are read by a loop on a pool thread that takes a credit before each read and blocks while
 * the queue is full. Both hash in file order, so chunks must come in ascending order.
 */
#include "vantor_client_lib/file_transfer/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "common/hex.h"
#include "common/log.h"
#include "common/result.h"
#include "common/rt/runtime.h"
#include "vantor_client_lib/file_transfer/chunk_length.h"

namespace vantor_client_lib::file_transfer::io {
namespace {

constexpr std::string_view kTarget = "vantor_client_lib::file_transfer::io";
using Kind = IoFailure::Kind;

std::unexpected<IoFailure> fail(Kind kind) { return std::unexpected(IoFailure::of(kind)); }

// Subtracts instead of adding, so the check itself cannot wrap: at position 2^64 - 3 a k of 2 fits
// and a k of 3 does not.
bool fits(std::uint64_t position, std::size_t k) { return k <= std::numeric_limits<std::uint64_t>::max() - position; }

// Positions beyond what the system's signed offsets hold are refused as the call would refuse them.
bool representable(std::uint64_t offset) { return offset <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()); }

}  // namespace

std::string IoFailure::text() const {
  switch (kind) {
    case Kind::InvalidInput: return "invalid input parameter";
    case Kind::UnexpectedEof: return "unexpected end of file";
    case Kind::WriteZero: return "write zero";
    case Kind::Os: return common::IoError(os_code).text();
  }
  return {};
}

// One pread without a retry: a short count or EINTR goes back to the caller, and read_chunk_at
// loops over both.
common::Result<std::size_t, common::IoError> FdFile::read_at(std::span<std::uint8_t> buffer, std::uint64_t offset) {
  // The check comes before the cast, which would turn a larger offset into a negative one; with a
  // 64-bit off_t, 2^63 - 1 passes and 2^63 is refused.
  if (!representable(offset)) return std::unexpected(common::IoError(EINVAL));
  ssize_t n = ::pread(fd_.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
  if (n < 0) return std::unexpected(common::IoError::last());
  return static_cast<std::size_t>(n);
}

common::Result<std::size_t, common::IoError> FdFile::write_at(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  if (!representable(offset)) return std::unexpected(common::IoError(EINVAL));
  ssize_t n = ::pwrite(fd_.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
  if (n < 0) return std::unexpected(common::IoError::last());
  return static_cast<std::size_t>(n);
}

// Interrupted calls are repeated here, because the sink's finish job calls this once and treats
// any error as final.
common::Result<void, common::IoError> FdFile::set_length(std::uint64_t length) {
  if (!representable(length)) return std::unexpected(common::IoError(EINVAL));
  for (;;) {
    if (::ftruncate(fd_.get(), static_cast<off_t>(length)) == 0) return {};
    if (errno != EINTR) return std::unexpected(common::IoError::last());
  }
}

common::Result<void, common::IoError> FdFile::sync() {
  for (;;) {
    if (::fsync(fd_.get()) == 0) return {};
    if (errno != EINTR) return std::unexpected(common::IoError::last());
  }
}

common::Result<std::vector<std::uint8_t>, IoFailure> read_chunk_at(PositionalFile& file, std::uint64_t total,
                                                                  std::uint32_t index) {
  // Existence and length come from `total` and `index`, not from the file's present size, so a
  // file that has shrunk meanwhile shows up as UnexpectedEof.
  const ChunkLength chunk = chunk_length(total, index);
  if (!chunk.exists) return fail(Kind::InvalidInput);
  std::vector<std::uint8_t> buffer(chunk.length, 0);
  std::uint64_t position = chunk_offset(index);
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto n = file.read_at(std::span(buffer).subspan(filled), position);
    if (!n) {
      if (n.error().code() == EINTR) continue;
      return std::unexpected(IoFailure::os(n.error()));
    }
    // The span asked for is never empty here, so 0 means the end of the file; without this return
    // the loop would not end.
    if (*n == 0) return fail(Kind::UnexpectedEof);
    if (!fits(position, *n)) return fail(Kind::InvalidInput);
    position += *n;
    filled += *n;
  }
  return buffer;
}

common::Result<void, IoFailure> write_all_at(PositionalFile& file, std::span<const std::uint8_t> bytes,
                                            std::uint64_t offset) {
  // `bytes` and `offset` describe what is still to be written: if 4 of 10 bytes at offset 100 are
  // taken, 6 bytes at offset 104 remain.
  while (!bytes.empty()) {
    auto n = file.write_at(bytes, offset);
    if (!n) {
      if (n.error().code() == EINTR) continue;
      return std::unexpected(IoFailure::os(n.error()));
    }
    if (*n == 0) return fail(Kind::WriteZero);
    if (!fits(offset, *n)) return fail(Kind::InvalidInput);
    offset += *n;
    bytes = bytes.subspan(std::min(*n, bytes.size()));
  }
  return {};
}

namespace {

// The hasher and the offset of one sink; the blocking jobs use them one after another.
struct SinkState {
  common::Blake3 hasher;
  std::uint64_t offset = 0;
};

// One item handled; false when the writer is done (finished, failed, or its runtime stopping).
boost::asio::awaitable<bool> sink_item(common::rt::Runtime& runtime, SinkItem item, IoEventSender& events,
                                       const std::shared_ptr<PositionalFile>& file, const std::shared_ptr<SinkState>& state,
                                       const TransferId& transfer) {
  const auto failed = [&](std::string_view message, const IoFailure& error) {
    common::log::warn(kTarget, message, {{"transfer", common::hex::encode(transfer)}, {"error", error.text()}});
  };
  // Presence decides, not size: an empty vector is a chunk that writes nothing and reports an
  // unchanged total, while an absent one finishes the file.
  if (item.chunk) {
    auto chunk = std::make_shared<std::vector<std::uint8_t>>(std::move(*item.chunk));
    // The job's awaitable is made first and awaited on its own: g++ 12 mishandles a temporary
    // lambda inside a co_await expression.
    auto job = runtime.spawn_blocking([file, state, chunk]() -> common::Result<std::uint64_t, IoFailure> {
      // Hash and offset move on only after the whole chunk was written, so they never count a
      // chunk whose write failed.
      if (auto ok = write_all_at(*file, *chunk, state->offset); !ok) return std::unexpected(ok.error());
      state->hasher.update(*chunk);
      // Chunks of 1000 and 500 bytes give totals of 1000 and 1500; a sum past 2^64 - 1 would stay
      // at that maximum instead of wrapping.
      state->offset = fits(state->offset, chunk->size()) ? state->offset + chunk->size()
                                                           : std::numeric_limits<std::uint64_t>::max();
      return state->offset;
    });
    auto written = co_await std::move(job);
    if (!written) co_return false;  // the runtime is shutting down
    if (!*written) {
      failed("file transfer sink write failed", written->error());
      (void)co_await events.send(SinkEvent{.transfer = transfer, .kind = SinkEvent::Kind::SinkFailed});
      co_return false;
    }
    // Waits for room in the engine's queue; the engine gone ends the writer quietly.
    auto sent = co_await events.send(SinkEvent{.transfer = transfer, .kind = SinkEvent::Kind::Written, .written = **written});
    co_return sent.has_value();
  }
  auto job = runtime.spawn_blocking([file, state]() -> common::Result<common::Blake3::Digest, IoFailure> {
    // Removes the tail of a file that was longer before: 1200 bytes received into an old file of
    // 5000 leave 1200. The flush comes second so that it covers the new length.
    if (auto cut = file->set_length(state->offset); !cut) return std::unexpected(IoFailure::os(cut.error()));
    if (auto synced = file->sync(); !synced) return std::unexpected(IoFailure::os(synced.error()));
    return state->hasher.finalize();
  });
  auto finished = co_await std::move(job);
  if (!finished) co_return false;
  if (!*finished) {
    failed("file transfer sink sync failed", finished->error());
    (void)co_await events.send(SinkEvent{.transfer = transfer, .kind = SinkEvent::Kind::SinkFailed});
    co_return false;
  }
  (void)co_await events.send(SinkEvent{.transfer = transfer, .kind = SinkEvent::Kind::SinkDone, .digest = **finished});
  co_return false;
}

}  // namespace

boost::asio::awaitable<void> write_sink(common::rt::Runtime& runtime, common::rt::Receiver<SinkItem> items,
                                        IoEventSender events,
                                        std::shared_ptr<PositionalFile> file, TransferId transfer) {
  // Shared with the jobs, so a job still running when this coroutine is destroyed keeps its hasher
  // and offset.
  auto state = std::make_shared<SinkState>();
  for (bool more = true; more;) {
    std::optional<SinkItem> item = co_await items.receive();
    if (!item) co_return;  // every sender gone before the finish request: no event
    // Since the next receive waits for this, a full event queue stalls the loop, then fills the
    // sink channel, and so slows whoever sends the chunks.
    more = co_await sink_item(runtime, std::move(*item), events, file, state, transfer);
  }
}

common::rt::BoundedSender<SinkItem> spawn_sink_writer(common::rt::Runtime& runtime, TransferId transfer,
                                                      std::shared_ptr<PositionalFile> file,
                                                      IoEventSender events) {
  auto [sender, receiver] = common::rt::bounded_channel<SinkItem>(kSinkChannelCapacity);
  boost::asio::co_spawn(runtime.executor(),
                        write_sink(runtime, std::move(receiver), std::move(events), std::move(file), transfer),
                        boost::asio::detached);
  return std::move(sender);
}

// ---- the credit channel ----

CreditSender::CreditSender(std::shared_ptr<credit_detail::State> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}
CreditSender::CreditSender(const CreditSender& other) : CreditSender(other.state_) {}
CreditSender& CreditSender::operator=(const CreditSender& other) {
  // The copy is counted before the old state is released, so the count cannot touch 0 and close
  // the channel even when both ends share it: two senders become three, then two again.
  if (this != &other) *this = CreditSender(other);
  return *this;
}
CreditSender& CreditSender::operator=(CreditSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void CreditSender::release() {
  // Emptying the member first makes a second release do nothing, and the local pointer keeps the
  // mutex and the condition variable alive until the function ends.
  auto state = std::move(state_);
  if (!state) return;
  bool last;
  {
    std::lock_guard lock(state->mutex);
    last = --state->senders == 0;
  }
  // Every blocked receiver has to see the closing, hence notify_all; earlier departures change
  // nothing that take() waits for.
  if (last) state->changed.notify_all();
}

bool CreditSender::try_give() {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0 || state_->credits >= state_->capacity) return false;
    ++state_->credits;
  }
  state_->changed.notify_one();
  return true;
}

bool CreditSender::receiver_waiting() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  // A receiver that was notified but has not run yet still counts as waiting; the credit meant for
  // it makes this false.
  return state_->waiting > 0 && state_->credits == 0;
}

CreditReceiver::CreditReceiver(std::shared_ptr<credit_detail::State> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
}
CreditReceiver::CreditReceiver(const CreditReceiver& other) : CreditReceiver(other.state_) {}

void CreditReceiver::release() {
  auto state = std::move(state_);
  if (!state) return;
  // No wake-up is needed: senders never block, and try_give checks the receiver count itself.
  std::lock_guard lock(state->mutex);
  --state->receivers;
}

bool CreditReceiver::take() {
  if (!state_) return false;
  std::unique_lock lock(state_->mutex);
  ++state_->waiting;
  state_->changed.wait(lock, [&] { return state_->credits > 0 || state_->senders == 0; });
  --state_->waiting;
  // Looks at credits, not at senders, so credits left behind are still handed out: with two left
  // and no sender, three calls give true, true, false.
  if (state_->credits == 0) return false;
  --state_->credits;
  return true;
}

std::pair<CreditSender, CreditReceiver> credit_channel(std::size_t capacity) {
  // With a capacity of 0 try_give would refuse every credit, and take would block as long as a
  // sender lives.
  auto state = std::make_shared<credit_detail::State>(capacity == 0 ? 1 : capacity);
  return {CreditSender(state), CreditReceiver(state)};
}

// ---- the engine's event queue ----

std::pair<IoEventSender, common::rt::Receiver<IoEvent>> io_event_channel() {
  return common::rt::bounded_channel<IoEvent>(kIoEventCapacity);
}

namespace {

// A wait for room made from a plain thread: the channel's wake-up is carried by `wake` and ends
// this thread's wait.
struct BlockingWait : common::rt::Notify::Callback {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false, woken_up = false;

  static void finish(common::rt::Notify::Callback& callback, bool woken) {
    auto& self = static_cast<BlockingWait&>(callback);
    {
      std::lock_guard lock(self.mutex);
      self.done = true;
      self.woken_up = woken;
    }
    self.ended.notify_one();
  }
  bool wait() {
    std::unique_lock lock(mutex);
    ended.wait(lock, [&] { return done; });
    return woken_up;
  }
};

}  // namespace

bool send_blocking(IoEventSender& events, IoEvent event, const boost::asio::any_io_executor& wake) {
  // A wake-up promises no room, as another sender may fill it first, so each one leads to a new
  // attempt.
  for (;;) {
    auto room = events.room_waiter();  // registered before the look, so room made meanwhile is seen
    auto sent = events.try_send(std::move(event));
    if (sent) return true;
    if (sent.error().closed()) return false;
    // A full queue hands the event back; without this the next round would send a moved-from one.
    event = std::move(sent.error().value);
    BlockingWait wait;
    wait.woken = [](common::rt::Notify::Callback& c) { BlockingWait::finish(c, true); };
    wait.dropped = [](common::rt::Notify::Callback& c) { BlockingWait::finish(c, false); };
    wait.executor = wake;
    room.wait_then(wait);
    if (!wait.wait()) return false;  // the runtime went down
  }
}

// ---- the source reader ----

void read_source(CreditReceiver credits, IoEventSender events, boost::asio::any_io_executor wake,
                 std::shared_ptr<PositionalFile> file, std::uint64_t total, TransferId transfer, std::uint32_t chunks) {
  common::Blake3 hasher;
  // With no chunks the loop is skipped, and SourceDone follows at once with the digest of empty
  // input, no credit taken.
  for (std::uint32_t i = 0; i < chunks; ++i) {
    if (!credits.take()) return;
    auto bytes = read_chunk_at(*file, total, i);
    if (!bytes) {
      common::log::warn(kTarget, "file transfer source read failed",
                        {{"transfer", common::hex::encode(transfer)},
                         {"chunk", std::to_string(i)},
                         {"error", bytes.error().text()}});
      (void)send_blocking(events, SourceEvent{.transfer = transfer, .kind = SourceEvent::Kind::SourceFailed, .chunk = i},
                          wake);
      return;
    }
    // Has to come before the send, which moves the bytes away.
    hasher.update(*bytes);
    if (!send_blocking(events,
                       SourceEvent{.transfer = transfer, .kind = SourceEvent::Kind::ChunkRead, .chunk = i,
                                   .bytes = std::move(*bytes)},
                       wake))
      return;  // the engine is gone
  }
  (void)send_blocking(events, SourceEvent{.transfer = transfer, .kind = SourceEvent::Kind::SourceDone, .digest = hasher.finalize()},
                      wake);
}

CreditSender start_io_task(common::rt::Runtime& runtime, TransferId transfer, std::shared_ptr<PositionalFile> source,
                           std::uint64_t total, std::uint32_t chunks, IoEventSender events) {
  auto [sender, receiver] = credit_channel(kCreditCapacity);
  // Lets the reader start without the engine: of 20 chunks, 0 to 15 can be read at once, and chunk
  // 16 waits in take() until a credit is given.
  for (std::size_t i = 0; i < kCreditCapacity; ++i)
    if (!sender.try_give()) break;
  // Occupies one thread of the blocking pool until the reader ends, including the time it waits
  // for credits or for queue room.
  boost::asio::post(runtime.blocking_executor(),
                    [receiver = std::move(receiver), events = std::move(events), wake = runtime.executor(),
                     source = std::move(source), total, transfer, chunks]() mutable {
                      read_source(std::move(receiver), std::move(events), std::move(wake), std::move(source), total,
                                  transfer, chunks);
                    });
  return std::move(sender);
}

}  // namespace vantor_client_lib::file_transfer::io
