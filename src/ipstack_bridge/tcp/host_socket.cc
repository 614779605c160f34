#include "ipstack_bridge/tcp/host_socket.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ipstack_bridge::tcp {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kReceiveRoom = 16'384;

// The runs as iovecs (the empty second one left out); their count.
template <typename Byte>
int host_iovecs(const std::array<std::span<Byte>, 2>& runs, iovec (&out)[2]) {
  int n = 0;
  for (const auto& run : runs) {
    if (run.empty()) continue;
    out[n].iov_base = const_cast<std::uint8_t*>(run.data());
    out[n].iov_len = run.size();
    ++n;
  }
  return n;
}

// Waits until `socket` is ready for `what`; 0, or the error number of the wait.
asio::awaitable<int> host_ready(asio::ip::tcp::socket& socket, asio::socket_base::wait_type what) {
  auto [ec] = co_await socket.async_wait(what, asio::as_tuple(asio::use_awaitable));
  co_return ec == asio::error::operation_aborted ? ECANCELED : ec.value();
}

}  // namespace

asio::awaitable<int> send_staged(TcpStream& stream, asio::ip::tcp::socket& socket) {
  auto executor = co_await asio::this_coro::executor;
  // The runner writes the socket too while this copy runs (TcpStreamControl::receive_sink);
  // never once it has ended, however it ends.
  stream.share_receive_sink(socket.native_handle());
  struct Unshare {
    TcpStream& stream;
    ~Unshare() { stream.share_receive_sink(-1); }
  } unshare{stream};
  for (;;) {
    // Only a wait: the runner may send what it shows first, which the write below finds.
    const auto runs = co_await stream.staged();
    if (runs[0].empty()) co_return 0;  // end of stream
    switch (stream.write_receive_sink()) {
      case SinkWrite::Sent:
        // A copy that always finds bytes staged and room in the socket would never wait: it lets
        // the executor's other work run after each write.
        co_await asio::post(executor, asio::use_awaitable);
        continue;
      case SinkWrite::Empty: continue;
      case SinkWrite::WouldBlock: {
        const int waited = co_await host_ready(socket, asio::socket_base::wait_write);
        if (waited != 0) co_return waited;
        continue;
      }
      case SinkWrite::Ended: co_return stream.receive_sink_end();
      case SinkWrite::Off: co_return EPIPE;
    }
  }
}

asio::awaitable<int> receive_to_stream(asio::ip::tcp::socket& socket, TcpStream& stream) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // 16 KiB of room at least (all of a smaller ring): a read into a sliver of room would be a
    // system call for a few bytes.
    auto room = co_await stream.room(kReceiveRoom);
    if (!room) co_return room.error().code();
    iovec iov[2];
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = static_cast<std::size_t>(host_iovecs(*room, iov));
    const ssize_t got = ::recvmsg(socket.native_handle(), &message, MSG_DONTWAIT);
    if (got == 0) co_return 0;  // the host's end of stream
    if (got > 0) {
      auto committed = stream.commit(static_cast<std::size_t>(got));
      if (!committed) co_return committed.error().code();
      co_await asio::post(executor, asio::use_awaitable);  // as above
      continue;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK) co_return error;
    const int waited = co_await host_ready(socket, asio::socket_base::wait_read);
    if (waited != 0) co_return waited;
  }
}

}  // namespace ipstack_bridge::tcp
