// GET /api/status with a session cookie under wrk -c16, against a minimal Beast server that
// answers a fixed body of the same size in the same run, one request per connection as the
// administration does. Prints both rates and both 99th-percentile latencies; the target is at
// least half the minimal server's rate (exit status 1 below it, 2 when the run itself failed).
//
//   build/bench/bench/admin_status_bench [seconds]     (wrk from scripts/setup)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "proc_usage.h"
#include "mesh_vpn/admission/password_access.h"
#include "mesh_vpn/controller/controller.h"
#include "ostrevane_host/loopback_http.h"
#include "ostrevane_host/web_admin/admin_client.h"
#include "ostrevane_host/setup.h"
#include "ostrevane_host/web_admin/supervisor.h"
#include "run_directory.h"
#include "support/fake_lister.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace supervisor = ostrevane_host::web_admin::supervisor;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kPassword = "bench password";

// The minimal server: each connection reads one request, gets `body`, and is closed.
asio::awaitable<void> minimal_connection(tcp::socket socket, const std::string& body) {
  // The stream takes over the socket, so the connection closes when this coroutine ends, on the
  // early return as well as after the response.
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  // as_tuple hands a failure back as a value instead of throwing it, so a client that hangs up
  // before its request is complete simply ends this coroutine.
  auto [read_error, n] = co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (read_error) co_return;
  // Beast writes the HTTP version as major times ten plus minor, so 11 is HTTP/1.1.
  http::response<http::string_body> response{http::status::ok, 11};
  response.set(http::field::content_type, "application/json");
  response.set(http::field::connection, "close");
  response.body() = body;
  // Sets Content-Length from the body, so it has to come after the body is assigned; wrk needs the
  // length to tell where the response ends.
  response.prepare_payload();
  auto [write_error, m] = co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
  (void)write_error;
  (void)m;
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Accepts until the first error, which ends the loop for good. Both parameters are references kept
// across suspensions, so the acceptor and the body must outlive the runtime's thread.
asio::awaitable<void> minimal_server(tcp::acceptor& acceptor, const std::string& body) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    // Each connection gets a coroutine of its own, so a slow one does not hold up the next accept.
    // The coroutine keeps only a reference to `body`.
    asio::co_spawn(acceptor.get_executor(), minimal_connection(std::move(socket), body), asio::detached);
  }
}

// `valid` depends on the rate alone: `p99` can still be empty when wrk printed no such line.
struct Measured {
  double rate = 0;        // requests per second
  std::string p99;        // as wrk prints it
  bool valid = false;
};

Measured run_wrk(std::uint16_t port, std::string_view cookie, int seconds) {
  // Both servers get the same headers, cookie included, so that the requests differ only in the
  // port they go to. The Host header names a fixed port, not the one connected to. The 16
  // connections are shared by two wrk threads.
  const auto out = bench::capture(fmt::format(
      "wrk -t2 -c16 -d{}s --latency -H 'Host: 127.0.0.1:58443' -H 'Cookie: {}' http://127.0.0.1:{}/api/status 2>&1",
      seconds, cookie, port));
  Measured m;
  if (auto at = out.find("Requests/sec:"); at != std::string::npos) {
    // 13 is the length of "Requests/sec:". atof skips the blanks after it and stops at the line's
    // end, so "Requests/sec:  12345.67" gives 12345.67; text that is no number gives 0 and leaves
    // the result invalid.
    m.rate = std::atof(out.c_str() + at + 13);
    m.valid = m.rate > 0;
  }
  if (auto at = out.find(" 99%"); at != std::string::npos) {
    // Takes what follows the four characters of " 99%" up to the line's end, then drops the
    // leading blanks: " 99%    1.20ms" becomes "1.20ms". If no newline follows, the count is huge
    // and substr cuts it to the end of the text.
    auto value = out.substr(at + 4, out.find('\n', at) - at - 4);
    value.erase(0, value.find_first_not_of(" \t"));
    m.p99 = value;
  }
  // Shows wrk's full output when some requests failed; the rate read above is kept.
  if (out.find("Non-2xx") != std::string::npos || out.find("Socket errors") != std::string::npos) {
    std::fprintf(stderr, "%s", out.c_str());
  }
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number, which max raises to 1, so wrk gets a duration of at
  // least one second.
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  bench::RunDirectory dir("admin-status-bench");
  if (dir.path().empty()) return 2;
  support::FakeLister lister = support::home_lister();
  auto loaded = ostrevane_host::setup::load_or_create_configuration(
      {dir.path() / "ostrevane-host.toml", {}, std::nullopt, true, std::nullopt}, lister);
  auto verifier = mesh_vpn::admission::password_access::hash_access_password(kPassword);
  if (!loaded || !verifier) return 2;
  auto checked = mesh_vpn::config::ValidatedConfig::check(loaded->config);
  // The controller's run body does no VPN work: it waits for its token to be cancelled and then
  // reports success, so it takes no processor time from the measurement.
  auto controller = mesh_vpn::controller::VpnController::create({.body = [](mesh_vpn::controller::RunInputs inputs)
                                                                     -> asio::awaitable<common::Result<void, mesh_vpn::VpnError>> {
    co_await inputs.token.cancelled();
    co_return common::Result<void, mesh_vpn::VpnError>{};
  }});
  if (!checked || !controller) return 2;
  std::shared_ptr<mesh_vpn::controller::VpnController> shared(std::move(*controller));
  if (!shared->configure_home_host(dir.path() / "home", *checked, loaded->signing_key)) return 2;

  // The administration on a runtime thread of its own.
  const auto admin_dir = dir.path() / "administration";
  std::filesystem::create_directories(admin_dir);
  std::uint16_t admin_port = 0;
  auto listener = ostrevane_host_test::listen_on(admin_port);
  ostrevane_host::admin_storage::Configuration settings;
  settings.password_hash = *verifier;
  ostrevane_host::host_start::AdministrationStart start{admin_dir, ostrevane_host::dns_settings::load(dir.path()),
                                                        admin_dir, settings, {}, std::move(listener), true, nullptr};
  auto handle = std::make_shared<supervisor::AdministrationHandle>();
  auto [reply, started] = common::rt::oneshot::channel<supervisor::Started>();
  asio::io_context admin_runtime{1};
  asio::co_spawn(admin_runtime,
                 supervisor::admin_supervisor(loaded->config, std::move(start), shared,
                                              std::make_shared<supervisor::StatusChangeNotifier>(), handle,
                                              std::move(reply)),
                 asio::detached);
  // The supervisor is spawned before this thread starts, because run() returns at once when there
  // is no work. From here on there must be no early return: destroying a thread that has not been
  // joined ends the process.
  std::thread admin_thread([&] { admin_runtime.run(); });

  // Sign in once.
  std::string cookie;
  admin_client::Answer status;
  // The administration may not answer yet, so sign-in is tried up to 50 times with a 100 ms pause
  // before each, about five seconds in all, until a cookie arrives.
  for (int i = 0; i < 50 && cookie.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    // Doubled braces are fmt's escape for single ones: the body is {"password":"bench password"},
    // 29 bytes, which is also the Content-Length sent. The password is not JSON-escaped, so
    // kPassword must hold no quote or backslash.
    const std::string body = fmt::format(R"({{"password":"{}"}})", kPassword);
    auto signed_in = admin_client::parse(admin_client::exchange(
        admin_port, admin_client::request("POST", "/api/login", "http://127.0.0.1:58443",
                                          fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n",
                                                      body.size())) +
                        body));
    // Keeps only the name=value pair before the first semicolon, which is what a Cookie header
    // carries; the attributes after it are dropped.
    if (auto set = signed_in.header("Set-Cookie")) cookie = set->substr(0, set->find(';'));
  }
  if (!cookie.empty()) {
    status = admin_client::parse(admin_client::exchange(
        admin_port, admin_client::request("GET", "/api/status", std::nullopt, "Cookie: " + cookie + "\r\n")));
  }
  // Stays 2 unless both rates are obtained below.
  int exit_status = 2;
  if (!cookie.empty() && status.status == 200) {
    // The minimal server answers a body as long as the status document.
    asio::io_context minimal_runtime{1};
    // Port 0 lets the kernel pick a free port, which is read back for wrk.
    tcp::acceptor acceptor(minimal_runtime, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t minimal_port = acceptor.local_endpoint().port();
    const std::string body(status.body.size(), 'x');
    asio::co_spawn(minimal_runtime, minimal_server(acceptor, body), asio::detached);
    std::thread minimal_thread([&] { minimal_runtime.run(); });

    // The runs follow one another, so the two servers do not compete for the processor.
    auto admin = run_wrk(admin_port, cookie, seconds);
    auto minimal = run_wrk(minimal_port, cookie, seconds);
    // Closing is posted so that the acceptor is touched only on its runtime's thread. stop() makes
    // run() return even if connections are still open, and the join then lets `body` and
    // `acceptor` go out of scope.
    asio::post(minimal_runtime, [&] { acceptor.close(); minimal_runtime.stop(); });
    minimal_thread.join();
    if (admin.valid && minimal.valid) {
      // `valid` means a rate above zero, so the division is defined. 12,000 against 20,000
      // requests/s gives 0.60 and exit status 0; 9,000 gives 0.45 and 1. The unrounded ratio is
      // compared, so 0.496 prints as 0.50 yet is not met.
      const double ratio = admin.rate / minimal.rate;
      std::printf("GET /api/status (administration): %.0f requests/s, p99 %s\n", admin.rate, admin.p99.c_str());
      std::printf("GET /api/status (minimal Beast):  %.0f requests/s, p99 %s\n", minimal.rate, minimal.p99.c_str());
      std::printf("ratio %.2f (target at least 0.50): %s\n", ratio, ratio >= 0.5 ? "met" : "NOT met");
      exit_status = ratio >= 0.5 ? 0 : 1;
    } else {
      std::fprintf(stderr, "wrk gave no rate\n");
    }
  } else {
    std::fprintf(stderr, "could not sign in to the administration (status %d)\n", status.status);
  }
  // Reached whether or not sign-in worked, since the join below waits for the supervisor to
  // finish. The lambda holds its own reference to the handle.
  asio::post(admin_runtime, [handle] { handle->raise_shutdown(); });
  admin_thread.join();
  return exit_status;
}
