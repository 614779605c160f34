/*
 * Checks how long a Home authorization record stays valid and what ends it, with a clock and an
 * event loop that the tests move by hand. Handles share one record; a handle bound to a sender's
 * endpoint also fails once that endpoint is replaced or gone. The guard tests run an operation
 * beside a watch on the record and check which of the two decides the outcome. The last tests
 * cover per-packet checks that are judged at one fixed moment. A task moves on when poll() is
 * called, so two events placed before one poll() count as simultaneous.
 */
#include "mesh_vpn/admission/home_authorization.h"

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/ip_network.h"
#include "common/rt/select.h"
#include "mesh_vpn/admission/home_authorization_watch.h"
#include "support/test_clock.h"

namespace mesh_vpn::admission::home_authorization {
namespace home_authorization_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = VpnError::Kind;

std::array<std::uint8_t, 16> bytes16(std::uint8_t fill) {
  std::array<std::uint8_t, 16> b{};
  b.fill(fill);
  return b;
}

// One byte repeated through the whole key, so a fill such as 0xa1 can name an endpoint in the
// tests below.
SessionKey key(std::uint8_t fill) {
  SessionKey k{};
  k.fill(fill);
  return k;
}

// Calls with different attempts give grants that differ in nothing else; the session id is fixed.
// The renewal test uses this to change one field at a time.
HomeGrant grant(std::uint8_t attempt = 1) {
  AdmittedHomePolicy routes;
  // The IPv6 network comes last, so pop_back() on the routes removes exactly that one.
  routes.routes = {*common::ip_network::parse_network("192.168.1.0/24"), *common::ip_network::parse_network("fd00::/64")};
  routes.virtual_dns = {*common::ip_network::parse_address("10.77.0.1")};
  routes.generation = 4;
  return HomeGrant{.route_set = routes,
                   .attempt_id = *HomeAttemptId::create(bytes16(attempt)),
                   .session_id = *HomeSessionId::create(bytes16(0x5a)),
                   .tunnel_ipv6 = bytes16(0xfd),
                   .tunnel_ipv4 = {10, 77, 0, 9}};
}

// The relay client's hold on a peer session, ended by hand; with `waits`, it also hands out the
// waiter of its end, which the guard then waits on with no task of its own.
class FakeLink final : public EndpointLink {
 public:
  explicit FakeLink(bool waits = false) : waits_(waits) {}
  bool ended() const override { return ended_.load(); }
  // Without a waiter to hand out, the guard has to run wait_ended as a task, so the flag chooses
  // which of the two ways a test goes through.
  std::optional<common::rt::Notify::Waiter> end_waiter() const override {
    if (!waits_) return std::nullopt;
    return changed_.waiter();
  }
  // The waiter is taken before the flag is read. In the other order, an end() between the two
  // would notify nobody and the wait would go on for good.
  asio::awaitable<void> wait_ended() const override {
    auto waiter = changed_.waiter();
    if (!ended_.load()) co_await waiter.wait();
  }
  // The flag is set before the notification, so whoever is woken finds the link ended.
  void end() {
    ended_.store(true);
    changed_.notify_waiters();
  }

 private:
  bool waits_;
  std::atomic<bool> ended_{false};
  // Mutable because the const methods take their waiters from it.
  mutable common::rt::Notify changed_;
};

// The engine's endpoint lookups: one endpoint per sender; a stopping engine knows none.
class FakeMesh final : public EndpointAuthority {
 public:
  // The map has one entry per sender and the key is compared separately, so registering a new
  // endpoint for a sender makes its old key unknown. An unknown sender and a wrong key give the
  // same error.
  common::Result<AdmittedEndpoint, VpnError> home_sender_endpoint(std::string_view sender,
                                                                 const SessionKey& session_key) const override {
    auto found = endpoints.find(std::string(sender));
    if (stopping || found == endpoints.end() || found->second.session_key != session_key) return std::unexpected(no_endpoint());
    return found->second;
  }
  // Finds the endpoint by key and deadline, whoever the sender is; the link is not compared.
  common::Result<void, VpnError> check_home_endpoint(const AdmittedEndpoint& endpoint) const override {
    // Counted before the search, so a check that fails counts too.
    ++checks;
    for (const auto& [sender, known] : endpoints) {
      if (!stopping && known.session_key == endpoint.session_key && known.deadline == endpoint.deadline) return {};
    }
    return std::unexpected(no_endpoint());
  }
  static VpnError no_endpoint() { return VpnError::security("Home payload has no matching live authenticated endpoint"); }

  std::map<std::string, AdmittedEndpoint> endpoints;
  bool stopping = false;
  mutable int checks = 0;
};

// The one fixture of this file. The aliases further down give it other names, so the tests are
// grouped into suites while sharing the same helpers.
struct Fixture : ::testing::Test {
  std::shared_ptr<support::TestClock> clock = std::make_shared<support::TestClock>();
  std::shared_ptr<FakeMesh> mesh = std::make_shared<FakeMesh>();
  // endpoint() puts this link into each endpoint it makes, so ending it ends them together. Tests
  // that end it install a new one before they call admitted().
  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
  asio::io_context io;

  // The deadline counts from the clock at the time of the call: the same arguments give equal
  // endpoints until the clock moves.
  AdmittedEndpoint endpoint(std::uint8_t fill, std::chrono::seconds lasting = 3600s) {
    return {.deadline = clock->now() + lasting, .session_key = key(fill), .link = link};
  }
  // An activated authorization admitted through device A's endpoint (key 0xa1).
  std::shared_ptr<HomeAuthorizationInner> admitted() {
    // The mesh and the record get the same endpoint, which authorize_sender needs: it looks the
    // sender up in the mesh and compares the result with the record. Passing false below creates
    // the record inactive, so it is activated explicitly.
    mesh->endpoints["device-a"] = endpoint(0xa1);
    auto inner = HomeAuthorizationInner::create(grant(), mesh->endpoints["device-a"], false, clock);
    EXPECT_TRUE(inner->activate());
    return inner;
  }
  // An io_context that has run out of work stays stopped, and poll() would then return at once, so
  // it is restarted each time. The poll runs what is ready and does not wait.
  void poll() {
    io.restart();
    io.poll();
  }
  // The task's value travels as an optional: co_spawn needs a default-constructible result.
  template <typename T>
  std::future<std::optional<T>> spawn(asio::awaitable<T> task) {
    // The task is passed as a parameter, which lives in the coroutine's frame. A capture would
    // live in the lambda, a temporary that is gone when this statement ends while the coroutine
    // may still be waiting.
    auto f = asio::co_spawn(io, [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> {
      co_return co_await std::move(t);
    }(std::move(task)), asio::use_future);
    // Polled once, so on return the task has reached its first wait or its end. Many tests look at
    // the future right after spawn and rely on this.
    poll();
    return f;
  }
  // A separate overload, because there is no optional of void to carry the result.
  std::future<void> spawn(asio::awaitable<void> task) {
    auto f = asio::co_spawn(io, std::move(task), asio::use_future);
    poll();
    return f;
  }
};

// True for a failure of this one kind; success and errors of other kinds both give false.
bool readmission(const common::Result<void, VpnError>& r) { return !r && r.error().kind() == Kind::HomeReadmissionRequired; }

using HomeAuthorizationRecord = Fixture;

TEST_F(HomeAuthorizationRecord, ValidFromActivationForSixtySecondsStrictly) {
  // Created inactive, so the checks before activate() show that neither a validation nor a touch
  // starts the validity.
  auto inner = HomeAuthorizationInner::create(grant(), endpoint(0xa1), false, clock);
  HomeAuthorization handle(inner);
  EXPECT_TRUE(readmission(handle.revalidate())) << "not yet activated";
  EXPECT_TRUE(readmission(handle.touch())) << "a touch does not activate";
  ASSERT_TRUE(inner->activate());
  // The clock stands still unless a test moves it, so the expiry can be compared exactly.
  const auto expires = clock->now() + 60s;
  EXPECT_TRUE(handle.revalidate());
  EXPECT_EQ(*handle.revalidate_for_renewal(), expires);
  // The last valid instant is 1 ns before the 60 s are over; at 60 s itself the authorization has
  // lapsed.
  clock->advance(60s - 1ns);
  EXPECT_TRUE(handle.revalidate());
  clock->advance(1ns);
  EXPECT_TRUE(readmission(handle.revalidate())) << "at exactly expires_at";
  EXPECT_EQ(handle.revalidate().error().text(), "Home authorization needs to be renewed");
  EXPECT_TRUE(readmission(handle.renew(endpoint(0xa2)))) << "an expired authorization is not revived";

  // Passing true creates the record already active, so its 60 s count from here.
  auto touched = HomeAuthorizationInner::create(grant(), endpoint(0xa1), true, clock);
  HomeAuthorization second(touched);
  clock->advance(59s);
  ASSERT_TRUE(second.touch());
  clock->advance(60s - 1ns);
  EXPECT_TRUE(second.revalidate()) << "a touch at 59 s lasts until 119 s";
  clock->advance(1ns);
  EXPECT_TRUE(readmission(second.revalidate()));
}

TEST_F(HomeAuthorizationRecord, ARenewalEndsBoundHandlesOfTheOldEndpointOnly) {
  auto inner = admitted();
  HomeAuthorization kept(inner);
  // This handle is tied to the endpoint with key 0xa1, while kept is tied to the record alone. The
  // renewal below separates the two.
  auto bound = HomeAuthorization::authorize_sender(inner, mesh, "device-a", key(0xa1));
  ASSERT_TRUE(bound) << bound.error().text();
  EXPECT_TRUE(bound->revalidate());
  EXPECT_GT(mesh->checks, 0) << "a bound handle asks the engine again";

  // Attacker: another sender (B) presents device A's key.
  EXPECT_EQ(HomeAuthorization::authorize_sender(inner, mesh, "device-b", key(0xa1)).error().text(),
            "security validation failed: Home payload has no matching live authenticated endpoint");
  // B's own live endpoint is not the one A was admitted through.
  mesh->endpoints["device-b"] = endpoint(0xb1);
  // The lookup succeeds this time, so the error is another one: the endpoint is live, but the
  // record was admitted through a different one.
  EXPECT_EQ(HomeAuthorization::authorize_sender(inner, mesh, "device-b", key(0xb1)).error().kind(),
            Kind::HomeReadmissionRequired);

  auto renewed = endpoint(0xa2);
  // The mesh still lists device A's old endpoint at this point. The bound handle therefore fails
  // because the record has moved on, not because the engine has forgotten the endpoint.
  ASSERT_TRUE(kept.renew(renewed));
  EXPECT_TRUE(readmission(bound->revalidate())) << "bound to the replaced endpoint";
  EXPECT_TRUE(kept.revalidate()) << "the unbound handle stays valid";
  mesh->endpoints["device-a"] = renewed;
  // The new endpoint is now in both the record and the mesh, so the sender can be bound again.
  auto rebound = HomeAuthorization::authorize_sender(inner, mesh, "device-a", key(0xa2));
  ASSERT_TRUE(rebound);

  // The relay tears the session down: the engine's own error comes through unchanged.
  mesh->endpoints.erase("device-a");
  EXPECT_EQ(rebound->revalidate().error().text(),
            "security validation failed: Home payload has no matching live authenticated endpoint");
  // The engine is gone: readmission, without asking anybody.
  mesh->endpoints["device-a"] = renewed;
  // Bound while the engine still exists; what is tested is the same handle after the engine has
  // gone.
  auto orphan = HomeAuthorization::authorize_sender(inner, mesh, "device-a", key(0xa2));
  ASSERT_TRUE(orphan);
  // Drops the test's reference to the engine. The handle does not keep it alive, so the next
  // validation finds it gone.
  mesh.reset();
  EXPECT_TRUE(readmission(orphan->revalidate()));
}

TEST_F(HomeAuthorizationRecord, RefusedRenewalsChangeNothing) {
  auto inner = admitted();
  HomeAuthorization handle(inner);
  const auto before = *handle.endpoint_deadline();
  const auto expiry = *handle.revalidate_for_renewal();
  // Moves away from the moment of activation. Had the refused renewal extended the expiry, it
  // would now read 70 s after activation instead of 60 s.
  clock->advance(10s);
  // A deadline equal to the current time counts as ended already.
  AdmittedEndpoint stale{.deadline = clock->now(), .session_key = key(0xa9)};
  EXPECT_TRUE(readmission(handle.renew(stale))) << "an endpoint ending now";
  EXPECT_EQ(*handle.endpoint_deadline(), before);
  EXPECT_EQ(*handle.revalidate_for_renewal(), expiry);

  // Renewal attempts: none pending, then only the last one.
  const auto first = *HomeAttemptId::create(bytes16(7));
  const auto second = *HomeAttemptId::create(bytes16(8));
  // With no renewal pending the answer is a plain false, not an error.
  EXPECT_FALSE(*handle.matches(first.bytes()));
  ASSERT_TRUE(handle.begin_renewal(first));
  // Beginning a second renewal replaces the first: attempt 7 no longer matches and attempt 8 does.
  ASSERT_TRUE(handle.begin_renewal(second));
  EXPECT_FALSE(*handle.matches(first.bytes()));
  EXPECT_TRUE(*handle.matches(second.bytes()));

  struct Case {
    const char* name;
    HomeGrant acknowledged;
  };
  // Built on attempt 8, the pending one, so this grant and the next are refused for the changed
  // field alone. The third case is right in everything but its attempt.
  auto other_ipv4 = grant(8);
  other_ipv4.tunnel_ipv4 = {10, 77, 0, 10};
  auto other_route = grant(8);
  // Takes out fd00::/64 and leaves the IPv4 route as it was.
  other_route.route_set.routes.pop_back();
  auto old_attempt = grant(7);
  for (const auto& c : {Case{"tunnel IPv4", other_ipv4}, Case{"IPv6 routes", other_route}, Case{"attempt", old_attempt}}) {
    EXPECT_EQ(handle.accept_renewal(c.acknowledged, endpoint(0xa3)).error().text(),
              "security validation failed: Home renewal acknowledgement changed admission")
        << c.name;
    // The endpoint offered along with the refused grant was not taken over.
    EXPECT_EQ(*handle.endpoint_deadline(), before) << c.name;
  }
  auto same = grant(8);
  same.host_name = "another name";       // not compared
  same.directory_available = true;       // not compared
  // An accepted acknowledgement does two things: it installs the new endpoint with its own
  // deadline, here 7200 s ahead, and it starts a new 60 s of validity. The clock stands at 10 s,
  // so the expiry moves from 60 s to 70 s.
  ASSERT_TRUE(handle.accept_renewal(same, endpoint(0xa3, 7200s)));
  EXPECT_EQ(*handle.endpoint_deadline(), clock->now() + 7200s);
  EXPECT_EQ(*handle.revalidate_for_renewal(), clock->now() + 60s);

  // The directory sees whether a request came through the admitted endpoint.
  EXPECT_TRUE(handle.revalidate_for_directory(endpoint(0xa3, 7200s)));
  // The deadline is the same as the admitted endpoint's and only the key differs, which is enough
  // for a refusal.
  EXPECT_EQ(handle.revalidate_for_directory(endpoint(0xa1, 7200s)).error().text(),
            "security validation failed: Home endpoint binding changed");
}

TEST_F(HomeAuthorizationRecord, RevocationEndsEverythingButTheAttemptMatch) {
  auto inner = admitted();
  HomeAuthorization handle(inner);
  const auto attempt = *HomeAttemptId::create(bytes16(3));
  // Begun before the revocation, so that an attempt is pending for the match at the end.
  ASSERT_TRUE(handle.begin_renewal(attempt));
  auto revoked = spawn(inner->revoke());
  ASSERT_EQ(revoked.wait_for(0s), std::future_status::ready) << "nothing was confirmed";
  EXPECT_TRUE(inner->home_dns_stopped());
  EXPECT_TRUE(readmission(handle.touch()));
  EXPECT_TRUE(readmission(handle.renew(endpoint(0xa4))));
  // A revoked record cannot be brought back by activating it again.
  EXPECT_TRUE(readmission(inner->activate()));
  // Confirming a revoked authorization fails at once instead of waiting.
  auto confirmed = spawn(confirm(handle));
  ASSERT_EQ(confirmed.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(confirmed.get()->error().kind(), Kind::HomeReadmissionRequired);
  EXPECT_TRUE(*handle.matches(attempt.bytes()));
}

TEST_F(HomeAuthorizationRecord, TheMulticastScopeIsSetOnce) {
  auto inner = admitted();
  ASSERT_TRUE(inner->set_mdns_scope({.addresses = {*common::ip_network::parse_address("192.168.1.20")}}));
  // The second scope is refused, and the read below shows that the first one is still in place.
  auto second = inner->set_mdns_scope({.addresses = {*common::ip_network::parse_address("192.168.1.30")}});
  EXPECT_EQ(second.error().text(), "service state error: Home multicast DNS scope was initialized twice");
  EXPECT_EQ(inner->mdns_scope()->addresses.front().to_string(), "192.168.1.20");
}

TEST_F(HomeAuthorizationRecord, ABrokenStateLockFailsEveryOperationThatNeedsIt) {
  auto inner = admitted();
  HomeAuthorization handle(inner);
  // From here on the state lock reports itself broken. Each operation that takes it must return
  // that error, and not readmission, which would suggest that a new admission helps.
  inner->poison_for_test();
  const std::string text = "service state error: Home authorization state is unavailable";
  EXPECT_EQ(handle.revalidate().error().text(), text);
  EXPECT_EQ(handle.touch().error().text(), text);
  EXPECT_EQ(handle.renew(endpoint(0xa2)).error().text(), text);
  EXPECT_EQ(handle.begin_renewal(*HomeAttemptId::create(bytes16(2))).error().text(), text);
  EXPECT_EQ(handle.matches(bytes16(2)).error().text(), text);
  EXPECT_EQ(handle.accept_renewal(grant(), endpoint(0xa2)).error().text(), text);
  EXPECT_EQ(handle.revalidate_for_renewal().error().text(), text);
  EXPECT_EQ(handle.endpoint_deadline().error().text(), text);
  EXPECT_EQ(handle.revalidate_for_directory(endpoint(0xa1)).error().text(), text);
  EXPECT_EQ(inner->activate().error().text(), text);
  EXPECT_TRUE(inner->set_mdns_scope({})) << "the scope cell has a lock of its own";
  auto revoked = spawn(inner->revoke());
  EXPECT_EQ(revoked.wait_for(0s), std::future_status::ready) << "revocation needs no state lock";
}

using ConfirmedUse = Fixture;

TEST_F(ConfirmedUse, RevocationWaitsForTheLastConfirmedUse) {
  auto inner = admitted();
  // One confirmed use comes from a bound handle and one from an unbound handle. Both belong to the
  // same record, so the revocation has to wait for both.
  auto bound = *HomeAuthorization::authorize_sender(inner, mesh, "device-a", key(0xa1));
  auto first = spawn(confirm(bound));
  auto second = spawn(confirm(HomeAuthorization(inner)));
  ASSERT_EQ(first.wait_for(0s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(0s), std::future_status::ready);
  // The two stars open spawn's optional and then the result. The use is moved into an optional of
  // the test's own, so that reset() decides when it ends.
  std::optional<ConfirmedHomeAuthorization> one(**first.get());
  std::optional<ConfirmedHomeAuthorization> two(**second.get());
  EXPECT_EQ(one->authorization(), bound);

  auto revoked = spawn(inner->revoke());
  EXPECT_NE(revoked.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(readmission(bound.revalidate())) << "the revocation stopped new work at once";
  one.reset();
  // Dropping a use does not run the waiting revocation by itself; it goes on in the next poll, if
  // no use is left.
  poll();
  EXPECT_NE(revoked.wait_for(0s), std::future_status::ready) << "one confirmed use is left";
  two.reset();
  poll();
  EXPECT_EQ(revoked.wait_for(0s), std::future_status::ready);
}

// ---- the guard ----

// An operation that completes when the test says so, and tells whether it ran and was dropped.
struct Operation {
  // Notified by the test to let the operation complete. Without it the operation waits until it is
  // dropped.
  common::rt::Notify go;
  bool started = false;
  bool finished = false;
  bool dropped = false;
  asio::awaitable<common::Result<int, VpnError>> run() {
    // A local object whose destructor also runs when the suspended coroutine is destroyed, which
    // is how a drop is noticed. It comes to exist when the body starts, so an operation that was
    // not started reports no drop.
    struct Mark {
      Operation& op;
      bool& done;
      ~Mark() {
        if (!done) op.dropped = true;
      }
    } mark{*this, finished};
    started = true;
    co_await go.notified();
    // Set after the wait and before the return, so the destructor of Mark can tell a completion
    // from a drop.
    finished = true;
    co_return 42;
  }
};

using Guard = Fixture;

TEST_F(Guard, AnAuthorizationAlreadyExpiredNeverDrivesTheOperation) {
  auto inner = admitted();
  // Exactly 60 s after activation, the first instant at which the record is no longer valid.
  clock->advance(60s);
  Operation op;
  // An awaitable does not run until it is awaited. The guard finds the record lapsed first, so the
  // operation's body is not entered.
  auto guarded = spawn(run_while_valid(HomeAuthorization(inner), op.run()));
  ASSERT_EQ(guarded.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(guarded.get()->error().kind(), Kind::HomeReadmissionRequired);
  EXPECT_FALSE(op.started);
}

TEST_F(Guard, ARenewalDuringTheOperationMovesItsDeadline) {
  auto inner = admitted();
  HomeAuthorization handle(inner);
  Operation op;
  const auto first_deadline = clock->now() + 60s;
  auto guarded = spawn(run_while_valid(handle, op.run()));
  // Makes sure that the guard's timer is set for this instant before the clock moves; the later
  // steps depend on where the timer stands.
  ASSERT_TRUE(clock->wait_for_sleeper(first_deadline));
  clock->advance(30s);
  // Renewed at 30 s, so the validity now ends at 90 s. The poll that follows lets the guard take
  // up the change and set its timer anew.
  ASSERT_TRUE(handle.renew(endpoint(0xa2)));
  poll();
  ASSERT_TRUE(clock->wait_for_sleeper(clock->now() + 60s)) << "evaluated again: the timer follows the renewal";
  // The clock now stands at 70 s, between the old deadline at 60 s and the new one at 90 s, so a
  // guard still holding the old deadline would have ended.
  clock->advance(40s);  // past the first deadline
  poll();
  EXPECT_NE(guarded.wait_for(0s), std::future_status::ready);
  op.go.notify_one();
  poll();
  ASSERT_EQ(guarded.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(**guarded.get(), 42);
  EXPECT_TRUE(op.finished);
}

TEST_F(Guard, TheDeadlineEndsTheGuardUnlessTheExpiryWasExtended) {
  auto inner = admitted();
  HomeAuthorization handle(inner);
  Operation extended;
  auto first = spawn(run_while_valid(handle, extended.run()));
  const auto deadline = clock->now() + 60s;
  ASSERT_TRUE(clock->wait_for_sleeper(deadline));
  // The touch at 59 s moves the expiry to 119 s, while the guard's timer still stands at 60 s.
  // When it fires, the guard must read the expiry again and go on.
  clock->advance(59s);
  ASSERT_TRUE(handle.touch());  // a touch signals no change: only the deadline finds it
  clock->advance(1s);
  poll();
  EXPECT_NE(first.wait_for(0s), std::future_status::ready) << "re-read at the deadline: extended, goes on";
  extended.go.notify_one();
  poll();
  ASSERT_EQ(first.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(**first.get(), 42);

  Operation lapsed;
  auto second = spawn(run_while_valid(handle, lapsed.run()));
  // The clock is at 60 s and the touched expiry at 119 s, so a guard started now sets its timer 59
  // s ahead.
  ASSERT_TRUE(clock->wait_for_sleeper(clock->now() + 59s));
  clock->advance(59s);
  poll();
  ASSERT_EQ(second.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(second.get()->error().kind(), Kind::HomeReadmissionRequired);
  EXPECT_TRUE(lapsed.dropped) << "the operation is dropped unfinished";
}

TEST_F(Guard, RevocationWinsOverACompletionReadyAtTheSameMoment) {
  auto inner = admitted();
  HomeAuthorization handle(inner);
  // Two operations under the same record: this one is not told to complete, the other becomes
  // ready together with the revocation. Both must end with the revocation's error.
  Operation pending;
  auto revoked_while_pending = spawn(run_while_valid(handle, pending.run()));
  Operation both;
  auto together = spawn(run_while_valid(handle, both.run()));
  // Both wake-ups come before the guard runs again.
  both.go.notify_one();
  // The token is cancelled directly, since revoke() is a task and would need the loop to run,
  // which would separate the two events.
  inner->revocation().cancel();
  poll();
  ASSERT_EQ(together.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(together.get()->error().kind(), Kind::HomeReadmissionRequired);
  ASSERT_EQ(revoked_while_pending.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(revoked_while_pending.get()->error().kind(), Kind::HomeReadmissionRequired);
  EXPECT_TRUE(pending.dropped);
}

TEST_F(Guard, AStopTokenEndsAWaitingOperationButTheAuthorizationsOwnEndComesFirst) {
  auto inner = admitted();
  HomeAuthorization handle(inner);
  // Has no captures, so the unary plus below can turn it into the plain function pointer the guard
  // takes for the stop's error.
  auto stopped = [] { return VpnError::state("stopped by the caller"); };

  // Together with the test before it, this fixes what comes first when several things are ready at
  // once: the authorization's end, then the operation's own result, then the stop.
  common::rt::CancellationToken stop;
  Operation waiting;
  auto stopped_run = spawn(run_while_valid_unless(handle, stop, +stopped, waiting.run()));
  poll();
  EXPECT_NE(stopped_run.wait_for(0s), std::future_status::ready);
  stop.cancel();
  poll();
  ASSERT_EQ(stopped_run.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(stopped_run.get()->error().text(), "service state error: stopped by the caller");
  EXPECT_TRUE(waiting.dropped);

  // A result ready together with the stop is the operation's: it looks at the token itself.
  common::rt::CancellationToken late;
  Operation finishing;
  auto finished_run = spawn(run_while_valid_unless(handle, late, +stopped, finishing.run()));
  poll();
  finishing.go.notify_one();
  late.cancel();
  poll();
  // The stop was cancelled as well, and the value still comes back.
  EXPECT_EQ(**finished_run.get(), 42);

  // The stop and a revocation before the guard runs again: the revocation's error.
  common::rt::CancellationToken both;
  Operation revoked;
  auto revoked_run = spawn(run_while_valid_unless(handle, both, +stopped, revoked.run()));
  poll();
  both.cancel();
  inner->revocation().cancel();
  poll();
  ASSERT_EQ(revoked_run.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(revoked_run.get()->error().kind(), Kind::HomeReadmissionRequired);
  EXPECT_TRUE(revoked.dropped);
}

TEST_F(Guard, ABoundHandleEndsWithItsEndpoint) {
  auto inner = admitted();
  HomeAuthorization kept(inner);
  // Same record, two handles: the bound one also depends on the endpoint with key 0xa1, the other
  // one does not.
  auto bound = *HomeAuthorization::authorize_sender(inner, mesh, "device-a", key(0xa1));

  // Another session key installed: the bound guard ends, the unbound one goes on.
  Operation on_bound, on_kept;
  auto bound_run = spawn(run_while_valid(bound, on_bound.run()));
  auto kept_run = spawn(run_while_valid(kept, on_kept.run()));
  AdmittedEndpoint other{.deadline = clock->now() + 3600s, .session_key = key(0xa2)};  // a link of its own: none
  // The renewal signals a change and both guards check again. The bound one finds that its
  // endpoint was replaced and ends, while the other just has a new deadline.
  ASSERT_TRUE(kept.renew(other));
  poll();
  ASSERT_EQ(bound_run.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(bound_run.get()->error().kind(), Kind::HomeReadmissionRequired);
  EXPECT_NE(kept_run.wait_for(0s), std::future_status::ready);
  on_kept.go.notify_one();
  poll();
  EXPECT_EQ(**kept_run.get(), 42);

  // The relay client ends the bound endpoint's session: a link that is only waited on as a task,
  // then one whose end the guard waits on through its waiter.
  std::uint8_t fill = 0xa2;
  for (bool waits : {false, true}) {
    SCOPED_TRACE(waits ? "a link with an end waiter" : "a link waited on as a task");
    auto ending = std::make_shared<FakeLink>(waits);
    // The new endpoint goes into the mesh and then into the record, because authorize_sender on
    // the next lines needs the two to agree.
    mesh->endpoints["device-a"] = {.deadline = other.deadline, .session_key = key(fill), .link = ending};
    ASSERT_TRUE(kept.renew(mesh->endpoints["device-a"]));
    auto rebound = *HomeAuthorization::authorize_sender(inner, mesh, "device-a", key(fill));
    // The next round uses another key, so each link belongs to an endpoint of its own.
    ++fill;
    Operation on_rebound;
    auto rebound_run = spawn(run_while_valid(rebound, on_rebound.run()));
    poll();
    ASSERT_TRUE(on_rebound.started);
    ASSERT_NE(rebound_run.wait_for(0s), std::future_status::ready);
    // Neither the record nor the mesh changes here: the guard can learn of the end through the
    // link alone.
    ending->end();
    poll();
    ASSERT_EQ(rebound_run.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(rebound_run.get()->error().kind(), Kind::HomeReadmissionRequired);
    EXPECT_TRUE(on_rebound.dropped);
  }
}

// A guard whose context goes down while its operation and its watch wait (on the revocation, the
// link, the change notice, the timer and a stop token) ends there, unresumed; what it waited on
// still serves the next guard.
TEST_F(Guard, AGuardWaitingWhenItsContextGoesDownEndsThere) {
  auto inner = admitted();
  auto bound = *HomeAuthorization::authorize_sender(inner, mesh, "device-a", key(0xa1));
  common::rt::CancellationToken stop;
  auto stopped = [] { return VpnError::state("stopped by the caller"); };
  // Declared outside the block below, like resumed, because the coroutine refers to both and its
  // frame is destroyed together with the inner context.
  Operation op;
  bool resumed = false;
  {
    // Destroying an io_context destroys the handlers still waiting in it, and with them the
    // suspended coroutine. The line after the co_await is then not reached, so resumed stays
    // false, while the operation's Mark does run.
    asio::io_context local;
    asio::co_spawn(local,
                   [](HomeAuthorization handle, common::rt::CancellationToken stop, VpnError (*stopped)(),
                      Operation& op, bool& resumed) -> asio::awaitable<void> {
                     (void)co_await run_while_valid_unless(handle, stop, stopped, op.run());
                     resumed = true;
                   }(bound, stop, +stopped, op, resumed),
                   asio::detached);
    // Starts the guard and brings it to its wait, so that the context goes down in the middle of
    // it.
    local.poll();
    ASSERT_TRUE(op.started);
  }
  EXPECT_FALSE(resumed);
  EXPECT_TRUE(op.dropped);

  Operation next;
  // Uses the same handle and the same stop token as the destroyed guard. A wait left registered
  // there would now point to a frame that no longer exists.
  auto later = spawn(run_while_valid_unless(bound, stop, +stopped, next.run()));
  ASSERT_TRUE(next.started);
  stop.cancel();
  poll();
  ASSERT_EQ(later.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(later.get()->error().text(), stopped().text());
}

TEST_F(Guard, ABrokenStateLockEndsTheGuardAtItsFirstEvaluation) {
  auto inner = admitted();
  // Broken before the guard is started, so its first check already fails. The error is the lock's
  // own and not readmission.
  inner->poison_for_test();
  Operation op;
  auto guarded = spawn(run_while_valid(HomeAuthorization(inner), op.run()));
  ASSERT_EQ(guarded.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(guarded.get()->error().text(), "service state error: Home authorization state is unavailable");
  EXPECT_FALSE(op.started);
}

TEST_F(Guard, TheOperationsOwnErrorComesBackUnchanged) {
  auto inner = admitted();
  // Fails on its first run without waiting, under a record that is valid, so nothing but the
  // operation can have caused the error.
  auto failing = []() -> asio::awaitable<common::Result<bool, VpnError>> {
    co_return std::unexpected(VpnError::tun("short packet write: 3/40"));
  };
  auto guarded = spawn(run_while_valid(HomeAuthorization(inner), failing()));
  ASSERT_EQ(guarded.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(guarded.get()->error().text(), "TUN device error: short packet write: 3/40");
}

// ---- the watch as an arm of the operation's own race ----

// An operation whose one wait is a callback race with the guard's watch beside it, checked
// before and after as the watch's header shows; it tells whether it came back from its wait.
struct InlineOperation {
  common::rt::Notify go;
  bool resumed = false;
  asio::awaitable<common::Result<int, VpnError>> run(HomeAuthorization handle) {
    // Checked before the wait, so an authorization that has already ended gives its error without
    // a race being started.
    if (auto ok = check_while_valid(handle); !ok) co_return std::unexpected(std::move(ok.error()));
    auto waiter = go.waiter();
    // The watch leaves the reason for its end here and guard_error reads it afterwards, so it has
    // to outlive the race.
    GuardRun run;
    // The order of the arms gives the index tested below: 0 is the operation's own wake-up, 1 the
    // watch.
    auto first = common::rt::first_of(common::rt::Race::Fixed, common::rt::arm::notified(waiter), while_valid(handle, run));
    auto woke = co_await std::move(first);
    // Set first after the wait, so it stays false if the frame is destroyed while waiting.
    resumed = true;
    if (woke.index() == 1) co_return std::unexpected(guard_error(run));
    // When the wake-up and a revocation are ready together, the race may report the wake-up. This
    // second check is what keeps a value from being returned after the authorization has ended.
    if (auto ok = check_while_valid(handle); !ok) co_return std::unexpected(std::move(ok.error()));
    co_return 42;
  }
};

using WatchArm = Fixture;

// Each way the validity ends while the operation waits ends the wait with the guard's error,
// as run_while_valid would; a renewal moves the deadline and a value comes back unchanged.
TEST_F(WatchArm, EndsTheOperationsOwnWaitAsTheGuardWould) {
  struct Case {
    const char* name;
    void (*end)(WatchArm&, const std::shared_ptr<HomeAuthorizationInner>&, FakeLink&);
    // "readmission" is a short word for the longer text taken from the error itself; the loop puts
    // that text in before it compares.
    const char* error;  // none: the operation's value
  };
  const std::string readmission_text = VpnError::home_readmission_required().text();
  const Case cases[] = {
      {"revoked", [](WatchArm&, const std::shared_ptr<HomeAuthorizationInner>& inner, FakeLink&) { inner->revocation().cancel(); }, "readmission"},
      {"its endpoint link ended", [](WatchArm&, const std::shared_ptr<HomeAuthorizationInner>&, FakeLink& link) { link.end(); }, "readmission"},
      {"the deadline lapsed",
       [](WatchArm& t, const std::shared_ptr<HomeAuthorizationInner>&, FakeLink&) {
         // A failed assertion returns from this lambda and not from the test, so the comparisons
         // in the loop still run.
         ASSERT_TRUE(t.clock->wait_for_sleeper(t.clock->now() + 60s));
         t.clock->advance(60s);
       },
       "readmission"},
      {"the state lock broke and a change was signalled",
       [](WatchArm&, const std::shared_ptr<HomeAuthorizationInner>& inner, FakeLink&) {
         inner->poison_for_test();
         // Breaking the lock wakes nobody. The change notice makes the watch check again, and that
         // check meets the broken lock.
         inner->changed().notify_waiters();
       },
       "service state error: Home authorization state is unavailable"},
      {"touched before the deadline, which then finds the expiry extended",
       [](WatchArm& t, const std::shared_ptr<HomeAuthorizationInner>& inner, FakeLink&) {
         // The timer has to stand at 60 s before the touch. The touch at 59 s then moves the
         // expiry to 119 s, so the timer fires into a record that is still valid.
         ASSERT_TRUE(t.clock->wait_for_sleeper(t.clock->now() + 60s));
         t.clock->advance(59s);
         ASSERT_TRUE(HomeAuthorization(inner).touch());  // no change signalled: the deadline re-reads
         t.clock->advance(1s);
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new link for each case, since one case ends it. It is set before admitted(), which builds
    // the endpoint with it, and it hands out its waiter.
    link = std::make_shared<FakeLink>(true);
    auto inner = admitted();
    auto bound = *HomeAuthorization::authorize_sender(inner, mesh, "device-a", key(0xa1));
    InlineOperation op;
    auto guarded = spawn(op.run(bound));
    ASSERT_NE(guarded.wait_for(0s), std::future_status::ready);
    c.end(*this, inner, *link);
    poll();
    if (c.error == nullptr) {
      // The deadline has passed and the wait goes on. Only the notification below ends it, with
      // the operation's value.
      EXPECT_NE(guarded.wait_for(0s), std::future_status::ready) << "still valid: it goes on waiting";
      op.go.notify_one();
      poll();
      ASSERT_EQ(guarded.wait_for(0s), std::future_status::ready);
      auto value = *guarded.get();
      ASSERT_TRUE(value) << value.error().text();
      EXPECT_EQ(*value, 42);
      continue;
    }
    ASSERT_EQ(guarded.wait_for(0s), std::future_status::ready);
    const std::string want = std::string(c.error) == "readmission" ? readmission_text : c.error;
    EXPECT_EQ(guarded.get()->error().text(), want);
  }
}

// Its wake-up ready together with a revocation: the check after the step gives the revocation.
// Its context gone while it waits: it ends there unresumed, and the next wait is served as before.
TEST_F(WatchArm, ARevocationWithTheValueWinsAndAWaitWhoseContextEndsLeavesNothingBehind) {
  auto inner = admitted();
  HomeAuthorization handle(inner);
  {
    // Lives outside the inner context's block, so its flags can still be read after the coroutine
    // has been destroyed.
    InlineOperation op;
    bool resumed = false;
    {
      asio::io_context local;
      asio::co_spawn(local,
                     [](InlineOperation& op, HomeAuthorization handle, bool& resumed) -> asio::awaitable<void> {
                       (void)co_await op.run(handle);
                       resumed = true;
                     }(op, handle, resumed),
                     asio::detached);
      local.poll();
    }
    // Neither the caller nor the operation came back from its wait: the frames were destroyed, not
    // resumed with an error.
    EXPECT_FALSE(resumed);
    EXPECT_FALSE(op.resumed);
  }
  // Waits on the same record as the destroyed one, which shows that the record's signals still
  // work.
  InlineOperation both;
  auto together = spawn(both.run(handle));
  // Both signals are given before the loop runs, so the race finds two arms ready. The check after
  // the wait turns the outcome into the revocation's error.
  both.go.notify_one();
  inner->revocation().cancel();
  poll();
  ASSERT_EQ(together.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(together.get()->error().kind(), Kind::HomeReadmissionRequired);
}

using Moment = Fixture;

// Inside one batch's moment, each event between two checks of a packet: a revocation or the
// session's end is caught at the very next check, as without a moment; a lapse (at the exact
// expiry), an endpoint replaced by a renewal or a broken state lock at the next packet's checks.
TEST_F(Moment, EachEventBetweenTwoChecksIsCaughtAtTheNextCheckOrTheNextPacket) {
  struct Case {
    const char* name;
    std::function<void(Fixture&, HomeAuthorizationInner&)> event;
    // True for the two events that a check notices even within the same packet. For the others,
    // the second check of that packet still passes.
    bool caught_at_next_check;
    Kind kind;
  };
  const std::vector<Case> cases{
      {"revoked", [](Fixture&, HomeAuthorizationInner& inner) { inner.revocation().cancel(); }, true,
       Kind::HomeReadmissionRequired},
      {"its session ended", [](Fixture& f, HomeAuthorizationInner&) { f.link->end(); }, true,
       Kind::HomeReadmissionRequired},
      {"lapsed at the exact expiry", [](Fixture& f, HomeAuthorizationInner&) { f.clock->advance(1ns); }, false,
       Kind::HomeReadmissionRequired},
      {"its endpoint replaced by a renewal",
       [](Fixture& f, HomeAuthorizationInner& inner) { ASSERT_TRUE(HomeAuthorization(inner.shared_from_this()).renew(f.endpoint(0xa2))); },
       false, Kind::HomeReadmissionRequired},
      {"its state lock broken", [](Fixture&, HomeAuthorizationInner& inner) { inner.poison_for_test(); }, false,
       Kind::State},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    link = std::make_shared<FakeLink>();
    auto inner = admitted();
    // With 1 ns left, the case that advances the clock by 1 ns lands exactly on the expiry.
    clock->advance(60s - 1ns);  // the last nanosecond of its validity
    // Declared outside the block so that the handle can be checked once more after the moment has
    // closed.
    std::optional<HomeAuthorization> bound;
    {
      CheckMoment moment(*inner);
      auto authorized = HomeAuthorization::authorize_sender(inner, mesh, "device-a", key(0xa1));
      ASSERT_TRUE(authorized) << authorized.error().text();
      bound = *authorized;
      // Begins the packet whose two checks enclose the event.
      CheckMoment::next_packet(*inner);
      ASSERT_TRUE(check_while_valid(*bound));
      c.event(*this, *inner);
      auto same_packet = check_while_valid(*bound);
      // The two sides are equal when the check fails for an event caught at once, and when it
      // passes for one that is left to the next packet.
      EXPECT_EQ(!same_packet, c.caught_at_next_check);
      // From here on the record is judged anew, so each of the events must show, whatever its
      // kind.
      CheckMoment::next_packet(*inner);
      auto next_packet = check_while_valid(*bound);
      ASSERT_FALSE(next_packet);
      EXPECT_EQ(next_packet.error().kind(), c.kind);
    }
    // With the moment closed the check reads the record afresh and finds the same end.
    auto after = check_while_valid(*bound);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind(), c.kind);
  }
}

// A moment rules only the per-packet checks of its own record on its own thread: another record,
// another thread and revalidate read afresh; the innermost of nested moments rules, then the
// outer one again; a packet begun with no moment of its record open changes nothing.
TEST_F(Moment, OnlyItsOwnRecordOnItsOwnThreadIsJudgedByIt) {
  auto a = admitted();
  // Created already active at the same time as the first record, so both lapse at the same
  // instant.
  auto b = HomeAuthorizationInner::create(grant(2), endpoint(0xb1), true, clock);
  const HomeAuthorization handle_a(a), handle_b(b);
  clock->advance(60s - 1ns);
  {
    // Opened 1 ns before the expiry, so the first record is judged as valid while the clock moves
    // past it.
    CheckMoment for_a(*a);
    clock->advance(1ns);  // both lapse
    EXPECT_TRUE(check_while_valid(handle_a)) << "judged at its moment";
    EXPECT_TRUE(readmission(check_while_valid(handle_b))) << "another record";
    EXPECT_TRUE(readmission(handle_b.touch()));
    // No moment is open for the second record, and this call must not disturb the one open for the
    // first.
    CheckMoment::next_packet(*b);
    EXPECT_TRUE(check_while_valid(handle_a));
    EXPECT_TRUE(readmission(handle_a.revalidate())) << "no per-packet check";
    // Starts as a success, so the failure expected below must have been written by the thread. The
    // join comes before the read, so the two do not overlap.
    common::Result<void, VpnError> elsewhere;
    std::thread([&] { elsewhere = check_while_valid(HomeAuthorization(a)); }).join();
    EXPECT_TRUE(readmission(elsewhere)) << "another thread";
    {
      // Opened after the lapse, so the second record is judged as expired even at its own moment.
      CheckMoment for_b(*b);
      EXPECT_TRUE(readmission(check_while_valid(handle_b)));
      EXPECT_TRUE(readmission(check_while_valid(handle_a))) << "only the innermost moment rules";
    }
    EXPECT_TRUE(check_while_valid(handle_a)) << "the outer moment again";
    // The touch counts from the moment, 1 ns before 60 s, and so extends the expiry to 1 ns before
    // 120 s.
    EXPECT_TRUE(handle_a.touch()) << "touched at its moment, when it was valid";
  }
  // No moment is open any more, so this reads the real clock at 60 s. The record is valid because
  // of the touch; the second record, whose touch was refused, has lapsed.
  EXPECT_TRUE(check_while_valid(handle_a)) << "for 60 s from the moment it was touched at";
  EXPECT_TRUE(readmission(check_while_valid(handle_b)));
}

}  // namespace home_authorization_test
}  // namespace mesh_vpn::admission::home_authorization
