/*
 * Checks how a packet bound for the mesh gets its destination identity, how idle sessions are
 * retired, how a client run stops and how an admission counter reports changes. The fixture owns
 * one admission state; tests put leases into its table, build small UDP datagrams and hand them to
 * the lookup with an origin, which pairs an authorization with an optional remembered destination.
 * Coroutines are either run to their result or spawned and then advanced by calls to poll(), so a
 * test decides what happens between two steps. The retirement tests add a recording forwarder and
 * a clock moved by hand.
 */
#include "mesh_vpn/service/outbound.h"

#include <set>

#include <gtest/gtest.h>

#include "common/internet_checksum.h"
#include "common/rt/watch.h"
#include "mesh_vpn/admission/home_admission/lifecycle.h"
#include "mesh_vpn/admission/inspection.h"
#include "mesh_vpn/service/host_loop.h"
#include "mesh_vpn/service/packet_path.h"
#include "mesh_vpn_runtime/admission/admission_fixture.h"

namespace mesh_vpn::service {
namespace outbound_test {

using namespace std::chrono_literals;
using admission::LeaseHandle;
using Bytes = std::vector<std::uint8_t>;

// An IPv4 UDP datagram from `source` to `destination` (dotted text), 40 bytes.
Bytes udp(std::string_view source, std::string_view destination, std::uint16_t sport = 9, std::uint16_t dport = 40000) {
  // The buffer starts zeroed, so only nonzero fields are set: 20 bytes of IPv4 header, 8 of UDP
  // header and 12 of empty payload. The UDP checksum stays 0, which in IPv4 means that none was
  // computed.
  Bytes p(40, 0);
  p[0] = 0x45;
  p[3] = 40;
  p[8] = 64, p[9] = 17;
  auto s = boost::asio::ip::make_address_v4(source).to_bytes();
  auto d = boost::asio::ip::make_address_v4(destination).to_bytes();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  // Ports go in network byte order, high byte first: the default 40000 is 0x9C40, so p[22] becomes
  // 0x9C and p[23] becomes 0x40.
  p[20] = static_cast<std::uint8_t>(sport >> 8), p[21] = static_cast<std::uint8_t>(sport);
  p[22] = static_cast<std::uint8_t>(dport >> 8), p[23] = static_cast<std::uint8_t>(dport);
  // The UDP length counts its own header, 8 + 12 = 20, while the total length in p[3] also counts
  // the IP header and is 40.
  p[25] = 20;
  // This comes after the addresses and lengths because the checksum covers all 20 header bytes; a
  // later change to one of them would make it stale.
  common::write_ipv4_header_checksum(std::span(p).first(20));
  return p;
}

std::string text_of(const sender::SharedBytes& b) { return b ? std::string(b->begin(), b->end()) : "<none>"; }

// Leases made with number n stand for the tunnel address 10.77.0.n: number 2 goes with packets for
// 10.77.0.2. The constructor prepares a state, and a test may call make_state() again to replace
// it.
struct Destinations : ::testing::Test, admission::testing::AdmissionFixture {
  Destinations() { make_state(); }
  // Inspects the packet first, since the lookup takes the inspected form, then runs the waiting
  // lookup to its end. The packet has to pass inspection, because the result is dereferenced even
  // after a failed expectation.
  common::Result<sender::SharedBytes, VpnError> lookup(const ServiceContext& context, const Bytes& packet,
                                                       sender::PacketOrigin origin) {
    auto inspected = admission::inspection::inspect_tunnel_packet(packet, 1500);
    EXPECT_TRUE(inspected) << inspected.error().text();
    return run(home::tunnel_destination(context, *inspected, origin));
  }
  // The result has two layers. An empty optional means the question could not be settled without
  // waiting; a filled one holds the final answer, either an identity or an error.
  std::optional<common::Result<sender::SharedBytes, VpnError>> lookup_now(const ServiceContext& context,
                                                                        const Bytes& packet,
                                                                        const sender::PacketOrigin& origin) {
    auto inspected = admission::inspection::inspect_tunnel_packet(packet, 1500);
    EXPECT_TRUE(inspected) << inspected.error().text();
    return home::tunnel_destination_now(context, *inspected, origin);
  }
  // Reads `state` at the time of the call, so a context made before another make_state() keeps
  // pointing at the earlier state.
  ServiceContext host() const { return {.gateway_identity = std::nullopt, .gateway_admission = state, .home_host = true}; }
  // Takes the write side of the lease table for the length of the call, so call it only while
  // nothing else holds that table.
  void retire(const LeaseHandle& l) {
    auto table = state->leases.try_write();
    admission::retire_session(**table, l);
  }
};

// Every refusal of the lookup, and the two ways a host finds its device.
TEST_F(Destinations, EachCaseGivesItsIdentityOrItsText) {
  auto a = lease("device-a", 2);
  index(a);
  const auto own = a->home->authorization();
  // A client has no lease table; it compares the packet's authorization with the one stored here.
  // Without a gateway identity it has nowhere to send, which is the last case below.
  const ServiceContext client{.gateway_identity = std::nullopt,
                              .gateway_admission = nullptr,
                              .home_host = false,
                              .home_client_authorization = own};
  auto client_with_gateway = client;
  client_with_gateway.gateway_identity = "home-host";
  auto other = lease("device-b", 3, true, 0x52);
  auto named = std::make_shared<const Bytes>(Bytes{'n', 'a', 'm', 'e', 'd'});
  const ServiceContext no_state{.gateway_identity = std::nullopt, .gateway_admission = nullptr, .home_host = true};

  struct Case {
    std::string name;
    ServiceContext context;
    Bytes packet;
    sender::PacketOrigin origin;
    std::string expected;  // the identity, or the error's text
  };
  const std::vector<Case> cases{
      {"host, looked up by the session's own lease", host(), udp("192.168.1.10", "10.77.0.2"), {own, nullptr}, "device-a"},
      {"host, named by the device", host(), udp("192.168.1.10", "10.77.0.2"), {own, named}, "named"},
      {"host, towards another address", host(), udp("192.168.1.10", "10.77.0.3"), {own, nullptr},
       "IP packet rejected: Home packet has an incorrect tunnel address"},
      {"host without admission state", no_state, udp("192.168.1.10", "10.77.0.2"), {own, nullptr},
       "service state error: gateway admission is unavailable"},
      {"host, a session never indexed", host(), udp("192.168.1.10", "10.77.0.3"),
       {other->home->authorization(), nullptr}, "security validation failed: Home tunnel has no destination identity"},
      {"host, no authorization", host(), udp("192.168.1.10", "10.77.0.2"), {nullptr, nullptr},
       "security validation failed: Home packet is missing authorization"},
      {"client, its own session", client_with_gateway, udp("10.77.0.2", "192.168.1.10"), {own, nullptr}, "home-host"},
      {"client, an earlier session", client_with_gateway, udp("10.77.0.3", "192.168.1.10"),
       {other->home->authorization(), nullptr}, "security validation failed: Home client authorization changed"},
      {"client, from another address", client_with_gateway, udp("10.77.0.9", "192.168.1.10"), {own, nullptr},
       "IP packet rejected: Home packet has an incorrect tunnel address"},
      {"client without gateway", client, udp("10.77.0.2", "192.168.1.10"), {own, nullptr},
       "configuration error: Home gateway is missing"},
  };
  for (const auto& c : cases) {
    auto found = lookup(c.context, c.packet, c.origin);
    EXPECT_EQ(found ? text_of(*found) : found.error().text(), c.expected) << c.name;
    // The lookup without a wait answers the same, except where the classic road must look.
    auto now = lookup_now(c.context, c.packet, c.origin);
    // Without an authorization the quick lookup gives no answer at all, even on a Home host, where
    // the waiting lookup ends in an error.
    if (!c.origin.authorization) {
      EXPECT_FALSE(now) << c.name;
    } else {
      // A fatal assertion, because the next line dereferences the optional.
      ASSERT_TRUE(now) << c.name;
      EXPECT_EQ(*now ? text_of(**now) : now->error().text(), c.expected) << c.name;
    }
  }
}

// While a writer holds the lease table the lookup without a wait leaves the packet to the
// waiting one, which answers once the writer is done (and then finds the table as it is then).
TEST_F(Destinations, ALockedTableLeavesTheLookupToTheWaitingOne) {
  auto a = lease("device-a", 2);
  index(a);
  const auto own = a->home->authorization();
  const Bytes packet = udp("192.168.1.10", "10.77.0.2");
  // The packet, its inspected form, the context and the origin are declared outside the block
  // below, so they outlive the lookup spawned inside it.
  auto inspected = admission::inspection::inspect_tunnel_packet(packet, 1500);
  ASSERT_TRUE(inspected);
  const auto context = host();
  const sender::PacketOrigin origin{own, nullptr};
  std::future<std::optional<common::Result<sender::SharedBytes, VpnError>>> waiting;
  {
    auto writer = state->leases.try_write();
    ASSERT_TRUE(writer);
    // Empty, not an error: the caller can still take the packet to the waiting lookup.
    EXPECT_FALSE(home::tunnel_destination_now(context, *inspected, origin));
    // A refusal before the table is still answered at once.
    auto wrong = udp("192.168.1.10", "10.77.0.3");
    auto refused = lookup_now(context, wrong, origin);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(*refused);
    waiting = spawn(home::tunnel_destination(context, *inspected, origin));
    poll();
    EXPECT_NE(waiting.wait_for(0s), std::future_status::ready);
    // Uses the guard already held; the fixture's retire() would try to take the table a second
    // time. As the change is made before the guard is released, the waiting lookup cannot see the
    // session still present.
    admission::retire_session(**writer, a);  // the writer retires the session meanwhile
  }
  // The spawned lookup advances through poll(), so the test polls instead of blocking on the
  // future. The limit turns a lookup that never finishes into a failed assertion rather than a
  // hang.
  for (int i = 0; i < 100 && waiting.wait_for(0s) != std::future_status::ready; ++i) poll();
  ASSERT_EQ(waiting.wait_for(0s), std::future_status::ready);
  auto found = *waiting.get();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text(), "security validation failed: Home tunnel has no destination identity");
}

// A retired session's late reply must not reach the device admitted next at the same address,
// neither by lookup nor by a destination its producer remembered.
TEST_F(Destinations, AStalePacketOfARetiredSessionNeverReachesTheNextDeviceAtItsAddress) {
  auto a = lease("device-a", 2, true, 0x51);
  index(a);
  // The authorization is kept from before the retirement, as a late reply would carry it.
  const auto stale = a->home->authorization();
  retire(a);
  auto b = lease("device-b", 2, true, 0x52);
  index(b);
  auto looked_up = lookup(host(), udp("192.168.1.10", "10.77.0.2"), {stale, nullptr});
  ASSERT_FALSE(looked_up);
  // The kind is checked because this refusal asks for a new admission and is not just a general
  // failure.
  EXPECT_EQ(looked_up.error().kind(), VpnError::Kind::HomeReadmissionRequired);
  // A remembered identity does not bypass the check of the session: the same shortcut succeeds for
  // a live session in the table of cases above.
  auto remembered = lookup(host(), udp("192.168.1.10", "10.77.0.2"),
                           {stale, std::make_shared<const Bytes>(Bytes{'d', 'e', 'v', 'i', 'c', 'e', '-', 'a'})});
  EXPECT_FALSE(remembered);
  // The counterpart: the same packet with the new session's authorization is delivered, so the
  // refusals above come from the stale authorization and not from the address.
  auto current = lookup(host(), udp("192.168.1.10", "10.77.0.2"), {b->home->authorization(), nullptr});
  ASSERT_TRUE(current) << current.error().text();
  EXPECT_EQ(text_of(*current), "device-b");
}

// On a classic gateway a packet without authorization goes to the lease holding its destination.
TEST_F(Destinations, AClassicGatewayFindsTheClientByItsAddressAndAppliesItsForwarding) {
  // Replaces the state made by the constructor; this has to come before `gateway` copies the
  // pointer.
  make_state(/*classic=*/true);
  const ServiceContext gateway{.gateway_identity = std::nullopt, .gateway_admission = state, .home_host = false};
  index(lease("classic-client", 5, /*home=*/false));
  auto lan = lookup(gateway, udp("192.168.1.10", "10.77.0.5"), {});
  ASSERT_TRUE(lan) << lan.error().text();
  EXPECT_EQ(text_of(*lan), "classic-client");
  auto nobody = lookup(gateway, udp("192.168.1.10", "10.77.0.6"), {});
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().text(), "security validation failed: destination 10.77.0.6 is not a connected client");
}

// --- the Home retirement task ------------------------------------------------------------------

// Retires through the recording stand-in of a Home forwarder: revokes the session, or refuses a
// session named in `refuse` with "Home retirement authorization changed".
struct RecordingForwarder {
  // A list and not a set, so that a session retired twice would appear twice.
  std::vector<std::string> retired;
  std::set<std::string> refuse;
  // This and the next three methods do no work and give fixed answers; only retire_home() has an
  // effect the tests look at.
  boost::asio::awaitable<void> deliver_home_batch(HomeBatch) { co_return; }
  std::optional<admission::home_authorization::HomeAuthorization> home_binding() const { return std::nullopt; }
  boost::asio::awaitable<common::Result<bool, VpnError>> forward_home_packet(
      const ValidatedHomePacket&, const admission::home_authorization::HomeAuthorization&) {
    co_return true;
  }
  boost::asio::awaitable<common::Result<bool, VpnError>> write_packet(std::span<const std::uint8_t>) { co_return false; }
  boost::asio::awaitable<common::Result<void, VpnError>> retire_home(const LeaseHandle& lease) {
    // Refused before anything is changed: the session is neither revoked nor recorded.
    if (refuse.contains(lease->identity))
      co_return std::unexpected(VpnError::state("Home retirement authorization changed"));
    // The name is recorded only after the revocation has been awaited, so an entry in `retired`
    // means that the revocation is complete.
    co_await lease->home->authorization()->revoke();
    retired.push_back(lease->identity);
    co_return common::Result<void, VpnError>{};
  }
};

// The forwarder is shared between the test and the device road built from it, so the test can read
// what was retired while the task runs.
struct Retirement : Destinations {
  std::shared_ptr<RecordingForwarder> forwarder = std::make_shared<RecordingForwarder>();
  common::rt::CancellationToken stop;
  // Counts the sessions taken out of use but not yet confirmed as retired. The read guard lasts
  // only for this expression; calling it while a writer holds the table would throw.
  std::size_t waiting() { return state->leases.try_read().value()->retired_sessions.size(); }
};

TEST_F(Retirement, AnIdleLeaseIsRetiredOnceOnTheDeviceAndForgotten) {
  auto a = lease("device-a", 2);
  index(a);
  auto task = spawn(home::run_retirement(state, packet_device_road(forwarder), stop));
  // Time moves only here, and 60 seconds are enough for the untouched lease to count as idle.
  clock->advance(60s);
  for (int i = 0; i < 200 && forwarder->retired.empty(); ++i) poll();
  // Further turns after the first retirement give the task time to forget the session, and would
  // expose a second retirement of it.
  for (int i = 0; i < 20; ++i) poll();
  EXPECT_EQ(forwarder->retired, std::vector<std::string>{"device-a"});
  EXPECT_EQ(waiting(), 0u);
  stop.cancel();
  for (int i = 0; i < 200 && task.wait_for(0s) != std::future_status::ready; ++i) poll();
  ASSERT_EQ(task.wait_for(0s), std::future_status::ready);
  auto ended = task.get();
  // Both layers are checked: the task delivered a result, and that result is a success, so
  // cancelling is a normal end.
  ASSERT_TRUE(ended && *ended);
}

// The first of two retirements fails: the task ends with its error, the second is not retired
// and both wait on. Without a packet device the first retired session ends the task.
TEST_F(Retirement, AFailedRetirementEndsTheTaskBeforeTheNextSession) {
  struct Case {
    std::shared_ptr<PacketDeviceRoad> device;
    std::string error;
  };
  for (bool mesh_only : {false, true}) {
    // Each round needs a fresh state, as the first leaves two sessions waiting, and a fresh
    // forwarder with an empty record.
    make_state();
    forwarder = std::make_shared<RecordingForwarder>();
    forwarder->refuse = {"device-a"};
    const Case c{mesh_only ? nullptr : packet_device_road(forwarder),
                 mesh_only ? "service state error: Packet device does not support Home retirement"
                           : "service state error: Home retirement authorization changed"};
    index(lease("device-a", 2, true, 0x51));
    index(lease("device-b", 3, true, 0x52));
    // `stop` is never cancelled in this test, so the task can end only by itself, through the
    // error.
    auto task = spawn(home::run_retirement(state, c.device, stop));
    clock->advance(60s);
    for (int i = 0; i < 200 && task.wait_for(0s) != std::future_status::ready; ++i) poll();
    ASSERT_EQ(task.wait_for(0s), std::future_status::ready);
    auto ended = task.get();
    ASSERT_TRUE(ended && !*ended);
    EXPECT_EQ(ended->error().text(), c.error);
    // Only device-a is refused, so device-b would be listed here had the task reached it.
    EXPECT_TRUE(forwarder->retired.empty());
    // A failure must not drop a session from the list: both the one that failed and the one not
    // yet tried remain.
    EXPECT_EQ(waiting(), 2u);
  }
}

// A Home client's run stop: the authorization is revoked at once, but the relay transport goes
// only after the last confirmed use of it has ended.
TEST_F(Destinations, AClientRunStopsItsTransportOnlyOnceNoConfirmedUseOfItsAuthorizationRemains) {
  auto own = lease("home-host", 2);
  const admission::home_authorization::HomeAuthorization handle(own->home->authorization());
  auto confirmed = run(admission::home_authorization::confirm(handle));
  ASSERT_TRUE(confirmed) << confirmed.error().text();
  // Held in an optional so that reset() can end the confirmed use at a chosen moment.
  std::optional<admission::home_authorization::ConfirmedHomeAuthorization> in_use(std::move(*confirmed));
  // `in_use_at_stop` starts as true, so the last expectation also fails if the callback never
  // runs.
  bool stopped = false, in_use_at_stop = true;
  ClientRun client{.authorization = handle, .engine = nullptr, .stop_transport = [&]() -> boost::asio::awaitable<void> {
                     in_use_at_stop = in_use.has_value();
                     stopped = true;
                     co_return;
                   }};
  auto stopping = spawn(stop_run(std::move(client)));
  for (int i = 0; i < 50; ++i) poll();
  // Revocation does not wait for the use in progress, while stopping the transport does; at this
  // point the first has happened and the second has not.
  EXPECT_TRUE(own->home->authorization()->revocation().is_cancelled());
  EXPECT_FALSE(stopped) << "a confirmed use still runs";
  in_use.reset();
  for (int i = 0; i < 1000 && stopping.wait_for(0s) != std::future_status::ready; ++i) poll();
  ASSERT_EQ(stopping.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(in_use_at_stop);
}

// Two accepted admissions in a row: a watcher that looks only afterwards sees 2, once.
TEST_F(Destinations, TheAdmissionCounterCountsEachAcceptanceAndALateWatcherSeesTheFinalValueOnce) {
  common::rt::Watch<std::uint64_t> counter(0);
  // The marker is taken before the bumps, so changed() finds a difference at once and the run
  // below does not have to wait.
  const auto before = counter.snapshot().second;
  bump_admission_counter(counter);
  bump_admission_counter(counter);
  auto seen = run(counter.changed(before));
  EXPECT_EQ(seen.first, 2u);
  // Waiting from the marker that came with value 2 means nothing is new, so this stays pending
  // until the third bump and then gives 3.
  auto again = spawn(counter.changed(seen.second));
  for (int i = 0; i < 20; ++i) poll();
  EXPECT_NE(again.wait_for(0s), std::future_status::ready) << "no change is reported twice";
  bump_admission_counter(counter);
  for (int i = 0; i < 20 && again.wait_for(0s) != std::future_status::ready; ++i) poll();
  ASSERT_EQ(again.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(again.get()->first, 3u);
}

}  // namespace outbound_test
}  // namespace mesh_vpn::service
