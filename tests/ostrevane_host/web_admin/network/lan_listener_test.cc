// The LAN administration listener against real sockets: the administration runs in the host side
// of a home network (192.168.77.1 on home0), its clients in the LAN side (192.168.77.20,
// 192.168.77.99), TLS through BoringSSL on the client side and Debian's openssl program. LAN
// changes go through the change channel, as the network routes send them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <future>
#include <optional>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "common/log.h"
#include "ostrevane_host/web_admin/live.h"
#include "ostrevane_host/web_admin/network/home_network_admin.h"
#include "ostrevane_host/web_admin/scripted_admin.h"
#include "support/home_lan.h"
#include "support/paths.h"
#include "support/websocket_client.h"

namespace ostrevane_host::web_admin::supervisor {
namespace lan_listener_test {

using namespace scripted_admin;
namespace log = common::log;
namespace network = web_admin::network;

constexpr const char* kLanAddress = "192.168.77.1";
constexpr const char* kDevice = "192.168.77.20";
constexpr const char* kStranger = "192.168.77.99";
constexpr std::string_view kLanOrigin = "https://192.168.77.1:58443";

network::Settings lan_settings(std::string_view address, std::string_view allowed) {
  network::Settings s;
  s.enabled = true;
  s.address = network::parse_ipv4(address);
  s.allowed_network = network::parse_ipv4_network(allowed);
  return s;
}

// A TCP connection from `source` to `to`:58443, made in namespace `ns`; none when refused.
common::UniqueFd connect_in(const std::string& ns, const char* source, const char* to, std::uint16_t port = 58443) {
  support::InNamespace inside(ns);
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto from = admin_client::ipv4(source, 0);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return {};
  auto at = admin_client::ipv4(to, port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return {};
  // Generous: on a loaded machine the server's thread may wait its turn for seconds; a refusal
  // is a close, never this bound running out.
  timeval limit{30, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

// A TLS client over a connected socket; it trusts anything (the tests look at the certificate
// themselves).
struct TlsClient {
  explicit TlsClient(common::UniqueFd connected) : fd(std::move(connected)) {}
  common::UniqueFd fd;
  bssl::UniquePtr<SSL_CTX> context{SSL_CTX_new(TLS_method())};
  bssl::UniquePtr<SSL> ssl;

  bool handshake() {
    if (!fd) return false;
    ssl.reset(SSL_new(context.get()));
    SSL_set_fd(ssl.get(), fd.get());
    return SSL_connect(ssl.get()) == 1;
  }
  // Sends `request` and reads the answer until the server closes.
  std::string exchange(std::string_view request) {
    if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) <= 0) return {};
    std::string answer;
    char buffer[4096];
    for (int n; (n = SSL_read(ssl.get(), buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    return answer;
  }
};

// The live stream's WebSocket over a LAN TLS client: the upgrade, then the server's frames
// (unmasked) one by one. Every read is bounded by the socket's 30 s.
struct LanLive {
  explicit LanLive(common::UniqueFd connected) : tls(std::move(connected)) {}
  TlsClient tls;

  // The answer's head to the upgrade ("" when none came).
  std::string upgrade(std::optional<std::string_view> cookie, std::string_view origin = kLanOrigin) {
    if (!tls.handshake()) return {};
    std::string request =
        "GET /api/live HTTP/1.1\r\nHost: 192.168.77.1:58443\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    request += fmt::format("Origin: {}\r\n", origin);
    if (cookie) request += fmt::format("Cookie: {}\r\n", *cookie);
    request += "\r\n";
    if (SSL_write(tls.ssl.get(), request.data(), static_cast<int>(request.size())) <= 0) return {};
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && head.size() < 8192 && SSL_read(tls.ssl.get(), &c, 1) == 1) head += c;
    return head;
  }
  struct Frame {
    int opcode = -1;  // -1: the connection ended before a whole frame
    std::string payload;
  };
  Frame next() {
    unsigned char head[2];
    if (!read_exact(head, 2)) return {};
    std::uint64_t length = head[1] & 0x7f;
    if (length >= 126) {
      unsigned char extended[8];
      const std::size_t size = length == 126 ? 2 : 8;
      if (!read_exact(extended, size)) return {};
      length = 0;
      for (std::size_t i = 0; i < size; ++i) length = length << 8 | extended[i];
    }
    if (length > (1u << 22)) return {};
    Frame frame{head[0] & 0x0f, std::string(length, '\0')};
    if (!read_exact(frame.payload.data(), frame.payload.size())) return {};
    return frame;
  }
  bool read_exact(void* into, std::size_t size) {
    auto* at = static_cast<char*>(into);
    for (std::size_t done = 0; done < size;) {
      const int n = SSL_read(tls.ssl.get(), at + done, static_cast<int>(size - done));
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
};

// What a connection got before the server closed it: nothing at all, or bytes.
admin_client::Received read_raw(int fd, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return admin_client::read_to_close(fd, limit);
}

std::string lan_request(std::string_view method, std::string_view target, std::string_view extra = "",
                        std::string_view body = "") {
  return fmt::format("{} {} HTTP/1.1\r\nHost: 192.168.77.1:58443\r\nOrigin: {}\r\n{}Content-Length: {}\r\n\r\n{}",
                     method, target, kLanOrigin, extra, body.size(), body);
}

class LanListener : public ScriptedAdmin {
 protected:
  void SetUp() override {
    auto lan = support::HomeLan::create();
    if (!lan) GTEST_SKIP() << lan.error();
    lan_ = std::move(*lan);
    ASSERT_EQ(lan_->run_in_host("ip link set lo up && ip address add 192.168.77.3/24 dev home0"), 0);
    ASSERT_EQ(lan_->run_in_lan("ip link set lo up"), 0);
    inside_.emplace(lan_->host_ns());
    ASSERT_TRUE(inside_->entered());
    home_network_watch_ = [slot = slot_](std::shared_ptr<AdminState> state)
        -> asio::awaitable<common::Result<void, common::Error>> {
      {
        std::lock_guard lock(slot->mutex);
        slot->state = state;
        slot->executor = co_await asio::this_coro::executor;
      }
      co_await state->shutdown.cancelled();
      co_return common::Result<void, common::Error>{};
    };
    prepare();
    start_admin(argon2_hash(kPassword));
    ASSERT_TRUE(state());
  }
  virtual void prepare() {}

  std::shared_ptr<AdminState> state() {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(slot_->mutex);
        if (auto s = slot_->state.lock()) return s;
      }
      std::this_thread::sleep_for(5ms);
    }
    return nullptr;
  }
  // Runs `work` on the administration's thread and hands back its value.
  template <typename T>
  T on_admin(std::function<asio::awaitable<T>(std::shared_ptr<AdminState>)> work) {
    std::promise<T> done;
    auto answer = done.get_future();
    asio::any_io_executor executor;
    {
      std::lock_guard lock(slot_->mutex);
      executor = slot_->executor;
    }
    asio::co_spawn(executor, work(state()), [&done](std::exception_ptr, T value) { done.set_value(std::move(value)); });
    EXPECT_EQ(answer.wait_for(30s), std::future_status::ready);
    return answer.get();
  }
  network::LanChangeOutcome change(network::Settings settings) {
    return on_admin<network::LanChangeOutcome>([settings](std::shared_ptr<AdminState> s)
                                                   -> asio::awaitable<network::LanChangeOutcome> {
      co_return co_await network::request_lan_change(*s->lan, settings);
    });
  }
  network::LanAdministrationState lan_state() { return *network::settings_snapshot(*state()->lan->state); }
  // The state once the saved settings were applied at start (or a bounded wait of 60 s ran out:
  // the certificate is made and written with fsync, which a loaded disk can take its time over).
  network::LanAdministrationState started_state() {
    auto now = lan_state();
    for (int i = 0; i < 12000 && !now.active && !now.listener_message; ++i) {
      std::this_thread::sleep_for(5ms);
      now = lan_state();
    }
    return now;
  }
  std::filesystem::path admin_file(std::string_view name) const { return files_.admin() / name; }
  network::Certificate stored_certificate() const {
    return *network::read_certificate(support::read_text(admin_file("network-certificate.toml")));
  }
  void write_settings(const network::Settings& settings) const {
    support::write_file(admin_file("network.toml"), network::write_settings(settings));
  }
  // A LAN request from `source` over TLS, its answer parsed; status 0 when nothing came.
  Answer lan_send(const char* source, std::string_view request, const char* to = kLanAddress) {
    TlsClient client{connect_in(lan_->lan_ns(), source, to)};
    if (!client.handshake()) return {};
    return admin_client::parse({client.exchange(request), true});
  }
  // The inode of the socket listening on `address`:58443 in the host namespace ("" when none).
  std::string listener_inode(const char* address) {
    const auto line = shell(fmt::format("ip netns exec {} ss -Hltne src {}:58443 || true", lan_->host_ns(), address));
    const auto at = line.find("ino:");
    if (at == std::string::npos) return {};
    return line.substr(at, line.find(' ', at) - at);
  }
  std::string in_lan(const std::string& command) {
    return shell(fmt::format("ip netns exec {} sh -c '{}'", lan_->lan_ns(), command));
  }

  struct Slot {
    std::mutex mutex;
    std::weak_ptr<AdminState> state;
    asio::any_io_executor executor;
  };
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
  std::unique_ptr<support::HomeLan> lan_;
  std::optional<support::InNamespace> inside_;
};

// Saved on at start: the listener serves before the first change.
class LanListenerOn : public LanListener {
 protected:
  void prepare() override { write_settings(lan_settings(kLanAddress, "192.168.77.0/24")); }
};

TEST_F(LanListenerOn, TheSavedSettingsServeTheLanWithTheStoredCertificate) {
  auto now = started_state();
  ASSERT_TRUE(now.active) << now.listener_message.value_or("");
  const auto certificate = stored_certificate();
  EXPECT_EQ(now.serving_text, certificate.certificate_sha256);

  // ALPN: of h2 and http/1.1 only http/1.1 is agreed to.
  const std::string session = in_lan(
      "printf \"\" | timeout 20 openssl s_client -connect 192.168.77.1:58443 -alpn h2,http/1.1 2>&1");
  EXPECT_NE(session.find("ALPN protocol: http/1.1"), std::string::npos) << session;
  const std::string h2_only = in_lan("printf \"\" | timeout 20 openssl s_client -connect 192.168.77.1:58443 -alpn h2 2>&1");
  EXPECT_NE(h2_only.find("No ALPN negotiated"), std::string::npos) << h2_only;

  // The certificate served: its names, and the fingerprint the file and the state carry.
  const std::string pem = in_lan(
      "printf \"\" | timeout 20 openssl s_client -connect 192.168.77.1:58443 2>/dev/null | openssl x509");
  const auto served = files_.root() / "served.pem";
  support::write_file(served, pem + "\n");
  const std::string names = shell(fmt::format("openssl x509 -in {} -noout -ext subjectAltName", served.string()));
  EXPECT_NE(names.find("DNS:localhost, IP Address:127.0.0.1, IP Address:192.168.77.1"), std::string::npos) << names;
  std::string fingerprint = shell(fmt::format("openssl x509 -in {} -noout -fingerprint -sha256", served.string()));
  fingerprint = fingerprint.substr(fingerprint.find('=') + 1);
  std::erase(fingerprint, ':');
  for (auto& c : fingerprint) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(fingerprint, certificate.certificate_sha256);

  // A sign-in over the LAN gets the secure cookie.
  auto login = lan_send(kDevice, lan_request("POST", "/api/login", "Content-Type: application/json\r\n",
                                             Json{{"password", kPassword}}.dump()));
  ASSERT_EQ(login.status, 204) << login.head;
  const auto cookie = login.header("Set-Cookie").value_or("");
  EXPECT_TRUE(cookie.starts_with("__Host-ostrevane_admin=")) << cookie;
  EXPECT_NE(cookie.find("; Secure"), std::string::npos) << cookie;
  // The loopback listener serves beside it, with its own cookie.
  EXPECT_EQ(send("GET", "/").status, 200);
}

// The page's live stream over the LAN: the same checks as on loopback (the session, the Origin
// of the LAN's https page, a permit of the network class: 8, apart from loopback's), the 101
// without a `Server` line, the status document at once, and the 4401 close after a sign-out,
// all of it inside the TLS connection.
TEST_F(LanListenerOn, TheLiveStreamIsServedOverTheLanWithTheSameChecks) {
  ASSERT_TRUE(started_state().active) << lan_state().listener_message.value_or("");
  auto login = lan_send(kDevice, lan_request("POST", "/api/login", "Content-Type: application/json\r\n",
                                             Json{{"password", kPassword}}.dump()));
  ASSERT_EQ(login.status, 204) << login.head;
  auto cookie = login.header("Set-Cookie").value_or("");
  cookie = cookie.substr(0, cookie.find(';'));
  ASSERT_TRUE(cookie.starts_with("__Host-ostrevane_admin=")) << cookie;
  // Signed in on loopback before the LAN streams open: a sign-in is a change that would hold back
  // their next message until the hand-moved clock passes 250 ms.
  const auto local_cookie = sign_in();

  struct Refused {
    const char* name;
    std::optional<std::string> cookie;
    std::string origin;
    std::string status_line;
  };
  const Refused refused[] = {
      {"no session", std::nullopt, std::string(kLanOrigin), "HTTP/1.1 401"},
      {"the loopback page's cookie name", "ostrevane_admin=" + cookie.substr(cookie.find('=') + 1),
       std::string(kLanOrigin), "HTTP/1.1 401"},
      {"a plain-http origin", cookie, "http://192.168.77.1:58443", "HTTP/1.1 403"},
      {"the loopback origin", cookie, "https://127.0.0.1:58443", "HTTP/1.1 403"},
  };
  for (const auto& c : refused) {
    LanLive client{connect_in(lan_->lan_ns(), kDevice, kLanAddress)};
    const auto head = client.upgrade(c.cookie, c.origin);
    EXPECT_TRUE(head.starts_with(c.status_line)) << c.name << ": " << head;
  }

  // Eight streams of the network class, each with its 101 and the status document.
  std::vector<std::unique_ptr<LanLive>> streams;
  std::string csrf;
  for (int i = 0; i < 8; ++i) {
    streams.push_back(std::make_unique<LanLive>(connect_in(lan_->lan_ns(), kDevice, kLanAddress)));
    const auto head = streams.back()->upgrade(cookie);
    ASSERT_TRUE(head.starts_with("HTTP/1.1 101")) << i << ": " << head;
    std::string lower = head;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(lower.find("\r\nserver:"), std::string::npos) << head;
    const auto first = streams.back()->next();
    ASSERT_EQ(first.opcode, 1) << i;
    const auto update = Json::parse(first.payload, nullptr, false);
    ASSERT_TRUE(update.is_object()) << first.payload;
    EXPECT_TRUE(update.contains("devices")) << first.payload;
    csrf = update.value("csrf", "");
  }
  // A ninth over the LAN finds no permit, while loopback's streams are apart.
  {
    LanLive ninth{connect_in(lan_->lan_ns(), kDevice, kLanAddress)};
    const auto head = ninth.upgrade(cookie);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 429")) << head;
    support::WebSocketClient local;
    EXPECT_EQ(local.connect(admin_->port(), {.cookie = local_cookie, .origin = std::string(kOrigin)}), 101u);
  }

  // Signed out: each stream gets the close frame 4401, sealed like the updates before it.
  ASSERT_FALSE(csrf.empty());
  auto out = lan_send(kDevice, lan_request("POST", "/api/logout", fmt::format("Cookie: {}\r\nx-ostrevane-csrf: {}\r\n", cookie, csrf)));
  ASSERT_EQ(out.status / 100, 2) << out.head;
  // A stream that another change made due sleeps until the 250 ms have passed on the clock.
  if (clock_->sleeps_until(clock_->now() + live::kStatusInterval)) clock_->advance(live::kStatusInterval);
  for (auto& stream : streams) {
    LanLive::Frame frame;
    do frame = stream->next();
    while (frame.opcode == 1);  // updates sent before the sign-out was seen
    ASSERT_EQ(frame.opcode, 8);
    ASSERT_GE(frame.payload.size(), 2u);
    EXPECT_EQ((static_cast<unsigned char>(frame.payload[0]) << 8) | static_cast<unsigned char>(frame.payload[1]), 4401);
    EXPECT_EQ(frame.payload.substr(2), "Administration sign-in required");
  }
}

// Who reaches the LAN listener: a device inside the allowed network; not one outside it (closed
// unanswered after its handshake, or before), and nobody while LAN administration is off.
TEST_F(LanListener, OnlyDevicesOfTheAllowedNetworkReachItAndNobodyWhileItIsOff) {
  {
    auto refused = connect_in(lan_->lan_ns(), kDevice, kLanAddress);
    EXPECT_FALSE(refused) << "nothing listens while LAN administration is off";
  }
  auto on = change(lan_settings(kLanAddress, "192.168.77.0/27"));  // .1 and .20 inside, .99 outside
  ASSERT_TRUE(on) << static_cast<int>(on.error());
  EXPECT_EQ(lan_send(kDevice, lan_request("GET", "/")).status, 200);

  auto outside = connect_in(lan_->lan_ns(), kStranger, kLanAddress);
  ASSERT_TRUE(outside);
  const auto got = read_raw(outside.get());
  EXPECT_TRUE(got.closed);
  EXPECT_TRUE(got.bytes.empty()) << "closed before a byte of TLS or HTTP: " << got.bytes.size();
}

// The two connection classes have their limits apart: 16 LAN connections that hold their permits
// (their heads in, their bodies still to come), and 16 more that wait in the queue, leave the 33rd
// LAN connection closed at once while 127.0.0.1 is still served, and the reverse.
class LanListenerClasses : public LanListenerOn {
 protected:
  void prepare() override {
    LanListenerOn::prepare();
    transport::Timings t = Running::fast().timings;
    t.request = 20s;  // the holders' bodies may take their time
    timings_ = t;
  }
};

TEST_F(LanListenerClasses, A33rdLanConnectionIsClosedWhileLoopbackIsServedAndTheReverse) {
  ASSERT_TRUE(started_state().active);
  // Heads announcing 10 bytes of body that never come.
  std::string held_head = fmt::format(
      "POST /api/login HTTP/1.1\r\nHost: 192.168.77.1:58443\r\nOrigin: {}\r\nContent-Type: application/json\r\n"
      "Content-Length: 10\r\n\r\n",
      kLanOrigin);
  std::vector<TlsClient> holders;
  for (int i = 0; i < 16; ++i) {
    holders.push_back(TlsClient{connect_in(lan_->lan_ns(), kDevice, kLanAddress)});
    ASSERT_TRUE(holders.back().handshake()) << i;
    ASSERT_GT(SSL_write(holders.back().ssl.get(), held_head.data(), static_cast<int>(held_head.size())), 0);
  }
  // Each head is in once the loopback class's own request shows it is read: give the server a
  // moment by serving loopback first.
  EXPECT_EQ(send("GET", "/").status, 200);
  std::vector<common::UniqueFd> queued;
  for (int i = 0; i < 16; ++i) queued.push_back(connect_in(lan_->lan_ns(), kDevice, kLanAddress));
  auto beyond = connect_in(lan_->lan_ns(), kDevice, kLanAddress);
  ASSERT_TRUE(beyond);
  const auto refused = read_raw(beyond.get());
  EXPECT_TRUE(refused.closed);
  EXPECT_TRUE(refused.bytes.empty());
  EXPECT_EQ(send("GET", "/").status, 200) << "loopback is still served";
  holders.clear();
  queued.clear();

  // The reverse: 16 loopback connections with their heads in and 16 waiting.
  const std::string loopback_head = admin_client::request(
      "POST", "/api/login", kOrigin, "Content-Type: application/json\r\nContent-Length: 10\r\n");
  std::vector<common::UniqueFd> local;
  for (int i = 0; i < 16; ++i) {
    local.push_back(admin_client::connect_from(admin_->port()));
    ASSERT_TRUE(admin_client::send_all(local.back().get(), loopback_head));
  }
  EXPECT_EQ(lan_send(kDevice, lan_request("GET", "/")).status, 200);
  for (int i = 0; i < 16; ++i) local.push_back(admin_client::connect_from(admin_->port()));
  auto last = admin_client::connect_from(admin_->port());
  ASSERT_TRUE(last);
  const auto closed = admin_client::read_to_close(last.get(), 5s);
  EXPECT_TRUE(closed.closed);
  EXPECT_TRUE(closed.bytes.empty());
  EXPECT_EQ(lan_send(kDevice, lan_request("GET", "/")).status, 200) << "the LAN is still served";
}

TEST_F(LanListenerOn, ChangesKeepReplaceOrRefuseTheServer) {
  ASSERT_TRUE(started_state().active);
  const auto first = stored_certificate();
  // Only the subnet: the same server (the same listening socket) and certificate.
  const auto listening = listener_inode(kLanAddress);
  ASSERT_FALSE(listening.empty());
  auto subnet = change(lan_settings(kLanAddress, "192.168.77.0/27"));
  ASSERT_TRUE(subnet) << static_cast<int>(subnet.error());
  EXPECT_EQ(listener_inode(kLanAddress), listening);
  EXPECT_EQ(lan_send(kDevice, lan_request("GET", "/")).status, 200);
  EXPECT_EQ(stored_certificate(), first);
  EXPECT_EQ(lan_state().serving_text, first.certificate_sha256);
  EXPECT_EQ(lan_state().settings.allowed_network, network::parse_ipv4_network("192.168.77.0/27"));
  EXPECT_NE(support::read_text(admin_file("network.toml")).find("192.168.77.0/27"), std::string::npos);

  // Refused settings change nothing.
  const auto saved = support::read_text(admin_file("network.toml"));
  network::Settings network_address = lan_settings("192.168.77.0", "192.168.77.0/24");
  network::Settings off_with_address;
  off_with_address.address = network::parse_ipv4(kLanAddress);
  for (const auto& refused : {network_address, off_with_address}) {
    auto outcome = change(refused);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), network::LanChangeError::Invalid);
    EXPECT_EQ(network::status_of(outcome.error()), 422u);
  }
  // An address another socket holds: code 4, and the old server still answers.
  {
    common::UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto at = admin_client::ipv4("192.168.77.3", 58443);
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(holder.get(), 4), 0);
    auto taken = change(lan_settings("192.168.77.3", "192.168.77.0/24"));
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), network::LanChangeError::BindFailed);
    EXPECT_EQ(network::sentence_of(taken.error()),
              "The LAN address is unavailable or its administration port is already in use. Local administration "
              "remains available.");
  }
  EXPECT_EQ(support::read_text(admin_file("network.toml")), saved);
  EXPECT_EQ(lan_send(kDevice, lan_request("GET", "/")).status, 200);

  // A new address: a new certificate for it, and the old address refused.
  ASSERT_TRUE(change(lan_settings("192.168.77.3", "192.168.77.0/24")));
  const auto moved = stored_certificate();
  EXPECT_EQ(moved.address, *network::parse_ipv4("192.168.77.3"));
  EXPECT_NE(moved.certificate_sha256, first.certificate_sha256);
  EXPECT_EQ(lan_state().serving_text, moved.certificate_sha256);
  EXPECT_FALSE(connect_in(lan_->lan_ns(), kDevice, kLanAddress)) << "the old address is not served";
  auto there = lan_send(kDevice,
                        fmt::format("GET / HTTP/1.1\r\nHost: 192.168.77.3:58443\r\nContent-Length: 0\r\n\r\n"),
                        "192.168.77.3");
  EXPECT_EQ(there.status, 200);

  // Off: the server stops, the state is inactive.
  ASSERT_TRUE(change(network::Settings{}));
  EXPECT_FALSE(lan_state().active);
  EXPECT_FALSE(connect_in(lan_->lan_ns(), kDevice, "192.168.77.3"));
  EXPECT_EQ(support::read_text(admin_file("network.toml")), "enabled = false\n");
}

// A stored certificate whose key belongs to another certificate: replaced, with the warning, and
// the server starts.
class LanListenerMismatch : public LanListenerOn {
 protected:
  void prepare() override {
    LanListenerOn::prepare();
    capture_ = std::make_shared<log::CaptureSink>();
    log::install(*log::Filter::parse("warn"), {});
    log::add_sink(capture_);
    auto one = network::create_certificate(*network::parse_ipv4(kLanAddress));
    auto other = network::create_certificate(*network::parse_ipv4(kLanAddress));
    ASSERT_TRUE(one && other);
    mismatched_ = *one;
    mismatched_.key_pem = other->key_pem;
    support::write_file(admin_file("network-certificate.toml"), network::write_certificate(mismatched_));
  }
  void TearDown() override {
    if (capture_) log::remove_sink(capture_);
  }
  std::shared_ptr<log::CaptureSink> capture_;
  network::Certificate mismatched_;
};

TEST_F(LanListenerMismatch, AKeyThatDoesNotMatchIsReplacedWithAWarning) {
  ASSERT_TRUE(started_state().active) << lan_state().listener_message.value_or("");
  std::size_t warned = 0;
  for (const auto& r : capture_->records()) {
    if (r.message != "replacing LAN administration certificate whose key does not match") continue;
    ++warned;
    EXPECT_EQ(r.target, "ostrevane_host::web_admin::network");
    EXPECT_TRUE(r.fields.empty()) << "nothing of the key";
  }
  EXPECT_EQ(warned, 1u);
  const auto replaced = stored_certificate();
  EXPECT_NE(replaced.certificate_sha256, mismatched_.certificate_sha256);
  EXPECT_EQ(lan_state().serving_text, replaced.certificate_sha256);
  EXPECT_EQ(lan_send(kDevice, lan_request("GET", "/")).status, 200);
}

// The server ending by itself (here: shut down behind the loop's back) leaves LAN administration
// inactive with the listener's sentence; the page is still served on loopback.
TEST_F(LanListenerOn, AServerThatEndsLeavesTheListenerSentence) {
  ASSERT_TRUE(started_state().active);
  on_admin<bool>([](std::shared_ptr<AdminState> s) -> asio::awaitable<bool> {
    // The running server's handle, reached as the loop holds it.
    if (!s->lan->running) co_return false;
    s->lan->running->handle->raise_shutdown();
    co_return true;
  });
  std::optional<network::LanAdministrationState> now;
  for (int i = 0; i < 1000; ++i) {
    now = lan_state();
    if (!now->active) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(now->active);
  EXPECT_EQ(now->listener_message,
            "The LAN administration listener stopped. Local administration remains available.");
  EXPECT_FALSE(connect_in(lan_->lan_ns(), kDevice, kLanAddress));
  EXPECT_EQ(send("GET", "/").status, 200);
  // A change starts it again and clears the sentence.
  ASSERT_TRUE(change(lan_settings(kLanAddress, "192.168.77.0/24")));
  EXPECT_TRUE(lan_state().active);
  EXPECT_FALSE(lan_state().listener_message);
}

// A TLS client that connects and never sends its hello: dropped at the 10 s of the handshake
// bound, and its permit is free again.
TEST_F(LanListenerOn, AHandshakeThatNeverFinishesIsDroppedAtTenSecondsAndFreesItsPermit) {
  ASSERT_TRUE(started_state().active);
  const auto began = std::chrono::steady_clock::now();
  auto silent = connect_in(lan_->lan_ns(), kDevice, kLanAddress);
  ASSERT_TRUE(silent);
  const auto ended = admin_client::read_to_close(silent.get(), 30s);
  const auto lasted = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(ended.closed);
  EXPECT_TRUE(ended.bytes.empty());
  EXPECT_GE(lasted, 9900ms);
  EXPECT_LT(lasted, 25s);
  // The connection's task lets go of its permit as it unwinds, just after the close the client saw.
  std::size_t free = 0;
  for (int i = 0; i < 400 && free != 16; ++i) {
    free = on_admin<std::size_t>([](std::shared_ptr<AdminState> s) -> asio::awaitable<std::size_t> {
      co_return s->limits->network.available();
    });
    if (free != 16) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(free, 16u);
}

}  // namespace lan_listener_test
}  // namespace ostrevane_host::web_admin::supervisor

namespace ostrevane_host::web_admin::supervisor {
namespace lan_listener_test {

// The real administration in admin_test_host, on the host side of a home network; Chromium on the
// LAN side, trusting only the key the host serves, signs in over HTTPS and holds the secure
// cookie, and its live stream follows the run over the LAN (tests/browser/lan_page_test.py drives it).
TEST(LanPage, ChromiumSignsInOverTheLanTrustingOnlyTheServedKey) {
  if (!std::filesystem::exists("/usr/bin/chromium") || !std::filesystem::exists("/usr/bin/chromedriver")) {
    GTEST_SKIP() << "Debian's chromium and chromium-driver are not installed (scripts/setup)";
  }
  auto made = support::HomeLan::create();
  if (!made) GTEST_SKIP() << made.error();
  auto lan = std::move(*made);
  ASSERT_EQ(lan->run_in_host("ip link set lo up"), 0);
  ASSERT_EQ(lan->run_in_lan("ip link set lo up"), 0);
  support::TempDir dir;
  const auto host = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "admin_test_host";
  const auto script = support::source_dir() / "tests" / "browser" / "lan_page_test.py";
  const auto out = dir.path() / "lan_page.out";
  const int status = lan->run_in_lan(fmt::format("/usr/bin/python3 {} {} {} {} > {} 2>&1", script.string(),
                                                 host.string(), lan->host_ns(), dir.path().string(), out.string()));
  const auto said = support::read_text(out);
  EXPECT_EQ(status, 0) << said << "\nhost log:\n"
                       << (std::filesystem::exists(dir.path() / "host.log") ? support::read_text(dir.path() / "host.log")
                                                                            : "");
  EXPECT_NE(said.find("signed in: __Host-ostrevane_admin secure"), std::string::npos) << said;
  EXPECT_NE(said.find("live over the LAN"), std::string::npos) << said;
}

}  // namespace lan_listener_test
}  // namespace ostrevane_host::web_admin::supervisor
