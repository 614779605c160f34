// The administration as the daemon runs it, on a runtime thread of its own and a free loopback
// port: its start, its ends, and what its loopback server answers on raw sockets.
#include "ostrevane_host/web_admin/supervisor.h"

#include <sys/socket.h>

#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "common/result.h"
#include "ostrevane_host/loopback_http.h"
#include "ostrevane_host/setup.h"
#include "ostrevane_host/web_admin/admin_client.h"
#include "ostrevane_host/web_admin/admin_state.h"
#include "ostrevane_host/web_admin/dns_control.h"
#include "ostrevane_host/web_admin/host_state.h"
#include "mesh_vpn/controller/controller.h"
#include "support/fake_lister.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace ostrevane_host::web_admin::supervisor {
namespace web_admin_supervisor_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using admin_client::exchange;
using admin_client::parse;
using admin_client::request;

// A host directory with its configuration and identity, and an administration directory.
class HostFiles {
 public:
  HostFiles() {
    auto loaded = setup::load_or_create_configuration({dir_.path() / "ostrevane-host.toml", {}, std::nullopt, true,
                                                       std::nullopt},
                                                      lister_);
    EXPECT_TRUE(loaded) << loaded.error().full_text();
    if (loaded) config_ = std::move(loaded->config);
    fs::create_directories(admin());
  }
  fs::path admin() const { return dir_.path() / "administration"; }
  const mesh_vpn::config::AppConfig& config() const { return config_; }
  const fs::path& root() const { return dir_.path(); }

 private:
  support::TempDir dir_;
  support::FakeLister lister_ = support::home_lister();
  mesh_vpn::config::AppConfig config_;
};

// The supervisor on a runtime thread of its own, serving a listener on a free loopback port.
class Running {
 public:
  explicit Running(const HostFiles& files, SupervisorOptions options = fast()) {
    auto listener = ostrevane_host_test::listen_on(port_);
    // A small send buffer, inherited by every connection, so that an answer to a client that does
    // not read stays unwritten instead of vanishing into the kernel.
    int send_buffer = 4096;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    host_start::AdministrationStart start{files.admin(), dns_settings::load(files.root()), files.admin(), {}, {},
                                          std::move(listener), true};
    auto reply = common::rt::oneshot::channel<Started>();
    started_.emplace(std::move(reply.second));
    asio::co_spawn(runtime_,
                   admin_supervisor(files.config(), std::move(start), nullptr, notifier_, handle_,
                                    std::move(reply.first), std::move(options)),
                   [this](std::exception_ptr thrown, Outcome outcome) {
                     ended_at_ = std::chrono::steady_clock::now();
                     result_.set_value(thrown ? Outcome(std::unexpected(common::Error("threw"))) : std::move(outcome));
                     runtime_.stop();
                   });
    asio::co_spawn(runtime_, watch_ready(), asio::detached);
    thread_ = std::thread([this] { runtime_.run(); });
  }
  ~Running() {
    stop();
    thread_.join();
  }
  // The durations of the tests: short head, request and write bounds.
  static SupervisorOptions fast() {
    SupervisorOptions o;
    o.timings = {.head = 400ms, .request = 1200ms, .write = 1200ms};
    return o;
  }
  std::uint16_t port() const { return port_; }
  bool wait_ready() { return ready_future_.wait_for(10s) == std::future_status::ready && ready_future_.get(); }
  void stop() {
    asio::post(runtime_, [handle = handle_] { handle->raise_shutdown(); });
  }
  // The supervisor's result, once it ended (within `limit`).
  std::optional<Outcome> result(std::chrono::seconds limit = 15s) {
    if (result_future_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return result_future_.get();
  }
  std::chrono::steady_clock::time_point ended_at() const { return ended_at_; }

 private:
  asio::awaitable<void> watch_ready() {
    auto r = co_await started_->receive();
    ready_.set_value(r.has_value());
  }
  std::uint16_t port_ = 0;
  std::shared_ptr<AdministrationHandle> handle_ = std::make_shared<AdministrationHandle>();
  std::shared_ptr<StatusChangeNotifier> notifier_ = std::make_shared<StatusChangeNotifier>();
  std::optional<common::rt::oneshot::Receiver<Started>> started_;
  std::promise<bool> ready_;
  std::future<bool> ready_future_ = ready_.get_future();
  std::promise<Outcome> result_;
  std::future<Outcome> result_future_ = result_.get_future();
  std::chrono::steady_clock::time_point ended_at_;
  asio::io_context runtime_{1};
  std::thread thread_;
};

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
  // The API routes without their handlers yet: a bare 501, behind the same guard.
  auto status = ask(request("GET", "/api/status"));
  EXPECT_EQ(status.status, 501);
  EXPECT_EQ(status.header("Cache-Control"), "no-store");
}

TEST_F(AdministrationServer, BoundsBodiesAndHeads) {
  const std::string origin = "http://127.0.0.1:58443";
  const std::string body(5000, 'x');
  auto large = ask(request("POST", "/api/login", origin, "Content-Type: application/json\r\nContent-Length: 5000\r\n") +
                   body);
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(large.header("Connection"), "close");
  // The same size in chunks, which no length announces.
  auto chunked = ask(request("POST", "/api/login", origin, "Transfer-Encoding: chunked\r\n") + "1388\r\n" + body +
                     "\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.status, 413);
  auto small = ask(request("POST", "/api/login", origin, "Content-Length: 4096\r\n") + std::string(4096, 'x'));
  EXPECT_EQ(small.status, 501);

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

TEST_F(AdministrationServer, AdmitsOnly127001AndSixteenLoopbackConnections) {
  auto other = admin_client::connect_from(admin_.port(), "127.0.0.2");
  ASSERT_TRUE(other);
  auto seen = admin_client::read_to_close(other.get(), 5s);
  EXPECT_TRUE(seen.closed);
  EXPECT_EQ(seen.bytes, "") << "closed before a byte";

  std::vector<common::UniqueFd> open;
  for (int i = 0; i < 16; ++i) open.push_back(admin_client::connect_from(admin_.port()));
  // The sixteen hold their permits (they have not sent a head yet); the 17th is closed at once.
  std::this_thread::sleep_for(50ms);
  const auto asked = std::chrono::steady_clock::now();
  auto seventeenth = exchange(admin_.port(), request("GET", "/"));
  EXPECT_TRUE(seventeenth.closed);
  EXPECT_EQ(seventeenth.bytes, "");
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
  EXPECT_EQ(parse(admin_client::read_to_close(slow.get(), 5s)).status, 501);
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
    options.worker_threads = 2;
    options.shutdown_grace = 2s;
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
