// The administration as the daemon runs it, on a runtime thread of its own and a free loopback
// port: its start, its ends, and what its loopback server answers on raw sockets.
#include "ostrevane_host/web_admin/supervisor.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/result.h"
#include "ostrevane_host/loopback_http.h"
#include "ostrevane_host/setup.h"
#include "ostrevane_host/web_admin/admin_client.h"
#include "ostrevane_host/web_admin/admin_harness.h"
#include "ostrevane_host/web_admin/admin_state.h"
#include "ostrevane_host/web_admin/dns_control.h"
#include "ostrevane_host/web_admin/host_state.h"
#include "ostrevane_host/web_admin/setup.h"
#include "mesh_vpn/controller/controller.h"
#include "support/fake_lister.h"
#include "support/paths.h"
#include "support/temp_dir.h"
#include "support/websocket_client.h"

namespace ostrevane_host::web_admin::supervisor {
namespace web_admin_supervisor_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using admin_client::exchange;
using admin_client::parse;
using admin_client::request;

class AdministrationServer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(admin_.wait_ready()); }
  admin_client::Answer ask(std::string_view bytes, const char* source = "127.0.0.1") {
    return parse(exchange(admin_.port(), bytes, source));
  }
  HostFiles files_;
  Running admin_{files_};
};

std::string asset(std::string_view name) { return support::read_text(support::source_dir() / "assets" / name); }

TEST_F(AdministrationServer, ServesThePageFilesWithTheirTypesLengthsAndTheGuardsHeaders) {
  const struct {
    std::string_view path, file, type;
  } files[] = {{"/", "index.html", "text/html; charset=utf-8"},
               {"/admin.css", "admin.css", "text/css"},
               {"/admin.js", "admin.js", "application/javascript"},
               {"/favicon.svg", "favicon.svg", "image/svg+xml"}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    auto a = ask(request("GET", f.path, std::nullopt, "Cookie: ostrevane_admin=x\r\n"));
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Type"), f.type);
    const auto expected = asset(f.file);
    EXPECT_EQ(a.header("Content-Length"), std::to_string(expected.size()));
    EXPECT_EQ(a.body, expected);
    EXPECT_EQ(a.header("Connection"), "close");
    EXPECT_EQ(a.header("Cache-Control"), "no-store");
    EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(a.header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(a.header("Content-Security-Policy"),
              "default-src 'self'; connect-src 'self' ws://127.0.0.1:58443; script-src 'self'; style-src 'self'; "
              "object-src 'none'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
    EXPECT_FALSE(a.header("ETag") || a.header("Last-Modified") || a.header("Expires"));
  }
  // The page starts with the sign-in panel shown and everything the script decides hidden.
  const auto page = asset("index.html");
  EXPECT_NE(page.find("<title>Your Home Host · Ostrevane</title>"), std::string::npos);
  EXPECT_NE(page.find("<section id=\"host-panel\" class=\"panel host-panel\" aria-labelledby=\"host-heading\" hidden>"),
            std::string::npos);
  EXPECT_NE(page.find("<form id=\"login-form\" class=\"stack\" hidden>"), std::string::npos);
}

TEST_F(AdministrationServer, RefusesForeignHostsCrossSiteChangesAndOtherVersionsBare) {
  const struct {
    std::string name, bytes;
    int status;
  } cases[] = {
      {"localhost without port", "GET /api/status HTTP/1.1\r\nHost: localhost\r\n\r\n", 421},
      {"leading zero", "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:058443\r\n\r\n", 421},
      {"bracketed IPv6", "GET /api/status HTTP/1.1\r\nHost: [::1]:58443\r\n\r\n", 421},
      {"rebinding name", "GET / HTTP/1.1\r\nHost: rebind.example:58443\r\n\r\n", 421},
      {"DEL byte", "GET / HTTP/1.1\r\nHost: 127.0.0.1:58443\x7f\r\n\r\n", 421},
      {"control byte after another field", "GET / HTTP/1.1\r\nAccept: */*\r\nhost: 127.0.0.1:\x01\r\n\r\n", 421},
      {"byte above 0x7F", "GET / HTTP/1.1\r\nHost: 127.0.0.1:58443\xc3\xa9\r\n\r\n", 421},
      {"byte above 0x7F in the name", "GET / HTTP/1.1\r\nHost: loc\x80lhost:58443\r\n\r\n", 421},
      {"upper-case localhost", "GET / HTTP/1.1\r\nHost: LOCALHOST:58443\r\n\r\n", 421},
      {"no Host", "GET / HTTP/1.0\r\n\r\n", 421},
      {"other origin", request("POST", "/api/login", "http://localhost:58443"), 403},
      {"no origin on POST", request("POST", "/api/login"), 403},
      {"https origin on the plain listener", request("POST", "/api/login", "https://127.0.0.1:58443"), 403},
      {"HEAD without origin", request("HEAD", "/"), 403},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: 127.0.0.1:58443\r\n\r\n", 505},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = ask(c.bytes);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, "");
    EXPECT_FALSE(a.header("Connection") || a.header("Cache-Control") || a.header("Content-Security-Policy"))
        << "a refusal of the guard is bare: " << a.head;
  }
  // localhost with the port passes; the answer's policy names the Host as received.
  auto local = ask("GET / HTTP/1.1\r\nHost: localhost:58443\r\n\r\n");
  EXPECT_EQ(local.status, 200);
  EXPECT_NE(local.header("Content-Security-Policy")->find("connect-src 'self' ws://localhost:58443;"), std::string::npos);
  // HTTP/0.9 does not parse, and a control byte in another field than Host is the HTTP layer's
  // refusal: closed unanswered.
  for (std::string_view bytes : {"GET /\r\n\r\n", "GET / HTTP/1.1\r\nHost: 127.0.0.1:58443\r\nX-A: \x7f\r\n\r\n",
                                 "POST / HTTP/1.1\r\nHost: 127.0.0.1:58443\r\nOrigin: http://127.0.0.1:58443\x7f\r\n\r\n"}) {
    auto unanswered = exchange(admin_.port(), bytes);
    EXPECT_TRUE(unanswered.closed);
    EXPECT_EQ(unanswered.bytes, "");
  }
}

TEST_F(AdministrationServer, RouterAnswersPassThroughTheGuard) {
  const std::string origin = "http://127.0.0.1:58443";
  auto trailing = ask(request("GET", "/api/status/"));
  EXPECT_EQ(trailing.status, 404);
  auto login = ask(request("GET", "/api/login"));
  EXPECT_EQ(login.status, 405);
  EXPECT_EQ(login.header("Allow"), "POST");
  auto page = ask(request("POST", "/", origin));
  EXPECT_EQ(page.status, 405);
  EXPECT_EQ(page.header("Allow"), "GET,HEAD");
  auto head = ask(request("HEAD", "/", origin));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(asset("index.html").size()));
  EXPECT_EQ(head.body, "");
  for (const auto* a : {&trailing, &login, &page, &head}) {
    EXPECT_EQ(a->header("Connection"), "close");
    EXPECT_EQ(a->header("X-Content-Type-Options"), "nosniff");
  }
  // Every API route has its handler, behind the same guard: the network route refuses a request
  // without a session with its message reply, the status route bare.
  auto network = ask(request("GET", "/api/network"));
  EXPECT_EQ(network.status, 401);
  EXPECT_EQ(network.body, R"({"message":"This administration request could not be authorized."})");
  EXPECT_EQ(network.header("Cache-Control"), "no-store");
  auto status = ask(request("GET", "/api/status"));
  EXPECT_EQ(status.status, 401);
  EXPECT_EQ(status.body, "");
  EXPECT_EQ(status.header("Cache-Control"), "no-store");
}

TEST_F(AdministrationServer, BoundsBodiesAndHeads) {
  const std::string origin = "http://127.0.0.1:58443";
  const std::string body(5000, 'x');
  auto large = ask(request("POST", "/api/login", origin, "Content-Type: application/json\r\nContent-Length: 5000\r\n") +
                   body);
  constexpr std::string_view kTooLarge = "Failed to buffer the request body: length limit exceeded";
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(large.body, kTooLarge);
  EXPECT_EQ(large.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(large.header("Connection"), "close");
  // The same size in chunks, which no length announces; without a content type the body reader
  // refuses that first.
  const std::string chunks = "1388\r\n" + body + "\r\n0\r\n\r\n";
  auto chunked = ask(request("POST", "/api/login", origin,
                             "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n") + chunks);
  EXPECT_EQ(chunked.status, 413);
  EXPECT_EQ(chunked.body, kTooLarge);
  EXPECT_EQ(ask(request("POST", "/api/login", origin, "Transfer-Encoding: chunked\r\n") + chunks).status, 415);
  // A route that reads no body answers a long one bare.
  auto start = ask(request("POST", "/api/start", origin, "Content-Length: 5000\r\n") + body);
  EXPECT_EQ(start.status, 413);
  EXPECT_EQ(start.body, "");
  auto small = ask(request("POST", "/api/login", origin, "Content-Length: 4096\r\n") + std::string(4096, 'x'));
  EXPECT_EQ(small.status, 415) << "read whole, then refused by the login's body reader";

  // A head of 8,192 bytes is read; one byte more is refused unanswered.
  auto head_of = [](std::size_t size) {
    std::string start = "GET / HTTP/1.1\r\nHost: 127.0.0.1:58443\r\nX-Pad: ";
    return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
  };
  EXPECT_EQ(ask(head_of(8192)).status, 200);
  auto refused = exchange(admin_.port(), head_of(8193));
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(parse(refused).status, 0);
}

TEST_F(AdministrationServer, AdmitsOnly127001AndSixteenLoopbackConnectionsWithSixteenWaiting) {
  auto other = admin_client::connect_from(admin_.port(), "127.0.0.2");
  ASSERT_TRUE(other);
  auto seen = admin_client::read_to_close(other.get(), 5s);
  EXPECT_TRUE(seen.closed);
  EXPECT_EQ(seen.bytes, "") << "closed before a byte";

  std::vector<common::UniqueFd> open;
  // The first sixteen hold their permits (they have not sent a head yet), the next sixteen wait
  // for one; the 33rd is closed at once. (Sixteen at a time: the test listener's backlog.)
  for (int i = 0; i < 32; ++i) {
    open.push_back(admin_client::connect_from(admin_.port()));
    if (i % 16 == 15) std::this_thread::sleep_for(50ms);
  }
  const auto asked = std::chrono::steady_clock::now();
  auto thirty_third = exchange(admin_.port(), request("GET", "/"));
  EXPECT_TRUE(thirty_third.closed);
  EXPECT_EQ(thirty_third.bytes, "");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 300ms) << "closed at once, not at the head bound";
}

TEST_F(AdministrationServer, ClosesASilentClientAtTheHeadBoundButNotASlowBody) {
  auto silent = admin_client::connect_from(admin_.port());
  const auto connected = std::chrono::steady_clock::now();
  auto seen = admin_client::read_to_close(silent.get(), 5s);
  EXPECT_TRUE(seen.closed);
  EXPECT_EQ(seen.bytes, "");
  EXPECT_GE(std::chrono::steady_clock::now() - connected, 350ms);

  // The head within its bound, then the body in pieces for longer than the head bound.
  auto slow = admin_client::connect_from(admin_.port());
  ASSERT_TRUE(admin_client::send_all(
      slow.get(), request("POST", "/api/login", "http://127.0.0.1:58443", "Content-Length: 6\r\n")));
  for (char c : std::string("abcdef")) {
    std::this_thread::sleep_for(120ms);
    ASSERT_TRUE(admin_client::send_all(slow.get(), std::string(1, c)));
  }
  EXPECT_EQ(parse(admin_client::read_to_close(slow.get(), 5s)).status, 415);
}

// Sixteen slow readers, then sixteen trickled bodies, fill the loopback class; each holds its
// permit only until the write or the request bound, and then a fresh client is served again.
TEST_F(AdministrationServer, SlowReadersAndTrickledBodiesCannotHoldTheConnectionClass) {
  auto slow_reader = [&] {
    common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int small = 1024;  // a small window that is never read
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    auto to = admin_client::ipv4("127.0.0.1", admin_.port());
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    EXPECT_TRUE(admin_client::send_all(fd.get(), request("GET", "/")));
    return fd;
  };
  auto trickled_body = [&] {
    auto fd = admin_client::connect_from(admin_.port());
    EXPECT_TRUE(admin_client::send_all(
        fd.get(), request("POST", "/api/login", "http://127.0.0.1:58443", "Content-Length: 4000\r\n") + "x"));
    return fd;
  };
  for (auto make : {std::function<common::UniqueFd()>(slow_reader), std::function<common::UniqueFd()>(trickled_body)}) {
    std::vector<common::UniqueFd> held;
    const auto filled = std::chrono::steady_clock::now();
    for (int i = 0; i < 16; ++i) held.push_back(make());
    // Past the head bound (0.4 s) the class is still full: each holds its permit on its answer
    // or its body.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(parse(exchange(admin_.port(), request("GET", "/favicon.svg"))).status, 0) << "the class is full";
    // At the bounds of 1.2 s all are let go, although none of them has closed.
    const auto end = std::chrono::steady_clock::now() + 5s;
    int status = 0;
    while (status == 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(100ms);
      status = parse(exchange(admin_.port(), request("GET", "/favicon.svg"))).status;
    }
    EXPECT_EQ(status, 200);
    EXPECT_GE(std::chrono::steady_clock::now() - filled, 1100ms);
  }
}

// A host that administers without a password on this computer, whose live streams send a small
// document of the test's.
class PasswordlessServer : public ::testing::Test {
 protected:
  static SupervisorOptions options() {
    auto o = Running::fast();
    o.live_document = [](AdminState&, std::string_view csrf) -> common::Result<nlohmann::ordered_json, unsigned> {
      return nlohmann::ordered_json{{"state", "running"}, {"csrf", std::string(csrf)}};
    };
    return o;
  }
  void SetUp() override { ASSERT_TRUE(admin_.wait_ready()); }
  admin_client::Answer ask(std::string_view bytes) { return parse(exchange(admin_.port(), bytes)); }
  // The cookie of a new passwordless session ("ostrevane_admin=<token>").
  std::string sign_in() {
    auto answer = ask(request("POST", "/api/local-session", kOrigin));
    EXPECT_EQ(answer.status, 204);
    auto cookie = answer.header("Set-Cookie").value_or("");
    return cookie.substr(0, cookie.find(';'));
  }
  unsigned upgrade(support::WebSocketClient& client, std::optional<std::string> cookie,
                   std::optional<std::string> origin = std::string(kOrigin)) {
    return client.connect(admin_.port(), {.cookie = std::move(cookie), .origin = std::move(origin)});
  }
  static RunningInputs inputs() {
    RunningInputs i;
    i.settings.local_without_password = true;
    return i;
  }
  static constexpr const char* kOrigin = "http://127.0.0.1:58443";
  HostFiles files_;
  Running admin_{files_, options(), inputs()};
};

TEST_F(AdministrationServer, SetupViewOfAFirstRunAndNoPasswordlessSession) {
  auto setup = ask(request("GET", "/api/setup"));
  EXPECT_EQ(setup.status, 200);
  EXPECT_EQ(setup.header("Content-Type"), "application/json");
  // The first run names the command that finishes it, for this host's configuration directory.
  EXPECT_EQ(setup.body, R"({"required":true,"local_without_password":false,"command":")" +
                            web_admin::setup::setup_command(files_.admin()) + "\"}");
  EXPECT_EQ(web_admin::setup::setup_command("/srv/it's here/administration"),
            "ostrevane-host --config '/srv/it'\\''s here/ostrevane-host.toml' configure-admin --no-password");
  auto session = ask(request("POST", "/api/local-session", std::string_view("http://127.0.0.1:58443")));
  EXPECT_EQ(session.status, 403);
  EXPECT_EQ(session.body, "");
  EXPECT_FALSE(session.header("Set-Cookie"));
}

TEST_F(PasswordlessServer, SetupViewAndOneLocalSessionThatAValidCookieKeeps) {
  auto setup = ask(request("GET", "/api/setup"));
  EXPECT_EQ(setup.body, R"({"required":false,"local_without_password":true,"command":null})");
  auto first = ask(request("POST", "/api/local-session", kOrigin));
  ASSERT_EQ(first.status, 204);
  auto set_cookie = first.header("Set-Cookie").value_or("");
  EXPECT_TRUE(set_cookie.starts_with("ostrevane_admin=")) << set_cookie;
  EXPECT_NE(set_cookie.find("; HttpOnly; SameSite=Strict; Max-Age=1200"), std::string::npos) << set_cookie;
  const auto cookie = set_cookie.substr(0, set_cookie.find(';'));
  auto again = ask(request("POST", "/api/local-session", kOrigin, "Cookie: " + cookie + "\r\n"));
  EXPECT_EQ(again.status, 204);
  EXPECT_FALSE(again.header("Set-Cookie")) << "the valid session stays";
  support::WebSocketClient client;
  EXPECT_EQ(upgrade(client, cookie), 101u) << "and still opens the live stream";
  // Without the page's Origin the POST is cross-site, refused by the guard.
  EXPECT_EQ(ask(request("POST", "/api/local-session")).status, 403);
}

TEST_F(PasswordlessServer, UpgradeChecksSessionThenOriginThenPermits) {
  const auto cookie = sign_in();
  {
    support::WebSocketClient client;
    EXPECT_EQ(upgrade(client, std::nullopt), 401u);
    EXPECT_EQ(client.answer().body(), "");
  }
  {
    support::WebSocketClient client;
    EXPECT_EQ(upgrade(client, cookie, std::nullopt), 403u);
  }
  for (const char* origin : {"https://127.0.0.1:58443", "http://LOCALHOST:58443", "http://127.0.0.1:8000"}) {
    support::WebSocketClient client;
    EXPECT_EQ(upgrade(client, cookie, origin), 403u) << origin;
  }
  EXPECT_EQ(ask(request("GET", "/api/live")).status, 400) << "not an upgrade";

  std::vector<std::unique_ptr<support::WebSocketClient>> open;
  for (int i = 0; i < 8; ++i) {
    open.push_back(std::make_unique<support::WebSocketClient>());
    ASSERT_EQ(upgrade(*open.back(), cookie), 101u) << i;
    auto first = open.back()->next();
    ASSERT_TRUE(first) << "the first status follows the upgrade at once";
    EXPECT_EQ(nlohmann::ordered_json::parse(*first)["state"], "running");
  }
  EXPECT_TRUE(beast::iequals(open.back()->answer()["Connection"], "upgrade")) << "a 101 keeps its connection";
  EXPECT_EQ(open.back()->answer()["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(open.back()->answer().count(beast::http::field::server), 0u) << "the 101 names no server software";
  {
    support::WebSocketClient ninth;
    EXPECT_EQ(upgrade(ninth, cookie), 429u);
  }
  open.pop_back();  // its stream ends and gives its permit back
  unsigned status = 0;
  for (int attempt = 0; attempt < 100 && status != 101; ++attempt) {
    support::WebSocketClient again;
    status = upgrade(again, cookie);
    if (status != 101) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, 101u);
}

// Clients that hold administration connections without ever completing a request head: each
// sends one byte of a head every 5 s and re-opens its connection `reopen_after` after the server
// closed it (at the head bound, for a newcomer, or refused at once). One thread polls them all.
// Clients that come back at once take, one after the other, the permits of the others while a
// newcomer holds its own, so that none of them has waited a second when the next newcomer comes:
// the newcomer must wait its turn.
class TricklingClients {
 public:
  using Clock = std::chrono::steady_clock;
  TricklingClients(std::uint16_t port, int count, Clock::duration reopen_after = {})
      : port_(port), reopen_after_(reopen_after), clients_(static_cast<std::size_t>(count)) {
    thread_ = std::thread([this] { run(); });
  }
  ~TricklingClients() {
    stop_ = true;
    thread_.join();
  }
  // Whether each client's connection has been open, and not closed by the server, for `age`.
  bool all_held_for(Clock::duration age) const {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    for (const auto& c : clients_) {
      if (!c.fd || now - c.opened < age) return false;
    }
    return true;
  }
  // Connections the server closed after at least a second and before the head bound (10 s):
  // those whose permits a newcomer took.
  int taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
  }
  int opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  struct Client {
    common::UniqueFd fd;
    Clock::time_point opened, next_byte, reopen_at;
    std::size_t sent = 0;
  };
  static constexpr std::string_view kHead = "GET / HTTP/1.1\r\nHost: 127.0.0.1:58443\r\n";

  void closed(Client& c, Clock::time_point now) {
    const auto life = now - c.opened;
    if (life >= 1s && life < 9900ms) ++taken_;
    c.fd = {};
    c.reopen_at = now + reopen_after_;
  }

  void run() {
    while (!stop_) {
      std::vector<pollfd> polled;
      std::vector<Client*> owners;
      auto wake = Clock::now() + 50ms;
      {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        for (auto& c : clients_) {
          if (!c.fd && now >= c.reopen_at) {
            c.fd = admin_client::connect_from(port_);
            c.opened = c.next_byte = Clock::now();
            c.sent = 0;
            ++opened_;
            if (!c.fd) c.reopen_at = now + 10ms;
          }
          if (c.fd && Clock::now() >= c.next_byte) {
            const char byte = kHead[c.sent++ % kHead.size()];
            c.next_byte += 5s;
            if (::send(c.fd.get(), &byte, 1, MSG_NOSIGNAL) != 1) closed(c, Clock::now());
          }
          if (c.fd) {
            polled.push_back({c.fd.get(), POLLIN, 0});
            owners.push_back(&c);
            wake = std::min(wake, c.next_byte);
          } else {
            wake = std::min(wake, c.reopen_at);
          }
        }
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
      if (::poll(polled.data(), polled.size(), static_cast<int>(std::max<long long>(wait, 0))) <= 0) continue;
      std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < polled.size(); ++i) {
        if (!polled[i].revents) continue;
        char sink[256];
        if (::recv(polled[i].fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) closed(*owners[i], Clock::now());
      }
    }
  }

  std::uint16_t port_;
  Clock::duration reopen_after_;
  mutable std::mutex mutex_;
  std::vector<Client> clients_;
  int taken_ = 0;
  int opened_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The administration with its real time bounds (a head may take 10 s), passwordless on this
// computer, whose live streams send a small document of the test's.
class PatientServer : public ::testing::Test {
 protected:
  static SupervisorOptions options() {
    SupervisorOptions o;  // the real time bounds
    o.live_document = [](AdminState&, std::string_view) -> common::Result<nlohmann::ordered_json, unsigned> {
      return nlohmann::ordered_json{{"state", "running"}};
    };
    return o;
  }
  static RunningInputs inputs() {
    RunningInputs i;
    i.settings.local_without_password = true;
    return i;
  }
  void SetUp() override { ASSERT_TRUE(admin_.wait_ready()); }
  admin_client::Answer ask(std::string_view bytes) { return parse(exchange(admin_.port(), bytes)); }
  static constexpr const char* kOrigin = "http://127.0.0.1:58443";
  HostFiles files_;
  Running admin_{files_, options(), inputs()};
};

// A full class: a newcomer takes the permit of the connection that has waited longest for its
// head, never that of a live stream or of a request whose body is still coming.
TEST_F(PatientServer, ANewcomerTakesTheLongestHeadWaitAndSparesLiveStreamsAndRequestsBeingServed) {
  auto cookie = [&] {
    auto answer = ask(request("POST", "/api/local-session", kOrigin));
    EXPECT_EQ(answer.status, 204);
    auto set = answer.header("Set-Cookie").value_or("");
    return set.substr(0, set.find(';'));
  }();
  support::WebSocketClient live;
  ASSERT_EQ(live.connect(admin_.port(), {.cookie = cookie, .origin = std::string(kOrigin)}), 101u);
  ASSERT_TRUE(live.next()) << "the first status";
  auto body = admin_client::connect_from(admin_.port());
  ASSERT_TRUE(admin_client::send_all(
      body.get(), request("POST", "/api/login", kOrigin, "Content-Type: application/json\r\nContent-Length: 2\r\n") + "{"));
  std::vector<common::UniqueFd> silent;
  for (int i = 0; i < 14; ++i) {
    silent.push_back(admin_client::connect_from(admin_.port()));
    std::this_thread::sleep_for(20ms);  // in order of their admission
  }
  // A second on, the live stream and the body are the oldest, the first silent one the longest
  // head wait: a silent newcomer takes its permit, then a request for the page the second's (the
  // newcomer's own wait is young).
  std::this_thread::sleep_for(1100ms);
  auto newcomer = admin_client::connect_from(admin_.port());
  auto first = admin_client::read_to_close(silent[0].get(), 5s);
  EXPECT_TRUE(first.closed);
  EXPECT_EQ(first.bytes, "");
  auto page = ask(request("GET", "/"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, asset("index.html"));
  EXPECT_TRUE(admin_client::read_to_close(silent[1].get(), 5s).closed);
  pollfd kept{newcomer.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&kept, 1, 0), 0) << "the newcomer keeps its permit";
  for (std::size_t i = 2; i < silent.size(); ++i) {
    pollfd p{silent[i].get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "silent connection " << i << " keeps its permit";
  }
  EXPECT_FALSE(live.ended(200ms).ended) << "the live stream keeps its permit";
  ASSERT_TRUE(admin_client::send_all(body.get(), "}"));
  EXPECT_EQ(parse(admin_client::read_to_close(body.get(), 10s)).status, 422) << "the body's request is answered";
}

// A full class whose holders are all younger than a second: a request waits for the first of
// them to turn a second old, then takes its permit (nobody else comes meanwhile: the class's own
// timer hands it over).
TEST_F(PatientServer, AWaitingRequestTakesTheLongestHeadWaitWhenItTurnsASecondOld) {
  std::vector<common::UniqueFd> silent;
  for (int i = 0; i < 16; ++i) silent.push_back(admin_client::connect_from(admin_.port()));
  const auto filled = std::chrono::steady_clock::now();
  auto page = ask(request("GET", "/"));
  EXPECT_EQ(page.status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - filled, 900ms) << "it waited for a head wait of a second";
  auto first = admin_client::read_to_close(silent[0].get(), 5s);
  EXPECT_TRUE(first.closed) << "the longest head wait gave its permit";
  for (std::size_t i = 1; i < silent.size(); ++i) {
    pollfd p{silent[i].get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "silent connection " << i << " keeps its permit";
  }
}

// A class held by sixteen requests whose bodies are still coming (nothing to take): sixteen
// requests wait, in order, and the next is refused at once; one whose client goes away leaves
// its place; each permit freed goes to the first still waiting.
TEST_F(PatientServer, WaitingRequestsAreServedInArrivalOrderAsPermitsAreFreed) {
  std::vector<common::UniqueFd> bodies, waiting;
  for (int i = 0; i < 16; ++i) {
    bodies.push_back(admin_client::connect_from(admin_.port()));
    ASSERT_TRUE(admin_client::send_all(
        bodies.back().get(),
        request("POST", "/api/login", kOrigin, "Content-Type: application/json\r\nContent-Length: 2\r\n") + "{"));
  }
  for (int i = 0; i < 16; ++i) {
    waiting.push_back(admin_client::connect_from(admin_.port()));
    ASSERT_TRUE(admin_client::send_all(waiting.back().get(), request("GET", "/favicon.svg")));
  }
  const auto asked = std::chrono::steady_clock::now();
  auto refused = exchange(admin_.port(), request("GET", "/"));
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(refused.bytes, "");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 300ms) << "the queue is full: refused at once";

  // The first waiting client goes away; its place comes free long before its head bound (a
  // newcomer that came before the server saw the close is refused and tries again).
  waiting[0] = {};
  const auto left = std::chrono::steady_clock::now();
  common::UniqueFd newcomer;
  while (!newcomer && std::chrono::steady_clock::now() - left < 5s) {
    auto fd = admin_client::connect_from(admin_.port());
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) == 0) newcomer = std::move(fd);
  }
  ASSERT_TRUE(newcomer) << "no place came free";
  EXPECT_LT(std::chrono::steady_clock::now() - left, 5s);

  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(admin_client::send_all(bodies[i].get(), "}"));
    EXPECT_EQ(parse(admin_client::read_to_close(bodies[i].get(), 10s)).status, 422) << "body " << i;
    bodies[i] = {};  // its connection ends: the permit passes on
    auto served = parse(admin_client::read_to_close(waiting[i + 1].get(), 10s));
    EXPECT_EQ(served.status, 200) << "waiting " << i + 1 << " is next";
    EXPECT_EQ(served.body, asset("favicon.svg"));
    for (std::size_t later = i + 2; later < waiting.size(); ++later) {
      pollfd p{waiting[later].get(), POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 0), 0) << "waiting " << later << " still waits";
    }
  }
  pollfd p{newcomer.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the newcomer waits at the back";
}

// Clients that re-open at once and trickle their heads (and, with `live`, a live stream held
// beside them) keep the loopback class full for 30 s; a client asking for the page every 0.5 s
// meanwhile gets every answer, each after waiting its turn. Prints the worst wait.
void expect_every_answer_during_attack(std::uint16_t port, int attackers, bool live) {
  const auto page = asset("index.html");
  support::WebSocketClient stream;
  if (live) {
    auto session = parse(admin_client::exchange(port, request("POST", "/api/local-session", "http://127.0.0.1:58443")));
    ASSERT_EQ(session.status, 204);
    auto cookie = session.header("Set-Cookie").value_or("");
    ASSERT_EQ(stream.connect(port, {.cookie = cookie.substr(0, cookie.find(';')), .origin = std::string("http://127.0.0.1:58443")}),
              101u);
    ASSERT_TRUE(stream.next()) << "the first status";
  }
  TricklingClients attack(port, attackers);
  // Every answer needs a permit taken from the attack. Sixteen attackers or fewer than the class
  // hold it once all have been there a second; more take each other's permits as each turns a
  // second old.
  const auto limit = std::chrono::steady_clock::now() + 20s;
  const auto attacking = [&] { return attackers <= 16 - int(live) ? attack.all_held_for(1200ms) : attack.taken() > 32; };
  while (!attacking() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(attacking()) << "the attack never held the class";
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + 30s;
  const auto taken_before = attack.taken();
  int asks = 0;
  std::vector<std::string> missed;
  std::vector<std::chrono::milliseconds> waits;
  while (std::chrono::steady_clock::now() < end) {
    const auto asked = std::chrono::steady_clock::now();
    auto answer = parse(admin_client::exchange(port, request("GET", "/")));
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked));
    ++asks;
    if (answer.status != 200 || answer.body != page) {
      missed.push_back(fmt::format("ask {} ({} ms into the attack): status {}", asks,
                                   std::chrono::duration_cast<std::chrono::milliseconds>(asked - start).count(),
                                   answer.status));
    }
    std::this_thread::sleep_until(std::max(asked + 500ms, std::chrono::steady_clock::now()));
  }
  EXPECT_EQ(missed, std::vector<std::string>{}) << asks << " asks";
  EXPECT_GE(asks, 20);
  // The answers came through permits taken from the attack, which held the class throughout.
  EXPECT_GE(attack.taken() - taken_before, asks / 2) << attack.opened() << " connections opened";
  if (live) {
    EXPECT_FALSE(stream.ended(0ms).ended) << "the live stream kept its permit";
  }
  std::sort(waits.begin(), waits.end());
  const auto worst = waits.empty() ? 0ms : waits.back();
  const auto median = waits.empty() ? 0ms : waits[waits.size() / 2];
  ::testing::Test::RecordProperty("worst_answer_ms", static_cast<int>(worst.count()));
  fmt::print("{} attackers{}: {} answers, the worst after {} ms, the median after {} ms; {} connections opened\n",
             attackers, live ? " and a live stream" : "", asks, worst.count(), median.count(), attack.opened());
}

TEST_F(PatientServer, SixteenClientsReopeningAtOnceAndTricklingDoNotKeepThePageFromOthers) {
  expect_every_answer_during_attack(admin_.port(), 16, false);
}

TEST_F(PatientServer, SeventeenClientsReopeningAtOnceBesideALiveStreamDoNotKeepThePageFromOthers) {
  expect_every_answer_during_attack(admin_.port(), 17, true);
}

TEST(AdministrationSupervisor, AMalformedLanSettingsFileEndsTheStartBeforeAnythingServes) {
  HostFiles files;
  support::write_file(files.admin() / "network.toml", "enabled = \"yes\"\n");
  Running admin(files);
  auto result = admin.result();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().full_text().starts_with("saved LAN administration settings are malformed"))
      << result->error().full_text();
  EXPECT_EQ(ostrevane_host_test::http_get(admin.port(), "/", "GET", 300ms).status, 0) << "nothing served";
}

TEST(AdministrationSupervisor, EndsWhenAMemberEndsWithThatMembersText) {
  const struct {
    std::string name;
    std::function<void(SupervisorOptions&)> set;
    std::string text;
  } cases[] = {
      {"account watch", [](SupervisorOptions& o) { o.account_watch = [](auto) -> asio::awaitable<Outcome> { co_return Outcome{}; }; },
       "account-linking watcher stopped unexpectedly"},
      {"home-network watch",
       [](SupervisorOptions& o) { o.home_network_watch = [](auto) -> asio::awaitable<Outcome> { co_return Outcome{}; }; },
       "home-network watcher stopped unexpectedly"},
      {"home-network watch failing",
       [](SupervisorOptions& o) {
         o.home_network_watch = [](auto) -> asio::awaitable<Outcome> {
           co_return std::unexpected(common::Error("no home network"));
         };
       },
       "no home network"},
      {"LAN loop failing",
       [](SupervisorOptions& o) {
         o.lan_loop = [](auto) -> asio::awaitable<Outcome> { co_return std::unexpected(common::Error("LAN down")); };
       },
       "LAN down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostFiles files;
    auto options = Running::fast();
    c.set(options);
    Running admin(files, std::move(options));
    auto result = admin.result();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().full_text(), c.text);
    EXPECT_EQ(ostrevane_host_test::http_get(admin.port(), "/", "GET", 300ms).status, 0) << "the server went too";
  }
}

TEST(AdministrationSupervisor, StopsCleanlyOrGivesALanLoopThatIgnoresStopFiveSeconds) {
  {
    HostFiles files;
    Running admin(files);
    ASSERT_TRUE(admin.wait_ready());
    admin.stop();
    auto result = admin.result();
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result) << result->error().full_text();
  }
  HostFiles files;
  auto options = Running::fast();
  options.lan_loop = [](std::shared_ptr<AdminState> state) -> asio::awaitable<Outcome> {
    co_await state->shutdown.cancelled();  // deaf to the LAN stop notification
    co_return Outcome{};
  };
  Running admin(files, std::move(options));
  ASSERT_TRUE(admin.wait_ready());
  const auto asked = std::chrono::steady_clock::now();
  admin.stop();
  auto result = admin.result();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().full_text(), "home-network administration did not stop before its deadline");
  EXPECT_GE(admin.ended_at() - asked, 5s);
  EXPECT_LT(admin.ended_at() - asked, 8s);
}

// The waits for a host phase, against a controller whose status the test sets; its observer
// raises the change signal as the daemon's does.
class HostPhase : public ::testing::Test {
 protected:
  void SetUp() override {
    mesh_vpn::controller::VpnController::Options options;
    options.body = [](mesh_vpn::controller::RunInputs) -> asio::awaitable<common::Result<void, mesh_vpn::VpnError>> {
      co_return common::Result<void, mesh_vpn::VpnError>{};
    };
    options.shards = 2;
    options.shutdown_grace = 2s;
    options.download_folder = support::test_downloads();
    auto created = mesh_vpn::controller::VpnController::create(std::move(options));
    ASSERT_TRUE(created);
    state_->controller = std::move(*created);
    state_->changes = std::make_shared<StatusChangeNotifier>();
    state_->controller->set_status_observer([changes = state_->changes] { changes->notify_waiters(); });
  }
  void set_phase(mesh_vpn::status::Phase phase) { state_->controller->status()->set_status_text(phase, "test"); }
  // Runs `wait` on a runtime of the test's own, with `then` posted after it began.
  unsigned run(asio::awaitable<unsigned> wait, std::function<void()> then = {}) {
    asio::io_context runtime{1};
    std::optional<unsigned> answer;
    asio::co_spawn(runtime, std::move(wait), [&](std::exception_ptr, unsigned a) { answer = a; });
    if (then) asio::post(runtime, then);
    runtime.run_for(5s);
    return answer.value_or(999);
  }
  std::shared_ptr<AdminState> state_ = std::make_shared<AdminState>();
};

TEST_F(HostPhase, AFailedRunAnswersAtOnceAndAChangeWakesTheWait) {
  set_phase(mesh_vpn::status::kError);
  EXPECT_EQ(run(await_host_state(*state_, WantedState::Running)), 503u);
  EXPECT_EQ(run(await_host_state(*state_, WantedState::Stopped)), 0u);
  EXPECT_EQ(run(await_host_state(*state_, WantedState::StoppedOnly)), 503u) << "an asked-for stop hears of the failure";
  set_phase(mesh_vpn::status::kStarting);
  EXPECT_EQ(run(await_host_state(*state_, WantedState::Running), [this] { set_phase(mesh_vpn::status::kRunning); }), 0u);
  set_phase(mesh_vpn::status::kStopping);
  EXPECT_EQ(run(await_host_state(*state_, WantedState::Stopped), [this] { set_phase(mesh_vpn::status::kStopped); }), 0u);
}

TEST_F(HostPhase, ARestartWhoseStartIsRefusedAnswers503AndLeavesTheHostStopped) {
  HostFiles files;
  auto checked = mesh_vpn::config::ValidatedConfig::check(files.config());
  ASSERT_TRUE(checked);
  // No Home host runtime is attached to this controller, so it refuses every start.
  EXPECT_EQ(run(dns_control::restart_host(*state_, std::move(*checked))), 503u);
  EXPECT_EQ(state_->controller->status_snapshot().phase, mesh_vpn::status::kStopped);
}

}  // namespace web_admin_supervisor_test
}  // namespace ostrevane_host::web_admin::supervisor
