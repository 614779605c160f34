// A recording stand-in for the relay client's side of a circuit setup, and relays that answer
// it: the emission is "assembled" by keeping the route and the hop inputs, the proof is mined
// (express) and signed for real, the send is recorded, and the answers are handed to the
// manager's pending exchanges by request id, as the receive side would after authenticating them.
// A manual clock and an io_context the test polls drive every wait.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "circuit_verification_generated.h"
#include "common/blake3.h"
#include "common/random.h"
#include "common/log.h"
#include "common/result.h"
#include "common/rt/clock.h"
#include "relay_lib/circuit/manager.h"
#include "relay_lib/circuit/verification.h"
#include "relay_lib/config/network_config.h"
#include "relay_lib/pow/pow.h"
#include "relay_lib/schema/block.h"
#include "relay_lib/circuit/session_verification.h"
#include "relay_lib/crypto/payload_encryption.h"
#include "relay_lib/crypto/asymmetric/session_authentication/session_authentication.h"
#include "relay_lib/crypto/asymmetric/session_authentication/establishment.h"
#include "relay_lib/schema/envelope.h"
#include "relay_lib/schema/wire_envelope.h"

namespace setup_fixture {

namespace asio = boost::asio;
namespace circuit = relay_lib::circuit;
namespace sv = relay_lib::circuit::session_verification;
namespace asymmetric = relay_lib::crypto::asymmetric;
namespace cv = relay_lib::schema::circuit_verification;
namespace gen = relay_lib::schema::generated;
using sv::Bytes;

struct Key {
  std::shared_ptr<const asymmetric::LocalSigningKey> key;
  std::string text;
};
inline Key key() {
  auto [k, id] = asymmetric::generate_signing_key();
  return {k, id.text()};
}

inline circuit::Path path_of(const std::vector<Key>& keys) {
  circuit::Path out;
  for (std::size_t i = 0; i < keys.size(); ++i)
    out.push_back(relay_lib::dht::routing::new_entry(keys[i].text, "0.0.0.0", 0, i > 0 ? 1 : 0));
  return out;
}

struct Sent {
  std::vector<std::string> route;  // identity texts of the assembled route
  std::vector<Bytes> hop_inputs;
  Bytes envelope;
};

class RecordingRelay : public sv::SetupRelay {
 public:
  std::string relay_identity() const override { return relay_name; }
  common::Result<std::vector<Bytes>, std::string> assemble(const circuit::Path& route, const circuit::Digest& digest,
                                                          const asymmetric::LocalSigningKey&,
                                                          std::span<const Bytes> hop_inputs) override {
    ++assembled;
    if (assemble_error) return std::unexpected(*assemble_error);
    Sent s;
    for (const auto& hop : route) s.route.push_back(hop.identity);
    s.hop_inputs.assign(hop_inputs.begin(), hop_inputs.end());
    pending_sent = std::move(s);
    return std::vector<Bytes>{Bytes(digest.begin(), digest.end())};
  }
  asio::awaitable<common::Result<Bytes, std::string>> produce_proof(
      relay_lib::schema::block_record::BlockRecord record, std::string first_hop,
      std::shared_ptr<const asymmetric::LocalSigningKey> local) override {
    ++proofs;
    proof_first_hop = first_hop;
    if (proof_error) co_return std::unexpected(*proof_error);
    std::atomic<bool> abandon{false};
    if (auto mined = relay_lib::pow::mine_block(record, abandon); !mined) co_return std::unexpected(mined.error());
    co_return relay_lib::schema::envelope::build_signed({.signer = local.get(), .record = &record});
  }
  asio::awaitable<common::Result<void, std::string>> send_message_uni(Bytes envelope) override {
    pending_sent->envelope = std::move(envelope);
    sent.push_back(std::move(*pending_sent));
    pending_sent.reset();
    if (send_takes) co_await clock_->sleep_until(clock_->now() + *send_takes);
    if (send_error) co_return std::unexpected(*send_error);
    if (on_sent) on_sent(sent.back());
    co_return common::Result<void, std::string>{};
  }
  std::shared_ptr<common::rt::Clock> clock() const override { return clock_; }
  void fill_random(std::span<std::uint8_t> out) override {
    ++random_draws;
    common::random::fill(out);
  }

  std::string relay_name = "first-relay";
  std::optional<std::string> assemble_error, proof_error, send_error;
  std::optional<std::chrono::nanoseconds> send_takes;
  std::function<void(const Sent&)> on_sent;  // runs after a send succeeded

  int assembled = 0, proofs = 0, random_draws = 0;
  std::string proof_first_hop;
  std::vector<Sent> sent;
  std::shared_ptr<common::rt::ManualClock> clock_ = std::make_shared<common::rt::ManualClock>();

 private:
  std::optional<Sent> pending_sent;
};

// The block digest the receive side compares: BLAKE3 of the envelope's block.
inline circuit::Digest envelope_digest(const Bytes& envelope) {
  auto view = relay_lib::schema::wire_envelope::decode_block(envelope);
  EXPECT_TRUE(view) << view.error();
  return common::Blake3::hash(view->data);
}

// Completes the entry awaiting `sent` as the receive side does once the answer authenticated.
inline bool complete(circuit::CircuitManager& manager, const Sent& sent, const std::string& probe, cv::SetupPhase phase,
                     const circuit::Digest& request_id, std::vector<circuit::HopSetupReceipt> receipts) {
  auto entry = manager.pending_exchanges->take_matching(request_id, probe, phase,
                                                        envelope_digest(sent.envelope));
  if (!entry) return false;
  entry->deliver(std::move(receipts));
  return true;
}

struct HopRequest {
  std::uint8_t phase;
  circuit::Digest request_id;
  circuit::Digest context;
  Bytes setup_data;
  std::uint32_t slot;
};
inline HopRequest read_hop_request(const Bytes& bytes) {
  auto* t = flatbuffers::GetRoot<gen::HopSetupRequest>(bytes.data());
  HopRequest r{.phase = t->phase(), .request_id = {}, .context = {}, .setup_data = {}, .slot = t->binding_u32()};
  std::copy(t->request_id()->begin(), t->request_id()->end(), r.request_id.begin());
  std::copy(t->context()->begin(), t->context()->end(), r.context.begin());
  if (t->setup_data()) r.setup_data.assign(t->setup_data()->begin(), t->setup_data()->end());
  return r;
}

// A relay of the path: answers an offer with a signed challenge sealed to the owner, and a finish
// with the confirmation of the session it accepted.
struct AnsweringHop {
  Key key;
  circuit::Digest challenge = common::random::bytes<32>();
  std::shared_ptr<relay_lib::crypto::asymmetric::session_authentication::LiveSession> accepted;

  Bytes answer_offer(const HopRequest& request, const asymmetric::IdentityKey& owner, const circuit::Digest& digest,
                     const asymmetric::LocalSigningKey* signer = nullptr) const {
    flatbuffers::FlatBufferBuilder body_fbb;
    body_fbb.Finish(gen::CreateHopChallengeBody(body_fbb, body_fbb.CreateVector(request.request_id.data(), 32),
                                                body_fbb.CreateVector(request.context.data(), 32),
                                                body_fbb.CreateVector(challenge.data(), 32), body_fbb.CreateVector(digest.data(), 32)));
    Bytes body(body_fbb.GetBufferPointer(), body_fbb.GetBufferPointer() + body_fbb.GetSize());
    auto signature = asymmetric::sign(signer ? *signer : *key.key, body);
    flatbuffers::FlatBufferBuilder fbb;
    fbb.Finish(gen::CreateHopChallengeResponse(fbb, fbb.CreateVector(body), fbb.CreateVector(signature.data(), signature.size())));
    return asymmetric::encrypt_to_recipient(owner, Bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize())).value();
  }
  common::Result<Bytes, std::string> answer_finish(const HopRequest& request, const asymmetric::IdentityKey& owner) {
    relay_lib::crypto::asymmetric::session_authentication::Offer offer{.deadline = common::Instant::now().checked_add(common::Duration::from_secs(7'200)).value(),
                                                            .owner = {},
                                                            .recipient = {},
                                                            .challenge = challenge,
                                                            .role = 1,
                                                            .context = request.context};
    std::ranges::copy(owner.as_span(), offer.owner.begin());
    std::ranges::copy(key.key->identity().as_span(), offer.recipient.begin());
    auto done = relay_lib::crypto::asymmetric::session_authentication::accept_establishment(offer, *key.key, request.setup_data);
    if (!done) return std::unexpected(done.error().text());
    accepted = done->session;
    return Bytes(done->confirmation.begin(), done->confirmation.end());
  }
};

// Runs coroutines on one thread that the test polls; time moves only when the test says so.
struct Loop {
  asio::io_context io;
  template <typename T>
  void start(asio::awaitable<T> task, std::optional<T>& out) {
    asio::co_spawn(io, [](asio::awaitable<T> t, std::optional<T>& o) -> asio::awaitable<void> { o = co_await std::move(t); }(
                           std::move(task), out),
                   asio::detached);
    poll();
  }
  void advance(const std::shared_ptr<common::rt::ManualClock>& clock, std::chrono::nanoseconds d) {
    clock->advance(d);
    poll();
  }
  void poll() {
    io.restart();
    io.poll();
  }
};

// Counts what the health side would be told, and whether a success came with the insertion
// lock free (the health side of a success takes the topology lock, which precedes it).
struct Recorder : circuit::VerificationRecorder {
  std::vector<std::string> events;
  bool insertion_lock_held_at_success = false;
  void record_verification_success(circuit::CircuitManager& m, std::string_view id, circuit::LatencyMicros,
                                   bool owner_is_new) override {
    events.push_back("success " + std::string(id) + (owner_is_new ? " new" : " known"));
    if (m.insertion_lock->try_lock()) {
      m.insertion_lock->unlock();
    } else {
      insertion_lock_held_at_success = true;
    }
  }
  void record_probe_miss(circuit::CircuitManager&, std::string_view id) override { events.push_back("miss " + std::string(id)); }
  void record_probe_failure(circuit::CircuitManager&, std::string_view id, common::Instant) override {
    events.push_back("failure " + std::string(id));
  }
};

// How the relays of the path answer, phase by phase.
enum class Answer { All, OneShort, RepeatedId, ShortReceipt, ForeignSigner, Hold };

// A circuit of an owner and answering relays in a manager, with a recorder of the outcomes and
// the answers the relays give.
struct SetupBench {
  Loop loop;
  std::shared_ptr<relay_lib::config::NetworkConfig> config = [] {
    auto c = relay_lib::config::NetworkConfig::from_toml(relay_lib::config::EMBEDDED_CIRCUIT_CONFIGURATION);
    return std::make_shared<relay_lib::config::NetworkConfig>(std::move(*c));
  }();
  common::Instant now = common::Instant::now();
  std::shared_ptr<circuit::CircuitManager> m = std::make_shared<circuit::CircuitManager>(circuit::manager_settings(*config), [this] { return now; });
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<RecordingRelay> relay = std::make_shared<RecordingRelay>();
  Key owner = key();
  std::vector<AnsweringHop> hops;
  std::string id = "circuit-1";
  Answer offer_answer = Answer::All, finish_answer = Answer::All;
  std::function<void()> during_offer, during_finish;  // run when the offer, the finish has been sent
  std::vector<Sent> held;
  std::optional<bool> out;
  std::shared_ptr<common::log::CaptureSink> logs = std::make_shared<common::log::CaptureSink>();

  explicit SetupBench(std::size_t relays) {
    common::log::install(*common::log::Filter::parse("relay_lib::circuit=debug"), {logs});
    m->verification_recorder = recorder;
    std::vector<Key> keys{owner};
    for (std::size_t i = 0; i < relays; ++i) {
      AnsweringHop hop;
      hop.key = key();
      hops.push_back(std::move(hop));
      keys.push_back(hops.back().key);
    }
    circuit::CircuitRecord record;
    record.created_at = now;
    record.id = id;
    record.path = path_of(keys);
    record.verified_identities = std::make_shared<common::ShardedSet<std::string>>();
    record.session_slot = 5;
    m->circuits->insert(id, std::move(record));
    relay->on_sent = [this](const Sent& sent) { answer(sent); };
  }
  ~SetupBench() { common::log::install(*common::log::Filter::parse(""), {}); }

  void answer(const Sent& sent) {
    std::vector<HopRequest> requests;
    for (const auto& input : sent.hop_inputs) requests.push_back(read_hop_request(input));
    const bool offer = requests.at(0).phase == 1;
    if (offer && during_offer) during_offer();
    if (!offer && during_finish) during_finish();
    Answer how = offer ? offer_answer : finish_answer;
    if (how == Answer::Hold) {
      held.push_back(sent);
      return;
    }
    auto digest = envelope_digest(sent.envelope);
    std::vector<circuit::HopSetupReceipt> receipts;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].slot, 5u);
      Bytes body;
      if (offer) {
        Key other = key();
        body = hops[i].answer_offer(requests[i], owner.key->identity(), digest,
                                    how == Answer::ForeignSigner && i == 0 ? other.key.get() : nullptr);
      } else {
        auto confirmation = hops[i].answer_finish(requests[i], owner.key->identity());
        EXPECT_TRUE(confirmation) << confirmation.error();
        body = confirmation.value_or(Bytes{});
        if (how == Answer::ShortReceipt && i == 0) body.pop_back();
      }
      receipts.push_back({.request_id = requests[i].request_id, .response = std::move(body)});
    }
    if (how == Answer::OneShort) receipts.pop_back();
    if (how == Answer::RepeatedId) receipts[1] = receipts[0];  // hop 0 answers twice, hop 1 not at all
    // Position carries no meaning: the answers come back in reverse.
    std::ranges::reverse(receipts);
    auto request = cv::decode_request(relay_lib::schema::block::verify(
                                          relay_lib::schema::wire_envelope::decode_block(sent.envelope)->data)
                                          ->data()
                                          .value());
    ASSERT_TRUE(request);
    EXPECT_TRUE(complete(*m, sent, hops.back().key.text, request->setup_phase, request->challenge, std::move(receipts)));
  }

  // Answers what was held, as the relays would have.
  void release_held(Answer how = Answer::All) {
    auto sends = std::move(held);
    held.clear();
    offer_answer = how;
    for (const auto& s : sends) answer(s);
    loop.poll();
  }

  void start(asio::cancellation_slot slot = {}) {
    ASSERT_TRUE(circuit::verification::reserve(*m, id));
    auto task = sv::establish({.circuit_id = id, .relay = relay, .manager = m, .local = owner.key, .owner = owner.text});
    asio::co_spawn(loop.io, [](asio::awaitable<bool> t, std::optional<bool>& o) -> asio::awaitable<void> { o = co_await std::move(t); }(
                                std::move(task), out),
                   asio::bind_cancellation_slot(slot, asio::detached));
    loop.poll();
  }
  bool reserved() const { return m->verification_reservations->contains(id); }
  const common::log::CaptureSink::Record* event(std::string_view message) const {
    static thread_local std::vector<common::log::CaptureSink::Record> records;
    records = logs->records();
    auto it = std::ranges::find_if(records, [&](const auto& r) { return r.message == message; });
    return it == records.end() ? nullptr : &*it;
  }
};

}  // namespace setup_fixture
