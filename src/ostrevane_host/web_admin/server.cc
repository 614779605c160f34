#include "ostrevane_host/web_admin/server.h"

#include <unistd.h>

#include <cctype>
#include <list>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "common/log.h"
#include "common/rt/deadline.h"
#include "ostrevane_host/web_admin/api_frame.h"
#include "ostrevane_host/web_admin/assets.h"
#include "ostrevane_host/web_admin/devices/device_list.h"
#include "ostrevane_host/web_admin/devices/pairing.h"
#include "ostrevane_host/web_admin/devices/pairing_decision.h"
#include "ostrevane_host/web_admin/devices/removal.h"
#include "ostrevane_host/web_admin/dns_control.h"
#include "ostrevane_host/web_admin/file_sharing.h"
#include "ostrevane_host/web_admin/host_access.h"
#include "ostrevane_host/web_admin/home_network.h"
#include "ostrevane_host/web_admin/network_control.h"
#include "ostrevane_host/web_admin/host_control.h"
#include "ostrevane_host/web_admin/host_name.h"
#include "ostrevane_host/web_admin/identity.h"
#include "ostrevane_host/web_admin/live.h"
#include "ostrevane_host/web_admin/password_access.h"
#include "ostrevane_host/web_admin/login.h"
#include "ostrevane_host/web_admin/request_body.h"
#include "ostrevane_host/web_admin/request_guard.h"
#include "ostrevane_host/web_admin/router.h"
#include "ostrevane_host/web_admin/session_headers.h"
#include "ostrevane_host/web_admin/setup.h"
#include "ostrevane_host/web_admin/status.h"

namespace ostrevane_host::web_admin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace log = common::log;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Outcome = common::Result<void, common::Error>;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

namespace {

template <typename Stream>
constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

constexpr std::string_view kTarget = "ostrevane_host::web_admin";
// After its answer a connection is read a little longer, so that a request body the server did
// not read does not turn the close into a reset that loses the answer at the client.
constexpr std::size_t kDrainLimit = 16 * 1024;
constexpr auto kDrainTime = 1s;

// The accept loop, the sockets of its open connections and the timers of those that wait for a
// permit, and the timer of each connection class's queue (see `grant_on_time`). Everything runs
// on the one thread of the administration runtime, so the record needs no lock.
struct Server {
  Server(tcp::acceptor a, std::shared_ptr<transport::ConnectionLimits> l)
      : acceptor(std::move(a)),
        limits(std::move(l)),
        loopback_queue(acceptor.get_executor()),
        network_queue(acceptor.get_executor()) {}
  struct Connection {
    std::weak_ptr<beast::tcp_stream> stream;
    std::weak_ptr<asio::steady_timer> granted;
  };
  tcp::acceptor acceptor;
  std::shared_ptr<transport::ConnectionLimits> limits;
  asio::steady_timer loopback_queue, network_queue;
  std::list<Connection> connections;
  bool stopping = false;

  asio::steady_timer& queue_timer(transport::ConnectionClass kind) {
    return kind == transport::ConnectionClass::Loopback ? loopback_queue : network_queue;
  }

  void stop() {
    stopping = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    loopback_queue.cancel();
    network_queue.cancel();
    for (auto& connection : connections) {
      if (auto stream = connection.stream.lock()) stream->socket().close(ignored);
      if (auto granted = connection.granted.lock()) granted->cancel();
    }
    connections.clear();
  }
};

struct Remote {
  RemoteAddress address;
  bool ipv6_loopback = false;
  asio::ip::address ip;  // as the socket gave it
};

std::optional<Remote> remote_of(const tcp::socket& socket) {
  boost::system::error_code error;
  auto endpoint = socket.remote_endpoint(error);
  if (error) return std::nullopt;
  const auto address = endpoint.address();
  if (address.is_v4()) return Remote{address.to_v4(), false, address};
  return Remote{std::nullopt, address.is_loopback(), address};
}

std::optional<std::string_view> first_header(const http::fields& fields, http::field name) {
  auto found = fields.find(name);
  if (found == fields.end()) return std::nullopt;
  return std::string_view(found->value().data(), found->value().size());
}

// A head that the HTTP parser refuses, for a version it does not speak (HTTP/2.0) or a control
// byte in a field value: the guard still answers the refusals that need only the request line and
// the first Host (505 for the version, 421 for such a Host), read from the raw head. Any other
// such head is closed unanswered (HTTP/0.9 among them).
std::optional<unsigned> refusal_of_unparsed_head(std::string_view data, const Remote& remote, AdminState& state,
                                                 authentication::CookieSecurity security) {
  const auto head = data.substr(0, data.find("\r\n\r\n"));
  const auto line = head.substr(0, head.find("\r\n"));
  const auto first_space = line.find(' ');
  const auto last_space = line.rfind(' ');
  if (first_space == std::string_view::npos || first_space == last_space) return std::nullopt;
  const auto version = line.substr(last_space + 1);
  if (version.size() != 8 || !version.starts_with("HTTP/") || !std::isdigit(static_cast<unsigned char>(version[5])) ||
      version[6] != '.' || !std::isdigit(static_cast<unsigned char>(version[7]))) {
    return std::nullopt;
  }
  std::optional<std::string_view> host;
  for (auto rest = head.substr(line.size()); !host && rest.starts_with("\r\n");) {
    rest.remove_prefix(2);
    const auto field = rest.substr(0, rest.find("\r\n"));
    rest.remove_prefix(field.size());
    const auto colon = field.find(':');
    if (colon != 4 || !beast::iequals(field.substr(0, 4), "host")) continue;
    auto value = field.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    host = value;
  }
  // As a GET: the Origin is not looked at, since the head's other fields are not read.
  GuardedRequest request{static_cast<unsigned>((version[5] - '0') * 10 + (version[7] - '0')), remote.address,
                         "GET", line.substr(first_space + 1, last_space - first_space - 1), host, std::nullopt,
                         security};
  auto admitted = admit_request(request, *state.lan->state, state.port);
  if (admitted) return std::nullopt;
  return admitted.error();
}

Response bare(unsigned status, unsigned version) {
  auto response = web_admin::bare(status);
  response.version(version);
  return response;
}

// The handlers of this server: the page's files, and a bare 501 from every API route whose
// handler this host does not have yet.
Response handle(const Route& route, bool head, unsigned version) {
  const assets::Asset* asset = nullptr;
  switch (route.handler) {
    case Handler::IndexPage: asset = &assets::serve_index_page(); break;
    case Handler::Favicon: asset = &assets::serve_favicon(); break;
    case Handler::AdminCss: asset = &assets::serve_admin_css(); break;
    case Handler::AdminJs: asset = &assets::serve_admin_js(); break;
    default: return bare(501, version);
  }
  Response response{http::status::ok, version};
  response.set(http::field::content_type, asset->content_type);
  if (!head) response.body().assign(asset->body);
  response.content_length(asset->body.size());  // HEAD states the length of the GET answer
  return response;
}

// A body over the limit: the body reader's answer on the JSON routes, a bare 413 elsewhere.
Response too_long(Handler handler, const Request& request, unsigned version) {
  if (!reads_json_body(handler)) return bare(413, version);
  auto refused = oversized_body(content_type_of(request));
  auto response = plain_text(refused.status, std::move(refused.body));
  response.version(version);
  return response;
}

asio::awaitable<Response> run_api_handler(Handler handler, ApiRequest request) {
  switch (handler) {
    case Handler::Login: co_return co_await login_handler(std::move(request));
    case Handler::Logout: co_return co_await logout_handler(std::move(request));
    case Handler::Status: co_return co_await status_handler(std::move(request));
    case Handler::Identity: co_return co_await identity::get_identity(std::move(request));
    case Handler::StartPairing: co_return co_await devices::start_pairing(std::move(request));
    case Handler::GetPairing: co_return co_await devices::get_pairing(std::move(request));
    case Handler::ListDevices: co_return co_await devices::list_devices(std::move(request));
    case Handler::CancelPairing: co_return co_await devices::cancel_pairing(std::move(request));
    case Handler::DecidePairing: co_return co_await devices::decide_pairing(std::move(request));
    case Handler::Start: co_return co_await start_handler(std::move(request));
    case Handler::Stop: co_return co_await stop_handler(std::move(request));
    case Handler::SetDns: co_return co_await dns_control::set_dns(std::move(request));
    case Handler::SetAccess: co_return co_await host_access::set_access(std::move(request));
    case Handler::SetFileSharing: co_return co_await file_sharing::set_file_sharing(std::move(request));
    case Handler::RenameHost: co_return co_await host_name::rename_host(std::move(request));
    case Handler::GetHomeNetwork: co_return co_await home_network::get_home_network(std::move(request));
    case Handler::SetHomeNetwork: co_return co_await home_network::set_home_network(std::move(request));
    case Handler::GetPasswordAccess: co_return co_await password_access::get_password_access(std::move(request));
    case Handler::GetNetwork: co_return co_await network_control::get_network(std::move(request));
    case Handler::SetNetwork: co_return co_await network_control::set_network(std::move(request));
    case Handler::SetFirewall: co_return co_await network_control::set_firewall(std::move(request));
    case Handler::SetPasswordAccess: co_return co_await password_access::set_password_access(std::move(request));
    case Handler::GetSetup:
      co_return setup::get_setup(*request.state, request.security.value_or(authentication::CookieSecurity::Secure), 11);
    case Handler::LocalSession:
      if (!request.security || !request.remote) co_return web_admin::bare(500);
      co_return setup::local_session(*request.state, *request.security, *request.remote,
                                     session_headers(request.request), 11);
    case Handler::LauncherProof: co_return co_await setup::launcher_proof(std::move(request));
    case Handler::SetupPassword: co_return co_await setup::setup_password(std::move(request));
    default: co_return web_admin::bare(501);
  }
}

asio::awaitable<Response> run_handler(Route route, bool head, unsigned version, ApiRequest request) {
  switch (route.handler) {
    case Handler::IndexPage:
    case Handler::Favicon:
    case Handler::AdminCss:
    case Handler::AdminJs:
      co_return handle(route, head, version);
    default:
      break;
  }
  Response response;
  if (route.handler == Handler::RemoveDevice) {
    response = co_await devices::remove_device(std::move(request), std::move(route.identity));
  } else {
    response = co_await run_api_handler(route.handler, std::move(request));
  }
  response.version(version);
  if (head) {
    // HEAD states the length of the GET answer, without its body.
    const auto length = response.body().size();
    response.body().clear();
    response.content_length(length);
  }
  co_return response;
}

// Writes the answer within the write bound, then closes the connection in order (on the LAN
// without a TLS close_notify: every answer states its length, so the close cuts nothing).
template <typename Stream>
asio::awaitable<void> answer_and_close(Stream& stream, Response response, transport::Timings timings) {
  auto& tcp_layer = beast::get_lowest_layer(stream);
  tcp_layer.expires_after(timings.write);
  auto [error, written] = co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (error) co_return;
  boost::system::error_code ignored;
  tcp_layer.socket().shutdown(tcp::socket::shutdown_send, ignored);
  tcp_layer.expires_after(std::min<std::chrono::steady_clock::duration>(kDrainTime, timings.write));
  std::array<char, 4096> sink;
  for (std::size_t drained = 0; drained < kDrainLimit;) {
    auto [read_error, n] = co_await tcp_layer.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (read_error) break;
    drained += n;
  }
}

// Reads a connection's request head into `raw`, with what follows it up to the head limit, within
// the stream's expiry; its length once the head is complete and the connection holds its permit.
// A connection that waits for its permit goes on reading meanwhile (at most the head limit), so
// that a client that goes away leaves the queue at once; the grant cancels the read (or the wait
// of `granted` once the limit is read) and it looks again. None: the connection ends unanswered
// (closed, its head not complete in time or longer than the limit, its permit taken or not come
// by `deadline`).
template <typename Stream>
asio::awaitable<std::optional<std::size_t>> read_head(Server& server, Stream& stream,
                                                      asio::steady_timer& granted,
                                                      transport::ConnectionPermits::Permit& permit, std::string& raw,
                                                      std::chrono::steady_clock::time_point deadline) {
  std::optional<std::size_t> head;
  std::size_t searched = 0;
  for (;;) {
    if (!head) {
      const auto at = raw.find("\r\n\r\n", searched);
      searched = raw.size() < 3 ? 0 : raw.size() - 3;
      if (at != std::string::npos) {
        head = at + 4;
        permit.head_complete();
      }
    }
    if (server.stopping) co_return std::nullopt;
    if (head && permit.held()) co_return head;
    if (!permit.held() && !permit.waiting()) co_return std::nullopt;  // a newcomer took it
    if (raw.size() == transport::kHeadLimit) {
      if (!head) co_return std::nullopt;
      // Waiting, with nothing left to read into: only the grant or the head bound.
      granted.expires_at(deadline);
      co_await granted.async_wait(asio::as_tuple(asio::use_awaitable));
      if (permit.waiting()) co_return std::nullopt;
      continue;
    }
    const auto old = raw.size();
    raw.resize(transport::kHeadLimit);
    auto [error, n] = co_await stream.async_read_some(asio::buffer(raw.data() + old, transport::kHeadLimit - old),
                                                      asio::as_tuple(asio::use_awaitable));
    raw.resize(old + n);
    if (error == asio::error::operation_aborted) continue;  // the grant, or the permit taken: look again
    if (error) co_return std::nullopt;
  }
}

// One connection: its head within the head bound of admission, and its permit by then too when
// it waits for one; the rest of its request within the request bound of its head, its answer
// within the write bound; then closed.
// On the LAN the TLS handshake comes first, within its own bound; a wake-up for a permit that
// cancels its read lets it go on where it was.
asio::awaitable<bool> handshake(Server& server, TlsStream& stream, transport::Timings timings) {
  beast::get_lowest_layer(stream).expires_after(timings.handshake);
  for (;;) {
    auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (server.stopping) co_return false;
    if (!error) co_return true;
    if (error != asio::error::operation_aborted || !beast::get_lowest_layer(stream).socket().is_open()) co_return false;
  }
}

template <typename Stream>
asio::awaitable<void> serve_connection(std::shared_ptr<Server> server, std::shared_ptr<Stream> stream,
                                       std::shared_ptr<asio::steady_timer> granted,
                                       std::shared_ptr<AdminState> state, AdminRouter router, Remote remote,
                                       transport::ConnectionPermits::Permit permit, transport::Timings timings,
                                       live::StatusDocument live_document, std::shared_ptr<asio::ssl::context> tls) {
  if constexpr (kTls<Stream>) {
    if (!co_await handshake(*server, *stream, timings)) co_return;
  }
  (void)tls;  // kept for as long as the connection's TLS stream uses it
  auto& tcp_layer = beast::get_lowest_layer(*stream);
  // Held until the connection ends; until its head is complete a newcomer may take it, and then
  // this connection's socket is closed.
  const auto deadline = std::chrono::steady_clock::now() + timings.head;
  tcp_layer.expires_at(deadline);
  http::request_parser<http::string_body> parser;
  parser.header_limit(transport::kHeadLimit);
  parser.body_limit(boost::none);  // the body's bound is checked once the head has passed the guard
  // The whole head first, within the read buffer (a longer head is never complete there), so
  // that the raw head is still at hand when the parser refuses it.
  std::string raw_head;
  const auto head_bytes = co_await read_head(*server, *stream, *granted, permit, raw_head, deadline);
  if (!head_bytes || server->stopping) co_return;
  boost::system::error_code parse_error;
  parser.put(asio::buffer(raw_head.data(), *head_bytes), parse_error);
  if (parse_error) {
    if (auto refused = refusal_of_unparsed_head(raw_head, remote, *state, router.security())) {
      co_await answer_and_close(*stream, bare(*refused, 11), timings);
    }
    co_return;
  }
  if (!parser.is_header_done()) co_return;
  // What came after the head is the start of the body.
  beast::flat_buffer buffer;
  const std::size_t extra = raw_head.size() - *head_bytes;
  asio::buffer_copy(buffer.prepare(extra), asio::buffer(raw_head.data() + *head_bytes, extra));
  buffer.commit(extra);
  const auto head_at = std::chrono::steady_clock::now();

  const auto& request = parser.get();
  const unsigned version = request.version();
  const std::string_view method(request.method_string().data(), request.method_string().size());
  const std::string_view target(request.target().data(), request.target().size());
  GuardedRequest guarded{version, remote.address, method, target, first_header(request, http::field::host),
                         first_header(request, http::field::origin), router.security()};
  auto admitted = admit_request(guarded, *state->lan->state, state->port);
  const unsigned reply_version = version == 10 ? 10 : 11;
  if (!admitted) {
    co_await answer_and_close(*stream, bare(admitted.error(), reply_version), timings);
    co_return;
  }

  const auto path = target.substr(0, target.find('?'));
  const bool head = request.method() == http::verb::head;
  auto match = router.route(method, path.empty() ? std::string_view("/") : path);
  Response response;
  if (std::holds_alternative<NotFound>(match)) {
    response = bare(404, reply_version);
  } else if (auto* refused = std::get_if<MethodNotAllowed>(&match)) {
    response = bare(405, reply_version);
    response.set(http::field::allow, refused->allow);
  } else if (std::get<Route>(match).handler == Handler::Live) {
    // The live stream: refused bare like any answer, or upgraded and served until it ends; the
    // connection's permit stays held while it runs.
    auto& upgrade = parser.get();
    if (!live::valid_upgrade(upgrade)) {
      response = bare(400, reply_version);
    } else if (auto permit = live::admit_upgrade(*state, upgrade, router.security(), remote.ip); !permit) {
      response = bare(permit.error(), reply_version);
    } else if (auto headers = answer_headers(101, *admitted); !headers) {
      response = bare(headers.error(), reply_version);
    } else {
      // Over either listener's connection: the loopback TCP stream, or the LAN's TLS stream
      // after its handshake.
      auto upgrade_request = parser.release();  // named: see the co_await below
      live::ServerLineFilter connection(std::move(*stream));
      co_await live::live_upgrade_handler(std::move(connection), std::move(upgrade_request), std::move(*headers),
                                          std::move(*permit), state, router.security(), remote.ip,
                                          std::move(live_document));
      co_return;
    }
  } else if (parser.content_length() && *parser.content_length() > kBodyLimit) {
    response = too_long(std::get<Route>(match).handler, parser.get(), reply_version);
  } else {
    bool complete = parser.is_done();
    if (!complete) {
      parser.body_limit(kBodyLimit);
      tcp_layer.expires_at(head_at + timings.request);
      auto [body_error, body_bytes] = co_await http::async_read(*stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      (void)body_bytes;
      if (server->stopping) co_return;
      if (body_error == http::error::body_limit) {
        response = too_long(std::get<Route>(match).handler, parser.get(), reply_version);
      } else if (body_error) {
        co_return;  // the request did not arrive in time, or broke off
      } else {
        complete = true;
      }
    }
    if (complete) {
      tcp_layer.expires_never();  // the handler's own bound holds while it runs
      ApiRequest api{state, router.security(), remote.ip, parser.get()};
      const std::chrono::steady_clock::duration bound =
          timings.handler ? *timings.handler : std::chrono::steady_clock::duration(admitted->deadline);
      auto answered = co_await common::rt::with_deadline(
          run_handler(std::get<Route>(match), head, reply_version, std::move(api)), bound);
      response = answered ? std::move(*answered) : bare(504, reply_version);
    }
  }

  const unsigned status = response.result_int();
  if (admitted->post && status >= 200 && status < 300) state->changes->notify_waiters();
  auto headers = answer_headers(status, *admitted);
  if (!headers) {
    response = bare(headers.error(), reply_version);
  } else {
    for (const auto& [name, value] : *headers) response.set(beast::string_view(name.data(), name.size()), value);
  }
  co_await answer_and_close(*stream, std::move(response), timings);
}

bool passing_accept_error(const boost::system::error_code& error) {
  return error == asio::error::connection_aborted || error == asio::error::no_descriptors ||
         error == asio::error::no_buffer_space || error == asio::error::no_memory ||
         error == boost::system::errc::too_many_files_open_in_system || error == asio::error::interrupted;
}

// Hands the permits of a full class to its waiting connections as they turn takeable (a head
// wait that has lasted a second): sleeps until the next such moment, or until a newcomer joins
// the queue (it cancels the timer), and then passes on what is due. Freed permits pass at once,
// without it.
asio::awaitable<void> grant_on_time(std::shared_ptr<Server> server, transport::ConnectionClass kind) {
  auto& permits = transport::permits_of(*server->limits, kind);
  auto& timer = server->queue_timer(kind);
  while (!server->stopping) {
    const auto at = permits.next_take_at();
    timer.expires_at(at ? *at : asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (server->stopping) break;
    permits.advance();
  }
}

asio::awaitable<Outcome> accept_loop(std::shared_ptr<Server> server, std::shared_ptr<AdminState> state,
                                     AdminRouter router, transport::Timings timings,
                                     live::StatusDocument live_document, std::shared_ptr<asio::ssl::context> tls,
                                     std::string_view stopped) {
  auto executor = co_await asio::this_coro::executor;
  while (!server->stopping) {
    auto [error, socket] = co_await server->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (server->stopping) break;
    if (error) {
      if (!passing_accept_error(error)) {
        co_return std::unexpected(common::Error(std::string(stopped)).caused_by(common::Error(error.message())));
      }
      log::warn(kTarget, "local administration could not accept a connection", {{"error", error.message()}});
      asio::steady_timer pause(executor, 100ms);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // Admission: a refused connection is closed before a byte of it is read.
    auto remote = remote_of(socket);
    if (!remote) continue;
    // On the LAN the connection's TCP layer is shared with its TLS stream, so that a stop or an
    // eviction closes the socket under it.
    std::shared_ptr<TlsStream> tls_stream;
    std::shared_ptr<beast::tcp_stream> stream;
    if (tls) {
      tls_stream = std::make_shared<TlsStream>(std::move(socket), *tls);
      stream = std::shared_ptr<beast::tcp_stream>(tls_stream, &tls_stream->next_layer());
    } else {
      stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    }
    auto granted = std::make_shared<asio::steady_timer>(executor);
    auto evict = [weak = std::weak_ptr<beast::tcp_stream>(stream)] {
      boost::system::error_code ignored;
      if (auto open = weak.lock()) open->socket().close(ignored);
    };
    auto wake = [weak = std::weak_ptr<beast::tcp_stream>(stream), weak_timer = std::weak_ptr<asio::steady_timer>(granted)] {
      boost::system::error_code ignored;
      if (auto open = weak.lock()) open->socket().cancel(ignored);
      if (auto timer = weak_timer.lock()) timer->cancel();
    };
    auto permit = transport::admit_connection(*state->limits, *state->lan->state, remote->address,
                                              remote->ipv6_loopback, evict, wake);
    if (!permit) continue;
    // A newcomer in the queue: its class's timer looks again when a permit turns takeable.
    if (permit->waiting()) server->queue_timer(transport::connection_class(remote->address, remote->ipv6_loopback)).cancel();
    std::erase_if(server->connections, [](const auto& c) { return c.stream.expired(); });
    server->connections.push_back({stream, granted});
    if (tls_stream) {
      stream.reset();
      asio::co_spawn(executor,
                     serve_connection(server, std::move(tls_stream), std::move(granted), state, router, *remote,
                                      std::move(*permit), timings, live_document, tls),
                     asio::detached);
    } else {
      asio::co_spawn(executor,
                     serve_connection(server, std::move(stream), std::move(granted), state, router, *remote,
                                      std::move(*permit), timings, live_document, nullptr),
                     asio::detached);
    }
  }
  co_return Outcome{};
}

}  // namespace

namespace {

// The server of either listener: takes over the bound listener, sends the start-up reply and
// serves until the handle's shutdown signal.
asio::awaitable<Outcome> serve_admin(common::UniqueFd listener, std::shared_ptr<AdminState> state,
                                     std::shared_ptr<supervisor::AdministrationHandle> handle,
                                     supervisor::StartupReply reply, transport::Timings timings,
                                     live::StatusDocument live_document, std::shared_ptr<asio::ssl::context> tls,
                                     std::string_view stopped) {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  boost::system::error_code error;
  const int fd = listener.release();
  acceptor.assign(tcp::v4(), fd, error);
  if (error) {
    ::close(fd);
    co_return std::unexpected(common::Error(error.message()));
  }
  auto server = std::make_shared<Server>(std::move(acceptor), state->limits);
  if (!reply.send(supervisor::Started{})) co_return std::unexpected(common::Error("administration startup was canceled"));
  // They end with the server's stop below.
  for (auto kind : {transport::ConnectionClass::Loopback, transport::ConnectionClass::Network}) {
    asio::co_spawn(executor, grant_on_time(server, kind), asio::detached);
  }

  auto router = build_admin_router(state, tls ? authentication::CookieSecurity::Secure : authentication::CookieSecurity::Plain);
  using namespace asio::experimental::awaitable_operators;
  if (!live_document) live_document = build_status;
  auto ended = co_await (handle->shutdown() ||
                         accept_loop(server, state, router, timings, std::move(live_document), std::move(tls), stopped));
  server->stop();
  if (ended.index() == 1) co_return std::move(std::get<1>(ended));
  co_return Outcome{};
}

}  // namespace

asio::awaitable<Outcome> serve_local_admin(common::UniqueFd listener, std::shared_ptr<AdminState> state,
                                           std::shared_ptr<supervisor::AdministrationHandle> handle,
                                           supervisor::StartupReply reply, transport::Timings timings,
                                           live::StatusDocument live_document) {
  return serve_admin(std::move(listener), std::move(state), std::move(handle), std::move(reply), timings,
                     std::move(live_document), nullptr, "browser administration server stopped");
}

asio::awaitable<Outcome> serve_tls_admin(common::UniqueFd listener, std::shared_ptr<asio::ssl::context> tls,
                                         std::shared_ptr<AdminState> state,
                                         std::shared_ptr<supervisor::AdministrationHandle> handle,
                                         supervisor::StartupReply reply, transport::Timings timings) {
  return serve_admin(std::move(listener), std::move(state), std::move(handle), std::move(reply), timings, {},
                     std::move(tls), "home-network browser administration server stopped");
}

}  // namespace ostrevane_host::web_admin
