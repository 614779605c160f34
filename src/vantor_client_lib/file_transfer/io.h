// The blocking file I/O of file transfer: one whole chunk read from a source file at its
// position, a whole buffer written at a position of a sink file, and the sink writer that takes
// a received file's chunks from a bounded channel and writes, hashes, cuts and flushes it. Every
// access names its position (pread/pwrite), never a shared file cursor, so one chunk can be read
// again for a retransmission while others are being read.
//
//   auto file = io::FdFile::open_existing(fd);                     // or a test's PositionalFile
//   auto bytes = io::read_chunk_at(*file, size, 2);                // on a blocking-pool thread
//   auto [events, engine_side] = io::io_event_channel();          // the engine's one queue of 128
//   auto sink = io::spawn_sink_writer(runtime, id, std::move(out), events);
//   co_await sink.send(io::SinkItem{std::move(chunk)});            // at most 16 queued
//   co_await sink.send(io::SinkItem{});                            // finish: cut, flush, SinkDone
//   auto credits = io::start_io_task(runtime, id, std::move(source), size, chunks, events);
//   (void)credits.try_give();                                       // one chunk more may be read
//
// Only an interrupted call is tried again; any other failure ends the operation and leaves the
// file as far as it was written.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/blake3.h"
#include "common/error_format.h"
#include "common/io_error.h"
#include "common/result.h"
#include "common/rt/channel.h"
#include "common/unique_fd.h"

namespace common::rt {
class Runtime;
}

namespace vantor_client_lib::file_transfer::io {

using TransferId = std::array<std::uint8_t, 16>;

inline constexpr std::size_t kSinkChannelCapacity = 16;
inline constexpr std::size_t kCreditCapacity = 16;
inline constexpr std::size_t kIoEventCapacity = 128;

// An I/O failure: one of the three kinds this layer raises itself (they carry no message), or
// the operating system's error as it reported it.
struct IoFailure {
  enum class Kind : std::uint8_t { InvalidInput, UnexpectedEof, WriteZero, Os };
  Kind kind = Kind::Os;
  int os_code = 0;  // Os only
  static IoFailure of(Kind kind) { return {.kind = kind}; }
  static IoFailure os(const common::IoError& error) { return {.kind = Kind::Os, .os_code = error.code()}; }
  // "invalid input parameter", "unexpected end of file", "write zero", or the system's text.
  std::string text() const;
  friend bool operator==(const IoFailure&, const IoFailure&) = default;
};

// The positional calls of one open file. FdFile is the operating system's; tests put in one
// that fails when they want it to.
class PositionalFile {
 public:
  virtual ~PositionalFile() = default;
  // The number of bytes read into `buffer` at `offset`; 0 at or past the end of the file.
  virtual common::Result<std::size_t, common::IoError> read_at(std::span<std::uint8_t> buffer, std::uint64_t offset) = 0;
  // The number of bytes of `bytes` written at `offset`.
  virtual common::Result<std::size_t, common::IoError> write_at(std::span<const std::uint8_t> bytes,
                                                               std::uint64_t offset) = 0;
  virtual common::Result<void, common::IoError> set_length(std::uint64_t length) = 0;
  // Data and metadata to the disk.
  virtual common::Result<void, common::IoError> sync() = 0;
};

// pread, pwrite, ftruncate and fsync on a descriptor this object owns.
class FdFile final : public PositionalFile {
 public:
  explicit FdFile(common::UniqueFd fd) : fd_(std::move(fd)) {}
  common::Result<std::size_t, common::IoError> read_at(std::span<std::uint8_t> buffer, std::uint64_t offset) override;
  common::Result<std::size_t, common::IoError> write_at(std::span<const std::uint8_t> bytes, std::uint64_t offset) override;
  common::Result<void, common::IoError> set_length(std::uint64_t length) override;
  common::Result<void, common::IoError> sync() override;
  int fd() const { return fd_.get(); }

 private:
  common::UniqueFd fd_;
};

// Chunk `index` of a transfer of `total` bytes, exactly its length. InvalidInput when the chunk
// does not exist (nothing is read); UnexpectedEof when the file ends before the chunk does.
// Blocking.
common::Result<std::vector<std::uint8_t>, IoFailure> read_chunk_at(PositionalFile& file,
                                                                                std::uint64_t total,
                                                                                std::uint32_t index);
// All of `bytes` at `offset`; an empty buffer writes nothing. WriteZero when a write takes
// nothing, InvalidInput when the position would pass 2^64 - 1. Blocking.
common::Result<void, IoFailure> write_all_at(PositionalFile& file, std::span<const std::uint8_t> bytes,
                                                          std::uint64_t offset);

// What the engine hands the sink writer: a chunk's bytes, in order, or (none) the request to
// finish the file.
struct SinkItem {
  std::optional<std::vector<std::uint8_t>> chunk;
};

// What the sink writer tells the engine about one transfer.
struct SinkEvent {
  enum class Kind : std::uint8_t { Written, SinkDone, SinkFailed };
  TransferId transfer{};
  Kind kind = Kind::Written;
  std::uint64_t written = 0;           // Written: the total so far
  common::Blake3::Digest digest{};     // SinkDone: BLAKE3 of everything written
};

// What a source reader tells the engine about one transfer: a chunk read (its number and bytes),
// the end of the file with the BLAKE3 digest of everything read, or a read that failed.
struct SourceEvent {
  enum class Kind : std::uint8_t { ChunkRead, SourceDone, SourceFailed };
  TransferId transfer{};
  Kind kind = Kind::ChunkRead;
  std::uint32_t chunk = 0;                // ChunkRead, SourceFailed
  std::vector<std::uint8_t> bytes{};      // ChunkRead
  common::Blake3::Digest digest{};        // SourceDone
};

// The engine's one I/O event queue, shared by every reader and sink writer: bounded, so that a
// stalled engine holds the I/O tasks back instead of letting their events pile up.
using IoEvent = std::variant<SourceEvent, SinkEvent>;
using IoEventSender = common::rt::BoundedSender<IoEvent>;

// The writer of one received file: each chunk written at the running total (WARN "file transfer
// sink write failed" and SinkFailed on an error), Written after each; on the finish request the
// file cut to that total and flushed (WARN "file transfer sink sync failed" and SinkFailed on an
// error), then SinkDone. Ends without an event when every sender is gone first. The channel is
// awaited on the runtime's workers; every file call and the hashing run on its blocking pool.
boost::asio::awaitable<void> write_sink(common::rt::Runtime& runtime, common::rt::Receiver<SinkItem> items,
                                        IoEventSender events,
                                        std::shared_ptr<PositionalFile> file, TransferId transfer);

// Starts write_sink for the file (detached: nobody waits for it) and returns the sending side of
// its channel of 16 items. Never waits, never fails.
common::rt::BoundedSender<SinkItem> spawn_sink_writer(common::rt::Runtime& runtime, TransferId transfer,
                                                      std::shared_ptr<PositionalFile> file,
                                                      IoEventSender events);

// The credits that pace a source reader: a channel of at most `capacity` data-less credits, with
// copyable sending and receiving ends. A plain thread waits on it (take), outside any runtime. It
// closes for the receivers once every sender is gone (credits still held are taken first), and
// for the senders once every receiver is gone.
namespace credit_detail {
struct State {
  explicit State(std::size_t capacity) : capacity(capacity) {}
  std::mutex mutex;
  std::condition_variable changed;
  const std::size_t capacity;
  std::size_t credits = 0;
  std::size_t senders = 0, receivers = 0;
  std::size_t waiting = 0;  // receivers blocked in take()
};
}  // namespace credit_detail

class CreditSender {
 public:
  CreditSender(const CreditSender& other);
  CreditSender& operator=(const CreditSender& other);
  CreditSender(CreditSender&& other) noexcept : state_(std::move(other.state_)) {}
  CreditSender& operator=(CreditSender&& other) noexcept;
  ~CreditSender() { release(); }
  // One credit in, without waiting; false when the channel is full or no receiver is left.
  bool try_give();
  // Some receiver waits for a credit now (what a test waits for before it looks).
  bool receiver_waiting() const;

 private:
  friend std::pair<CreditSender, class CreditReceiver> credit_channel(std::size_t);
  explicit CreditSender(std::shared_ptr<credit_detail::State> state);
  void release();
  std::shared_ptr<credit_detail::State> state_;
};

class CreditReceiver {
 public:
  CreditReceiver(const CreditReceiver& other);
  CreditReceiver& operator=(const CreditReceiver& other) = delete;
  CreditReceiver(CreditReceiver&& other) noexcept : state_(std::move(other.state_)) {}
  ~CreditReceiver() { release(); }
  // Waits, blocking the thread, for one credit; false once no credit is left and no sender is.
  bool take();

 private:
  friend std::pair<CreditSender, CreditReceiver> credit_channel(std::size_t);
  explicit CreditReceiver(std::shared_ptr<credit_detail::State> state);
  void release();
  std::shared_ptr<credit_detail::State> state_;
};

std::pair<CreditSender, CreditReceiver> credit_channel(std::size_t capacity);

// The reader of one outgoing file (blocking; runs on a blocking-pool thread): chunk 0 upward, each
// read only after a credit was taken, hashed and sent as ChunkRead; SourceDone after the last.
// A read failure is logged (WARN "file transfer source read failed") and sent as SourceFailed,
// and ends the reader; so do the credits closing or the engine gone, without an event. Each event
// waits on this thread for room in the engine's queue; `wake` is an executor of the runtime that
// carries the wake-up.
void read_source(CreditReceiver credits, IoEventSender events, boost::asio::any_io_executor wake,
                 std::shared_ptr<PositionalFile> file, std::uint64_t total, TransferId transfer, std::uint32_t chunks);

// Sends from a plain thread, waiting there for room: false once the engine's side is gone (or the
// runtime that carries `wake` went down meanwhile).
bool send_blocking(IoEventSender& events, IoEvent event, const boost::asio::any_io_executor& wake);

// The engine's queue: 128 events.
std::pair<IoEventSender, common::rt::Receiver<IoEvent>> io_event_channel();

// Starts read_source on the runtime's blocking pool (detached: it ends on its own) with a credit
// channel holding its 16 credits, and returns that channel's sending end: the transfer gives a
// credit back for each chunk it takes, and dropping every copy stops the reader.
CreditSender start_io_task(common::rt::Runtime& runtime, TransferId transfer, std::shared_ptr<PositionalFile> source,
                           std::uint64_t total, std::uint32_t chunks, IoEventSender events);

}  // namespace vantor_client_lib::file_transfer::io

template <>
inline constexpr bool common::kFormatsAsText<vantor_client_lib::file_transfer::io::IoFailure> = true;
