#include "ostrevane_host/web_admin/supervisor.h"

#include <unistd.h>

#include <algorithm>
#include <list>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "common/log.h"
#include "common/result.h"
#include "common/rt/deadline.h"

namespace ostrevane_host::web_admin::supervisor {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace log = common::log;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Outcome = common::Result<void, common::Error>;

namespace {

constexpr std::string_view kTarget = "ostrevane_host::web_admin::supervisor";
// A connection that sends nothing for this long is closed.
constexpr auto kIdleTimeout = 30s;
constexpr std::uint32_t kHeaderLimit = 8 * 1024;
constexpr std::uint64_t kBodyLimit = 8 * 1024;

constexpr std::string_view kPage =
    "<!doctype html>\n"
    "<html lang=\"en\">\n"
    "<head><meta charset=\"utf-8\"><title>Ostrevane</title></head>\n"
    "<body>\n"
    "<h1>Ostrevane</h1>\n"
    "<p>This Ostrevane host is running. Its browser administration is not part of this build yet.</p>\n"
    "</body>\n"
    "</html>\n";

// The local server: the accept loop and its open connections. Everything runs on the one thread
// of the daemon runtime, so the record needs no lock.
struct Server {
  Server(tcp::acceptor a, std::size_t limit) : acceptor(std::move(a)), max_connections(limit) {}
  tcp::acceptor acceptor;
  const std::size_t max_connections;
  std::list<std::weak_ptr<beast::tcp_stream>> connections;
  std::size_t active = 0;  // the accept loop and every connection still being served
  std::size_t open = 0;    // connections still being served
  bool stopping = false;
  common::rt::Notify idle;               // `active` went down, or the server stops
  common::rt::CancellationToken ended;  // the accept loop ended by itself

  void stop() {
    stopping = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (auto& weak : connections) {
      if (auto stream = weak.lock()) stream->socket().close(ignored);
    }
    idle.notify_waiters();
  }
  void leave() {
    --active;
    idle.notify_waiters();
  }
  void leave_connection() {
    --open;
    leave();
  }
};

http::response<http::string_body> respond(const http::request<http::string_body>& request) {
  http::response<http::string_body> response;
  response.version(request.version());
  response.keep_alive(request.keep_alive());
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Content-Security-Policy", "default-src 'none'");
  response.set("X-Frame-Options", "DENY");
  const bool head = request.method() == http::verb::head;
  if (request.method() != http::verb::get && !head) {
    response.result(http::status::method_not_allowed);
    response.set(http::field::allow, "GET, HEAD");
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = "Method not allowed\n";
  } else if (request.target() != "/") {
    response.result(http::status::not_found);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = "Not found\n";
  } else {
    response.result(http::status::ok);
    response.set(http::field::content_type, "text/html; charset=utf-8");
    response.body() = kPage;
  }
  response.prepare_payload();
  if (head) response.body().clear();  // the length of the GET answer stays in the header
  return response;
}

asio::awaitable<void> serve_connection(std::shared_ptr<Server> server, std::shared_ptr<beast::tcp_stream> stream) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    stream->expires_after(kIdleTimeout);
    auto [read_error, read] = co_await http::async_read(*stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)read;
    if (read_error || server->stopping) break;
    auto response = respond(parser.get());
    stream->expires_after(kIdleTimeout);
    auto [write_error, written] = co_await http::async_write(*stream, response, asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (write_error || !response.keep_alive() || server->stopping) break;
  }
  boost::system::error_code ignored;
  stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream->socket().close(ignored);
  server->leave_connection();
}

bool transient_accept_error(const boost::system::error_code& error) {
  return error == asio::error::connection_aborted || error == asio::error::no_descriptors ||
         error == asio::error::no_buffer_space || error == asio::error::no_memory ||
         error == boost::system::errc::too_many_files_open_in_system || error == asio::error::interrupted;
}

asio::awaitable<void> accept_loop(std::shared_ptr<Server> server) {
  auto executor = co_await asio::this_coro::executor;
  while (!server->stopping) {
    if (server->open >= server->max_connections) {
      auto waiter = server->idle.waiter();
      if (server->open >= server->max_connections && !server->stopping) co_await waiter.wait();
      continue;
    }
    auto [error, socket] = co_await server->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (server->stopping) break;
    if (error) {
      if (!transient_accept_error(error)) {
        log::error(kTarget, "local administration stopped accepting connections", {{"error", error.message()}});
        server->ended.cancel();
        break;
      }
      log::warn(kTarget, "local administration could not accept a connection", {{"error", error.message()}});
      asio::steady_timer pause(executor, 100ms);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    std::erase_if(server->connections, [](const auto& weak) { return weak.expired(); });
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    server->connections.push_back(stream);
    ++server->active;
    ++server->open;
    asio::co_spawn(executor, serve_connection(server, std::move(stream)), asio::detached);
  }
  server->leave();
}

asio::awaitable<void> wait_idle(std::shared_ptr<Server> server) {
  for (;;) {
    auto waiter = server->idle.waiter();
    if (server->active == 0) co_return;
    co_await waiter.wait();
  }
}

// Closes the server and waits for its loop and connections to end.
asio::awaitable<Outcome> stop_server(std::shared_ptr<Server> server, std::chrono::steady_clock::duration deadline) {
  server->stop();
  auto stopped = co_await common::rt::with_deadline(wait_idle(server), deadline);
  if (!stopped) co_return std::unexpected(common::Error("local administration did not stop before its deadline"));
  co_return Outcome{};
}

}  // namespace

asio::awaitable<Outcome> admin_supervisor(mesh_vpn::config::AppConfig configuration, host_start::AdministrationStart start,
                                          std::shared_ptr<mesh_vpn::controller::VpnController> controller,
                                          std::shared_ptr<StatusChangeNotifier> notifier,
                                          std::shared_ptr<AdministrationHandle> handle, StartupReply reply,
                                          SupervisorOptions options) {
  // The plain page needs neither the configuration nor the host status; the browser
  // administration that replaces this stand-in uses both.
  (void)configuration;
  (void)controller;
  (void)notifier;
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  boost::system::error_code error;
  int fd = start.listener.release();
  acceptor.assign(tcp::v4(), fd, error);
  if (error) {
    ::close(fd);
    handle->raise_shutdown();
    co_return std::unexpected(common::Error("browser administration server stopped").caused_by(common::Error(error.message())));
  }
  auto server = std::make_shared<Server>(std::move(acceptor), std::max<std::size_t>(options.max_connections, 1));
  server->active = 1;
  asio::co_spawn(executor, accept_loop(server), asio::detached);

  if (!reply.send(Started{})) {
    handle->raise_shutdown();
    (void)co_await stop_server(server, options.stop_deadline);
    co_return std::unexpected(common::Error("administration startup was canceled"));
  }

  {
    using namespace asio::experimental::awaitable_operators;
    (void)co_await (handle->shutdown() || server->ended.cancelled());
  }
  const bool server_ended = server->ended.is_cancelled() && !handle->shutdown_raised();
  handle->raise_shutdown();
  if (auto stopped = co_await stop_server(server, options.stop_deadline); !stopped) co_return stopped;
  if (server_ended) co_return std::unexpected(common::Error("browser administration server stopped"));
  co_return Outcome{};
}

}  // namespace ostrevane_host::web_admin::supervisor
