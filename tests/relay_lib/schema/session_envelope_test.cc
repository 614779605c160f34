/*
 * Takes a block and its session proofs through prepare and encode, reads the result back with the
 * wire decoder, and pins the refusals of both steps. Prepare reads the block and checks its
 * author, route and size along with the proofs; encode checks the recipient, the proof count and
 * the total size. The prepared envelope holds its proofs as a span, so the caller's vector must
 * outlive it.
 */
#include "relay_lib/schema/session_envelope.h"

#include <gtest/gtest.h>

#include "relay_lib/schema/fixtures.h"

namespace schema_session_envelope_test {
namespace se = relay_lib::schema::session_envelope;
namespace wire = relay_lib::schema::wire_envelope;
using namespace fixtures;
using Kind = wire::SessionEnvelopeError::Kind;

// Gives each entry its own session id, tag and sequence, so a mixed-up proof shows: entry 2 has id
// bytes of 3, tag bytes of 0x82 and sequence 102.
std::vector<se::SessionProofEntry> entries(std::size_t n) {
  std::vector<se::SessionProofEntry> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i].session_id.fill(static_cast<std::uint8_t>(i + 1));
    out[i].tag.fill(static_cast<std::uint8_t>(0x80 + i));
    out[i].sequence = 100 + i;
  }
  return out;
}

TEST(SessionEnvelopeEncode, EncodedEnvelopeDecodesWithTheSameBlockOwnerAndProofs) {
  auto owner = identity();
  auto block = serialized(record(owner.text));
  auto proofs = entries(3);
  auto prepared = se::prepare(owner.key->identity(), block, proofs);
  ASSERT_TRUE(prepared) << prepared.error().text();
  // Prepare addresses the envelope to a circuit hop, not to a target, which is why the hop stage
  // is the one that matches below.
  EXPECT_FALSE(prepared->target);
  auto bytes = se::encode(*prepared);
  ASSERT_TRUE(bytes) << bytes.error().text();
  auto env = wire::decode(*bytes).value().value();
  EXPECT_EQ(env.owner, owner.text);
  EXPECT_TRUE(std::ranges::equal(env.block_bytes, block));
  EXPECT_TRUE(wire::check_recipient_stage(env, wire::HopStage{0}));
  // The endpoint's proof is the last of the three.
  auto last = wire::endpoint_proof(env).value();
  EXPECT_EQ(last.session_id, proofs[2].session_id);
  EXPECT_EQ(last.tag, proofs[2].tag);
  EXPECT_EQ(last.sequence, 102u);
  EXPECT_EQ(wire::check_proofs(env.proofs).value().size(), 3u);
  // The timestamp prepare read of the block is the one the encoded envelope signs.
  EXPECT_EQ(prepared->block_timestamp, 1'765'000'000'000'000'000);
  EXPECT_EQ(wire::check_signing(*bytes).value(), prepared->block_timestamp);

  // The same block to a target instead of a hop.
  auto other = identity();
  auto to_target = *prepared;
  // The hop has to go before the envelope is encoded to a target, because encode refuses one that
  // has both.
  to_target.circuit_hop.reset();
  to_target.target = other.text;
  auto target_bytes = se::encode(to_target).value();
  auto target_env = wire::decode(target_bytes).value().value();
  EXPECT_TRUE(wire::check_recipient_stage(target_env, wire::TargetStage{other.text}));
}

TEST(SessionEnvelopeEncode, PrepareRefusals) {
  auto owner = identity(), other = identity();
  // Gives the error, or nothing on success; the checks below dereference it and so rely on a
  // refusal.
  auto prepare = [&](const Bytes& block, std::size_t n) {
    auto proofs = entries(n);
    auto r = se::prepare(owner.key->identity(), block, proofs);
    return r ? std::nullopt : std::optional(r.error());
  };
  EXPECT_EQ(prepare(serialized(record(other.text)), 2)->kind, Kind::OwnerMismatch);
  // A route with no hops and a route whose single hop is empty are told apart.
  EXPECT_EQ(prepare(serialized(record(owner.text, {})), 2)->kind, Kind::InvalidOriginalRoute);
  EXPECT_EQ(prepare(serialized(record(owner.text, {{}})), 2)->kind, Kind::EmptyOriginalRoute);
  EXPECT_EQ(prepare(Bytes{}, 2)->kind, Kind::MissingBlock);
  // The one reading of the block on the send side: bytes that are not a block, or a block cut
  // short, are refused here, before any envelope is written around them.
  EXPECT_EQ(prepare(Bytes{7}, 2)->kind, Kind::MalformedBlock);
  auto cut = serialized(record(owner.text));
  cut.resize(cut.size() / 2);
  EXPECT_EQ(prepare(cut, 2)->kind, Kind::MalformedBlock);
  // One byte over the limit; the size is reported even though these zeros are no real block.
  EXPECT_EQ(prepare(Bytes(1'048'577, 0), 2)->text(), "Session envelope block exceeds the block limit: 1048577 > 1048576");
  // One proof is too few and 14 are too many, while 2 and 13 get past the count in these tests.
  EXPECT_EQ(prepare(serialized(record(owner.text)), 1)->text(), "Session envelope has an invalid proof count: 1");
  EXPECT_EQ(prepare(serialized(record(owner.text)), 14)->text(), "Session envelope has an invalid proof count: 14");
  auto dup = entries(2);
  // Tag and sequence still differ, so the repeated id alone causes the refusal.
  dup[1].session_id = dup[0].session_id;
  auto block = serialized(record(owner.text));
  EXPECT_EQ(se::prepare(owner.key->identity(), block, dup).error().kind, Kind::DuplicateSessionId);
}

// Alters an envelope after prepare, or skips prepare, to show that encode makes its own checks.
TEST(SessionEnvelopeEncode, EncodeRefusalsAndSizeBounds) {
  auto owner = identity();
  auto block = serialized(record(owner.text));
  auto proofs = entries(2);
  auto prepared = se::prepare(owner.key->identity(), block, proofs).value();
  // Exactly one of target and hop must be set, and an empty target doesn't count as one.
  auto both = prepared;
  both.target = owner.text;
  EXPECT_EQ(se::encode(both).error().kind, Kind::InvalidRecipientStage);
  auto neither = prepared;
  neither.circuit_hop.reset();
  EXPECT_EQ(se::encode(neither).error().kind, Kind::InvalidRecipientStage);
  auto empty_target = neither;
  empty_target.target = "";
  EXPECT_EQ(se::encode(empty_target).error().kind, Kind::InvalidRecipientStage);
  auto few = prepared;
  few.proofs = std::span(proofs).first(1);
  EXPECT_EQ(se::encode(few).error().text(), "Session envelope has an invalid proof count: 1");

  // 43 + 1,048,000 + 832 + 214 = 1,049,089: refused on the estimate. With 213 the estimate
  // passes and the finished envelope, with its table overhead, is refused on its own size.
  Bytes big_block(1'048'000, 0);
  // The 832 in the sum is 64 for each of the 13 proofs.
  auto thirteen = entries(13);
  Bytes hop(214, 1);
  // Filled in directly, because prepare would refuse a block of zeros before any size limit came
  // into play.
  se::PreparedSessionEnvelope big{.owner = relay_lib::crypto::asymmetric::IdentityText(owner.key->identity()),
                                  .block_bytes = big_block,
                                  .proofs = thirteen,
                                  .circuit_hop = hop};
  auto over = se::encode(big).error();
  EXPECT_EQ(over.text(), "Session envelope exceeds the receive limit: 1049089 > 1049088");
  hop.pop_back();
  // Assigned again after the vector shrank, so that the envelope carries 213 bytes. The estimate
  // is then exactly 1,049,088, which is still allowed.
  big.circuit_hop = hop;
  auto finished = se::encode(big).error();
  EXPECT_EQ(finished.kind, Kind::EnvelopeTooLarge);
  // The finished size depends on offsets and padding in the buffer, so it is only bounded from
  // below.
  EXPECT_GT(finished.actual, 1'049'088u);
  EXPECT_EQ(finished.limit, 1'049'088u);
}

}  // namespace schema_session_envelope_test
