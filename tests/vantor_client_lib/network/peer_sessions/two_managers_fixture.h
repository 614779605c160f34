// The two-manager road: two network managers, A and B, each with a registered identity on one
// test relay (support::ControlRelay), set up a peer session through it and send live session
// packets over it: A's establishment sends its controls over A's circuit to the relay, the relay
// hands each to the identity its onion names, and a stand-in for the receive path opens it for
// that identity's manager and sends the endpoint's answer back over the manager's own circuit as
// a reply. A's resend timers run on a hand-moved clock.
//
//   two_managers_fixture::Road r;
//   auto session = r.established_session();      // A's session with B, all four controls answered
//   auto fresh = r.replace_session();            // A's session with B set up anew over the relay
//   r.run(ps::send_managed(r.a.bench.manager, r.a.text(), r.b.text(), payload));
#pragma once

#include <future>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include "common/result.h"
#include "common/rt/select.h"
#include "relay_lib/access_control.h"
#include "relay_lib/schema/block.h"
#include "relay_lib/circuit/verification.h"
#include "relay_lib/schema/circuit_verification.h"
#include "relay_lib/transport/peer_authentication/peer_authentication.h"
#include "relay_lib/transport/setup_relay.h"
#include "support/test_relay_controls.h"
#include "vantor_client_lib/client/pacing/budgets.h"
#include "vantor_client_lib/client/session/session.h"
#include "vantor_client_lib/client/upload_pacing.h"
#include "vantor_client_lib/network/maintenance.h"
#include "vantor_client_lib/network/peer_sessions/control_fixture.h"
#include "vantor_client_lib/network/peer_sessions/live_send.h"
#include "vantor_client_lib/network/peer_sessions/manager_routes.h"
#include "vantor_client_lib/network/peer_sessions/open_control.h"
#include "vantor_client_lib/network/peer_sessions/peer_sessions.h"
#include "vantor_client_lib/network/receiver/live_fixture.h"

namespace two_managers_fixture {

using namespace control_fixture;
namespace pa = relay_lib::transport::peer_authentication;
namespace quic_client = relay_lib::transport::quic_client;
namespace wire_envelope = relay_lib::schema::wire_envelope;
namespace pacing = vantor_client_lib::client::pacing;
using Fault = support::ControlRelay::Fault;
using Instant = common::rt::Clock::Instant;

// The resend timers' clock: the manager's hand-moved one, telling which instants are awaited.
class WatchedClock final : public common::rt::Clock {
 public:
  explicit WatchedClock(std::shared_ptr<common::rt::ManualClock> inner) : inner_(std::move(inner)) {}
  Instant now() const override { return inner_->now(); }
  boost::asio::awaitable<void> sleep_until(Instant until) override {
    {
      std::lock_guard lock(mutex_);
      awaited_.push_back(until);
    }
    co_await inner_->sleep_until(until);
  }
  bool awaits(Instant at) const {
    std::lock_guard lock(mutex_);
    return std::ranges::find(awaited_, at) != awaited_.end();
  }

 private:
  std::shared_ptr<common::rt::ManualClock> inner_;
  mutable std::mutex mutex_;
  std::vector<Instant> awaited_;
};

// One manager's identity on the relay: the manager's own routes pick its circuit toward the peer
// and find the circuit's first hop in its relay table, as the identity's view on its connection to
// the relay; the circuit's session is authenticated with the relay before the first control.
struct Side {
  Bench bench;
  std::shared_ptr<quic_client::QuicClient> quic;
  Side(Identity local, Identity relay_id, Identity peer, support::ControlRelay& relay)
      : bench(3, std::move(local), std::move(relay_id), std::move(peer), std::make_shared<pacing::PacingBudgets>()),
        quic(relay.connect()) {
    // The circuit starts unauthenticated: its owner's key comes with its first verification.
    bench.manager->circuits->circuits->with_mut(bench.id, [&](circuit::CircuitRecord& r) {
      r.verified_identities->remove(text());
    });
    // The connection as a join leaves it: the relay's identity fixed, the identity's view on it.
    auto client = std::make_shared<vantor_client_lib::client::RelayClient>();
    client->transport = quic;
    client->identity = text();
    client->signing = bench.local.key;
    client->relay_identity = std::make_shared<vantor_client_lib::client::RelayIdentitySlot>();
    client->relay_identity->write(bench.relay.text());
    auto views = std::make_shared<common::ShardedMap<std::string, network::IdentityView>>();
    views->insert(text(), {.client = client, .registry = endpoint()});
    bench.manager->relays->insert(bench.relay.text(), {.client = client, .views = views, .connect_millis = 1});
    bench.control_routes = ps::manager_routes(bench.manager, network::circuit_probes());
  }
  std::string text() const { return bench.local.text(); }
  std::shared_ptr<ps::PeerSessionEndpoint> endpoint() const {
    return bench.manager->identities.get(text()).value().peer_sessions;
  }
};

// What the stand-in did with one control: for whom, its phase (opened with the receiver's key for
// this log), what the endpoint made of it, and when on A's clock.
struct Handed {
  std::string to;
  std::optional<frames::Phase> phase;
  std::string outcome;  // "answered", "accepted" or the refusal
  std::chrono::milliseconds at{};
  bool operator==(const Handed&) const = default;
};

struct Road {
  Identity a_id, b_id, relay_id;
  std::unique_ptr<support::ControlRelay> relay = std::make_unique<support::ControlRelay>(relay_id.key);
  Side a{a_id, relay_id, b_id, *relay};
  Side b{b_id, relay_id, a_id, *relay};
  std::shared_ptr<WatchedClock> clock = std::make_shared<WatchedClock>(a.bench.clock);
  const Instant start = a.bench.clock->now();
  std::mutex mutex;
  std::vector<Handed> log;
  std::vector<std::future<common::Result<void, ps::PeerSessionError>>> replies;

  Road() {
    // The client's receive side of a set-up answer: the real acceptance of the manager waiting.
    relay->on_setup_answer([this](const support::SetupAnswer& answer) {
      for (Side* side : {&a, &b})
        if (relay_lib::circuit::verification::complete(*side->bench.manager->circuits->pending_exchanges,
                                                              answer.block, answer.response))
          return;
    });
    relay->attach(a.text(), [this](const wire_envelope::OwnedEnvelope& c) { receive(a, c); });
    relay->attach(b.text(), [this](const wire_envelope::OwnedEnvelope& c) { receive(b, c); });
  }
  ~Road() {
    for (auto& r : replies) r.wait_for(10s);
    // The connections go with the relay's runtime, and no delivery comes after it.
    for (Side* side : {&a, &b}) {
      side->bench.manager->relays->remove(side->bench.relay.text());
      side->quic.reset();
    }
    relay.reset();
  }

  // The receive path's part for a control of command 37: the identity's endpoint, access policy
  // and rules, open_control, and an answer sent back as a reply.
  void receive(Side& side, const wire_envelope::OwnedEnvelope& control) {
    Bench& bench = side.bench;
    Handed handed{.to = side.text() == a.text() ? "A" : "B",
                  .phase = std::nullopt,
                  .outcome = {},
                  .at = std::chrono::duration_cast<std::chrono::milliseconds>(a.bench.clock->now() - start)};
    if (auto block = relay_lib::schema::block::verify(control.data); block && block->data()) {
      if (auto plain = asym::decrypt_from_sender(*bench.local.key, *block->data()))
        if (auto message = frames::decode(*plain)) handed.phase = message->phase();
    }
    // Its place in the log is taken on arrival: the control that this one's acceptance lets go
    // (A's next, say) can reach the other side and be logged before open_control returns here.
    std::size_t place = 0;
    {
      std::lock_guard lock(mutex);
      place = log.size();
      log.push_back(handed);
    }
    auto entry = bench.manager->identities.get(side.text()).value();
    ps::ReceivingEndpoint to{.identity = side.text(),
                             .signing = bench.local.key,
                             .difficulty = bench.manager->circuits->command_difficulty,
                             .peer_sessions = entry.peer_sessions};
    auto opened = ps::open_control(
        to, support::view_of(control),
        entry.access_policy ? *entry.access_policy : relay_lib::access_control::AccessControl::default_policy());
    std::lock_guard lock(mutex);
    log[place].outcome = !opened ? opened.error().full_text() : *opened ? "answered" : "accepted";
    // The answer goes as the response tasks send theirs: a reply over the manager's routes.
    if (opened && *opened)
      replies.push_back(boost::asio::co_spawn(
          bench.runtime->executor(),
          ps::reply_sender(bench.control_routes, bench.clock).send(bench.manager, side.text(), control.pub_key,
                                                                   std::move(**opened)),
          boost::asio::use_future));
  }

  std::future<pa::Result> establish() {
    return boost::asio::co_spawn(
        a.bench.runtime->executor(),
        [this]() -> boost::asio::awaitable<pa::Result> {
          ps::ControlRequests requests(a.bench.context(), a.text());
          const std::string peer = b.text();
          co_return co_await pa::establish(a.endpoint()->manager(), peer, requests, clock);
        },
        boost::asio::use_future);
  }
  // Once the first offer was sent and its answer is awaited, half a second passes.
  void first_answer_time_passes() {
    ASSERT_TRUE(support::TestRelay::wait([&] { return clock->awaits(start + 500ms); }));
    a.bench.clock->advance(500ms);
  }
  static pa::Result got(std::future<pa::Result>& f) {
    if (f.wait_for(20s) != std::future_status::ready) throw std::runtime_error("the establishment did not end in time");
    return f.get();
  }
  std::vector<Handed> handed() {
    std::lock_guard lock(mutex);
    return log;
  }
  bool settled(std::size_t handed_count) {
    return support::TestRelay::wait([&] {
      std::lock_guard lock(mutex);
      return log.size() >= handed_count &&
             std::ranges::none_of(log, [](const Handed& h) { return h.outcome.empty(); }) &&
             std::ranges::all_of(replies, [](auto& r) { return r.wait_for(0s) == std::future_status::ready; });
    });
  }
  // A's session with B, established and with all four controls of it handed and answered.
  auto established_session() {
    auto f = establish();
    auto session = got(f);
    if (!session) throw std::runtime_error("the establishment failed: " + session.error().text());
    if (!settled(4)) throw std::runtime_error("the establishment's controls did not settle");
    return std::move(*session);
  }
  // A's session with B set up anew over the relay, as an owner sets one up once its old one was
  // dropped: A's registry then holds another session object for B (B keeps both), so a send
  // readied on the old one finds it replaced. The four controls of the new one answered.
  auto replace_session() {
    auto dropped = a.bench.manager->drop_peer_session(a.text(), b.text());
    if (!dropped || !*dropped) throw std::runtime_error("A had no session with B to replace");
    const std::size_t before = handed().size();
    auto f = establish();
    auto session = got(f);
    if (!session) throw std::runtime_error("the new establishment failed: " + session.error().text());
    if (!settled(before + 4)) throw std::runtime_error("the new establishment's controls did not settle");
    return std::move(*session);
  }
  // A's upload budget on the relay.
  std::shared_ptr<vantor_client_lib::client::upload_pacing::UploadBudget> upload_budget() {
    auto entry = a.bench.manager->identities.get(a.text());
    if (!entry) throw std::runtime_error("A's identity is not registered");
    auto budget = std::dynamic_pointer_cast<vantor_client_lib::client::upload_pacing::UploadBudget>(entry->upload_pacing);
    if (!budget) throw std::runtime_error("A's upload pacing is not a budget");
    return budget;
  }
  // Runs a task on A's runtime and gives its result.
  template <class Task>
  auto run(Task task) {
    auto done = boost::asio::co_spawn(a.bench.runtime->executor(), std::move(task), boost::asio::use_future);
    if (done.wait_for(60s) != std::future_status::ready) throw std::runtime_error("the task did not end in time");
    return done.get();
  }
};

}  // namespace two_managers_fixture
