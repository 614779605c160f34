// The UDP socket as the QUIC runtime layer uses it. SocketOps is the table of operations the
// endpoint and the connection drivers call: two non-blocking sends, a batched receive polled
// with a waker, writability pollers, and the socket's facts. UdpSocket is the real one: a bound
// Linux UDP socket registered with Asio's reactor, with the UDP layer's per-socket state.
//
//   auto socket = quic::runtime::runtime::UdpSocket::wrap(*rt, std::move(fd));   // shared
//   auto poller = (*socket)->writable_poller();          // one per connection driver
//   if (auto w = poller->poll_writable(waker); !w) return kPending;
//   auto accepted = (*socket)->try_send(transmit);        // would-block without a system call
//                                                         // while the socket is known full
//
// Read and write readiness are recorded apart: a sender that meets a full socket clears only
// the write record, and the next writability wait really waits for the kernel. The receive side
// registers with the reactor once, at its first wait, and keeps that registration until the
// socket closes: waiting again after a would-block (or after a batched receive that found the
// queue empty) costs no system call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/io_error.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "quic/runtime/runtime/adapter.h"
#include "quic/runtime/runtime/poll.h"
#include "quic/udp/transmit.h"

namespace quic::runtime::runtime {

template <typename T>
using Result = common::Result<T, common::IoError>;

// Waits for the socket to be writable, for one connection driver.
class UdpPollHelper {
 public:
  virtual ~UdpPollHelper() = default;
  // Ready when the socket is writable; pending with the waker registered otherwise. A completed
  // wait is never polled again: the next call starts afresh, and may be ready at once.
  virtual Poll<Result<void>> poll_writable(const Waker& waker) = 0;
};

class SocketOps {
 public:
  virtual ~SocketOps() = default;

  virtual std::unique_ptr<UdpPollHelper> writable_poller() = 0;
  // The endpoint's own responses: fails only with would-block; other errors are logged by the
  // UDP layer and the datagrams are lost.
  virtual Result<void> send_logged(const udp::Transmit& transmit) = 0;
  // A connection's datagrams: the bytes accepted (whole segments), or the error.
  virtual Result<std::size_t> try_send(const udp::Transmit& transmit) = 0;
  // Receives into the buffers (a batch each, up to one system call's worth): the number of
  // metadata records filled, pending with the waker registered, or an error the endpoint ends on.
  virtual Poll<Result<std::size_t>> poll_recv(const Waker& waker, std::span<const std::span<std::uint8_t>> buffers,
                                              std::span<udp::ReceiveMeta> meta) = 0;
  virtual Result<udp::SocketAddress> local_addr() const = 0;
  // The most datagram segments one send may carry.
  virtual std::size_t max_send_segments() const = 0;
  virtual std::size_t max_recv_segments() const { return 64; }
  virtual bool may_fragment() const { return false; }
};

class UdpSocket final : public SocketOps, public std::enable_shared_from_this<UdpSocket> {
 public:
  // Prepares the bound socket for QUIC and registers it with the adapter's executor. On failure
  // the socket is closed and the error returned.
  static Result<std::shared_ptr<UdpSocket>> wrap(const RuntimeAdapter& runtime, common::UniqueFd socket);
  ~UdpSocket() override;

  std::unique_ptr<UdpPollHelper> writable_poller() override;
  Result<void> send_logged(const udp::Transmit& transmit) override;
  Result<std::size_t> try_send(const udp::Transmit& transmit) override;
  Poll<Result<std::size_t>> poll_recv(const Waker& waker, std::span<const std::span<std::uint8_t>> buffers,
                                      std::span<udp::ReceiveMeta> meta) override;
  Result<udp::SocketAddress> local_addr() const override;
  std::size_t max_send_segments() const override;

  // "UdpSocket { fd: 7, inner: UdpSocketState { ... } }"
  std::string text() const;

  struct Io;

 private:
  explicit UdpSocket(std::shared_ptr<Io> io) : io_(std::move(io)) {}
  std::shared_ptr<Io> io_;
};

}  // namespace quic::runtime::runtime
