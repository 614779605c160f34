// A small admission state on a hand-moved clock, with an io_context that the test polls, and the
// helpers the admission tests share: a valid Home policy, grants, leases and their tasks.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/ip_network.h"
#include "mesh_vpn/admission/admission_state.h"
#include "mesh_vpn/admission/password_access.h"
#include "support/test_clock.h"

namespace mesh_vpn::admission::testing {

// Builds the pieces an admission test needs and drives its coroutines on the test's own thread. A
// configuration with a Home policy feeds the admission state, leases are built against that state
// and then indexed in its table, and tasks are spawned on an io_context that advances only when
// polled. Time comes from a test clock shared by the state and the authorizations, so a test
// decides when something falls due.
inline std::array<std::uint8_t, 16> bytes16(std::uint8_t fill) {
  std::array<std::uint8_t, 16> b{};
  b.fill(fill);
  return b;
}

inline common::ip_network::IpNetwork net(std::string_view text) { return *common::ip_network::parse_network(text); }

inline config::HostHomePolicy home_policy() {
  config::HostHomePolicy p;
  p.display_name = "Home";
  p.generation = 1;
  p.selected_interface.form = config::HomeInterfaceSelection::Hardware{"eth0", {0x02, 0, 0, 0, 0, 0x01}};
  p.approved_networks = {net("192.168.1.0/24")};
  p.allow_home_internet = true;
  p.strict_resolver = *config::SocketAddress::parse("192.168.1.1:53");
  return p;
}

inline config::AppConfig host_config() {
  config::AppConfig c = config::AppConfig::default_config();
  c.mode = config::VpnMode::Gateway;
  c.home_host = home_policy();
  return c;
}

// Tests inherit this beside ::testing::Test. The state is null until make_state runs, and both
// lease and index read it, so make_state comes first.
struct AdmissionFixture {
  AdmissionFixture() = default;
  // The io_context made for `concurrency_hint` threads (1: one, as a shard's).
  explicit AdmissionFixture(int concurrency_hint) : io(concurrency_hint) {}
  std::shared_ptr<support::TestClock> clock = std::make_shared<support::TestClock>();
  std::shared_ptr<password_access::PasswordAccess> password = std::make_shared<password_access::PasswordAccess>();
  config::AppConfig config = host_config();
  std::shared_ptr<AdmissionState> state;
  // Declared last and so destroyed first: coroutines still suspended in it go while the state, the
  // clock and the password access they may use are alive.
  boost::asio::io_context io;

  // Uses the members as they stand, so a test edits config before the call. A second call puts a
  // new state in place, without the leases indexed in the earlier one.
  void make_state(bool classic = false) {
    state = AdmissionState::create({.config = config, .classic_gateway = classic, .password = password, .clock = clock});
  }

  void poll() {
    // An io_context that has run out of work counts as stopped, and poll would return at once
    // without this. The poll runs what is ready and does not wait.
    io.restart();
    io.poll();
  }
  // For tasks that can finish without the clock being moved, since nothing here moves it. A task
  // that waits for time goes through spawn, after which the test advances the clock and polls.
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    auto f = spawn(std::move(task));
    for (int i = 0; i < 1000 && f.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i) poll();
    return *f.get();
  }
  void run(boost::asio::awaitable<void> task) {
    auto f = spawn(std::move(task));
    for (int i = 0; i < 1000 && f.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i) poll();
    f.get();
  }
  // The result travels in an optional because co_spawn needs a value to hand on even when the task
  // throws, and T need not be default-constructible.
  template <typename T>
  std::future<std::optional<T>> spawn(boost::asio::awaitable<T> task) {
    auto f = boost::asio::co_spawn(
        io, [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> { co_return co_await std::move(t); }(
                std::move(task)),
        boost::asio::use_future);
    // Runs the task to its first real wait, so the caller can look at its early effects before
    // polling again.
    poll();
    return f;
  }
  std::future<void> spawn(boost::asio::awaitable<void> task) {
    auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    poll();
    return f;
  }

  // A grant of session `session` for the tunnel address 10.77.0.`octet`.
  static home_admission::HomeGrant grant(std::uint8_t session, std::uint8_t octet,
                                         config::HomeConnectionMode mode = config::HomeConnectionMode::HomeOnly) {
    AdmittedHomePolicy routes;
    routes.routes = {net("192.168.1.0/24")};
    routes.generation = 1;
    routes.mode = mode;
    // The octet ends both addresses: 2 gives fd77:a7c1:5e3b::2 and 10.77.0.2. The bytes between
    // stay zero.
    std::array<std::uint8_t, 16> v6{0xfd, 0x77, 0xa7, 0xc1, 0x5e, 0x3b};
    v6[15] = octet;
    return home_admission::HomeGrant{.route_set = routes,
                                     .attempt_id = *HomeAttemptId::create(bytes16(0xa0)),
                                     .session_id = *HomeSessionId::create(bytes16(session)),
                                     .tunnel_ipv6 = v6,
                                     .tunnel_ipv4 = {10, 77, 0, octet}};
  }

  // A Home lease (activated authorization) or a classic one, built at the clock's now; its grant
  // `with` when given, else grant(session, octet).
  LeaseHandle lease(std::string identity, std::uint8_t octet, bool home = true, std::uint8_t session = 0x51,
                    bool password_admitted = false, std::uint64_t verifier_generation = 0,
                    std::optional<home_admission::HomeGrant> with = std::nullopt) {
    // Stays null for a classic lease.
    std::shared_ptr<HomeLease> part;
    if (home) {
      // A grant passed in replaces session, but the lease's own tunnel addresses below still come
      // from octet, so the two should be chosen to match.
      auto g = with ? std::move(*with) : grant(session, octet);
      // The deadline is an hour on the fixture's clock, while admitted_at below comes from the
      // state's. A test that gives the state another clock moves just the latter.
      auto inner = home_authorization::HomeAuthorizationInner::create(
          g, {.deadline = clock->now() + std::chrono::hours(1), .session_key = {}, .link = nullptr}, false, clock);
      (void)inner->activate();
      KeptRequest request{.request = {.attempt_id = g.attempt_id}, .password_digest = std::nullopt};
      part = std::make_shared<HomeLease>(HomeLease::Fields{.password_admitted = password_admitted,
                                                           .grant = {.digest = {}, .verifier_generation = verifier_generation},
                                                           .request = request,
                                                           .policy_generation = 1,
                                                           .authorization = inner,
                                                           .reservation = std::nullopt});
    }
    std::array<std::uint8_t, 16> v6{0xfd, 0x77, 0xa7, 0xc1, 0x5e, 0x3b};
    v6[15] = octet;
    return std::make_shared<ClientLease>(ClientLease::Fields{.identity = std::move(identity),
                                                             .home = part,
                                                             .tunnel_ipv6 = v6,
                                                             .tunnel_ipv4 = {10, 77, 0, octet},
                                                             .id = state->next_lease_id.fetch_add(1),
                                                             .admitted_at = state->clock_millis()});
  }

  void index(const LeaseHandle& l) {
    // The lock is taken without a check, so no other thread may hold the table: index before
    // starting the threads of a race. It is released on return.
    auto table = state->leases.try_write();
    index_lease(**table, l);
  }
};

}  // namespace mesh_vpn::admission::testing
