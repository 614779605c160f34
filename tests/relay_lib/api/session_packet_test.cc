/*
 * Builds endpoint envelopes as the sending owner and opens them as the receiving peer, to pin down
 * packet numbering, refusals and tracing. `Endpoints` sets up both ends: two copies of one
 * session, one for each role, and a circuit of hop sessions. A typical test calls build, which
 * seals the payload and takes the session's next number, then open, which decrypts with the peer's
 * key and verifies the endpoint proof against the peer's copy. The use counter on the owner's
 * session links successive builds. Logging and the trace budget are set through global calls, so
 * the tracing test sets them up itself.
 */
#include "relay_lib/api/session_packet.h"

#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/blake3.h"
#include "common/hex.h"
#include "common/log.h"
#include "common/random.h"
#include "common/result.h"
#include "relay_lib/crypto/payload_encryption.h"
#include "relay_lib/schema/block.h"
#include "relay_lib/schema/fixtures.h"
#include "relay_lib/schema/wire_envelope.h"
#include "relay_lib/telemetry/packet_path.h"

namespace api_session_packet_test {

namespace sp = relay_lib::api::session_packet;
namespace se = relay_lib::schema::session_envelope;
namespace routed_envelope = relay_lib::circuit::session_envelope;
namespace sa = relay_lib::crypto::asymmetric::session_authentication;
namespace asym = relay_lib::crypto::asymmetric;
namespace circuit = relay_lib::circuit;
namespace log = common::log;
using namespace fixtures;
using Kind = sp::endpoint_envelope::EndpointSessionError::Kind;

// An owner with a peer session to `peer` (the peer keeps the responder's copy) and a circuit of
// two relays (or `relay_count`) towards the peer.
struct Endpoints {
  Identity owner = identity();
  Identity peer = identity();
  std::vector<Identity> relays;
  common::Instant deadline = common::Instant::now().saturating_add(common::Duration::from_secs(600));
  sa::Bytes32 session_id = common::random::bytes<32>();
  sa::Bytes32 transcript = common::random::bytes<32>();
  sa::Bytes32 mac = common::random::bytes<32>();
  // make() reads the keys, deadline, session id, transcript and mac, so those members must stay
  // declared above these two. Members are initialised in declaration order, and moving one below
  // would hand make() an uninitialised value.
  std::shared_ptr<sa::LiveSession> session = make(false);
  std::shared_ptr<sa::LiveSession> held_by_peer = make(true);
  // Starts without hop sessions; the constructor body appends one for each relay.
  std::shared_ptr<circuit::CircuitSession> hops = std::make_shared<circuit::CircuitSession>(
      std::vector<relay_lib::dht::routing::RoutingEntry>{}, std::vector<std::shared_ptr<sa::LiveSession>>{}, 0);

  explicit Endpoints(std::size_t relay_count = 2) {
    for (std::size_t i = 0; i < relay_count; ++i) relays.push_back(identity());
    for (const auto& relay : relays) {
      // Hop sessions use random nonces, while the endpoint session in make() uses counter nonces.
      // Each hop also gets its own session id, so no two hops share a proof identity.
      auto sealer = asym::prepare_sender(relay.key->identity(), common::random::bytes<32>(), asym::NonceMode::Random).value();
      hops->hops.push_back(std::make_shared<sa::LiveSession>(std::move(sealer), deadline, common::random::bytes<32>(),
                                                              owner.key->identity(), relay.key->identity(),
                                                              common::random::bytes<32>(), common::random::bytes<32>(),
                                                              sa::SessionBinding{.role = 1}));
    }
  }
  // Both roles get the same session id, transcript and mac, which is what lets the peer's copy
  // verify a tag made with the owner's. The sender is prepared afresh on each call, so two
  // sessions from make(false) share an identity but keep separate use counters.
  std::shared_ptr<sa::LiveSession> make(bool responder) {
    auto sender = asym::prepare_sender(peer.key->identity(), common::random::bytes<32>(), asym::NonceMode::Counter).value();
    if (responder)
      return sa::LiveSession::responder(std::move(sender), deadline, session_id, owner.key->identity(), peer.key->identity(),
                                        transcript, mac, sa::peer_session_binding());
    return std::make_shared<sa::LiveSession>(std::move(sender), deadline, session_id, owner.key->identity(),
                                             peer.key->identity(), transcript, mac, sa::peer_session_binding());
  }
  sp::SessionPacket packet() const { return {.owner = owner.key->identity(), .difficulty = express(4)}; }
  sp::PacketRoute route(std::string target = "") const {
    std::vector<std::string> entries{owner.text};
    for (const auto& relay : relays) entries.push_back(relay.text);
    entries.push_back(peer.text);
    return {.entries = std::move(entries),
            .target = target.empty() ? peer.text : target,
            .sessions = hops,
            .hop_tags = [](std::span<const routed_envelope::HopProof> proofs, const std::array<std::uint8_t, 32>& digest) {
              std::vector<se::SessionProofEntry> out;
              for (const auto& p : proofs) out.push_back({.session_id = p.session->session_id(), .tag = digest, .sequence = p.sequence});
              return common::Result<std::vector<se::SessionProofEntry>, std::string>(out);
            }};
  }
  // `with` replaces the owner's session for one build; null keeps the default one.
  auto build(const Bytes& payload, std::shared_ptr<sa::LiveSession> with = nullptr) const {
    return sp::endpoint_envelope::build_blocking(with ? with : session, packet(), route(), payload);
  }

  // What the peer makes of an envelope: the payload it opens and the sequence the proof carries,
  // checked against its copy of the session.
  std::pair<Bytes, std::uint64_t> open(const Bytes& envelope) const {
    auto decoded = relay_lib::schema::wire_envelope::decode(envelope);
    // decode gives a result holding an optional, so both layers are checked before the envelope is
    // used.
    EXPECT_TRUE(decoded && *decoded);
    auto record = relay_lib::schema::block::from_bytes((*decoded)->block_bytes).value();
    auto plain = asym::decrypt_from_sender(*peer.key, record.data);
    EXPECT_TRUE(plain) << (plain ? "" : plain.error());
    auto proof = relay_lib::schema::wire_envelope::endpoint_proof(**decoded).value();
    // Verification runs on the responder's copy, so it leaves the owner's use counter alone and
    // tests can still compare that counter exactly.
    auto verified = sa::verify_packet(*held_by_peer, {.session_id = proof.session_id, .tag = proof.tag, .sequence = proof.sequence}, nullptr);
    EXPECT_TRUE(verified) << (verified ? "" : verified.error().text());
    // A failed decryption yields an empty payload, so the caller's comparison with a non-empty
    // payload fails as well.
    return {plain.value_or(Bytes{}), proof.sequence};
  }
};

TEST(EndpointEnvelope, ThePeerOpensThePayloadUnderTheSessionsNextNumber) {
  Endpoints e;
  const Bytes payload = filled(1'200, 3);
  for (std::uint64_t expected = 0; expected < 3; ++expected) {
    auto built = e.build(payload);
    ASSERT_TRUE(built) << built.error().text();
    auto [plain, sequence] = e.open(*built);
    EXPECT_EQ(plain, payload);
    EXPECT_EQ(sequence, expected);
  }
  // The counter holds the next number to hand out: after 0, 1 and 2 it reads 3.
  EXPECT_EQ(e.session->uses().load(), 3u);
}

// The sender emits the signed form without reading its bytes again: the timestamp it carries is
// the one the envelope signs, and the bytes are an envelope the peer opens.
TEST(EndpointEnvelope, TheSignedFormCarriesTheTimestampItsEnvelopeSigns) {
  Endpoints e;
  const auto before = std::chrono::system_clock::now();
  auto built = sp::endpoint_envelope::build_signed_blocking(e.session, e.packet(), e.route(), filled(300, 5));
  ASSERT_TRUE(built) << built.error().text();
  // check_signing recovers the timestamp from the bytes alone, so equality shows that the value
  // returned beside them is the one inside the envelope.
  EXPECT_EQ(relay_lib::schema::wire_envelope::check_signing(built->bytes).value(), built->signed_at);
  // signed_at counts nanoseconds since the epoch, while system_clock may tick more coarsely, hence
  // the explicit cast before comparing.
  const auto signed_at = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(built->signed_at)));
  EXPECT_GE(signed_at, before - std::chrono::seconds(1));
  EXPECT_LE(signed_at, std::chrono::system_clock::now() + std::chrono::seconds(1));
  auto [plain, sequence] = e.open(built->bytes);
  EXPECT_EQ(plain, filled(300, 5));
  EXPECT_EQ(sequence, 0u);
}

TEST(EndpointEnvelope, TheLastNumberIsUsedOnceThenTheSessionIsExhausted) {
  Endpoints e;
  // Numbers run from 0 to 4,194,303, which is 2^22 - 1. Storing the last one lets a single build
  // through; the next finds the counter at 4,194,304 and is refused.
  e.session->uses().store(4'194'303);
  auto last = e.build(Bytes{1, 2, 3});
  ASSERT_TRUE(last) << last.error().text();
  EXPECT_EQ(e.open(*last).second, 4'194'303u);
  auto exhausted = e.build(Bytes{1, 2, 3});
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().kind, Kind::Authentication);
  EXPECT_EQ(exhausted.error().text(), "Session sequence is exhausted");
}

// Each case breaks one precondition and must be refused without using up a number. The job_kind
// values are pinned along with the texts, so renumbering a kind fails here even when its message
// stays the same.
TEST(EndpointEnvelope, RefusalsBeforeSealingTakeNoNumber) {
  Endpoints e;
  const Endpoints other;
  struct Case {
    const char* name;
    common::Result<std::vector<std::uint8_t>, sp::endpoint_envelope::EndpointSessionError> result;
    const char* text;
    std::uint8_t job_kind;
  };
  // 43 characters plus "=" decode to the same key, yet the route target must match the recipient's
  // canonical text exactly, so this spelling is refused.
  auto padded = e.peer.text + "=";
  auto expired_session = e.make(false);
  auto worn_out = e.make(false);
  worn_out->uses().store(4'194'304);
  auto retired_route = e.route();
  // A second CircuitSession over the same path and hops: clearing `active` on e.hops itself would
  // retire the circuit that the other cases route through.
  auto retired_hops = std::make_shared<relay_lib::circuit::CircuitSession>(e.hops->path, e.hops->hops, e.hops->revision);
  retired_hops->active = false;
  retired_route.sessions = retired_hops;
  // All the builds run here, while the array is initialised, and the loop below only inspects
  // results. The expired case passes a clock that returns the deadline itself, showing that a
  // session is already expired at its deadline and not just after it.
  const Case cases[] = {
      {"a session of another owner than the packet's",
       sp::endpoint_envelope::build_blocking(e.session, other.packet(), e.route(), Bytes{1}),
       "Endpoint session owner does not match the packet owner", 0},
      {"the responder's copy", e.build(Bytes{1}, e.held_by_peer), "Endpoint session has an invalid role", 0},
      {"retired hop sessions", sp::endpoint_envelope::build_blocking(e.session, e.packet(), retired_route, Bytes{1}),
       "Circuit sessions are retired", 1},
      {"a 44-character target naming the same key",
       sp::endpoint_envelope::build_blocking(e.session, e.packet(), e.route(padded), Bytes{1}),
       "Endpoint session recipient does not match the route target", 2},
      {"another target", sp::endpoint_envelope::build_blocking(e.session, e.packet(), e.route(e.relays[0].text), Bytes{1}),
       "Endpoint session recipient does not match the route target", 2},
      {"an expired session",
       sp::endpoint_envelope::build_blocking(expired_session, e.packet(), e.route(), Bytes{1}, [&] { return e.deadline; }),
       "Session has expired", 4},
      {"a session used 4,194,304 times", e.build(Bytes{1}, worn_out), "Session sequence is exhausted", 4},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error().text(), c.text) << c.name;
    EXPECT_EQ(c.result.error().job_kind(), c.job_kind) << c.name;
  }
  // The worn-out session must stay at exactly 4,194,304: a refused attempt does not push the
  // counter further.
  EXPECT_EQ(e.session->uses().load(), 0u);
  EXPECT_EQ(expired_session->uses().load(), 0u);
  EXPECT_EQ(worn_out->uses().load(), 4'194'304u);
}

// The awaiting side gave the packet up: the mining stops at its next try and nothing is built.
TEST(EndpointEnvelope, AnAbandonedJobStopsMining) {
  Endpoints e;
  // The flag is already set before the build starts, so the outcome does not depend on timing
  // between threads.
  auto abandon = std::make_shared<std::atomic<bool>>(true);
  auto packet = e.packet();
  packet.difficulty = express(32);  // far more work than any test waits for
  // The clock is passed explicitly only because the abandon flag comes after it in the parameter
  // list.
  auto gave_up = sp::endpoint_envelope::build_blocking(e.session, packet, e.route(), Bytes{1}, common::Instant::now, abandon);
  ASSERT_FALSE(gave_up);
  EXPECT_EQ(gave_up.error().job_kind(), 3);
}

TEST(EndpointEnvelope, ABuilderFailureAfterSealingStillUsesTheNumber) {
  Endpoints e;
  auto untagged = e.route();
  // hop_tags is called after the payload is sealed, so an error here fails the build at a point
  // where its number is already taken.
  untagged.hop_tags = [](std::span<const routed_envelope::HopProof>, const std::array<std::uint8_t, 32>&) {
    return common::Result<std::vector<se::SessionProofEntry>, std::string>(std::unexpected(std::string("no tag")));
  };
  auto failed = sp::endpoint_envelope::build_blocking(e.session, e.packet(), untagged, Bytes{1});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, Kind::Route);
  EXPECT_EQ(e.session->uses().load(), 1u);
  auto next = e.build(Bytes{1});
  ASSERT_TRUE(next) << next.error().text();
  // The failed build keeps number 0, so the next envelope carries 1. The peer therefore sees a
  // gap, and a number is never handed out a second time.
  EXPECT_EQ(e.open(*next).second, 1u);
}

// A thread builds packet after packet over the room of the last one (its sealed payload, its
// proof list): each envelope carries its own payload and exactly its own circuit's tags and
// proof, whatever the thread built before (a longer circuit, a larger payload, a build that
// failed after sealing).
TEST(EndpointEnvelope, PacketsBuiltOneAfterAnotherOnOneThreadCarryOnlyTheirOwnPayloadAndProofs) {
  // The relay counts 3, 1, 2 make the circuit shrink and grow between rounds, so tags left over
  // from a longer circuit would show up in the proof count.
  const std::vector<std::shared_ptr<Endpoints>> circuits{std::make_shared<Endpoints>(3), std::make_shared<Endpoints>(1),
                                                         std::make_shared<Endpoints>(2)};
  std::vector<std::uint64_t> next(circuits.size(), 0);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    // Circuits rotate every three rounds and failures come every four, so rounds 3, 7 and 11 fail
    // once on each circuit. Payloads alternate between 2,000 and 40 bytes, which would expose a
    // tail left over from a larger one.
    const std::size_t which = static_cast<std::size_t>(round) % circuits.size();
    const Endpoints& e = *circuits[which];
    const Bytes payload = filled(round % 2 ? 40 : 2'000, static_cast<std::uint8_t>(round));
    auto route = e.route();
    route.hop_tags = routed_envelope::session_hop_tags;
    if (round % 4 == 3) {
      // Fails after its payload is sealed and its tags are made: nothing of it reaches the next.
      route.hop_tags = [](std::span<const routed_envelope::HopProof> proofs, const std::array<std::uint8_t, 32>& digest) {
        (void)routed_envelope::session_hop_tags(proofs, digest);
        return common::Result<std::vector<se::SessionProofEntry>, std::string>(std::unexpected(std::string("no tag")));
      };
    }
    auto built = sp::endpoint_envelope::build_blocking(e.session, e.packet(), route, payload);
    // Counted before the outcome is checked, since a build that fails after sealing uses its
    // number as well. Circuit 0 runs in rounds 0, 3, 6 and 9: round 3 fails with number 1, so the
    // peer sees 0, 2 and 3.
    ++next[which];
    if (round % 4 == 3) {
      EXPECT_FALSE(built);
      continue;
    }
    ASSERT_TRUE(built) << built.error().text();
    auto decoded = relay_lib::schema::wire_envelope::decode(*built);
    ASSERT_TRUE(decoded && *decoded);
    // With three relays that makes four proofs.
    EXPECT_EQ((*decoded)->proofs.size(), e.relays.size() + 1) << "one tag a hop and the endpoint's proof";
    auto [plain, sequence] = e.open(*built);
    EXPECT_EQ(plain, payload);
    EXPECT_EQ(sequence, next[which] - 1);
  }
}

TEST(EndpointEnvelope, SixteenConcurrentJobsOfOneSessionGetDistinctNumbers) {
  Endpoints e;
  // Sized up front so that each thread writes only its own element. The vector never reallocates
  // while the jobs run, and no lock is needed.
  std::vector<Bytes> built(16);
  std::vector<std::thread> jobs;
  for (std::size_t i = 0; i < built.size(); ++i)
    jobs.emplace_back([&, i] { built[i] = e.build(filled(100 + i, static_cast<std::uint8_t>(i))).value(); });
  // Join before reading: the joins make the threads' writes visible here.
  for (auto& j : jobs) j.join();
  std::set<std::uint64_t> numbers;
  for (std::size_t i = 0; i < built.size(); ++i) {
    auto [plain, sequence] = e.open(built[i]);
    // Length and fill both depend on the index, so a payload that leaked from another job cannot
    // compare equal.
    EXPECT_EQ(plain, filled(100 + i, static_cast<std::uint8_t>(i)));
    numbers.insert(sequence);
  }
  EXPECT_EQ(numbers.size(), built.size());
  // Sixteen distinct non-negative numbers whose largest is 15 can only be 0 to 15, so size and
  // maximum together rule out gaps.
  EXPECT_EQ(*numbers.rbegin(), built.size() - 1) << "the numbers 0 to 15, each once";
  EXPECT_EQ(e.session->uses().load(), built.size());
}

TEST(EndpointEnvelope, ASampledBlockIsTracedOnlyWhileTracingIsOn) {
  // The record budget is the process's: a test before this one may have spent it.
  relay_lib::telemetry::packet_path::testing::set_record_counter(0);
  Endpoints e;
  auto capture = std::make_shared<log::CaptureSink>();
  log::install(*log::Filter::parse("warn"), {capture});
  // At one block in sixteen, 64 builds would be expected to give about four records if the filter
  // let them through, so an empty capture means something.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(e.build(Bytes{9}));
  EXPECT_TRUE(capture->records().empty()) << "nothing while tracing is off";

  log::install(*log::Filter::parse("warn,vantorlink::packet_path=trace"), {capture});
  const Bytes payload = filled(77, 1);
  std::optional<log::CaptureSink::Record> traced;
  // Stops at the first traced block. If blocks are sampled independently, missing 400 times in a
  // row has a chance of (15/16)^400, below one in a hundred billion.
  for (int i = 0; i < 400 && !traced; ++i) {
    auto built = e.build(payload).value();
    for (const auto& r : capture->records())
      if (r.message == "endpoint envelope built") traced = r;
    if (traced) {
      auto decoded = relay_lib::schema::wire_envelope::decode(built).value().value();
      // The loop ends with the round that produced the record, so `built` is the very envelope it
      // describes and their digests can be compared.
      EXPECT_EQ(*traced->field("block_digest"), common::hex::encode(decoded.block_digest));
    }
  }
  // Detaches the capture before the assertion below, which returns from the test on failure and
  // would otherwise leave tracing on for later tests.
  log::install(*log::Filter::parse("off"), {});
  ASSERT_TRUE(traced) << "one block in sixteen is sampled";
  EXPECT_EQ(traced->target, "vantorlink::packet_path");
  EXPECT_EQ(*traced->field("stage"), "endpoint_envelope_built");
  EXPECT_EQ(*traced->field("batch_digest"), common::hex::encode(common::Blake3::hash(payload)));
  EXPECT_EQ(*traced->field("plaintext_bytes"), "77");
  std::vector<std::string> names;
  for (const auto& f : traced->fields) names.push_back(f.name);
  // The whole list is compared in order, so adding, renaming or moving a trace field fails here.
  EXPECT_EQ(names, (std::vector<std::string>{"trace_sequence", "trace_us", "stage", "batch_digest", "block_digest",
                                             "plaintext_bytes"}));
}

}  // namespace api_session_packet_test
