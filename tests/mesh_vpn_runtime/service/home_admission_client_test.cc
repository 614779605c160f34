// A Home client's admission run against a stand-in engine on a hand-moved clock: the sends of a
// host that never answers, what a forged answer and a refusal do, a changed policy, and the ends
// of the wait (a stop, a revocation, the lane gone).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/log.h"
#include "common/rt/runtime.h"
#include "common/rt/watch.h"
#include "mesh_vpn/service/home_client.h"
#include "mesh_vpn/home_policy.h"
#include "mesh_vpn/status.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "support/test_clock.h"

namespace mesh_vpn::service::home {
namespace home_admission_client_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using admission::home_authorization::AdmittedEndpoint;
using admission::home_authorization::SessionKey;
using Bytes = std::vector<std::uint8_t>;
using Message = mesh::engine::MeshIncomingMessage;

// Repeats one byte through the whole key, so two keys differ exactly when their fill differs:
// key(0x22) can never pass for key(0x11).
SessionKey key(std::uint8_t fill) {
  SessionKey k{};
  k.fill(fill);
  return k;
}

// The host's live session is the one under key 0x11; the client's sends and drops are recorded.
class FakeMesh final : public ClientMesh {
 public:
  FakeMesh(std::shared_ptr<support::TestClock> clock, std::string host) : clock_(std::move(clock)), host_(std::move(host)) {}
  // Plays the engine's lookup of the live session behind a delivery. Name and key must both match,
  // which lets a test forge either one alone and expect the answer to be turned away.
  common::Result<AdmittedEndpoint, VpnError> home_sender_endpoint(std::string_view sender,
                                                                 const SessionKey& k) const override {
    if (sender != host_ || k != key(0x11))
      return std::unexpected(VpnError::security("Home payload has no matching live authenticated endpoint"));
    // The deadline is read from the test clock, so it comes nearer only when a test advances that
    // clock. One hour is far beyond the 80 seconds that the longest wait here moves through.
    return AdmittedEndpoint{.deadline = clock_->now() + 1h, .session_key = k, .link = nullptr};
  }
  common::Result<void, VpnError> check_home_endpoint(const AdmittedEndpoint&) const override { return {}; }
  // Records the send and succeeds at once without producing an answer. Whatever the client hears
  // back comes from the test through Harness::deliver, so a test that delivers nothing plays a
  // silent host.
  asio::awaitable<common::Result<void, VpnError>> send_request(Bytes frame, bool first) override {
    {
      // The lock covers the recording alone and is released before the notify, so a test thread
      // woken in request() can take the mutex straight away.
      std::lock_guard lock(mutex_);
      sends.push_back({clock_->now(), first, *wire::control::home_request_of(frame)});
    }
    arrived_.notify_all();
    co_return common::Result<void, VpnError>{};
  }
  // Counted and nothing more. The counters are atomic because the runtime's worker raises them
  // while the test thread reads them.
  common::Result<void, VpnError> drop_host_session() override {
    ++drops;
    return {};
  }
  void host_answered() override { ++answered; }
  void mark_connected() override {}

  struct Send {
    std::chrono::steady_clock::time_point at;
    bool first;
    HomeControlMessage request;
  };
  // The request of the `n`th send (from 1), once it went.
  HomeAdmissionRequest request(std::size_t n) {
    // Waits in real time, since the send comes from the worker thread. The predicate also covers a
    // send made before the wait began. If none comes in ten seconds the expectation fails and at()
    // throws rather than reading past the end. The request is returned as a copy, so it stays
    // valid while `sends` grows.
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(arrived_.wait_for(lock, 10s, [&] { return sends.size() >= n; }));
    return std::get<HomeAdmissionRequest>(sends.at(n - 1).request);
  }
  // Written under the mutex. Tests read it directly only after the admission's result is ready,
  // when no further send can be appended; before that they go through request().
  std::vector<Send> sends;
  std::atomic<int> drops{0};
  std::atomic<int> answered{0};

 private:
  std::shared_ptr<support::TestClock> clock_;
  std::string host_;
  std::mutex mutex_;
  std::condition_variable arrived_;
};

// A home-only grant the encoder takes: with strict DNS it carries the virtual resolvers and
// their host routes.
HomeAdmissionAccepted acceptance(const HomeAdmissionRequest& request) {
  const auto resolvers = home_policy::virtual_dns_endpoints();
  std::vector<common::ip_network::IpNetwork> routes{*common::ip_network::parse_network("192.168.77.0/24")};
  std::vector<common::ip_network::IpAddress> virtual_dns;
  // Without strict DNS the grant has the one LAN route and no resolvers. With it there are three
  // routes, the LAN plus a /32 for the IPv4 resolver and a /128 for the IPv6 one, and both
  // resolvers are listed.
  if (request.strict_dns) {
    routes.push_back(common::ip_network::IpNetwork{resolvers[0], 32});
    routes.push_back(common::ip_network::IpNetwork{resolvers[1], 128});
    virtual_dns.assign(resolvers.begin(), resolvers.end());
  }
  // Attempt, mode and DNS policy are taken from the request, so the client gets back the very
  // policy it asked for. A test that wants a mismatch alters the returned value before encoding
  // it.
  return HomeAdmissionAccepted{.attempt_id = request.attempt_id,
                               .session_id = *HomeSessionId::create(std::array<std::uint8_t, 16>{7, 7, 7}),
                               .policy_generation = 3,
                               .mode = request.mode,
                               .dns_policy = request.strict_dns ? HomeDnsPolicy::StrictHome : HomeDnsPolicy::CurrentNetwork,
                               .routes = std::move(routes),
                               .virtual_dns = std::move(virtual_dns),
                               .tunnel_ipv4 = {10, 77, 0, 2},
                               .tunnel_ipv6 = {0xfd, 0x77, 0xa7, 0xc1, 0x5e, 0x3b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
                               .home_internet = HomeInternetStatus::RefusedHostLanOnly};
}

// Everything one admission run needs, built anew for each instance. The initializers run in
// declaration order and some use earlier members (`mesh` takes `clock` and `host`, `control` fills
// `lane`), so members can't be reordered freely.
struct Harness {
  std::unique_ptr<common::rt::Runtime> runtime =
      common::rt::Runtime::create({.name = "home-admission-test", .worker_threads = 1, .blocking_threads = 1}).value();
  std::shared_ptr<support::TestClock> clock = std::make_shared<support::TestClock>();
  // One string serves as the configured gateway identity, the name FakeMesh accepts and the
  // default sender of deliver(). They have to agree, or a genuine answer would find no endpoint.
  std::string host = relay_lib::crypto::asymmetric::generate_signing_key().second.text();
  std::shared_ptr<FakeMesh> mesh = std::make_shared<FakeMesh>(clock, host);
  std::shared_ptr<status::VpnRuntimeState> status = status::VpnRuntimeState::create();
  common::rt::CancellationToken token;
  std::optional<common::rt::BoundedSender<Message>> lane;
  // Splits the channel: the sending half stays in `lane`, the receiving half becomes this member.
  // `lane` must be declared first; declared later, its own initialization would come after the
  // emplace and lose the sender. Resetting `lane` is how a test closes the stream.
  common::rt::Receiver<Message> control = [this] {
    auto [tx, rx] = common::rt::bounded_channel<Message>(16);
    lane.emplace(std::move(tx));
    return std::move(rx);
  }();
  std::shared_ptr<common::log::CaptureSink> capture = std::make_shared<common::log::CaptureSink>();

  Harness() {
    common::log::install(*common::log::Filter::parse("info"), {});
    common::log::add_sink(capture);
  }
  // The token is cancelled first so that a pending admission can end, then the runtime is shut
  // down while the members still exist, because the admission holds a pointer to `control`. The
  // sink goes last and so still sees what is logged during the shutdown.
  ~Harness() {
    token.cancel();
    runtime->shutdown(5s);
    common::log::remove_sink(capture);
  }
  config::ValidatedConfig config() {
    auto c = config::AppConfig::default_config();
    c.mode = config::VpnMode::Client;
    c.gateway_identity = host;
    c.home_client = config::HomeClientProfile{};
    auto checked = config::ValidatedConfig::check(std::move(c));
    EXPECT_TRUE(checked) << checked.error().text();
    return *checked;
  }
  // The admission's result, once it ended (wrapped: the result has no empty state).
  struct Admitting {
    std::future<std::optional<common::Result<ClientAdmission, VpnError>>> future;
    std::future_status wait_for(std::chrono::seconds limit) { return future.wait_for(limit); }
    // Consumes the future, so it can be called once per admission. Tests check wait_for() first,
    // so that a hung admission fails the test instead of blocking here.
    common::Result<ClientAdmission, VpnError> get() { return *future.get(); }
  };
  Admitting admit() {
    // Captures nothing on purpose: the coroutine goes on after admit() has returned and this
    // closure is gone, so the task has to travel in the coroutine's own parameter.
    auto wrapped = [](asio::awaitable<common::Result<ClientAdmission, VpnError>> task)
        -> asio::awaitable<std::optional<common::Result<ClientAdmission, VpnError>>> { co_return co_await std::move(task); };
    // A named value: g++ 12 destroys a braced temporary handed to a coroutine twice.
    ClientAdmissionInputs inputs{.config = config(),
                                 .mesh = mesh,
                                 .control = &control,
                                 .token = token,
                                 .status = status,
                                 .sharing = std::nullopt,
                                 .clock = clock};
    // Returns as soon as the coroutine is spawned; the admission then runs on the single worker
    // thread while the test thread drives the clock and the lane.
    return Admitting{asio::co_spawn(runtime->executor(), wrapped(admit_client(std::move(inputs))), asio::use_future)};
  }
  // Puts one message on the control lane as if the engine had received it. An empty `k` means a
  // delivery without a session, and an empty `from` means the host itself. The send doesn't wait,
  // and a failed assertion here leaves only this function, not the calling test.
  void deliver(Bytes payload, std::optional<SessionKey> k, std::optional<std::string> from = std::nullopt) {
    const std::string sender = from.value_or(host);
    ASSERT_TRUE(lane->try_send(Message{.sender = sender,
                                       .payload = std::move(payload),
                                       .session_key = k,
                                       .receive_phase = std::nullopt}));
  }
  // The returned pointers point into `all`, which the caller must keep alive. Calling again with
  // the same vector replaces the records and leaves earlier pointers dangling, so read one result
  // before asking for the next.
  std::vector<const common::log::CaptureSink::Record*> events(std::string_view message, std::vector<common::log::CaptureSink::Record>& all) {
    all = capture->records();
    std::vector<const common::log::CaptureSink::Record*> found;
    for (auto& r : all)
      if (r.message == message) found.push_back(&r);
    return found;
  }
};

struct AdmissionFixture : ::testing::Test, Harness {};

TEST_F(AdmissionFixture, ASilentHostGetsFourAttemptsOfSendsEveryFiveSecondsThenHomeIsNotResponding) {
  const auto start = clock->now();
  auto admitted = admit();
  for (int step = 0; step < 16; ++step) {
    // The clock may move only once the client sleeps on its five-second timer. Advancing earlier
    // would let the client start that timer from the later time, and the send times checked below
    // would shift.
    ASSERT_TRUE(clock->wait_for_sleeper(clock->now() + 5s)) << step;
    clock->advance(5s);
  }
  ASSERT_EQ(admitted.wait_for(10s), std::future_status::ready);
  auto ended = admitted.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "Home is not responding. Check that your home host is running and connected.");
  ASSERT_EQ(mesh->sends.size(), 16u);
  for (std::size_t i = 0; i < 16; ++i) {
    // Send 0 goes at 0 s, send 3 at 15 s and send 15 at 75 s. The sixteenth advance, to 80 s,
    // brings no further send but the end of the admission.
    EXPECT_EQ(mesh->sends[i].at - start, std::chrono::seconds(5 * i)) << i;
    EXPECT_EQ(mesh->sends[i].first, i == 0) << "the evidence's first flag: until one send succeeded";
  }
  // Sixteen sends make four attempts, and the count of drops equals the count of timed-out
  // attempts checked below.
  EXPECT_EQ(mesh->drops.load(), 4);
  std::vector<common::log::CaptureSink::Record> all;
  auto timeouts = events("Home admission response timed out", all);
  ASSERT_EQ(timeouts.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(*timeouts[i]->field("attempt"), std::to_string(i + 1));
  // This refills `all`, so `timeouts` must not be used from here on.
  EXPECT_EQ(events("Home host did not answer the admission request", all).size(), 1u);
  EXPECT_FALSE(status->home_internet());
}

// Anyone may put the host's name on a delivery without a session: such an answer is never taken.
// The host's refusal asking for a reconnect makes the next request a Replace; its acceptance is
// installed.
TEST_F(AdmissionFixture, AForgedAnswerIsDiscardedAReconnectBecomesAReplaceAndTheHostsAcceptanceIsInstalled) {
  auto admitted = admit();
  const HomeAdmissionRequest first = mesh->request(1);
  EXPECT_EQ(first.operation, HomeOperation::Initial);
  // All three forgeries carry the right attempt id and a valid grant, so only the endpoint lookup
  // can tell them from the real answer: the first has no key, the second a wrong key, the third
  // the right key under another name. The lane keeps their order, so they are dealt with before
  // the refusal that follows.
  deliver(*wire::control::encode_home_accepted(acceptance(first)), std::nullopt);
  deliver(*wire::control::encode_home_accepted(acceptance(first)), key(0x22));
  deliver(*wire::control::encode_home_accepted(acceptance(first)), key(0x11), "someone-else");
  const auto current = *HomeSessionId::create(std::array<std::uint8_t, 16>{9});
  deliver(*wire::control::encode_home_rejected(
              HomeAdmissionRejection{.attempt_id = first.attempt_id,
                                     .reason = {.kind = HomeRefusalReason::Kind::ReconnectRequired},
                                     .message = "reconnect",
                                     .current_session_id = current,
                                     .policy_generation = 5}),
          key(0x11));
  // The test clock has not moved, so this second request is the reaction to the refusal and not a
  // timed resend. It has to quote the session id and the policy generation 5 that the refusal
  // carried.
  const HomeAdmissionRequest second = mesh->request(2);
  EXPECT_EQ(second.operation, HomeOperation::Replace);
  EXPECT_EQ(second.session_id, current);
  EXPECT_EQ(second.known_policy_generation, 5u);
  EXPECT_NE(second.attempt_id, first.attempt_id);
  EXPECT_EQ(mesh->drops.load(), 0) << "a retried refusal keeps the peer session";
  deliver(*wire::control::encode_home_accepted(acceptance(second)), key(0x11));
  ASSERT_EQ(admitted.wait_for(10s), std::future_status::ready);
  auto ended = admitted.get();
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_EQ(ended->accepted.tunnel_ipv4, (std::array<std::uint8_t, 4>{10, 77, 0, 2}));
  EXPECT_TRUE(ended->authorization.revalidate());
  EXPECT_EQ(status->home_internet(), HomeInternetStatus::RefusedHostLanOnly);
  // The refusal and the final acceptance are counted; the three forgeries are not.
  EXPECT_EQ(mesh->answered.load(), 2);
}

TEST_F(AdmissionFixture, AnAcceptanceOfAnotherPolicyFailsAndInstallsNothing) {
  auto admitted = admit();
  const HomeAdmissionRequest first = mesh->request(1);
  // Mode, DNS policy, routes and home networks are changed together so that the grant is
  // consistent in itself and can be encoded. What is left to object to is its difference from the
  // request.
  auto changed = acceptance(first);
  changed.mode = config::HomeConnectionMode::HomeInternet;
  changed.dns_policy = HomeDnsPolicy::HostFallback;
  changed.routes = {*common::ip_network::parse_network("0.0.0.0/0"), *common::ip_network::parse_network("::/0")};
  changed.home_networks = {*common::ip_network::parse_network("192.168.77.0/24")};
  // Sent under the live key, so the answer passes the endpoint lookup and the failure comes from
  // the comparison of policies.
  deliver(*wire::control::encode_home_accepted(changed), key(0x11));
  ASSERT_EQ(admitted.wait_for(10s), std::future_status::ready);
  auto ended = admitted.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "security validation failed: Home host changed the requested policy");
  EXPECT_FALSE(status->home_internet());
  std::vector<common::log::CaptureSink::Record> all;
  EXPECT_TRUE(events("Home admission accepted", all).empty());
}

TEST_F(AdmissionFixture, TheWaitEndsOnAStopARevocationOrTheLaneGoneAndAFinalRefusalEndsIt) {
  // Each case names an event, how to cause it once the first request is out, and a piece of the
  // error text it must lead to. The text is searched for, not compared whole.
  const struct {
    std::string_view name;
    std::function<void(Harness&, const HomeAdmissionRequest&)> act;
    std::string expected;
  } cases[] = {
      {"stop", [](Harness& f, const HomeAdmissionRequest&) { f.token.cancel(); },
       "service state error: Home preparation cancelled"},
      {"revoked", [](Harness& f, const HomeAdmissionRequest&) { f.status->set_relay_revoked(true); },
       "Ostrevane no longer allows this device on this home"},
      {"lane gone", [](Harness& f, const HomeAdmissionRequest&) { f.lane.reset(); },
       "mesh transport error: Home response stream closed"},
      {"refused",
       [](Harness& f, const HomeAdmissionRequest& r) {
         // Unlike the reconnect refusal, this reason is not retried: the host's message becomes
         // the admission's error.
         f.deliver(*wire::control::encode_home_rejected(HomeAdmissionRejection{
                       .attempt_id = r.attempt_id,
                       .reason = {.kind = HomeRefusalReason::Kind::AddressCapacity},
                       .message = "The home host has no address left"}),
                   key(0x11));
       },
       "The home host has no address left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own harness, because a cancelled token, a revoked status or a closed
    // lane can't be used for the next one.
    Harness f;
    auto admitted = f.admit();
    const auto request = f.mesh->request(1);
    // Makes sure the client is already waiting for an answer when the event strikes, so the case
    // tests the wait and not the way into it.
    ASSERT_TRUE(f.clock->wait_for_sleeper(f.clock->now() + 5s));
    c.act(f, request);
    // Ten seconds of real time, while the test clock stands still: neither a resend nor a response
    // timeout can be what ended the admission.
    ASSERT_EQ(admitted.wait_for(10s), std::future_status::ready);
    auto ended = admitted.get();
    ASSERT_FALSE(ended);
    EXPECT_NE(ended.error().text().find(c.expected), std::string::npos) << ended.error().text();
    EXPECT_EQ(f.mesh->sends.size(), 1u) << "nothing more was sent";
  }
}

// The host loop's part in a client run: only an answer to the pending renewal counts; its
// acceptance renews and is counted once, its refusal ends the run.
TEST(HostAnswers, OnlyTheAnswerToThePendingRenewalIsAppliedAndCounted) {
  auto clock = std::make_shared<support::TestClock>();
  auto status = status::VpnRuntimeState::create();
  common::rt::Watch<std::uint64_t> acceptances(0);
  HomeAdmissionRequest pending{.attempt_id = *HomeAttemptId::create(std::array<std::uint8_t, 16>{4})};
  auto accepted = acceptance(pending);
  auto inner = admission::home_authorization::HomeAuthorizationInner::create(
      grant_of(accepted), AdmittedEndpoint{.deadline = clock->now() + 1h}, true, clock);
  const admission::home_authorization::HomeAuthorization handle(inner);
  // The renewal has to be begun before any answer is applied, since the attempt id registered here
  // is what answers are matched against.
  ASSERT_TRUE(handle.begin_renewal(pending.attempt_id));
  const AdmittedEndpoint endpoint{.deadline = clock->now() + 2h};

  // The same grant under attempt 5 while attempt 4 is pending. An empty result means the run goes
  // on, so a stray answer neither renews nor ends anything.
  auto other = accepted;
  other.attempt_id = *HomeAttemptId::create(std::array<std::uint8_t, 16>{5});
  EXPECT_FALSE(apply_host_answer(other, endpoint, inner, *status, &acceptances));
  EXPECT_EQ(acceptances.snapshot().first, 0u) << "another attempt's answer is not counted";

  // Moving the clock tells a renewal from the original grant: renewed at 30 s, the authorization
  // must last until 90 s after the start, counted from the answer and not from its creation.
  clock->advance(30s);
  EXPECT_FALSE(apply_host_answer(accepted, endpoint, inner, *status, &acceptances));
  EXPECT_EQ(acceptances.snapshot().first, 1u);
  EXPECT_EQ(status->home_internet(), HomeInternetStatus::RefusedHostLanOnly);
  EXPECT_EQ(*handle.revalidate_for_renewal(), clock->now() + 60s) << "renewed for another minute";

  // Attempt 5, ignored above, is now the pending one, so the refusal that carries it takes effect.
  ASSERT_TRUE(handle.begin_renewal(other.attempt_id));
  auto refused = apply_host_answer(HomeAdmissionRejection{.attempt_id = other.attempt_id,
                                                          .reason = {.kind = HomeRefusalReason::Kind::StaleSession},
                                                          .message = "forgotten"},
                                   endpoint, inner, *status, &acceptances);
  // A value returned here is the error that ends the run. The count stays at 1 because refusals
  // don't raise it.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind(), VpnError::Kind::HomeRejected);
  EXPECT_EQ(acceptances.snapshot().first, 1u);
}

}  // namespace home_admission_client_test
}  // namespace mesh_vpn::service::home
