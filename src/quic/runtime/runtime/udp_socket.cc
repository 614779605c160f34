#include "quic/runtime/runtime/udp_socket.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "common/rt/one_thread.h"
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

// The socket object, with access to its reactor registration. Asio's own read wait re-arms the
// descriptor with epoll_ctl at every start (to learn of readiness it may have missed); the
// receive path instead keeps one operation queued on the descriptor for the socket's life.
class RegisteredSocket : public asio::ip::udp::socket {
 public:
  using asio::ip::udp::socket::socket;
  int native() { return impl_.get_implementation().socket_; }
  asio::detail::reactor::per_descriptor_data& reactor_data() { return impl_.get_implementation().reactor_data_; }
};

static_assert(std::is_same_v<asio::detail::reactor, asio::detail::epoll_reactor>,
              "the read registration is written for the epoll reactor");

}  // namespace

struct UdpSocket::Io {
  Io(const asio::any_io_executor& executor, int descriptor)
      : fd(descriptor),
        one_thread(common::rt::on_one_thread(executor)),
        socket(executor),
        reactor(asio::use_service<asio::detail::reactor>(asio::query(executor, asio::execution::context))) {}

  const int fd;
  // The socket's context is run by one thread (a shard): a readiness report wakes the receiver
  // after the reactor's descriptor lock, in the same handler (ReadRegistration).
  const bool one_thread;
  std::mutex initiate;  // serialises the calls on the Asio socket object
  RegisteredSocket socket;
  asio::detail::reactor& reactor;
  udp::UdpSocketState inner;
  Readiness read;
  Readiness write;

  std::mutex read_mutex;  // the fields below
  std::optional<Waker> read_waker;
  bool read_registered = false;
  std::optional<common::IoError> read_wait_error;
  std::optional<Clock::time_point> failing_since;
  std::uint64_t failures = 0;
  std::optional<Clock::time_point> last_failure_log;

  template <typename Handler>
  void wait(asio::socket_base::wait_type type, Handler&& handler) {
    std::lock_guard lock(initiate);
    socket.async_wait(type, std::forward<Handler>(handler));
  }

  // The descriptor reported readable (or in error): the receiver's waker, if any, is woken.
  void readable() {
    read.set();
    std::optional<Waker> woken;
    {
      std::lock_guard lock(read_mutex);
      woken = std::move(read_waker);
      read_waker.reset();
    }
    if (woken) woken->wake();
  }

  // Queues the read registration; called once, without read_mutex held (the reactor calls
  // readable() with the descriptor's lock held, which orders the two locks that way).
  void register_read(std::shared_ptr<Io> self);

  // The receiver's waker, taken to be woken.
  std::optional<Waker> take_read_waker() {
    std::lock_guard lock(read_mutex);
    std::optional<Waker> woken = std::move(read_waker);
    read_waker.reset();
    return woken;
  }
};

namespace {

// The read registration: an operation on the descriptor's read queue that never completes by
// itself. The reactor's registration of the socket is edge-triggered and runs the operations
// queued for reading at every report; this one records the report, wakes the receiver and stays
// queued, so waiting again costs no system call. It completes only when the socket is closed
// (aborted, ignored), when the registration could not be made (the error is the receiver's next
// result), or it is destroyed with the context.
//
// On a context of one thread the report wakes the receiver from the operation's completion
// instead, right after the descriptor's lock, so that the receiver's turn runs in the same
// handler as the report (common::rt::SamePass) rather than in one posted after it, with a pass
// of the scheduler and a poll of the reactor between the two. The operation then leaves the
// queue for that moment and goes back to it first thing, before the wake-up, with no system call
// (a read queued where readiness may be tried again is queued as it is); nothing else runs on
// the context in between, so no report can fall between the two.
class ReadRegistration final : public asio::detail::reactor_op {
 public:
  explicit ReadRegistration(std::shared_ptr<UdpSocket::Io> io)
      : reactor_op(boost::system::error_code(), &ReadRegistration::perform, &ReadRegistration::complete),
        io_(std::move(io)) {}

 private:
  static status perform(reactor_op* base) {
    auto* self = static_cast<ReadRegistration*>(base);
    if (self->requeuing_) return not_done;  // the queueing's own try: it stays queued
    if (!self->io_->one_thread) {
      self->io_->readable();
      return not_done;
    }
    self->io_->read.set();
    self->reported_ = true;
    self->ec_ = boost::system::error_code();
    return done;
  }
  // Back on the descriptor's read queue, or false when the socket is closed meanwhile (from
  // another thread): the registration ends then, as a closing socket's abort ends it.
  bool requeue() {
    UdpSocket::Io& io = *io_;
    std::lock_guard lock(io.initiate);
    if (!io.socket.is_open()) return false;
    // Should the descriptor be shutting down after all, the operation comes back aborted.
    ec_ = asio::error::operation_aborted;
    requeuing_ = true;
    io.reactor.start_op(asio::detail::reactor::read_op, io.socket.native(), io.socket.reactor_data(), this, true, true);
    requeuing_ = false;
    return true;
  }
  static void complete(void* owner, asio::detail::operation* base, const boost::system::error_code&, std::size_t) {
    std::unique_ptr<ReadRegistration> self(static_cast<ReadRegistration*>(base));
    if (owner != nullptr && std::exchange(self->reported_, false)) {
      const std::shared_ptr<UdpSocket::Io> io = self->io_;
      if (!self->requeue()) return;
      self.release();  // queued again
      std::optional<Waker> woken = io->take_read_waker();
      common::rt::SamePass pass;
      if (woken) woken->wake();
      return;
    }
    if (owner == nullptr || self->ec_ == asio::error::operation_aborted) return;
    auto& io = *self->io_;
    std::optional<Waker> woken;
    {
      std::lock_guard lock(io.read_mutex);
      io.read_registered = false;
      io.read_wait_error = io_error(self->ec_);
      woken = std::move(io.read_waker);
      io.read_waker.reset();
    }
    if (woken) woken->wake();
  }

  std::shared_ptr<UdpSocket::Io> io_;
  bool reported_ = false;   // completing for a readiness report (one thread only)
  bool requeuing_ = false;  // inside its own queueing
};

}  // namespace

void UdpSocket::Io::register_read(std::shared_ptr<Io> self) {
  auto* op = new ReadRegistration(std::move(self));
  std::lock_guard lock(initiate);
  // Not speculative: the first start re-arms the descriptor once, which reports readiness that
  // came before the registration.
  reactor.start_op(asio::detail::reactor::read_op, socket.native(), socket.reactor_data(), op, false, false);
}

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
  io->socket.assign(local->ip.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), socket.get(), ec);
  if (ec) return std::unexpected(io_error(ec));
  socket.release();
  // Asio learns that the socket is non-blocking now, once, and never changes its flags later.
  io->socket.non_blocking(true, ec);
  if (ec) return std::unexpected(io_error(ec));
  return std::shared_ptr<UdpSocket>(new UdpSocket(std::move(io)));
}

UdpSocket::~UdpSocket() {
  // Pending waits complete as aborted and let go of the shared state.
  std::lock_guard lock(io_->initiate);
  boost::system::error_code ignored;
  io_->socket.close(ignored);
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
    const auto seen = io_->read.snapshot();
    if (!Readiness::ready(seen)) {
      bool start_registration = false;
      {
        std::lock_guard lock(io_->read_mutex);
        if (io_->read_wait_error) {
          auto error = std::move(*io_->read_wait_error);
          io_->read_wait_error.reset();
          return Result<std::size_t>(std::unexpected(std::move(error)));
        }
        if (Readiness::ready(io_->read.snapshot())) continue;  // reported in the meantime
        io_->read_waker = waker;
        if (!io_->read_registered) {
          io_->read_registered = true;
          start_registration = true;
        }
      }
      if (start_registration) io_->register_read(io_);
      return kPending;
    }

    auto received = udp::imp::recv(io_->fd, buffers, meta);
    if (received) {
      // A batched receive that filled fewer records than it had found the queue empty: the
      // next poll waits for the kernel's report instead of asking for a would-block first.
      const std::size_t slots = std::min({buffers.size(), meta.size(), udp::imp::kMaxReceiveSlots});
      if (slots > 1 && *received < slots) io_->read.clear(seen);
      std::lock_guard lock(io_->read_mutex);
      io_->failing_since.reset();
      io_->failures = 0;
      return received;
    }
    if (udp::error_kind(received.error()) == udp::ErrorKind::WouldBlock) {
      io_->read.clear(seen);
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
