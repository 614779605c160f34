#include "ipstack_bridge/tcp/host_socket.h"

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ipstack_bridge::tcp {

namespace asio = boost::asio;

namespace {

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
  // The runner reads the socket too while this copy runs (TcpStreamControl::send_source); never
  // once it has ended, however it ends.
  stream.share_send_source(socket.native_handle());
  struct Unshare {
    TcpStream& stream;
    ~Unshare() { stream.share_send_source(-1); }
  } unshare{stream};
  for (;;) {
    switch (stream.read_send_source()) {
      case SourceRead::Staged:
        co_await asio::post(executor, asio::use_awaitable);  // as above
        continue;
      case SourceRead::NoRoom: {
        // A read's worth of room; the runner may fill it first, which the next read finds.
        auto room = co_await stream.room(TcpStreamControl::kSourceReadRoom);
        if (!room) co_return room.error().code();
        continue;
      }
      case SourceRead::WouldBlock: {
        // Only after a read found the socket empty, so that the wait sees the next arrival even
        // when the runner took what came before it.
        const int waited = co_await host_ready(socket, asio::socket_base::wait_read);
        if (waited != 0) co_return waited;
        continue;
      }
      case SourceRead::Ended: {
        const int end = stream.send_source_end();
        co_return end < 0 ? 0 : end;  // 0: the host's end of stream
      }
      case SourceRead::Off: co_return EPIPE;
    }
  }
}

}  // namespace ipstack_bridge::tcp
