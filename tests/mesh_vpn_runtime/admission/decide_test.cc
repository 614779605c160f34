/*
 * Takes Home admission requests through the decision and then the commit, against the fixture's
 * state and with a fake endpoint lookup in the engine's place. An endpoint is registered in the
 * fake mesh before a request is decided over it, because the decision looks it up there. The
 * decision gives an error, a refusal, the grant of a session that exists, or a prepared admission,
 * and that last one becomes a lease through its commit. Tasks run on the fixture's io_context and
 * move on when it is polled, so a test can stop between two steps, change the policy or hold
 * something the next step waits for.
 */
#include "mesh_vpn/admission/home_admission/decide.h"

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/rt/runtime.h"
#include "mesh_vpn/admission/password_access.h"
#include "mesh_vpn_runtime/admission/admission_fixture.h"
#include "support/fake_lister.h"

namespace mesh_vpn::admission::home_admission {
namespace decide_test {

using namespace std::chrono_literals;
using home_authorization::AdmittedEndpoint;
using home_authorization::SessionKey;
using testing::bytes16;
using Kind = HomeRefusalReason::Kind;

// Fills the whole key with one byte: equal fills give equal keys and different fills different
// ones, so key(1) and key(2) stand for two sessions of a device.
SessionKey key(std::uint8_t fill) {
  SessionKey k{};
  k.fill(fill);
  return k;
}

// The engine's endpoint lookups: one endpoint per sender and session key.
class FakeMesh final : public home_authorization::EndpointAuthority {
 public:
  // Sender and key are looked up as one pair, so a known key presented under another sender's name
  // finds nothing, and neither does a known sender with another key.
  common::Result<AdmittedEndpoint, VpnError> home_sender_endpoint(std::string_view sender,
                                                                 const SessionKey& session_key) const override {
    // The same mutex guards the insertion in Decide::endpoint, so a lookup cannot meet the map
    // half changed.
    std::lock_guard lock(mutex);
    auto found = endpoints.find({std::string(sender), session_key});
    if (found == endpoints.end()) return std::unexpected(no_endpoint());
    return found->second;
  }
  // The sender is not part of an AdmittedEndpoint, so the entries are searched for the same key
  // and the same deadline. A value with the right key and another deadline does not pass.
  common::Result<void, VpnError> check_home_endpoint(const AdmittedEndpoint& endpoint) const override {
    std::lock_guard lock(mutex);
    for (const auto& [k, known] : endpoints)
      if (known.session_key == endpoint.session_key && known.deadline == endpoint.deadline) return {};
    return std::unexpected(no_endpoint());
  }
  // Both lookups fail with this one error. As text it gets the prefix "security validation failed:
  // ", which EntryAndAccessRefusals expects.
  static VpnError no_endpoint() { return VpnError::security("Home payload has no matching live authenticated endpoint"); }
  // Mutable because both lookups are const and still have to lock it.
  mutable std::mutex mutex;
  // With the key as part of the map's key, one sender can have several live endpoints at once. The
  // replacement tests rely on this: fill 1 stays registered while fill 2 is added.
  std::map<std::pair<std::string, SessionKey>, AdmittedEndpoint> endpoints;
};

// The base of the tests here: one whitelisted device, an access policy that approves it, and
// helpers that run a request to its outcome.
struct Decide : ::testing::Test, testing::AdmissionFixture {
  std::shared_ptr<FakeMesh> mesh = std::make_shared<FakeMesh>();
  // Empty unless a test or PasswordDecide creates one. The services carry a raw pointer to it, so
  // it has to live as long as the decisions that were given that pointer.
  std::unique_ptr<common::rt::Runtime> runtime;

  // The configuration is filled in before make_state is called, and the policy after it, since the
  // policy is written into the state. The device is named in both the whitelist and the approved
  // list.
  Decide() {
    config.whitelist_enabled = true;
    config.whitelist = {"paired-device"};
    make_state();
    // The write guard lasts to the end of the constructor. Of the two stars below, the first opens
    // the result of the attempt to lock and the second goes through the guard to the policy.
    auto policy = state->host_access_policy.try_write();
    **policy = HostAccessPolicy{.valid_until = clock->now() + 1h, .approved = {"paired-device"}, .confirmed = true};
  }

  // Registers a live endpoint and returns the same value, so its key and deadline match what
  // check_home_endpoint compares. A second call with the same sender and fill replaces the entry.
  AdmittedEndpoint endpoint(const std::string& sender, std::uint8_t fill) {
    AdmittedEndpoint e{.deadline = clock->now() + 1h, .session_key = key(fill), .link = nullptr};
    std::lock_guard lock(mesh->mutex);
    mesh->endpoints[{sender, key(fill)}] = e;
    return e;
  }
  // Built anew on each call, so it takes up the runtime of that moment: after runtime.reset() the
  // next decision gets a null pointer. Tests that need a network check or a commit hook set it on
  // their own copy.
  DecisionServices services() {
    return DecisionServices{.mesh = mesh, .runtime = runtime.get(), .network_check = nullptr, .readiness = nullptr,
                            .before_commit_checks = nullptr};
  }
  // The attempt id is sixteen copies of one byte. Two calls with the same number therefore make
  // the same attempt, which is how the tests repeat a request; mode, version and password keep
  // their defaults.
  static HomeAdmissionRequest request(std::uint8_t attempt, HomeOperation op = HomeOperation::Initial) {
    return HomeAdmissionRequest{.attempt_id = *HomeAttemptId::create(bytes16(attempt)), .operation = op};
  }
  // Runs a task to its end on the test's io_context; a blocking job may take real time.
  template <typename T>
  T finish(boost::asio::awaitable<T> task) {
    // The fixture's spawn gives a future whose value is wrapped once more, which is why the return
    // below dereferences what get() yields.
    auto f = spawn(std::move(task));
    // Polling alone cannot finish a task that waits for another thread, so the loop sleeps between
    // rounds. 20,000 rounds of 1 ms give such a job about 20 s.
    for (int i = 0; i < 20'000 && f.wait_for(0s) != std::future_status::ready; ++i) {
      poll();
      // Asked again after the poll, so a task that ends in the first round costs no sleep.
      if (f.wait_for(0s) != std::future_status::ready) std::this_thread::sleep_for(1ms);
    }
    return *f.get();
  }
  // Stops after the decision. Tests use it when they need the refusal's other fields, or want to
  // hold the prepared admission and commit it themselves.
  common::Result<HomeDecision, VpnError> decide_now(HomeAdmissionRequest r, AdmittedEndpoint e,
                                                     std::string identity = "paired-device") {
    return finish(decide({.request = std::move(r), .endpoint = e, .admission = state, .identity = std::move(identity)},
                         services()));
  }
  // Decides and commits; the grant, or the refusal's text, or the error's.
  std::variant<HomeGrant, std::string> admit(HomeAdmissionRequest r, AdmittedEndpoint e,
                                             std::string identity = "paired-device") {
    // Whatever goes wrong ends as text here, an error's with its kind as a prefix and a refusal's
    // without one. That lets the tests tell the two apart by the string alone.
    auto decided = decide_now(std::move(r), e, std::move(identity));
    if (!decided) return decided.error().text();
    if (auto* refusal = std::get_if<HomeRefusal>(&*decided)) return refusal->message;
    // A grant straight from the decision belongs to a session that already exists, so there is
    // nothing to commit.
    if (auto* grant = std::get_if<HomeGrant>(&*decided)) return *grant;
    // A reference into decided, which has to outlive the commit. When admit returns, the prepared
    // admission is dropped and the device's gate opens, so the next admit for the same device does
    // not wait.
    auto& prepared = std::get<PreparedAdmission>(*decided);
    auto services_now = services();
    auto committed = finish(commit(prepared, *state, services_now));
    if (!committed) return committed.error().text();
    return *committed;
  }
  // The leases are kept by identity, so a device whose session is replaced still counts once.
  std::size_t leases_held() { return state->leases.try_read().value()->by_identity.size(); }
};

// Follows one device through a first session, its repetition, a changed repetition, a replacement
// and a new initial request. Each step builds on the session the one before it left.
TEST_F(Decide, AnIdenticalRequestIsConfirmedWithTheSameGrantAndAChangedOneIsRefused) {
  auto e = endpoint("paired-device", 1);
  auto first = admit(request(7), e);
  ASSERT_TRUE(std::holds_alternative<HomeGrant>(first)) << std::get<std::string>(first);
  const auto& grant = std::get<HomeGrant>(first);
  EXPECT_EQ(grant.tunnel_ipv4, (std::array<std::uint8_t, 4>{10, 77, 0, 2}));
  EXPECT_EQ(grant.tunnel_ipv6, (std::array<std::uint8_t, 16>{0xfd, 0x77, 0xa7, 0xc1, 0x5e, 0x3b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}));
  EXPECT_EQ(leases_held(), 1u);

  // The attempt id, the input and the endpoint are the same, so the existing session answers: the
  // session id is equal and no second address is used.
  auto again = admit(request(7), e);
  ASSERT_TRUE(std::holds_alternative<HomeGrant>(again));
  EXPECT_EQ(std::get<HomeGrant>(again).session_id, grant.session_id);
  EXPECT_EQ(std::get<HomeGrant>(again).tunnel_ipv4, grant.tunnel_ipv4);
  EXPECT_EQ(std::get<HomeGrant>(again).attempt_id, grant.attempt_id);

  // Keeps attempt 7 and changes the mode alone, which is enough to make it other input.
  auto other_mode = request(7);
  other_mode.mode = config::HomeConnectionMode::HomeInternet;
  EXPECT_EQ(std::get<std::string>(admit(other_mode, e)), "Home attempt was reused with different input");

  // A replacement names the session it replaces and must come over another endpoint than that
  // session's. Fill 1 is the session's own and is refused; the same request over fill 2 goes
  // through.
  auto replace = request(8, HomeOperation::Replace);
  replace.session_id = grant.session_id;
  EXPECT_EQ(std::get<std::string>(admit(replace, e)), "Home replacement requires a fresh endpoint");
  auto fresh = endpoint("paired-device", 2);
  auto replaced = admit(replace, fresh);
  ASSERT_TRUE(std::holds_alternative<HomeGrant>(replaced)) << std::get<std::string>(replaced);
  EXPECT_NE(std::get<HomeGrant>(replaced).session_id, grant.session_id);
  EXPECT_EQ(leases_held(), 1u) << "the replacement retired the session it replaced";

  // Attempt 9 is new and the device already has a session, so an initial request is refused and
  // pointed to that session. decide_now is used because admit would reduce the refusal to its
  // message.
  auto initial = request(9);
  auto decided = decide_now(initial, fresh);
  ASSERT_TRUE(decided);
  auto& refusal = std::get<HomeRefusal>(*decided);
  EXPECT_EQ(refusal.message, "Reconnect to the current Home session");
  EXPECT_EQ(refusal.current_session_id, std::get<HomeGrant>(replaced).session_id);
  EXPECT_EQ(refusal.policy_generation, 1u);
}

// Home internet without strict DNS falls back on the host's resolvers: the configured ones, and
// without any, those the run's home network preflight recorded.
TEST_F(Decide, WithoutConfiguredDnsServersTheFallbackIsTheRecordedHomeResolvers) {
  // The precondition of the whole test: with configured servers the recorded resolvers would not
  // be what is tested.
  ASSERT_TRUE(config.dns_servers.empty());
  auto internet = request(7);
  internet.mode = config::HomeConnectionMode::HomeInternet;
  EXPECT_EQ(std::get<std::string>(admit(internet, endpoint("paired-device", 1))),
            "VPN protocol error: Home fallback DNS resolver set is invalid")
      << "nothing recorded yet";
  // The wrapper returns a bool because finish hands back a value, and a task without one has none
  // to give.
  finish([](AdmissionState& s) -> boost::asio::awaitable<bool> {
    auto recorded = set_dns_servers(s, {*config::SocketAddress::parse("192.168.1.1:53")});
    co_await std::move(recorded);
    co_return true;
  }(*state));
  // The session is first made in the default mode and then replaced by one in HomeInternet mode,
  // each over an endpoint of its own (fills 2 and 3).
  auto granted = admit(request(8), endpoint("paired-device", 2));
  ASSERT_TRUE(std::holds_alternative<HomeGrant>(granted)) << std::get<std::string>(granted);
  auto again = request(9);
  again.mode = config::HomeConnectionMode::HomeInternet;
  auto replace = again;
  replace.operation = HomeOperation::Replace;
  replace.session_id = std::get<HomeGrant>(granted).session_id;
  auto replaced = admit(replace, endpoint("paired-device", 3));
  ASSERT_TRUE(std::holds_alternative<HomeGrant>(replaced)) << std::get<std::string>(replaced);
  EXPECT_EQ(std::get<HomeGrant>(replaced).route_set.dns_kind, HomeDnsPolicy::HostFallback);
}

// A repeated attempt is compared by its password too, though the decision wipes the password
// before it looks at the session: a session made without one, and one made with one (the
// creating request of a replacement), each met again with the password added, dropped or changed.
TEST_F(Decide, AnAttemptRepeatedWithItsPasswordAddedDroppedOrChangedIsOtherInput) {
  auto e = endpoint("paired-device", 1);
  auto bare = request(7);
  auto first = admit(bare, e);
  ASSERT_TRUE(std::holds_alternative<HomeGrant>(first)) << std::get<std::string>(first);
  // The device is approved without a password, so the added one decides nothing about its access.
  // It matters only in the comparison with the request that made the session.
  auto with_bare_password = bare;
  with_bare_password.access_password = "spoken at the door";
  EXPECT_EQ(std::get<std::string>(admit(with_bare_password, e)), "Home attempt was reused with different input");
  // The refused repetition changed nothing: the original request still gets the same session.
  auto again = admit(bare, e);
  ASSERT_TRUE(std::holds_alternative<HomeGrant>(again)) << std::get<std::string>(again);
  EXPECT_EQ(std::get<HomeGrant>(again).session_id, std::get<HomeGrant>(first).session_id);

  auto replace = request(8, HomeOperation::Replace);
  replace.session_id = std::get<HomeGrant>(first).session_id;
  // Each call copies the same replacement, attempt 8, so the password is the one thing that
  // differs between the cases.
  auto with_password = [&](std::optional<std::string> text) {
    auto r = replace;
    r.access_password = std::move(text);
    return r;
  };
  auto fresh = endpoint("paired-device", 2);
  auto replaced = admit(with_password("spoken at the door"), fresh);
  ASSERT_TRUE(std::holds_alternative<HomeGrant>(replaced)) << std::get<std::string>(replaced);
  const auto session = std::get<HomeGrant>(replaced).session_id;

  struct Case {
    const char* name;
    HomeAdmissionRequest request;
    const char* refusal;  // none: the session's grant again
  };
  // The matching request comes last, so its grant also shows that the three refusals before it
  // left the session as it was.
  const Case cases[] = {
      {"the password dropped", with_password(std::nullopt), "Home attempt was reused with different input"},
      {"another password", with_password("spoken at the window"), "Home attempt was reused with different input"},
      {"an empty password", with_password(""), "Home attempt was reused with different input"},
      {"the same password", with_password("spoken at the door"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Decided without a commit: a HomeGrant at this point proves that the session answered and
    // that no new admission was prepared.
    auto decided = decide_now(c.request, fresh);
    ASSERT_TRUE(decided) << decided.error().text();
    if (c.refusal) {
      ASSERT_TRUE(std::holds_alternative<HomeRefusal>(*decided));
      EXPECT_EQ(std::get<HomeRefusal>(*decided).message, c.refusal);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<HomeGrant>(*decided));
    EXPECT_EQ(std::get<HomeGrant>(*decided).session_id, session);
  }
}

TEST_F(Decide, EntryAndAccessRefusals) {
  auto e = endpoint("paired-device", 1);
  // Refused for its version, attempt 1 leaves nothing behind: the next request uses the same
  // attempt id with other input and is granted.
  auto old = request(1);
  old.version = 2;
  EXPECT_EQ(std::get<std::string>(admit(old, e)), "Home protocol capabilities require an update");
  auto wide = request(1);
  // Sets the low eight capability bits; offering more than the default is no reason for a refusal.
  wide.supported_capabilities = 0xFF;
  EXPECT_TRUE(std::holds_alternative<HomeGrant>(admit(wide, e)));

  // The stranger gets a live endpoint, so the refusals that follow are about access and not about
  // the endpoint. No password verifier is installed in this fixture, so an offered password gets a
  // refusal of its own.
  auto stranger = endpoint("stranger", 3);
  EXPECT_EQ(std::get<std::string>(admit(request(2), stranger, "stranger")), "This device is not allowed");
  auto offered = request(2);
  offered.access_password = "guess";
  EXPECT_EQ(std::get<std::string>(admit(offered, stranger, "stranger")), "This home host does not accept an access password");

  // This endpoint is built by hand and not registered in the mesh. The identity is an approved
  // one, yet the decision ends in an error, not in a refusal.
  auto unknown = decide_now(request(3), AdmittedEndpoint{.deadline = clock->now() + 1h, .session_key = key(9), .link = nullptr});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "security validation failed: Home payload has no matching live authenticated endpoint");
}

// Both requests come from one device under different attempt ids. The first decision keeps the
// device's gate inside its prepared admission, so the second cannot look at the leases before that
// is gone.
TEST_F(Decide, TwoSimultaneousInitialRequestsMakeOneLease) {
  auto e = endpoint("paired-device", 1);
  auto a = spawn(decide({.request = request(1), .endpoint = e, .admission = state, .identity = "paired-device"}, services()));
  auto b = spawn(decide({.request = request(2), .endpoint = e, .admission = state, .identity = "paired-device"}, services()));
  poll();
  ASSERT_EQ(a.wait_for(0s), std::future_status::ready);
  EXPECT_NE(b.wait_for(0s), std::future_status::ready) << "the second waits for the device's gate";
  // Moved out of the future, so that the assignment further down destroys the prepared admission
  // that holds the gate.
  auto first = std::move(*a.get());
  ASSERT_TRUE(first);
  auto svc = services();
  // The commit comes before the gate opens: the second request has to find the lease installed to
  // be sent back to it.
  ASSERT_TRUE(finish(commit(std::get<PreparedAdmission>(*first), *state, svc)));
  first = std::unexpected(VpnError::state("done"));  // drops the prepared admission: the gate opens
  poll();
  ASSERT_EQ(b.wait_for(0s), std::future_status::ready);
  auto second = std::move(*b.get());
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<HomeRefusal>(*second).message, "Reconnect to the current Home session");
  EXPECT_EQ(leases_held(), 1u);
  // With both requests done, the table of gates keeps no entry for the device.
  EXPECT_EQ(state->gates->entries(), 0u);
}

TEST_F(Decide, APolicyGenerationRaisedBeforeTheCommitInstallsNothing) {
  auto e = endpoint("paired-device", 1);
  auto decided = decide_now(request(1), e);
  ASSERT_TRUE(decided);
  auto svc = services();
  // The hook runs inside the commit, ahead of its checks. It raises the generation from the 1 the
  // decision saw to 2, and its write guard ends with the lambda, so the policy is unlocked again
  // when the checks read it.
  svc.before_commit_checks = [&] {
    auto policy = state->home_policy.try_write();
    (**policy)->generation += 1;
  };
  auto committed = finish(commit(std::get<PreparedAdmission>(*decided), *state, svc));
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().text(), "security validation failed: Home admission predecessor or policy changed");
  EXPECT_EQ(leases_held(), 0u);
  // The reservation belongs to the prepared admission and outlasts the failed commit. It has to be
  // dropped here before the pool can hand the address out again.
  decided = std::unexpected(VpnError::state("done"));
  // Takes the pool out in one statement, so the read guard on the leases is released before take()
  // is called.
  auto pool = state->leases.try_read().value()->pool;
  EXPECT_EQ(pool->take().value()->address().to_string(), "10.77.0.2") << "the reservation went back";
}

// A replacement whose commit fails after it revoked the session it replaces: the old session
// is gone too (revoked and retired), and nothing new is installed. The revocation waits for a
// packet path that holds the old authorization; the policy changes meanwhile.
TEST_F(Decide, AReplacementThatFailsAfterTheRevocationStillRetiresTheReplacedSession) {
  auto e = endpoint("paired-device", 1);
  auto first = admit(request(1), e);
  ASSERT_TRUE(std::holds_alternative<HomeGrant>(first)) << std::get<std::string>(first);
  // Keeps the replaced lease reachable after it has left the table, so its revocation can still be
  // looked at.
  auto old = state->leases.try_read().value()->by_identity.at("paired-device");
  // Stands in for a packet path in the middle of its work: while this confirmed use lives, a
  // revocation of the old session cannot finish.
  auto held = finish(confirm(home_authorization::HomeAuthorization(old->home->authorization())));
  ASSERT_TRUE(held) << held.error().text();
  // Held in an optional so that the test can end the use at a chosen moment with reset().
  std::optional<home_authorization::ConfirmedHomeAuthorization> in_use(std::move(*held));

  auto replace = request(2, HomeOperation::Replace);
  replace.session_id = std::get<HomeGrant>(first).session_id;
  auto decided = decide_now(replace, endpoint("paired-device", 2));
  ASSERT_TRUE(decided) << decided.error().text();
  auto& prepared = std::get<PreparedAdmission>(*decided);
  EXPECT_EQ(prepared.replaced, old);
  auto svc = services();
  auto committing = spawn(commit(prepared, *state, svc));
  // The commit gets as far as cancelling the old authorization and then waits for the confirmed
  // use, which is the window in which the policy changes.
  poll();
  ASSERT_NE(committing.wait_for(0s), std::future_status::ready) << "the revocation waits for the packet path";
  EXPECT_TRUE(old->home->authorization()->revocation().is_cancelled());
  {
    // The enclosing braces release the policy's write lock before the commit goes on and checks
    // the generation.
    auto policy = state->home_policy.try_write();
    (**policy)->generation += 1;
  }
  // Ends the last use. The next poll lets the revocation finish and the commit run into the
  // changed policy.
  in_use.reset();
  poll();
  ASSERT_EQ(committing.wait_for(0s), std::future_status::ready);
  auto committed = std::move(*committing.get());
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().text(), "security validation failed: Home admission predecessor or policy changed");
  EXPECT_EQ(leases_held(), 0u) << "the replaced session was retired, the new one never installed";
  EXPECT_FALSE(prepared.committed);
}

// The Home network check against the host's inventory: while the policy's interface shows its
// approved network the device is admitted; once that network is gone from it, the next decision
// is refused without the finding and nothing is reserved.
TEST_F(Decide, AHomeNetworkThatChangedUnderThePolicyNeedsReview) {
  // The inventory check is handed this runtime, so this test creates one although it uses no
  // password.
  runtime = common::rt::Runtime::create({.name = "decide-network", .worker_threads = 1, .blocking_threads = 1}).value();
  auto lister = std::make_shared<support::FakeLister>(support::home_lister());
  lister->adapters[0].hardware_address = {0x02, 0, 0, 0, 0, 0x01};  // the policy's eth0
  auto e = endpoint("paired-device", 1);
  // Decides without a commit and names the outcome. The prepared admission is dropped on return,
  // which gives its address back and opens the gate for the next attempt.
  auto checked = [&](std::uint8_t attempt) {
    auto with_check = services();
    with_check.network_check = inventory_network_check(*runtime, lister);
    auto decided = finish(decide({.request = request(attempt), .endpoint = e, .admission = state, .identity = "paired-device"},
                                 with_check));
    EXPECT_TRUE(decided) << decided.error().text();
    if (!decided) return std::string("undecided");
    if (auto* refusal = std::get_if<HomeRefusal>(&*decided)) return refusal->message;
    return std::string(std::holds_alternative<PreparedAdmission>(*decided) ? "prepared" : "confirmed");
  };
  EXPECT_EQ(checked(1), "prepared");
  lister->adapters[0].addresses = {{support::raw_address("192.168.7.20"), 24}};
  EXPECT_EQ(checked(2), "Home network requires review");
  // A failing inventory leads to the same refusal as a changed network; the decision itself does
  // not end in an error.
  lister->adapter_failure = common::Error("netlink socket closed");
  EXPECT_EQ(checked(3), "Home network requires review") << "an inventory that cannot be taken";
  EXPECT_EQ(leases_held(), 0u);
  // The first address is still free, so neither the dropped preparation nor the two refusals kept
  // a reservation.
  EXPECT_EQ(state->leases.try_read().value()->pool->take().value()->address().to_string(), "10.77.0.2");
}

// Adds what a password decision needs: a runtime whose blocking pool can run the hash, and an
// installed verifier for "correct horse battery". The "visitor" of these tests is on no list and
// gets in by the password.
struct PasswordDecide : Decide {
  PasswordDecide() {
    auto made = common::rt::Runtime::create({.name = "decide-test", .worker_threads = 1, .blocking_threads = 2});
    EXPECT_TRUE(made);
    if (made) runtime = std::move(*made);
    auto verifier = password_access::hash_access_password("correct horse battery");
    EXPECT_TRUE(verifier);
    EXPECT_TRUE(password_access::install_verifier(*password, *verifier));
  }
  HomeAdmissionRequest with(std::uint8_t attempt, std::optional<std::string> password_text,
                            HomeOperation op = HomeOperation::Initial) {
    // No value means that no password was sent, which is different from sending an empty one.
    auto r = request(attempt, op);
    r.access_password = std::move(password_text);
    return r;
  }
};

TEST_F(PasswordDecide, PasswordAdmissionWithinItsLimits) {
  auto e = endpoint("visitor", 4);
  EXPECT_EQ(std::get<std::string>(admit(with(1, std::nullopt), e, "visitor")), "Enter the access password for this home");
  // Attempts 2 to 6, each under an id of its own, so that every wrong password is judged as a new
  // request.
  for (std::uint8_t i = 0; i < 5; ++i)
    EXPECT_EQ(std::get<std::string>(admit(with(2 + i, "wrong"), e, "visitor")), "The access password for this home is not correct");
  // The sixth password is the right one and is refused all the same: once the limit is reached, a
  // correct password does not lift it.
  EXPECT_EQ(std::get<std::string>(admit(with(10, "correct horse battery"), e, "visitor")),
            "Too many wrong access passwords. Wait a minute and try again");
}

TEST_F(PasswordDecide, ARenewalNeedsNoPasswordUntilThePasswordChanges) {
  auto e = endpoint("visitor", 4);
  auto admitted = admit(with(1, "correct horse battery"), e, "visitor");
  ASSERT_TRUE(std::holds_alternative<HomeGrant>(admitted)) << std::get<std::string>(admitted);
  const auto session = std::get<HomeGrant>(admitted).session_id;

  // A renewal names its session and the policy generation the device knows, here the initial 1. It
  // keeps the session id, where a replacement would make a new one.
  auto renew = with(2, std::nullopt, HomeOperation::Renew);
  renew.session_id = session;
  renew.known_policy_generation = 1;
  runtime.reset();  // a renewal that ran Argon2 would fail: there is no blocking pool
  auto renewed = admit(renew, e, "visitor");
  ASSERT_TRUE(std::holds_alternative<HomeGrant>(renewed)) << std::get<std::string>(renewed);
  EXPECT_EQ(std::get<HomeGrant>(renewed).session_id, session);
  // The renewal is the session's latest request: repeated with a password, it is other input.
  auto renew_with_password = renew;
  renew_with_password.access_password = "correct horse battery";
  EXPECT_EQ(std::get<std::string>(admit(renew_with_password, e, "visitor")), "Home attempt was reused with different input");
  // The password it was admitted with passes by its digest alone (still no blocking pool), and
  // the new attempt is sent back to its current session.
  EXPECT_EQ(std::get<std::string>(admit(with(5, "correct horse battery"), e, "visitor")),
            "Reconnect to the current Home session");

  // Hashed directly on the test's thread, so it works although the runtime is gone by now.
  auto replacement = password_access::hash_access_password("another password");
  ASSERT_TRUE(password_access::install_verifier(*password, *replacement));
  // A new id makes this a renewal of its own and not a repetition of attempt 2. It sends no
  // password, and the session it names was admitted with one that has since been replaced, so it
  // is refused.
  renew.attempt_id = *HomeAttemptId::create(bytes16(3));
  EXPECT_EQ(std::get<std::string>(admit(renew, e, "visitor")), "Home session expired");
}

}  // namespace decide_test
}  // namespace mesh_vpn::admission::home_admission
