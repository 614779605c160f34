// TLS handshakes per second into the LAN administration server (admission, the handshake, the
// close of a connection that sends no request), against a bare BoringSSL handshake loop under
// Asio with the same certificate, in the same run: one client, one handshake after the other, a
// new TCP connection each. Both servers run on one thread of their own. The target is at least
// 0.7 of the bare loop's rate (exit status 1 below it, 2 when the run itself failed).
//
//   build/bench/bench/lan_handshake_bench [handshakes]
//
// The LAN server listens on 127.0.0.1 here (its admission admits loopback always), so that the
// benchmark needs no network namespace; the serving path is the LAN listener's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "common/rt/notify.h"
#include "common/rt/oneshot.h"
#include "mesh_vpn/controller/controller.h"
#include "ostrevane_host/loopback_http.h"
#include "ostrevane_host/setup.h"
#include "ostrevane_host/web_admin/admin_state.h"
#include "ostrevane_host/web_admin/network/home_network_admin.h"
#include "ostrevane_host/web_admin/network/network.h"
#include "ostrevane_host/web_admin/supervisor.h"
#include "run_directory.h"
#include "support/fake_lister.h"

namespace {

namespace asio = boost::asio;
namespace network = ostrevane_host::web_admin::network;
namespace supervisor = ostrevane_host::web_admin::supervisor;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 and a free port, non-blocking.
common::UniqueFd listen_loopback(std::uint16_t& port) {
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) return {};
  socklen_t length = sizeof at;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&at), &length);
  port = ntohs(at.sin_port);
  return fd;
}

// `count` handshakes one after the other against 127.0.0.1:port; their rate, or 0 on a failure.
double handshake_rate(std::uint16_t port, int count) {
  bssl::UniquePtr<SSL_CTX> context(SSL_CTX_new(TLS_method()));
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Every wait of the client is bounded: a server that stops answering fails the run.
    timeval limit{10, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return 0;
    bssl::UniquePtr<SSL> ssl(SSL_new(context.get()));
    SSL_set_fd(ssl.get(), fd.get());
    if (SSL_connect(ssl.get()) != 1) return 0;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
  return count / took.count();
}

asio::awaitable<void> bare_handshake(std::shared_ptr<asio::ssl::stream<tcp::socket>> stream,
                                    std::shared_ptr<asio::ssl::context> tls) {
  co_await stream->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  (void)tls;  // outlives the stream
}

// The bare loop: accept, handshake, drop.
asio::awaitable<void> bare_server(tcp::acceptor& acceptor, std::shared_ptr<asio::ssl::context> tls) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), *tls);
    asio::co_spawn(executor, bare_handshake(std::move(stream), tls), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  bench::RunDirectory run("lan-handshake-bench");
  if (run.path().empty()) return 2;
  auto certificate = network::create_certificate(*network::parse_ipv4("192.168.77.1"));
  if (!certificate) return 2;

  // The bare loop.
  double bare = 0;
  {
    auto tls = network::tls_config_from_pem(certificate->certificate_pem, certificate->key_pem);
    if (!tls) return 2;
    std::shared_ptr<asio::ssl::context> context = std::move(*tls);
    ostrevane_host::web_admin::transport::lan_tls_config(*context);
    asio::io_context io(1);
    std::uint16_t port = 0;
    auto fd = listen_loopback(port);
    tcp::acceptor acceptor(io, tcp::v4(), fd.release());
    asio::co_spawn(io, bare_server(acceptor, context), asio::detached);
    std::thread server([&] { io.run(); });
    bare = handshake_rate(port, count);
    asio::post(io, [&] { acceptor.close(); io.stop(); });
    server.join();
  }

  // The LAN server, inside the administration that the daemon runs.
  double lan = 0;
  {
    support::FakeLister lister = support::home_lister();
    auto loaded = ostrevane_host::setup::load_or_create_configuration(
        {run.path() / "ostrevane-host.toml", {}, std::nullopt, true, std::nullopt}, lister);
    if (!loaded) return 2;
    std::filesystem::create_directories(run.path() / "administration");
    std::uint16_t local_port = 0;
    auto local = ostrevane_host_test::listen_on(local_port);
    std::uint16_t port = 0;
    auto lan_fd = listen_loopback(port);
    ostrevane_host::host_start::AdministrationStart start{run.path() / "administration",
                                                          ostrevane_host::dns_settings::load(run.path()),
                                                          run.path() / "administration",
                                                          {},
                                                          {},
                                                          std::move(local),
                                                          true,
                                                          nullptr};
    supervisor::SupervisorOptions options;
    auto shared_fd = std::make_shared<common::UniqueFd>(std::move(lan_fd));
    auto pem = std::make_shared<network::Certificate>(*certificate);
    // Set once the LAN server serves (its start-up reply came); the loop then runs it until the
    // supervisor's stop notification, as the host's own loop does, so that the supervisor's stop
    // ends it instead of waiting out its deadline and aborting it.
    auto serving = std::make_shared<std::promise<void>>();
    auto serving_future = serving->get_future();
    options.lan_loop = [shared_fd, pem, serving](std::shared_ptr<ostrevane_host::web_admin::AdminState> state)
        -> asio::awaitable<common::Result<void, common::Error>> {
      using Outcome = common::Result<void, common::Error>;
      auto tls = network::tls_config_from_pem(pem->certificate_pem, pem->key_pem);
      if (!tls) co_return std::unexpected(tls.error());
      auto executor = co_await asio::this_coro::executor;
      auto handle = std::make_shared<supervisor::AdministrationHandle>();
      auto [reply, started] = common::rt::oneshot::channel<supervisor::Started>();
      auto outcome = std::make_shared<std::optional<Outcome>>();
      auto ended = std::make_shared<common::rt::Notify>();
      asio::co_spawn(executor,
                     network::serve_home_network_admin(std::move(*shared_fd), std::move(*tls), state, handle,
                                                       std::move(reply), {}),
                     [outcome, ended](std::exception_ptr, Outcome served) {
                       *outcome = std::move(served);
                       ended->notify_one();
                     });
      if (co_await started.receive()) serving->set_value();
      co_await state->lan->stop.notified();
      handle->raise_shutdown();
      co_await ended->notified();
      co_return outcome->value_or(Outcome{});
    };
    auto handle = std::make_shared<supervisor::AdministrationHandle>();
    auto reply = common::rt::oneshot::channel<supervisor::Started>();
    asio::io_context io(1);
    auto controller = mesh_vpn::controller::VpnController::create({.body = [](mesh_vpn::controller::RunInputs inputs)
                                                                       -> asio::awaitable<common::Result<void, mesh_vpn::VpnError>> {
      co_await inputs.token.cancelled();
      co_return common::Result<void, mesh_vpn::VpnError>{};
    }});
    if (!controller) return 2;
    asio::co_spawn(io,
                   supervisor::admin_supervisor(loaded->config, std::move(start), std::move(*controller),
                                                std::make_shared<supervisor::StatusChangeNotifier>(), handle,
                                                std::move(reply.first), std::move(options)),
                   asio::detached);
    std::promise<void> ran;
    auto ran_future = ran.get_future();
    std::thread server([&] {
      io.run();
      ran.set_value();
    });
    if (serving_future.wait_for(30s) == std::future_status::ready) lan = handshake_rate(port, count);
    asio::post(io, [handle] { handle->raise_shutdown(); });
    if (ran_future.wait_for(30s) != std::future_status::ready) {
      std::fprintf(stderr, "the administration did not stop within 30 s\n");
      std::_Exit(2);
    }
    server.join();
  }

  if (bare <= 0 || lan <= 0) {
    std::fprintf(stderr, "a handshake failed (bare %.0f/s, LAN %.0f/s)\n", bare, lan);
    return 2;
  }
  const double ratio = lan / bare;
  std::printf("bare BoringSSL loop: %.0f handshakes/s\nLAN administration server: %.0f handshakes/s\nratio: %.2f (target >= 0.70)\n",
              bare, lan, ratio);
  return ratio >= 0.7 ? 0 : 1;
}
