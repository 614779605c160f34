#include "quic/runtime/runtime/udp_socket.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "common/rt/read_watch.h"
#include "common/rt/readiness.h"
#include "quic/udp/error_kind.h"
#include "quic/udp/imp.h"
#include "quic/udp/socket_state.h"

namespace quic::runtime::runtime {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kUdpSocketTarget = "quic::runtime::runtime";
// A receive that keeps failing this long, without a datagram in between, ends the endpoint.
constexpr auto kReceiveFailurePersistence = std::chrono::seconds(1);
constexpr auto kReceiveFailureLogInterval = std::chrono::seconds(60);

common::IoError would_block() { return common::IoError(EWOULDBLOCK); }

common::IoError io_error(const boost::system::error_code& ec) { return common::IoError(ec.value()); }

// What the reactor last told of one direction (see common::rt::Readiness).
using common::rt::Readiness;

// One writability wait of one poller.
struct WriteWait {
  std::mutex mutex;
  std::optional<boost::system::error_code> result;
  std::optional<Waker> waker;
};

}  // namespace

// The socket's shared state; its read watch (common::rt::ReadWatched) holds it too.
struct UdpSocket::Io final : common::rt::ReadWatched {
  Io(const asio::any_io_executor& executor, int descriptor)
      : ReadWatched(asio::ip::udp::socket(executor)), fd(descriptor) {}

  const int fd;
  udp::UdpSocketState inner;
  Readiness write;

  std::mutex read_mutex;  // the fields below
  std::optional<Waker> read_waker;
  bool read_registered = false;
  std::optional<common::IoError> read_wait_error;
  std::optional<Clock::time_point> failing_since;
  std::uint64_t failures = 0;
  std::optional<Clock::time_point> last_failure_log;

  Readiness& read() { return reads(); }

  template <typename Handler>
  void wait(asio::socket_base::wait_type type, Handler&& handler) {
    std::lock_guard lock(calls());
    socket().async_wait(type, std::forward<Handler>(handler));
  }

  // The descriptor reported readable (or in error): the receiver's waker, if any, is woken.
  // Several threads: with the descriptor's lock held, which orders it before read_mutex; one
  // thread: in the report's own handler.
  void readable() override {
    std::optional<Waker> woken;
    {
      std::lock_guard lock(read_mutex);
      woken = std::move(read_waker);
      read_waker.reset();
    }
    if (woken) woken->wake();
  }

  // A closing socket's abort is ignored; a watch the reactor refused is the receiver's next
  // result, and the next wait places a new one.
  void watch_ended(const boost::system::error_code& ec) override {
    if (ec == asio::error::operation_aborted) return;
    std::optional<Waker> woken;
    {
      std::lock_guard lock(read_mutex);
      read_registered = false;
      read_wait_error = io_error(ec);
      woken = std::move(read_waker);
      read_waker.reset();
    }
    if (woken) woken->wake();
  }
};

namespace {

class WritablePoller final : public UdpPollHelper {
 public:
  explicit WritablePoller(std::shared_ptr<UdpSocket> socket, std::shared_ptr<UdpSocket::Io> io)
      : socket_(std::move(socket)), io_(std::move(io)) {}
  // An abandoned wait wakes nobody; its completion only records readiness.
  ~WritablePoller() override {
    if (!wait_) return;
    std::lock_guard lock(wait_->mutex);
    wait_->waker.reset();
  }

  Poll<Result<void>> poll_writable(const Waker& waker) override {
    if (!wait_) {
      if (Readiness::ready(io_->write.snapshot())) return Result<void>{};
      wait_ = std::make_shared<WriteWait>();
      {
        std::lock_guard lock(wait_->mutex);
        wait_->waker = waker;
      }
      io_->wait(asio::socket_base::wait_write, [io = io_, wait = wait_](const boost::system::error_code& ec) {
        if (!ec) io->write.set();
        std::optional<Waker> woken;
        {
          std::lock_guard lock(wait->mutex);
          wait->result = ec;
          woken = std::move(wait->waker);
          wait->waker.reset();
        }
        if (woken) woken->wake();
      });
      return kPending;
    }
    std::unique_lock lock(wait_->mutex);
    if (!wait_->result) {
      wait_->waker = waker;
      return kPending;
    }
    const auto ec = *wait_->result;
    lock.unlock();
    wait_.reset();
    if (ec) return std::unexpected(io_error(ec));
    return Result<void>{};
  }

 private:
  std::shared_ptr<UdpSocket> socket_;
  std::shared_ptr<UdpSocket::Io> io_;
  std::shared_ptr<WriteWait> wait_;
};

}  // namespace

Result<std::shared_ptr<UdpSocket>> UdpSocket::wrap(const RuntimeAdapter& runtime, common::UniqueFd socket) {
  if (auto prepared = udp::imp::prepare_socket(socket.get()); !prepared) return std::unexpected(prepared.error());
  auto local = udp::imp::local_address(socket.get());
  if (!local) return std::unexpected(local.error());
  auto io = std::make_shared<Io>(runtime.executor(), socket.get());
  boost::system::error_code ec;
  io->socket().assign(local->ip.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), socket.get(), ec);
  if (ec) return std::unexpected(io_error(ec));
  socket.release();
  // Asio learns that the socket is non-blocking now, once, and never changes its flags later.
  io->socket().non_blocking(true, ec);
  if (ec) return std::unexpected(io_error(ec));
  return std::shared_ptr<UdpSocket>(new UdpSocket(std::move(io)));
}

UdpSocket::~UdpSocket() {
  // Pending waits and the read watch complete as aborted and let go of the shared state.
  io_->close();
}

std::unique_ptr<UdpPollHelper> UdpSocket::writable_poller() {
  return std::make_unique<WritablePoller>(shared_from_this(), io_);
}

Result<void> UdpSocket::send_logged(const udp::Transmit& transmit) {
  const auto seen = io_->write.snapshot();
  if (!Readiness::ready(seen)) return std::unexpected(would_block());
  auto sent = io_->inner.send(io_->fd, transmit);
  if (!sent) io_->write.clear(seen);  // only would-block comes back
  return sent;
}

Result<std::size_t> UdpSocket::try_send(const udp::Transmit& transmit) {
  const auto seen = io_->write.snapshot();
  if (!Readiness::ready(seen)) return std::unexpected(would_block());
  auto sent = udp::imp::try_send(io_->inner, io_->fd, transmit);
  if (!sent && udp::error_kind(sent.error()) == udp::ErrorKind::WouldBlock) io_->write.clear(seen);
  return sent;
}

Poll<Result<std::size_t>> UdpSocket::poll_recv(const Waker& waker, std::span<const std::span<std::uint8_t>> buffers,
                                               std::span<udp::ReceiveMeta> meta) {
  for (;;) {
    const auto seen = io_->read().snapshot();
    if (!Readiness::ready(seen)) {
      bool start_registration = false;
      {
        std::lock_guard lock(io_->read_mutex);
        if (io_->read_wait_error) {
          auto error = std::move(*io_->read_wait_error);
          io_->read_wait_error.reset();
          return Result<std::size_t>(std::unexpected(std::move(error)));
        }
        if (Readiness::ready(io_->read().snapshot())) continue;  // reported in the meantime
        io_->read_waker = waker;
        if (!io_->read_registered) {
          io_->read_registered = true;
          start_registration = true;
        }
      }
      if (start_registration && !common::rt::watch_reads(io_)) {
        // Closed meanwhile: the socket's handle is going, and with it the receiver.
        std::lock_guard lock(io_->read_mutex);
        io_->read_registered = false;
      }
      return kPending;
    }

    auto received = udp::imp::recv(io_->fd, buffers, meta);
    if (received) {
      // A batched receive that filled fewer records than it had found the queue empty: the
      // next poll waits for the kernel's report instead of asking for a would-block first.
      const std::size_t slots = std::min({buffers.size(), meta.size(), udp::imp::kMaxReceiveSlots});
      if (slots > 1 && *received < slots) io_->read().clear(seen);
      std::lock_guard lock(io_->read_mutex);
      io_->failing_since.reset();
      io_->failures = 0;
      return received;
    }
    if (udp::error_kind(received.error()) == udp::ErrorKind::WouldBlock) {
      io_->read().clear(seen);
      continue;
    }

    // A failed receive is dropped and tried again after the other tasks had their turn. A
    // failure that persists would spin for ever: it ends the endpoint instead.
    const auto now = Clock::now();
    bool log = false;
    std::uint64_t failures;
    {
      std::lock_guard lock(io_->read_mutex);
      if (!io_->failing_since) io_->failing_since = now;
      failures = ++io_->failures;
      if (now - *io_->failing_since >= kReceiveFailurePersistence && failures > 1) {
        io_->failing_since.reset();
        io_->failures = 0;
        return received;
      }
      if (!io_->last_failure_log || now - *io_->last_failure_log > kReceiveFailureLogInterval) {
        io_->last_failure_log = now;
        log = true;
      }
    }
    if (log) {
      common::log::warn(kUdpSocketTarget, "UDP receive failed; retrying",
                        {{"error", received.error().text()}, {"failures", failures}});
    }
    waker.wake();
    return kPending;
  }
}

Result<udp::SocketAddress> UdpSocket::local_addr() const { return udp::imp::local_address(io_->fd); }

std::size_t UdpSocket::max_send_segments() const { return io_->inner.max_send_segments(); }

std::string UdpSocket::text() const {
  return fmt::format("UdpSocket {{ fd: {}, inner: {} }}", io_->fd, io_->inner.text(Clock::now()));
}

}  // namespace quic::runtime::runtime
