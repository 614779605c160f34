// The Home forwarder registry's own rules, without a kernel: preparations refused for what the
// lease lacks, commits and retirements that name another authorization, and the budget given
// back once every session is gone.
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/internet_checksum.h"
#include "common/rt/channel.h"
#include "common/rt/deadline.h"

#include "mesh_vpn/admission/client_leases.h"
#include "mesh_vpn/userspace_gateway/home_forwarder/home_forwarder.h"

namespace mesh_vpn::userspace_gateway::home_forwarder {
namespace home_forwarder_registry_test {

namespace asio = boost::asio;
namespace auth = admission::home_authorization;
using namespace std::chrono_literals;

admission::LeaseHandle lease(std::uint8_t session, HomeDnsPolicy kind) {
  std::array<std::uint8_t, 16> id{};
  id.fill(session);
  AdmittedHomePolicy policy;
  if (kind != HomeDnsPolicy::CurrentNetwork) {
    policy.virtual_dns = {asio::ip::make_address("10.77.0.1"), asio::ip::make_address("fd77:a7c1:5e3b::1")};
  }
  policy.generation = 1;
  policy.dns_kind = kind;
  auth::HomeGrant grant{.route_set = policy,
                        .attempt_id = *HomeAttemptId::create(id),
                        .session_id = *HomeSessionId::create(id),
                        .tunnel_ipv6 = {0xfd, 0x77, 0xa7, 0xc1, 0x5e, 0x3b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
                        .tunnel_ipv4 = {10, 77, 0, 2}};
  auto inner = auth::HomeAuthorizationInner::create(grant, {.deadline = common::rt::Clock::steady()->now() + 1h, .session_key = {}, .link = nullptr}, false);
  (void)inner->activate();
  admission::KeptRequest request{.request = {.attempt_id = grant.attempt_id}, .password_digest = std::nullopt};
  auto home = std::make_shared<admission::HomeLease>(admission::HomeLease::Fields{
      .password_admitted = false, .grant = {}, .request = request, .policy_generation = 1, .authorization = inner,
      .reservation = std::nullopt});
  return std::make_shared<admission::ClientLease>(admission::ClientLease::Fields{
      .identity = "device", .home = home, .tunnel_ipv6 = grant.tunnel_ipv6, .tunnel_ipv4 = grant.tunnel_ipv4, .id = session, .admitted_at = 0});
}

class Registry : public ::testing::Test {
 protected:
  Registry() {
    thread_ = std::thread([this] { io_.run_for(60s); });
  }
  ~Registry() override {
    work_.reset();
    token_.cancel();
    thread_.join();
  }
  template <typename T>
  T run(asio::awaitable<T> work) {
    auto wrapped = [](asio::awaitable<T> work) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(work); };
    return std::move(*asio::co_spawn(io_, wrapped(std::move(work)), asio::use_future).get());
  }
  std::string prepare(const admission::LeaseHandle& l, HomeDnsPolicy kind, bool with_interface) {
    auto device = home_budget::HomeBudget::reserve_device(budget_, 1500);
    if (!device) return device.error().text();
    HomeForwardingContext context{.dns = {.kind = kind, .servers = {}}, .interface_scope = std::nullopt, .mdns = nullptr};
    if (with_interface) context.interface_scope = mdns::HomeMdnsScope{};
    auto key = run(forwarder_->prepare_session(std::move(*device), l, std::move(context)));
    return key ? "prepared" : key.error().text();
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  common::rt::CancellationToken token_;
  std::shared_ptr<home_budget::HomeBudget> budget_ = *home_budget::HomeBudget::plan(513, 149'120, std::uint64_t{8} << 30);
  std::shared_ptr<HomeForwarder> forwarder_ = HomeForwarder::create(io_.get_executor(), 1500, budget_, token_);
  std::thread thread_;
};

TEST_F(Registry, PreparationIsRefusedForWhatTheLeaseLacks) {
  const auto before = budget_->counters();
  EXPECT_EQ(prepare(lease(1, HomeDnsPolicy::StrictHome), HomeDnsPolicy::StrictHome, false),
            "service state error: Home lease has no selected interface");
  EXPECT_EQ(prepare(lease(1, HomeDnsPolicy::StrictHome), HomeDnsPolicy::HostFallback, true),
            "security validation failed: Home lease forwarding context is inconsistent");
  auto plain = std::make_shared<admission::ClientLease>(admission::ClientLease::Fields{.identity = "classic", .home = nullptr, .tunnel_ipv6 = {}, .tunnel_ipv4 = {}, .id = 9, .admitted_at = 0});
  EXPECT_EQ(prepare(plain, HomeDnsPolicy::CurrentNetwork, false), "service state error: Home lease has no authorization");
  // The scope is set once per authorization.
  auto strict = lease(2, HomeDnsPolicy::StrictHome);
  EXPECT_EQ(prepare(strict, HomeDnsPolicy::StrictHome, true), "prepared");
  EXPECT_EQ(prepare(strict, HomeDnsPolicy::StrictHome, true),
            "service state error: Home multicast DNS scope was initialized twice");
  EXPECT_EQ(forwarder_->session_count(), 1u);
  ASSERT_TRUE(run(forwarder_->shutdown()));
  EXPECT_EQ(forwarder_->session_count(), 0u);
  EXPECT_EQ(budget_->counters(), before) << "every refused or ended session gave its share back";
}

TEST_F(Registry, CommitAndRetirementHoldToTheSessionsOwnAuthorization) {
  auto first = lease(3, HomeDnsPolicy::CurrentNetwork);
  ASSERT_EQ(prepare(first, HomeDnsPolicy::CurrentNetwork, false), "prepared");
  const auto& inner = first->home->authorization();
  const HomeSessionId id = inner->grant().session_id;
  // A readmission of the same session: a new authorization record.
  auto second = lease(3, HomeDnsPolicy::CurrentNetwork);
  auth::HomeAuthorization other(second->home->authorization());

  EXPECT_TRUE(forwarder_->commit_session(auth::HomeAuthorization(inner), id));
  EXPECT_EQ(forwarder_->commit_session(other, id).error().text(),
            "security validation failed: prepared Home forwarder authorization changed");
  EXPECT_EQ(forwarder_->commit_session(other, second->home->session_id()).error().text(),
            "security validation failed: prepared Home forwarder authorization changed");
  auto elsewhere = lease(4, HomeDnsPolicy::CurrentNetwork);
  EXPECT_EQ(forwarder_->commit_session(auth::HomeAuthorization(elsewhere->home->authorization()),
                                       elsewhere->home->session_id())
                .error()
                .text(),
            "service state error: prepared Home forwarder is missing");

  auto refused = run(forwarder_->retire_session(second));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "security validation failed: Home retirement authorization changed");
  EXPECT_FALSE(inner->revocation().is_cancelled());
  EXPECT_EQ(forwarder_->session_count(), 1u);

  // Retiring a lease with no session still revokes its authorization.
  auto none = run(forwarder_->retire_session(elsewhere));
  ASSERT_TRUE(none);
  EXPECT_TRUE(elsewhere->home->authorization()->revocation().is_cancelled());

  auto retired = run(forwarder_->retire_session(first));
  ASSERT_TRUE(retired) << retired.error().text();
  EXPECT_EQ(*retired, id);
  EXPECT_TRUE(inner->revocation().is_cancelled());
  EXPECT_EQ(forwarder_->commit_session(auth::HomeAuthorization(inner), id).error().text(),
            "service state error: prepared Home forwarder is missing");
}

// A session whose device authorization was revoked has stopped: its commit fails.
TEST_F(Registry, ASessionThatStoppedFailsItsCommit) {
  auto l = lease(5, HomeDnsPolicy::CurrentNetwork);
  ASSERT_EQ(prepare(l, HomeDnsPolicy::CurrentNetwork, false), "prepared");
  const auto& inner = l->home->authorization();
  inner->revocation().cancel();
  std::string text;
  for (int i = 0; i < 200; ++i) {
    auto committed = forwarder_->commit_session(auth::HomeAuthorization(inner), inner->grant().session_id);
    text = committed ? "committed" : committed.error().text();
    if (text != "committed") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(text, "service state error: prepared Home forwarder stopped before commit");
}

// A DNS question for example.com from the device's 10.77.0.2:`port` to the virtual resolver.
std::vector<std::uint8_t> dns_query(std::uint16_t port, std::uint16_t id) {
  std::vector<std::uint8_t> dns{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0,
                                7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0, 1, 0, 1};
  std::vector<std::uint8_t> p(28, 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>((28 + dns.size()) >> 8), p[3] = static_cast<std::uint8_t>(28 + dns.size());
  p[8] = 64, p[9] = 17;
  p[12] = 10, p[13] = 77, p[14] = 0, p[15] = 2;
  p[16] = 10, p[17] = 77, p[18] = 0, p[19] = 1;
  p[20] = static_cast<std::uint8_t>(port >> 8), p[21] = static_cast<std::uint8_t>(port);
  p[23] = 53;
  p[24] = static_cast<std::uint8_t>((8 + dns.size()) >> 8), p[25] = static_cast<std::uint8_t>(8 + dns.size());
  p.insert(p.end(), dns.begin(), dns.end());
  common::write_ipv4_header_checksum(std::span(p).first(20));
  return p;
}

// The egress wait step by step: the forwarder and its device stack on one context, the reader of
// the egress on another, both run by hand on this thread. A wake-up of the reader stays queued in
// its context until the test lets it run, so that a packet and the cancellation can both be there
// when the reader resumes.
struct EgressSteps {
  EgressSteps() {
    forwarder = HomeForwarder::create(stack_io.get_executor(), 1500, budget, token);
    auto device = home_budget::HomeBudget::reserve_device(budget, 1500);
    HomeForwardingContext context{.dns = {.kind = HomeDnsPolicy::HostFallback, .servers = {}},
                                  .interface_scope = mdns::HomeMdnsScope{}, .mdns = nullptr};
    auto key = on_stack(forwarder->prepare_session(std::move(*device), device_lease, std::move(context)));
    prepared = key.has_value();
  }
  ~EgressSteps() {
    token.cancel();
    (void)on_stack(forwarder->shutdown());
  }
  template <typename T>
  T on_stack(asio::awaitable<T> work) {
    auto wrapped = [](asio::awaitable<T> work) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(work); };
    auto done = asio::co_spawn(stack_io, wrapped(std::move(work)), asio::use_future);
    while (done.wait_for(0s) != std::future_status::ready) stack_io.poll();
    return std::move(*done.get());
  }
  // A DNS question into the device's stack, and every step of the stack that follows (the
  // virtual resolver, which has no server, answers SERVFAIL at once).
  void send_query() {
    auth::HomeAuthorization authorization(device_lease->home->authorization());
    (void)on_stack(forwarder->check_packet_source(authorization, dns_query(40000, 7)));
    stack_io.poll();
  }
  static std::string describe(const common::Result<HomeEgressPacket, VpnError>& out) {
    if (!out) return out.error().text();
    return out->authorization.inner() && out->packet.size() > 40 && (out->packet[30] & 0x80) != 0 ? "the answer"
                                                                                                 : "a stray item";
  }
  // With `direct`, as a reader that waits on other things beside it reads: a look without a wait,
  // the forwarder's wake-up, a look again.
  std::future<std::string> receive(bool direct = false) {
    auto described = [](std::shared_ptr<HomeForwarder> f) -> asio::awaitable<std::string> {
      co_return describe(co_await f->next_egress());
    };
    auto looked = [](std::shared_ptr<HomeForwarder> f) -> asio::awaitable<std::string> {
      for (bool waited = false;; waited = true) {
        auto woken = f->egress_waiter();
        if (auto out = f->try_next_egress(waited)) co_return describe(*out);
        co_await woken.wait();
      }
    };
    return asio::co_spawn(reader_io, direct ? looked(forwarder) : described(forwarder), asio::use_future);
  }
  // Runs whatever is ready in both contexts, the stack's first.
  void settle() {
    stack_io.poll();
    reader_io.poll();
  }

  asio::io_context stack_io, reader_io;
  asio::executor_work_guard<asio::io_context::executor_type> stack_work{stack_io.get_executor()},
      reader_work{reader_io.get_executor()};
  common::rt::CancellationToken token;
  std::shared_ptr<home_budget::HomeBudget> budget = *home_budget::HomeBudget::plan(513, 149'120, std::uint64_t{8} << 30);
  admission::LeaseHandle device_lease = lease(8, HomeDnsPolicy::HostFallback);
  std::shared_ptr<HomeForwarder> forwarder;
  bool prepared = false;
};

std::string outcome(std::future<std::string>& f) {
  return f.wait_for(0s) == std::future_status::ready ? f.get() : "still waiting";
}

// A reader waiting for the egress ends with the forwarder's cancellation; a packet that reaches it
// together with the cancellation is handed over, not dropped, and the next read is the
// cancellation; a cancellation that comes first wins over a packet already queued, as before.
// The read without a wait, looked at again after each wake-up, answers each case the same.
TEST(HomeEgress, AWaitingReadEndsWithTheCancellationAndLosesNoPacketThatCameWithIt) {
  const std::string cancelled = "service state error: Home forwarder was cancelled";
  struct Case {
    const char* name;
    bool reader_waits_first, packet, cancel;
    std::string first, second;
  };
  const Case cases[] = {
      {"waiting, then cancelled", true, false, true, cancelled, cancelled},
      {"waiting, then a packet and the cancellation at once", true, true, true, "the answer", cancelled},
      {"waiting, then a packet", true, true, false, "the answer", "still waiting"},
      {"a packet queued, then the read", false, true, false, "the answer", "still waiting"},
      {"a packet queued, then cancelled, then the read", false, true, true, cancelled, cancelled},
      {"cancelled, then the read", false, false, true, cancelled, cancelled},
  };
  for (const bool direct : {false, true})
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (direct ? ", looked at without a wait" : ""));
    EgressSteps steps;
    ASSERT_TRUE(steps.prepared);
    std::optional<std::future<std::string>> first;
    if (c.reader_waits_first) {
      first = steps.receive(direct);
      steps.settle();
      ASSERT_EQ(outcome(*first), "still waiting");
    }
    // Both land before the reader runs again.
    if (c.packet) steps.send_query();
    if (c.cancel) {
      steps.token.cancel();
      steps.stack_io.poll();
    }
    if (!first) first = steps.receive(direct);
    steps.settle();
    EXPECT_EQ(outcome(*first), c.first);
    auto second = steps.receive(direct);
    steps.settle();
    EXPECT_EQ(outcome(second), c.second);
    if (!c.cancel) {
      steps.token.cancel();
      steps.settle();
      EXPECT_EQ(outcome(second), cancelled) << "a later cancellation still ends the wait";
    }
  }
}

// The packet source check answers in place, with no frame, as its awaiting form does, while the
// device stack has room: each refusal with its text, an accepted packet into the stack (whose
// resolver then answers it).
TEST(HomeEgress, ThePacketSourceCheckInPlaceAnswersAsTheAwaitingCheck) {
  auto other_source = dns_query(40000, 7);
  other_source[15] = 3;
  common::write_ipv4_header_checksum(std::span(other_source).first(20));
  auto cut_short = dns_query(40000, 7);
  cut_short.resize(12);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
    bool own_session;
    std::string expected;
  };
  const Case cases[] = {
      {"the device's query", dns_query(40000, 7), true, "accepted"},
      {"from another address", other_source, true,
       "security validation failed: Home packet source does not match its authorization"},
      {"above the frame limit", std::vector<std::uint8_t>(65576, 0x45), true, ""},
      {"cut short", cut_short, true, ""},
      {"a session the forwarder does not hold", dns_query(40000, 7), false,
       "security validation failed: Home forwarder is not current"},
  };
  auto text = [](const common::Result<void, VpnError>& r) { return r ? std::string("accepted") : r.error().text(); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answers[2];
    for (const bool in_place : {true, false}) {
      EgressSteps steps;
      ASSERT_TRUE(steps.prepared);
      auth::HomeAuthorization authorization(
          (c.own_session ? steps.device_lease : lease(9, HomeDnsPolicy::HostFallback))->home->authorization());
      auto reply = steps.receive();
      if (in_place) {
        auto now = steps.forwarder->check_packet_source_now(authorization, c.packet);
        ASSERT_EQ(now.index(), 0u) << "no wait with room in the stack";
        answers[0] = text(std::get<0>(now));
      } else {
        answers[1] = text(steps.on_stack(steps.forwarder->check_packet_source(authorization, c.packet)));
      }
      for (int i = 0; i < 20; ++i) steps.settle();
      EXPECT_EQ(outcome(reply), answers[in_place ? 0 : 1] == "accepted" ? "the answer" : "still waiting");
    }
    EXPECT_EQ(answers[0], answers[1]);
    if (c.expected.empty()) {
      EXPECT_NE(answers[0], "accepted");  // refused, in the inspection's words
    } else {
      EXPECT_EQ(answers[0], c.expected);
    }
  }
}

// Several threads on one registry: the device's writers, preparations and retirements at once.
class RegistryRace : public ::testing::Test {
 protected:
  ~RegistryRace() override {
    token_.cancel();
    pool_.join();
  }
  // On the pool at once; the future's value is always there.
  template <typename T>
  std::future<std::optional<T>> spawn(asio::awaitable<T> work) {
    auto wrapped = [](asio::awaitable<T> work) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(work); };
    return asio::co_spawn(pool_, wrapped(std::move(work)), asio::use_future);
  }
  template <typename T>
  T run(asio::awaitable<T> work) {
    return std::move(*spawn(std::move(work)).get());
  }
  std::string prepare(const admission::LeaseHandle& l, HomeDnsPolicy kind) {
    auto device = home_budget::HomeBudget::reserve_device(budget_, 1500);
    if (!device) return device.error().text();
    HomeForwardingContext context{.dns = {.kind = kind, .servers = {}}, .interface_scope = std::nullopt, .mdns = nullptr};
    if (kind != HomeDnsPolicy::CurrentNetwork) context.interface_scope = mdns::HomeMdnsScope{};
    auto key = run(forwarder_->prepare_session(std::move(*device), l, std::move(context)));
    return key ? "prepared" : key.error().text();
  }

  asio::thread_pool pool_{4};
  common::rt::CancellationToken token_;
  std::shared_ptr<home_budget::HomeBudget> budget_ = *home_budget::HomeBudget::plan(513, 149'120, std::uint64_t{8} << 30);
  std::shared_ptr<HomeForwarder> forwarder_ = HomeForwarder::create(pool_.get_executor(), 1500, budget_, token_);
};

// Eight tasks write one device's packets at once, each waiting for its answer (a SERVFAIL from
// the virtual resolver, which has no server here) before its next question: every answer comes
// back whole, to its own writer, in the writer's order.
TEST_F(RegistryRace, EightWritersOnOneDeviceEachGetTheirAnswersWholeAndInOrder) {
  constexpr int kWriters = 8, kQueries = 25;
  auto l = lease(7, HomeDnsPolicy::HostFallback);
  ASSERT_EQ(prepare(l, HomeDnsPolicy::HostFallback), "prepared");
  auth::HomeAuthorization authorization(l->home->authorization());

  std::vector<std::pair<common::rt::BoundedSender<std::vector<std::uint8_t>>, common::rt::Receiver<std::vector<std::uint8_t>>>> inboxes;
  for (int w = 0; w < kWriters; ++w) inboxes.push_back(common::rt::bounded_channel<std::vector<std::uint8_t>>(4));
  std::atomic<int> strays{0};
  auto route = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto out = co_await forwarder_->next_egress();
      if (!out) co_return;
      const auto& p = out->packet;
      const int writer = p.size() >= 28 ? ((p[22] << 8) | p[23]) - 40000 : -1;
      if (writer < 0 || writer >= kWriters) {
        ++strays;
        continue;
      }
      std::vector<std::uint8_t> packet = p;
      (void)co_await inboxes[static_cast<std::size_t>(writer)].first.send(std::move(packet));
    }
  };
  asio::co_spawn(pool_, route(), asio::detached);

  auto writer = [&](int w) -> asio::awaitable<std::string> {
    auto& inbox = inboxes[static_cast<std::size_t>(w)].second;
    for (int q = 0; q < kQueries; ++q) {
      const auto id = static_cast<std::uint16_t>(w << 8 | q);
      const std::vector<std::uint8_t> query = dns_query(static_cast<std::uint16_t>(40000 + w), id);
      auto sent = co_await forwarder_->check_packet_source(authorization, query);
      if (!sent) co_return sent.error().text();
      auto answer = co_await common::rt::with_deadline(inbox.receive(), std::chrono::seconds(10));
      if (!answer || !*answer) co_return "no answer to " + std::to_string(id);
      const std::vector<std::uint8_t>& a = **answer;
      const std::size_t udp_length = a.size() >= 28 ? std::size_t(a[24] << 8 | a[25]) : 0;
      if (a.size() < 40 || udp_length != a.size() - 20 || a[9] != 17) co_return "torn packet";
      if ((a[2] << 8 | a[3]) != static_cast<int>(a.size())) co_return "torn packet";
      if ((a[28] << 8 | a[29]) != id) co_return "answer " + std::to_string(a[28] << 8 | a[29]) + " for " + std::to_string(id);
      if ((a[30] & 0x80) == 0 || (a[31] & 0x0f) != 2) co_return "not a SERVFAIL";
      // The question section follows the 12-byte header at offset 40 in both.
      if (a.size() < query.size() || !std::equal(query.begin() + 40, query.end(), a.begin() + 40))
        co_return "question changed";
    }
    co_return "answered";
  };
  std::vector<std::future<std::string>> writers;
  for (int w = 0; w < kWriters; ++w) writers.push_back(asio::co_spawn(pool_, writer(w), asio::use_future));
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(writers[static_cast<std::size_t>(w)].get(), "answered") << "writer " << w;
  EXPECT_EQ(strays.load(), 0);
  EXPECT_EQ(forwarder_->session_count(), 1u);
  ASSERT_TRUE(run(forwarder_->shutdown()));
}

// A retirement at the same moment as the preparation of the same device, a thousand times:
// whichever goes first, no session outlives the retirement and every share comes back.
TEST_F(RegistryRace, APreparationRacingItsRetirementLeavesNoSessionBehind) {
  const auto before = budget_->counters();
  int prepared = 0, refused = 0;
  for (int i = 0; i < 1000; ++i) {
    auto l = lease(static_cast<std::uint8_t>(i), HomeDnsPolicy::CurrentNetwork);
    auto device = home_budget::HomeBudget::reserve_device(budget_, 1500);
    ASSERT_TRUE(device) << device.error().text();
    HomeForwardingContext context{.dns = {.kind = HomeDnsPolicy::CurrentNetwork, .servers = {}}, .interface_scope = std::nullopt, .mdns = nullptr};
    auto preparation = spawn(forwarder_->prepare_session(std::move(*device), l, std::move(context)));
    auto retirement = spawn(forwarder_->retire_session(l));
    auto key = std::move(*preparation.get());
    auto retired = std::move(*retirement.get());
    ASSERT_TRUE(retired) << retired.error().text();
    if (key) {
      ++prepared;
    } else {
      ASSERT_EQ(key.error().text(), "Home authorization needs to be renewed");
      ++refused;
    }
    ASSERT_EQ(forwarder_->session_count(), 0u) << "iteration " << i << (key ? ", prepared first" : ", refused");
  }
  EXPECT_EQ(prepared + refused, 1000);
  EXPECT_EQ(budget_->counters(), before);
}


// A reader taking a device's answers, and the forwarder cancelled from another thread at a moment
// that moves a little each time: while a writer keeps asking (answers come with the
// cancellation), or once every answer to a few questions is read (the reader waits, with nothing
// but the cancellation to come). The reader always ends, with the cancellation, and never sees
// the cancellation's own wake-up as a packet. Every other pair of rounds the reader reads without
// a wait, looking again after each wake-up, as the gateway device does.
TEST_F(RegistryRace, TheCancellationEndsAReaderAtAnyMomentOfItsPackets) {
  for (int i = 0; i < 100; ++i) {
    common::rt::CancellationToken token;
    auto forwarder = HomeForwarder::create(pool_.get_executor(), 1500, budget_, token);
    auto l = lease(static_cast<std::uint8_t>(i), HomeDnsPolicy::HostFallback);
    auto device = home_budget::HomeBudget::reserve_device(budget_, 1500);
    ASSERT_TRUE(device);
    HomeForwardingContext context{.dns = {.kind = HomeDnsPolicy::HostFallback, .servers = {}},
                                  .interface_scope = mdns::HomeMdnsScope{}, .mdns = nullptr};
    ASSERT_TRUE(run(forwarder->prepare_session(std::move(*device), l, std::move(context))));
    std::atomic<int> answers{0};
    const bool direct = i % 4 >= 2;
    auto reader = [&]() -> asio::awaitable<std::string> {
      for (bool waited = false;;) {
        std::optional<common::Result<HomeEgressPacket, VpnError>> out;
        if (direct) {
          auto woken = forwarder->egress_waiter();
          out = forwarder->try_next_egress(waited);
          waited = !out;
          if (!out) {
            co_await woken.wait();
            continue;
          }
        } else {
          out.emplace(co_await forwarder->next_egress());
        }
        if (!*out) co_return out->error().text();
        if (!(*out)->authorization.inner() || (*out)->packet.size() < 40) co_return "a stray item";
        ++answers;
      }
    };
    // From no answer at all up to the 32 UDP queries a device may have in flight: with more, a
    // writer that runs ahead of the answers has its extra questions refused, never answered.
    const int awaited = i % 33;
    const int questions = i % 2 == 0 ? awaited : 1000;
    auto writer = [&]() -> asio::awaitable<void> {
      auth::HomeAuthorization authorization(l->home->authorization());
      for (int q = 0; !token.is_cancelled() && q < questions; ++q)
        (void)co_await forwarder->check_packet_source(authorization, dns_query(40000, static_cast<std::uint16_t>(q)));
    };
    auto read = asio::co_spawn(pool_, reader(), asio::use_future);
    auto wrote = asio::co_spawn(pool_, writer(), asio::use_future);
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (answers.load() < awaited && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    // (Not fatal: the reader and the writer must end before the forwarder goes.)
    EXPECT_GE(answers.load(), awaited) << "iteration " << i;
    token.cancel();
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready) << "iteration " << i;
    EXPECT_EQ(read.get(), "service state error: Home forwarder was cancelled") << "iteration " << i;
    wrote.get();
    ASSERT_TRUE(run(forwarder->shutdown()));
  }
}

}  // namespace home_forwarder_registry_test
}  // namespace mesh_vpn::userspace_gateway::home_forwarder
