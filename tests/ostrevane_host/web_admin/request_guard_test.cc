#include "ostrevane_host/web_admin/request_guard.h"

#include <array>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ostrevane_host/web_admin/router.h"
#include "ostrevane_host/web_admin/transport.h"

namespace ostrevane_host::web_admin {
namespace web_admin_request_guard_test {

using authentication::CookieSecurity;
const network::Ipv4 kLoopback{{127, 0, 0, 1}};
const network::Ipv4 kLanPeer{{192, 168, 1, 20}};

// The LAN listener serving 192.168.1.10 for 192.168.1.0/24, or stopped with the same settings.
void serve_lan(network::LanState& lan, bool serving) {
  network::Settings settings{true, network::Ipv4{{192, 168, 1, 10}}, network::Ipv4Network{network::Ipv4{{192, 168, 1, 0}}, 24}};
  ASSERT_TRUE(network::store_lan_state(lan, settings, serving ? std::optional<std::string>("ab12") : std::nullopt,
                                       std::nullopt));
}

GuardedRequest get(std::string_view host) {
  return {11, RemoteAddress(kLoopback), "GET", "/api/status", host, std::nullopt, CookieSecurity::Plain};
}

TEST(RequestGuard, HostValuesOfTheLoopbackListener) {
  network::LanState lan;
  const struct {
    std::string_view host;
    bool allowed;
  } cases[] = {{"127.0.0.1:58443", true}, {"localhost:58443", true}, {"localhost", false},
               {"127.0.0.1:058443", false}, {"127.0.0.1:+58443", false}, {"127.0.0.1:584430", false},
               {"[::1]:58443", false}, {"LOCALHOST:58443", false}, {"127.0.0.1:58444", false},
               {"rebind.example:58443", false}, {"192.168.1.10:58443", false}, {":58443", false}};
  for (const auto& c : cases) EXPECT_EQ(host_header_allowed(lan, 58443, c.host), c.allowed) << c.host;
  serve_lan(lan, true);
  EXPECT_TRUE(host_header_allowed(lan, 58443, "192.168.1.10:58443"));
  EXPECT_FALSE(host_header_allowed(lan, 58443, "192.168.1.11:58443"));
  serve_lan(lan, false);  // still enabled in its settings, but no longer serving
  EXPECT_FALSE(host_header_allowed(lan, 58443, "192.168.1.10:58443"));
}

TEST(RequestGuard, SourcesFollowTheServingLanListener) {
  network::LanState lan;
  EXPECT_TRUE(source_allowed(lan, kLoopback));
  EXPECT_FALSE(source_allowed(lan, network::Ipv4{{127, 0, 0, 2}}));
  EXPECT_FALSE(source_allowed(lan, std::nullopt)) << "IPv6, the loopback included";
  EXPECT_FALSE(source_allowed(lan, kLanPeer));
  serve_lan(lan, true);
  EXPECT_TRUE(source_allowed(lan, kLanPeer));
  EXPECT_TRUE(source_allowed(lan, network::Ipv4{{192, 168, 1, 255}}));
  EXPECT_FALSE(source_allowed(lan, network::Ipv4{{192, 168, 2, 1}}));
  serve_lan(lan, false);
  EXPECT_FALSE(source_allowed(lan, kLanPeer));
  // A broken state refuses everything but 127.0.0.1, which needs no lock.
  serve_lan(lan, true);
  lan.broken = true;
  EXPECT_FALSE(source_allowed(lan, kLanPeer));
  EXPECT_TRUE(source_allowed(lan, kLoopback));
  EXPECT_FALSE(host_header_allowed(lan, 58443, "192.168.1.10:58443"));
}

TEST(RequestGuard, RefusalsInTheirOrder) {
  network::LanState lan;
  auto refusal = [&](GuardedRequest r) {
    auto admitted = admit_request(r, lan, 58443);
    return admitted ? 0u : admitted.error();
  };
  auto r = get("127.0.0.1:58443");
  EXPECT_EQ(refusal(r), 0u);
  r.version = 20;
  r.host = std::nullopt;  // the version comes first
  EXPECT_EQ(refusal(r), 505u);
  r = get("127.0.0.1:58443");
  r.version = 10;
  EXPECT_EQ(refusal(r), 0u);
  r.remote = std::nullopt;
  EXPECT_EQ(refusal(r), 403u);
  r = get("127.0.0.1:58443");
  r.remote = RemoteAddress(network::Ipv4{{127, 0, 0, 2}});
  EXPECT_EQ(refusal(r), 403u);
  r = get("127.0.0.1:58443\t");
  EXPECT_EQ(refusal(r), 421u);
  r = get("127.0.0.1:58443\x01");
  EXPECT_EQ(refusal(r), 421u);
  r = get("127.0.0.1:58443");
  r.host = std::nullopt;
  EXPECT_EQ(refusal(r), 421u);
  r = get("127.0.0.1:58443");
  r.security = std::nullopt;
  EXPECT_EQ(refusal(r), 500u);

  // Every method but GET needs the origin that repeats the Host value exactly.
  r = get("127.0.0.1:58443");
  r.method = "POST";
  EXPECT_EQ(refusal(r), 403u);
  r.origin = "http://localhost:58443";
  EXPECT_EQ(refusal(r), 403u);
  r.origin = "http://127.0.0.1:58443";
  EXPECT_EQ(refusal(r), 0u);
  r.security = CookieSecurity::Secure;
  EXPECT_EQ(refusal(r), 403u);
  r.method = "DELETE";
  r.security = CookieSecurity::Plain;
  EXPECT_EQ(refusal(r), 0u);
  r.method = "GET";
  r.origin = "http://evil.example";  // a GET's origin is not looked at
  EXPECT_EQ(refusal(r), 0u);

  // A LAN POST over the secure listener.
  serve_lan(lan, true);
  GuardedRequest lan_post{11, RemoteAddress(kLanPeer), "POST", "/api/login", "192.168.1.10:58443",
                          "https://192.168.1.10:58443", CookieSecurity::Secure};
  EXPECT_EQ(refusal(lan_post), 0u);
  lan_post.origin = "http://192.168.1.10:58443";
  EXPECT_EQ(refusal(lan_post), 403u);
}

TEST(RequestGuard, DeadlinesPolicyAndAnswerHeaders) {
  network::LanState lan;
  auto r = get("localhost:58443");
  for (auto [target, deadline] : {std::pair{"/api/firewall", kFirewallDeadline},
                                  std::pair{"/api/firewall?x=1", kFirewallDeadline},
                                  std::pair{"/api/firewall/", kHandlerDeadline}, std::pair{"/api/network", kHandlerDeadline}}) {
    r.target = target;
    EXPECT_EQ(admit_request(r, lan, 58443)->deadline, deadline) << target;
  }
  auto admitted = admit_request(r, lan, 58443);
  EXPECT_FALSE(admitted->post);
  auto headers = answer_headers(404, *admitted);
  ASSERT_TRUE(headers);
  ASSERT_EQ(headers->size(), 5u);
  EXPECT_EQ((*headers)[0], (std::pair<std::string_view, std::string>{"Connection", "close"}));
  EXPECT_EQ((*headers)[4].second,
            "default-src 'self'; connect-src 'self' ws://localhost:58443; script-src 'self'; style-src 'self'; "
            "object-src 'none'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
  EXPECT_EQ(answer_headers(101, *admitted)->front().first, "Cache-Control") << "an upgrade keeps its connection";
  admitted->policy += "\x7f";
  EXPECT_EQ(answer_headers(200, *admitted).error(), 500u);
}

TEST(AdminRouter, RoutesExactPathsAndListsTheMethodsOfAKnownPath) {
  auto router = build_admin_router(nullptr, CookieSecurity::Plain);
  auto handler = [&](std::string_view method, std::string_view path) -> std::optional<Handler> {
    auto m = router.route(method, path);
    if (auto* r = std::get_if<Route>(&m)) return r->handler;
    return std::nullopt;
  };
  EXPECT_EQ(handler("GET", "/"), Handler::IndexPage);
  EXPECT_EQ(handler("HEAD", "/admin.js"), Handler::AdminJs);
  EXPECT_EQ(handler("POST", "/api/devices/pairing"), Handler::StartPairing);
  EXPECT_EQ(handler("GET", "/api/devices/pairing"), Handler::GetPairing);
  EXPECT_EQ(handler("POST", "/api/devices/pairing/decision"), Handler::DecidePairing);
  EXPECT_EQ(handler("POST", "/api/firewall"), Handler::SetFirewall);
  auto removal = router.route("POST", "/api/devices/AbC-1/remove");
  ASSERT_TRUE(std::holds_alternative<Route>(removal));
  EXPECT_EQ(std::get<Route>(removal).handler, Handler::RemoveDevice);
  EXPECT_EQ(std::get<Route>(removal).identity, "AbC-1");
  for (auto path : {"/api/status/", "/api/devices/a/b/remove", "/api/devices//remove", "/index.html", "/API/status", ""}) {
    EXPECT_TRUE(std::holds_alternative<NotFound>(router.route("GET", path))) << path;
  }
  const struct {
    std::string_view method, path, allow;
  } refused[] = {{"GET", "/api/login", "POST"},
                 {"POST", "/", "GET,HEAD"},
                 {"DELETE", "/api/devices/pairing", "POST,GET,HEAD"},
                 {"PUT", "/api/network", "GET,HEAD,POST"},
                 {"GET", "/api/devices/x/remove", "POST"}};
  for (const auto& c : refused) {
    auto m = router.route(c.method, c.path);
    ASSERT_TRUE(std::holds_alternative<MethodNotAllowed>(m)) << c.path;
    EXPECT_EQ(std::get<MethodNotAllowed>(m).allow, c.allow) << c.path;
  }
}

TEST(ConnectionAdmission, ClassesPermitsAndQueues) {
  network::LanState lan;
  auto limits = transport::new_connection_limits();
  EXPECT_EQ(transport::connection_class(network::Ipv4{{127, 9, 9, 9}}, false), transport::ConnectionClass::Loopback);
  EXPECT_EQ(transport::connection_class(std::nullopt, true), transport::ConnectionClass::Loopback);
  EXPECT_EQ(transport::connection_class(std::nullopt, false), transport::ConnectionClass::Network);
  EXPECT_EQ(transport::connection_class(kLanPeer, false), transport::ConnectionClass::Network);

  int evicted = 0, granted = 0;
  auto admit = [&](const network::Ipv4& address) {
    return transport::admit_connection(*limits, lan, address, false, [&] { ++evicted; }, [&] { ++granted; });
  };
  EXPECT_EQ(admit(network::Ipv4{{127, 0, 0, 2}}).error().text(), "administration source address refused");
  // Sixteen requests being served hold the class; sixteen more wait; the next is refused.
  std::vector<transport::ConnectionPermits::Permit> held, waiting;
  for (int i = 0; i < 16; ++i) {
    held.push_back(*admit(kLoopback));
    held.back().head_complete();
  }
  for (int i = 0; i < 16; ++i) {
    waiting.push_back(*admit(kLoopback));
    EXPECT_TRUE(waiting.back().waiting() && !waiting.back().held()) << i;
  }
  EXPECT_EQ(admit(kLoopback).error().text(), "administration connection capacity reached");
  serve_lan(lan, true);
  auto lan_peer = admit(kLanPeer);
  ASSERT_TRUE(lan_peer);
  EXPECT_TRUE(lan_peer->held()) << "the network class has its own permits";
  held.pop_back();
  EXPECT_TRUE(waiting.front().held()) << "the freed permit passed to the first waiting";
  EXPECT_EQ(granted, 1);
  EXPECT_EQ(evicted, 0);
  EXPECT_EQ(limits->loopback.waiting(), 15u);
  EXPECT_TRUE(admit(kLoopback)->waiting()) << "a place in the queue came free with it";
}

// A full class of three: which holder, if any, a newcomer takes its permit from; one that finds
// none to take waits.
TEST(ConnectionAdmission, ANewcomerTakesThePermitOfTheLongestHeadWaitOnceItIsASecondOld) {
  using std::chrono::milliseconds;
  struct Holder {
    int admitted_ms;
    bool head_complete;
  };
  const struct {
    const char* name;
    std::array<Holder, 3> holders;
    int newcomer_ms;
    int evicted;  // the holder closed for the newcomer; -1: the newcomer waits
  } cases[] = {
      {"all still waiting, the oldest for 1 s", {{{0, false}, {100, false}, {200, false}}}, 1000, 0},
      {"all still waiting, the oldest for 999 ms", {{{0, false}, {100, false}, {200, false}}}, 999, -1},
      {"the oldest is served: the next waiting one", {{{0, true}, {100, false}, {200, false}}}, 1100, 1},
      {"served ones are old, the waiting one young", {{{0, true}, {100, true}, {500, false}}}, 1400, -1},
      {"every head complete (served or live)", {{{0, true}, {1, true}, {2, true}}}, 600000, -1},
      {"the longest wait, not the first admitted", {{{0, true}, {300, false}, {100, false}}}, 1200, 2},
  };
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  for (const auto& c : cases) {
    auto now = start;
    transport::ConnectionPermits permits(3, 16, [&] { return now; });
    std::vector<int> closed;
    std::vector<transport::ConnectionPermits::Permit> held;
    for (int i = 0; i < 3; ++i) {
      now = start + milliseconds(c.holders[i].admitted_ms);
      held.push_back(*permits.try_admit([&closed, i] { closed.push_back(i); }));
      if (c.holders[i].head_complete) held.back().head_complete();
    }
    now = start + milliseconds(c.newcomer_ms);
    auto newcomer = permits.try_admit([] {});
    ASSERT_TRUE(newcomer) << c.name;
    EXPECT_EQ(newcomer->held(), c.evicted >= 0) << c.name;
    EXPECT_EQ(newcomer->waiting(), c.evicted < 0) << c.name;
    EXPECT_EQ(closed, c.evicted >= 0 ? std::vector<int>{c.evicted} : std::vector<int>{}) << c.name;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(held[i].held(), i != c.evicted) << c.name << " holder " << i;
    EXPECT_EQ(permits.available(), 0u) << c.name;
  }
}

// Without a queue: the permit moves, the closed connection's end frees nothing, the newcomer has
// its own second, and only a connection that ends frees a permit.
TEST(ConnectionAdmission, ATakenPermitMovesAndOnlyAnEndedConnectionFreesOne) {
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto now = t0;
  const auto at = [&](double seconds) {
    now = t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  };
  transport::ConnectionPermits permits(2, 0, [&] { return now; });
  int first_closed = 0, second_closed = 0, third_closed = 0;
  auto first = permits.try_admit([&] { ++first_closed; });
  at(0.5);
  auto second = permits.try_admit([&] { ++second_closed; });
  ASSERT_TRUE(first && second);
  at(1.2);
  auto third = permits.try_admit([&] { ++third_closed; });
  ASSERT_TRUE(third);
  EXPECT_EQ(first_closed, 1);
  first.reset();  // the closed connection's coroutine ends
  EXPECT_EQ(permits.available(), 0u) << "its permit went to the third";
  // The second is the longest wait: a fourth takes its permit. The third and fourth are both
  // younger than a second: a fifth at the same moment is refused (no queue).
  at(1.5);
  auto fourth = permits.try_admit([] {});
  ASSERT_TRUE(fourth);
  EXPECT_EQ(second_closed, 1);
  EXPECT_FALSE(permits.try_admit([] {}));
  third->head_complete();
  fourth->head_complete();  // both being served from here on
  at(60);
  EXPECT_FALSE(permits.try_admit([] {})) << "no head wait left to take";
  third.reset();  // its answer written, the connection closes
  auto fifth = permits.try_admit([] {});
  ASSERT_TRUE(fifth) << "a free permit";
  EXPECT_TRUE(fourth->held()) << "taken from nobody";
  EXPECT_EQ(third_closed, 0);
  fourth->release();
  fourth->release();  // twice: nothing more
  EXPECT_EQ(permits.available(), 1u);
}

// A class of two permits and two places in its queue, on a clock the test moves; connections are
// numbered in admission order, and what the class does to them is logged.
class PermitQueue : public ::testing::Test {
 protected:
  using Permit = transport::ConnectionPermits::Permit;
  Permit admit() {
    const int id = next_++;
    auto permit = permits_.try_admit([this, id] { log_.push_back("close " + std::to_string(id)); },
                                     [this, id] { log_.push_back("grant " + std::to_string(id)); });
    EXPECT_TRUE(permit) << "connection " << id;
    return std::move(*permit);
  }
  void at_ms(int ms) { now_ = t0_ + std::chrono::milliseconds(ms); }
  std::vector<std::string> log() { return std::exchange(log_, {}); }
  std::chrono::steady_clock::time_point ms(int ms) const { return t0_ + std::chrono::milliseconds(ms); }

  const std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::chrono::steady_clock::time_point now_ = t0_;
  transport::ConnectionPermits permits_{2, 2, [this] { return now_; }};
  std::vector<std::string> log_;
  int next_ = 0;
};

using Log = std::vector<std::string>;

// Freed permits go to the waiting connections first come, first served; one that leaves the
// queue is passed over and never granted; the queue has its bound.
TEST_F(PermitQueue, FreedPermitsGoToTheWaitingInArrivalOrderAndOneThatLeftIsPassedOver) {
  auto c0 = admit(), c1 = admit();
  c0.head_complete();
  c1.head_complete();  // both being served: nothing to take
  auto c2 = admit(), c3 = admit();
  EXPECT_TRUE(c2.waiting() && c3.waiting());
  EXPECT_FALSE(permits_.try_admit([] {}, [] {})) << "the queue is full";
  EXPECT_EQ(permits_.next_take_at(), std::nullopt) << "only a freed permit serves the queue";
  c2.release();  // its client went away
  EXPECT_EQ(permits_.waiting(), 1u);
  auto c4 = admit();
  EXPECT_TRUE(c4.waiting()) << "a place came free";
  at_ms(60000);
  c0.release();
  EXPECT_EQ(log(), (Log{"grant 3"}));
  EXPECT_TRUE(c3.held());
  EXPECT_TRUE(c4.waiting());
  EXPECT_EQ(permits_.available(), 0u);
  c3.release();  // granted and done at once: the next in line
  EXPECT_EQ(log(), (Log{"grant 4"}));
  EXPECT_TRUE(c4.held());
  c1.release();
  c4.release();
  EXPECT_EQ(log(), Log{});
  EXPECT_EQ(permits_.available(), 2u);
  EXPECT_EQ(permits_.waiting(), 0u);
}

// The first waiting connection takes a head-less holder's permit when that one turns a second
// old, not before; the granted one has its own second, and one whose head is already in keeps its
// permit for good.
TEST_F(PermitQueue, TheFirstWaitingTakesAHeadWaitWhenItTurnsASecondOld) {
  auto c0 = admit();
  at_ms(300);
  auto c1 = admit();
  at_ms(500);
  auto c2 = admit();
  c2.head_complete();  // its head came while it waited
  at_ms(600);
  auto c3 = admit();
  EXPECT_EQ(permits_.next_take_at(), ms(1000));
  at_ms(999);
  permits_.advance();
  EXPECT_EQ(log(), Log{});
  EXPECT_TRUE(c2.waiting());
  at_ms(1000);
  permits_.advance();
  EXPECT_EQ(log(), (Log{"close 0", "grant 2"}));
  EXPECT_FALSE(c0.held() || c0.waiting());
  EXPECT_TRUE(c2.held());
  EXPECT_EQ(permits_.next_take_at(), ms(1300)) << "c1; c2 has its head";
  at_ms(1350);  // late: taken when next looked at
  auto c4 = admit();
  EXPECT_EQ(log(), (Log{"close 1", "grant 3"})) << "the waiting one first, not the newcomer";
  EXPECT_TRUE(c4.waiting());
  EXPECT_EQ(permits_.next_take_at(), ms(2350)) << "c3's own second from its grant";
  at_ms(100000);
  c3.head_complete();
  EXPECT_EQ(permits_.next_take_at(), std::nullopt);
  permits_.advance();
  EXPECT_TRUE(c4.waiting()) << "requests being served keep their permits";
  c0.release();  // the taken connection's end frees nothing
  EXPECT_TRUE(c4.waiting());
  c2.release();
  EXPECT_EQ(log(), (Log{"grant 4"}));
}

}  // namespace web_admin_request_guard_test
}  // namespace ostrevane_host::web_admin
