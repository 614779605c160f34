#include "relay_lib/circuit/session_verification.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/blake3.h"
#include "common/log.h"
#include "common/random.h"
#include "common/result.h"
#include "common/rt/deadline.h"
#include "common/rt/notify.h"
#include "common/rt/oneshot.h"
#include "common/rt/semaphore.h"
#include "common/rt/task_set.h"
#include "relay_lib/circuit/health.h"
#include "relay_lib/circuit/identity_difficulty.h"
#include "relay_lib/circuit/manager.h"
#include "relay_lib/circuit/pacing.h"
#include "relay_lib/circuit/verification.h"
#include "relay_lib/crypto/asymmetric/session_authentication/session_authentication.h"
#include "relay_lib/crypto/asymmetric/session_authentication/establishment.h"
#include "relay_lib/schema/wire_envelope.h"
#include "relay_lib/short_id.h"

namespace relay_lib::circuit::session_verification {
namespace asymmetric = crypto::asymmetric;
namespace sessions = crypto::asymmetric::session_authentication;
namespace cv = schema::circuit_verification;
using pow::difficulty::Difficulty;
using schema::block_record::BlockRecord;
namespace {

using Failure = std::unexpected<std::string>;
__extension__ typedef unsigned __int128 Micros;

Micros micros(common::Duration d) { return static_cast<Micros>(d.secs()) * 1'000'000 + d.subsec_nanos() / 1'000; }
Micros millis(common::Duration d) { return static_cast<Micros>(d.secs()) * 1'000 + d.subsec_nanos() / 1'000'000; }

common::Duration since(const common::rt::Clock& clock, common::rt::Clock::Instant start) {
  return common::Duration::from_chrono(clock.now() - start);
}

// h0, h1, ..., hn, hn-1, ..., h0.
Path round_trip_route(const Path& path) {
  Path route(path.begin(), path.end());
  for (std::size_t i = path.size() - 1; i-- > 0;) route.push_back(path[i]);
  return route;
}

}  // namespace

std::string hop_path_text(std::span<const dht::routing::RoutingEntry> hops) {
  std::string out;
  for (std::size_t i = 0; i < hops.size(); ++i) {
    if (i > 0) out += "->";
    out += relay_lib::short_id(hops[i].identity);
  }
  return out;
}

void SetupRelay::fill_random(std::span<std::uint8_t> out) { common::random::fill(out); }

boost::asio::awaitable<common::Result<SetupPhaseOutcome, std::string>> exchange_setup_phase(PhaseExchange exchange,
                                                                                       SetupAttempt& attempt) {
  if (exchange.path.empty()) co_return Failure("Missing probe endpoint");
  // A single hop has no relay between source and target: no circuit path to go out and back on.
  if (exchange.path.size() == 1) co_return Failure("Circuit path must contain source, relay, and target (got 1 nodes)");
  const std::string probe = exchange.path.back().identity;
  Path route = round_trip_route(exchange.path);

  Digest request_id;
  exchange.relay->fill_random(request_id);
  Bytes challenge = cv::encode_request(1, request_id, exchange.circuit_id, probe, exchange.phase);
  Difficulty difficulty = identity_difficulty::relay_difficulty(*exchange.manager, exchange.relay->relay_identity());

  BlockRecord record = schema::block_record::new_circuit_record(0, Bytes(32, 0), difficulty, {}, std::move(challenge),
                                                                asymmetric::encode_identity(exchange.local->identity()));
  Digest block_digest = schema::block_record::circuit_block_digest(record);
  auto emission = exchange.relay->assemble(route, block_digest, *exchange.local, exchange.hop_inputs);
  if (!emission) co_return Failure(std::move(emission.error()));
  record.route = std::move(*emission);

  auto clock = exchange.relay->clock();
  auto proof_start = clock->now();
  auto envelope = co_await exchange.relay->produce_proof(std::move(record), exchange.path.front().identity, exchange.local);
  if (!envelope) co_return Failure(std::move(envelope.error()));
  common::Duration proof = since(*clock, proof_start);
  pacing::record_rate_sample(*exchange.manager, difficulty, proof);

  auto decoded = schema::wire_envelope::envelope_expiry(*envelope);
  if (!decoded) co_return Failure(std::move(decoded.error()));
  Digest expected = common::Blake3::hash(decoded->envelope.data);

  auto [tx, rx] = common::rt::oneshot::channel<std::vector<HopSetupReceipt>>();
  auto sender = std::make_shared<common::rt::oneshot::Sender<std::vector<HopSetupReceipt>>>(std::move(tx));
  exchange.manager->pending_exchanges->insert(
      request_id, PendingVerification{.endpoint = probe,
                                      .phase = exchange.phase,
                                      .block_hash = expected,
                                      .deliver = [sender](std::vector<HopSetupReceipt> r) { (void)sender->send(std::move(r)); }});
  sender.reset();  // the entry holds the only sender now: dropping it unanswered closes the channel
  attempt.awaiting = true;
  attempt.request_id = request_id;

  auto send_start = clock->now();
  if (auto sent = co_await exchange.relay->send_message_uni(std::move(*envelope)); !sent)
    co_return Failure(std::move(sent.error()));

  auto until = clock->now() + exchange.response_timeout.to_chrono();
  auto answer = co_await common::rt::with_timer(rx.receive(), clock->sleep_until(until));
  if (!answer) {
    attempt.timed_out = true;
    co_return Failure("Circuit setup response timed out on path " + hop_path_text(exchange.path));
  }
  if (!*answer) co_return Failure("Circuit setup response closed before authentication");
  attempt.awaiting = false;
  common::Duration round_trip = since(*clock, send_start);
  common::log::debug(kTarget, "circuit setup phase completed",
                     {{"circuit_id", exchange.circuit_id},
                      {"phase", cv::debug(exchange.phase)},
                      {"path", hop_path_text(exchange.path)},
                      {"proof_ms", millis(proof)},
                      {"round_trip_ms", millis(round_trip)}});
  co_return SetupPhaseOutcome{.responses = std::move(**answer), .proof = proof, .round_trip = round_trip, .digest = expected};
}

CircuitVerificationGuard::CircuitVerificationGuard(const CircuitManager& manager, std::string circuit_id)
    : circuit_id_(std::move(circuit_id)),
      reservations_(manager.verification_reservations),
      pending_(manager.pending_exchanges),
      changed_(manager.topology_changed) {}

CircuitVerificationGuard::CircuitVerificationGuard(CircuitVerificationGuard&& other) noexcept
    : attempt(other.attempt),
      path_failure(other.path_failure),
      circuit_id_(std::move(other.circuit_id_)),
      reservations_(std::move(other.reservations_)),
      pending_(std::move(other.pending_)),
      changed_(std::move(other.changed_)),
      released_(std::exchange(other.released_, true)) {}

void CircuitVerificationGuard::release() {
  if (released_) return;
  released_ = true;
  if (attempt.awaiting) pending_->remove(attempt.request_id);
  reservations_->remove(circuit_id_);
  changed_->notify_waiters();
}

namespace {

struct Timings {
  common::Duration offer_proof, offer_round_trip, finish_proof, finish_round_trip;
};

// The steps of one verification up to its commit; the guard records the path failures.
class Verification {
 public:
  Verification(Establish& request, CircuitVerificationGuard& guard) : r_(request), guard_(guard) {}

  boost::asio::awaitable<common::Result<Timings, std::string>> run() {
    CircuitManager& m = *r_.manager;
    auto clock = [manager = r_.manager] { return manager->now(); };
    common::Duration timeout = common::Duration::from_secs(std::max<std::uint64_t>(m.setup_margin(), 1));

    auto revision = m.circuit_revision(r_.circuit_id);
    if (!revision) co_return Failure("Circuit revision is unavailable");
    auto path = m.circuit_path(r_.circuit_id);
    if (!path) co_return Failure("Circuit disappeared before setup");
    auto slot = m.session_slot(r_.circuit_id);
    if (!slot) co_return Failure("Circuit disappeared before slot selection");
    if (path->size() < 2 || path->size() > kMaxRecipients + 1) co_return Failure("Invalid setup recipient count");
    const std::size_t n = path->size() - 1;
    if (r_.owner != (*path)[0].identity || r_.owner != asymmetric::encode_identity(r_.local->identity()))
      co_return Failure("Circuit setup owner does not match local identity");

    std::vector<Digest> challenges(n);
    for (auto& c : challenges) r_.relay->fill_random(c);
    std::vector<std::string> names;
    names.reserve(path->size());
    for (const auto& hop : *path) names.push_back(hop.identity);
    std::vector<sessions::SessionBinding> bindings;
    for (std::size_t i = 0; i < n; ++i) {
      auto context = crypto::asymmetric::session_authentication::hop_context(names, r_.circuit_id, *revision, *slot, i);
      if (!context) co_return Failure(std::move(context.error()));
      bindings.push_back({.role = context->role, .context = context->digest});
    }

    std::vector<Bytes> offers;
    for (std::size_t i = 0; i < n; ++i)
      offers.push_back(cv::encode_hop_setup_request(SetupPhase::Offer, challenges[i], bindings[i].context, std::nullopt, *slot));
    common::Instant offer_start = m.now();
    auto offer = co_await phase(timeout, std::move(offers), SetupPhase::Offer, *path);
    if (!offer) co_return Failure(std::move(offer.error()));
    if (offer->responses.size() != n) {
      guard_.path_failure = true;
      co_return Failure("Circuit challenge set is incomplete");
    }

    std::vector<sessions::PendingSession> pending;
    for (std::size_t i = 0; i < n; ++i) {
      const HopSetupReceipt* response = first_for(offer->responses, challenges[i]);
      if (!response) co_return Failure("Circuit challenge is missing");
      auto hop_key = asymmetric::parse_verifying_key((*path)[i + 1].identity);
      if (!hop_key) co_return Failure(std::move(hop_key.error()));
      auto hop_challenge = circuit::verification::open_hop_challenge(response->response, *r_.local, *hop_key, challenges[i], bindings[i].context,
                                                  offer->digest);
      if (!hop_challenge) co_return Failure(std::move(hop_challenge.error()));
      common::Duration lifetime = kSessionLifetime.checked_sub(m.now().saturating_duration_since(offer_start))
                                      .and_then([&](common::Duration d) { return d.checked_sub(timeout); })
                                      .value_or(common::Duration::zero());
      if (lifetime.is_zero()) co_return Failure("Circuit setup exceeded session lifetime");
      auto session = sessions::build_signed_challenge(r_.local, *hop_key, bindings[i], *hop_challenge, lifetime, clock);
      if (!session) co_return Failure(session.error().text());
      pending.push_back(std::move(*session));
    }

    if (m.circuit_revision(r_.circuit_id) != revision) co_return Failure("Circuit changed during challenge exchange");

    std::vector<Bytes> finishes;
    for (std::size_t i = 0; i < n; ++i)
      finishes.push_back(cv::encode_hop_setup_request(SetupPhase::Finish, challenges[i], bindings[i].context,
                                                      std::span<const std::uint8_t>(pending[i].establishment), *slot));
    auto finish = co_await phase(timeout, std::move(finishes), SetupPhase::Finish, *path);
    if (!finish) co_return Failure(std::move(finish.error()));
    if (finish->responses.size() != n) {
      guard_.path_failure = true;
      co_return Failure("Circuit activation set is incomplete");
    }

    std::vector<std::shared_ptr<sessions::LiveSession>> live;
    for (std::size_t i = 0; i < n; ++i) {
      const HopSetupReceipt* response = first_for(finish->responses, challenges[i]);
      if (!response) co_return Failure("Circuit activation receipt is missing");
      auto receipt = cv::session_setup_token(response->response);
      if (!receipt) co_return Failure(std::move(receipt.error()));
      auto session = sessions::check_state(std::move(pending[i]), std::span<const std::uint8_t, 32>(*receipt), clock);
      if (!session) co_return Failure(session.error().text());
      live.push_back(std::move(*session));
    }

    std::optional<bool> owner_is_new;
    {
      common::PoisonGuard lock(*m.insertion_lock);
      if (lock.poisoned()) co_return Failure("Circuit insertion lock is unavailable");
      if (m.circuit_revision(r_.circuit_id) != revision) co_return Failure("Circuit changed during activation");
      auto set = std::make_shared<CircuitSession>(std::move(*path), std::move(live), *revision);
      if (!set->earliest_deadline()) co_return Failure("Active circuit session set is empty");
      m.retire_sessions(r_.circuit_id);
      if (!m.install_session(r_.circuit_id, set)) co_return Failure("Circuit session deadline state unavailable");
      owner_is_new = m.commit_setup(r_.circuit_id, r_.owner, *revision);
      if (!owner_is_new) {
        m.retire_sessions(r_.circuit_id);
        co_return Failure("Circuit disappeared during activation");
      }
    }
    // The health side of the commit reads the route graph under the topology lock, which is taken
    // before the insertion lock, never under it: recorded once the insertion lock is released.
    m.record_setup_success(r_.circuit_id, micros(finish->round_trip), *owner_is_new);
    co_return Timings{offer->proof, offer->round_trip, finish->proof, finish->round_trip};
  }

 private:
  static const HopSetupReceipt* first_for(const std::vector<HopSetupReceipt>& responses, const Digest& id) {
    for (const auto& r : responses)
      if (r.request_id == id) return &r;
    return nullptr;
  }

  boost::asio::awaitable<common::Result<SetupPhaseOutcome, std::string>> phase(common::Duration timeout, std::vector<Bytes> requests,
                                                                            SetupPhase setup_phase, const Path& path) {
    guard_.attempt.timed_out = false;
    // Named, not a braced temporary: g++ 12 destroys such temporaries of a co_await twice.
    PhaseExchange exchange{.response_timeout = timeout,
                           .hop_inputs = std::move(requests),
                           .phase = setup_phase,
                           .manager = r_.manager,
                           .circuit_id = r_.circuit_id,
                           .relay = r_.relay,
                           .local = r_.local,
                           .path = path};
    auto outcome = co_await exchange_setup_phase(std::move(exchange), guard_.attempt);
    if (guard_.attempt.timed_out) guard_.path_failure = true;
    co_return outcome;
  }

  Establish& r_;
  CircuitVerificationGuard& guard_;
};

}  // namespace

std::optional<CircuitVerificationGuard> reserve(CircuitManager& manager, const std::string& circuit_id) {
  if (!verification::reserve(manager, circuit_id)) return std::nullopt;
  return std::optional<CircuitVerificationGuard>(std::in_place, manager, circuit_id);
}

boost::asio::awaitable<bool> establish(Establish request) {
  CircuitVerificationGuard guard(*request.manager, request.circuit_id);
  auto running = establish(std::move(request), std::move(guard));
  co_return co_await std::move(running);
}

boost::asio::awaitable<bool> establish(Establish request, CircuitVerificationGuard guard) {
  CircuitManager& m = *request.manager;
  common::Instant start = m.now();
  Verification verification(request, guard);
  auto outcome = co_await verification.run();
  bool path_failure = guard.path_failure;
  guard.release();
  if (outcome) {
    common::log::debug(kTarget, "circuit verification completed",
                       {{"circuit_id", request.circuit_id},
                        {"is_reverify", request.is_reverify},
                        {"offer_proof_us", micros(outcome->offer_proof)},
                        {"offer_round_trip_us", micros(outcome->offer_round_trip)},
                        {"finish_proof_us", micros(outcome->finish_proof)},
                        {"finish_round_trip_us", micros(outcome->finish_round_trip)},
                        {"total_us", micros(m.now().saturating_duration_since(start))}});
    co_return true;
  }
  common::log::warn(kTarget, "Circuit session establishment failed",
                    {{"circuit_id", request.circuit_id},
                     {"is_reverify", request.is_reverify},
                     {"path_failure", path_failure},
                     {"error", outcome.error()}});
  if (path_failure) {
    record_probe_failure(m, request.circuit_id, start);
    if (m.verification_recorder) m.verification_recorder->record_probe_failure(m, request.circuit_id, start);
  } else {
    record_probe_miss(m, request.circuit_id);
    if (m.verification_recorder) m.verification_recorder->record_probe_miss(m, request.circuit_id);
  }
  co_return false;
}

boost::asio::awaitable<ProbeOutcome> verify_with_permit(Establish request) {
  auto permits = request.manager->verification_permits;
  auto permit = co_await permits->acquire();
  if (!permit) co_return ProbeOutcome::NotRun;
  auto reservation = reserve(*request.manager, request.circuit_id);
  if (!reservation) co_return ProbeOutcome::NotRun;
  auto running = establish(std::move(request), std::move(*reservation));
  const bool verified = co_await std::move(running);
  co_return verified ? ProbeOutcome::Verified : ProbeOutcome::Failed;
}

namespace {

// The claim of a running probe on its circuits, given up when the probe's frame goes: when it
// ends, throws, is aborted, or is dropped before it ever ran.
class ProbeClaim {
 public:
  ProbeClaim(std::shared_ptr<common::ShardedSet<std::string>> probing, std::vector<std::string> circuits)
      : probing_(std::move(probing)), circuits_(std::move(circuits)) {}
  ProbeClaim(ProbeClaim&& other) noexcept = default;
  ProbeClaim& operator=(ProbeClaim&&) = delete;
  ~ProbeClaim() {
    if (!probing_) return;
    for (const auto& id : circuits_) probing_->remove(id);
  }

 private:
  std::shared_ptr<common::ShardedSet<std::string>> probing_;
  std::vector<std::string> circuits_;
};

// The claim is a parameter, so that it lives in the coroutine frame from its creation.
boost::asio::awaitable<void> claimed(ProbeClaim claim, boost::asio::awaitable<void> work) {
  (void)claim;
  co_await std::move(work);
}

boost::asio::awaitable<void> single_probe(Establish request) { (void)co_await verify_with_permit(std::move(request)); }

}  // namespace

bool start_probe(const boost::asio::any_io_executor& executor, CircuitManager& manager, Probe probe) {
  auto& tasks = manager.verification_tasks;
  common::PoisonGuard lock(tasks.mutex);
  if (lock.poisoned()) {
    common::log::warn(kTarget, "verification task set is unavailable; probe not started");
    return false;
  }
  if (!tasks.set) tasks.set = std::make_unique<common::rt::TaskSet<void>>(executor);
  while (auto ended = tasks.set->try_join_next()) {
    if (!*ended && ended->error().kind == common::rt::TaskFailure::Kind::Failed)
      common::log::warn(kTarget, "circuit verification task panicked", {{"error", ended->error().text()}});
  }
  std::vector<std::string> taken;
  for (auto& id : probe.circuits)
    if (tasks.probing->try_insert(id, {})) taken.push_back(std::move(id));
  if (taken.empty()) return false;
  ProbeClaim claim(tasks.probing, taken);
  tasks.set->spawn(claimed(std::move(claim), probe.make(std::move(taken))));
  return true;
}

bool start_probe(const boost::asio::any_io_executor& executor, Establish request) {
  auto manager = request.manager;
  std::vector<std::string> circuits{request.circuit_id};
  return start_probe(executor, *manager,
                     Probe{.circuits = std::move(circuits), .make = [request = std::move(request)](std::vector<std::string>) mutable {
                             return single_probe(std::move(request));
                           }});
}

}  // namespace relay_lib::circuit::session_verification
