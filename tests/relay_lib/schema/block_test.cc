/*
 * Tests how a serialized block is verified, decoded and judged for proof of work. Blocks come
 * either from fixture records through serialized, or from hand_block and shared_route_block, which
 * write the FlatBuffers table directly so that fields can be missing, odd or shared. The bytes
 * pass through block::verify, which yields a view or an error text; the view then feeds
 * read_challenge, route_matches and check_proof, while from_bytes and circuit_digest start from
 * the bytes themselves. Many cases pin the exact error text, so rewording a verifier message fails
 * here.
 */
#include "relay_lib/schema/block.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "relay_lib/pow/hashing.h"
#include "relay_lib/pow/pow.h"
#include "relay_lib/schema/fixtures.h"

namespace schema_block_test {
namespace block = relay_lib::schema::block;
using namespace fixtures;

// A block written field by field, so that fields can be left out or given odd values.
struct BlockSpec {
  // An outer nullopt leaves the whole route out, an empty vector writes a route of length 0, and
  // an inner nullopt writes an entry table that has no data vector.
  std::optional<std::vector<std::optional<Bytes>>> route{};
  std::optional<std::string> pub_key{};
  std::optional<Bytes> diff{};
  std::optional<Bytes> signature{};
  std::uint8_t express = 0;
  std::int64_t timestamp = 0;
};

// Builds from the leaves up, because FlatBuffers does not allow a string or vector to be created
// while a table is open: route entries first, then the vectors, then the block table. A null
// offset given to CreateBlock leaves that field out of the table.
Bytes hand_block(const BlockSpec& s) {
  flatbuffers::FlatBufferBuilder fbb;
  flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<gen::RouteEntry>>> route;
  if (s.route) {
    std::vector<flatbuffers::Offset<gen::RouteEntry>> entries;
    for (const auto& e : *s.route) entries.push_back(gen::CreateRouteEntry(fbb, e ? fbb.CreateVector(*e) : 0));
    route = fbb.CreateVector(entries);
  }
  // Present but empty is not the same as absent: a pub_key of "" writes a string of length 0,
  // while nullopt writes nothing.
  auto key = s.pub_key ? fbb.CreateString(*s.pub_key) : 0;
  auto diff = s.diff ? fbb.CreateVector(*s.diff) : 0;
  auto sig = s.signature ? fbb.CreateVector(*s.signature) : 0;
  fbb.Finish(gen::CreateBlock(fbb, route, key, 0, diff, 0, 0, s.timestamp, 0, sig, s.express));
  return finished(fbb);
}

// The difficulty in its 13-byte wire form. These bytes do not settle the mode by themselves; the
// block's separate express field decides how they are read, so callers have to set both.
Bytes diff_bytes(const Difficulty& d) {
  auto w = d.wire_bytes();
  return Bytes(w.begin(), w.end());
}

TEST(Block, RecordRoundTripsThroughItsSerialization) {
  auto id = identity();
  // The empty entry in the middle has to survive the round trip, so that three entries come back
  // and not two.
  auto r = record(id.text, {filled(5, 1), {}, filled(3, 2)});
  r.nonce = 77;
  r.signature = Bytes{};
  r.difficulty = {.express = false, .t_cost = 2, .m_cost = 64, .p_cost = 2, .n_bits = 4, .hash_len_chars = 16};
  auto bytes = serialized(r);
  // No file identifier: the root offset, then the table.
  auto back = block::from_bytes(bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->route, r.route);
  EXPECT_EQ(back->pub_key, r.pub_key);
  EXPECT_EQ(back->index, r.index);
  EXPECT_EQ(back->difficulty, r.difficulty);
  EXPECT_EQ(back->prev_hash, r.prev_hash);
  EXPECT_EQ(back->nonce, 77u);
  EXPECT_EQ(back->timestamp, r.timestamp);
  EXPECT_EQ(back->data, r.data);
  EXPECT_EQ(back->signature, Bytes{});  // an empty signature stays present

  auto view = block::verify(bytes).value();
  EXPECT_EQ(view.route_len(), 3u);
  EXPECT_EQ(view.express(), 0);
  EXPECT_EQ(block::read_challenge(view).value().challenge, r.compute_challenge());
  // The digest taken straight from the bytes has to equal the one computed from the record's
  // fields. Route, nonce and signature are not among its inputs.
  EXPECT_EQ(block::circuit_digest(bytes).value(),
            relay_lib::schema::block_record::circuit_block_digest(r.index, r.difficulty, r.prev_hash, r.timestamp, r.data, r.pub_key));
}

TEST(Block, DefaultsAreNotWrittenAndReadAsAbsent) {
  relay_lib::schema::block_record::BlockRecord r;
  r.difficulty = express();
  auto bytes = serialized(r);
  auto view = block::verify(bytes).value();
  EXPECT_TRUE(view.has_route());  // the route vector is always written
  EXPECT_EQ(view.route_len(), 0u);
  // A route of length 0 is present yet has no first entry, so this accessor cannot be used to tell
  // whether a route was written.
  EXPECT_FALSE(view.first_route_entry());
  EXPECT_EQ(view.index(), 0u);
  EXPECT_EQ(view.nonce(), 0u);
  EXPECT_EQ(view.timestamp(), 0);
  EXPECT_FALSE(view.signature());
  EXPECT_EQ(view.diff_bytes()->size(), 13u);
  EXPECT_EQ(view.express(), 1);
  // A signature that was never set reads as nullopt, in contrast to the empty one in the round
  // trip above.
  EXPECT_EQ(block::from_bytes(bytes).value().signature, std::nullopt);

  // A block without a route and one with an empty route give the same challenge.
  auto without = hand_block({.pub_key = "", .diff = diff_bytes(express()), .express = 1});
  auto with_empty = hand_block({.route = std::vector<std::optional<Bytes>>{}, .pub_key = "", .diff = diff_bytes(express()), .express = 1});
  EXPECT_EQ(block::read_challenge(block::verify(without).value()).value().challenge,
            block::read_challenge(block::verify(with_empty).value()).value().challenge);
}

TEST(Block, DecodingRefusals) {
  auto good = diff_bytes(express());
  // A difficulty needs 13 bytes: 12 are refused as too few, while a 14th byte does not stop the
  // block from decoding.
  Bytes twelve(good.begin(), good.begin() + 12), fourteen = good;
  fourteen.push_back(0xff);
  struct Case {
    Bytes bytes;
    std::string error;  // empty: decodes
  };
  // The last row's three bytes cannot hold the 4-byte root offset, so it fails on range [0, 4)
  // before any field is reached. The other rows are well-formed buffers, and their refusals come
  // from reading the difficulty.
  std::vector<Case> cases = {
      {hand_block({.pub_key = "k"}), "Missing difficulty"},
      {hand_block({.pub_key = "k", .diff = twelve, .express = 1}), "Insufficient bytes for difficulty"},
      {hand_block({.pub_key = "k", .diff = fourteen, .express = 1}), ""},
      {hand_block({.pub_key = "k", .diff = good, .express = 2}), "unsupported proof-of-work mode"},
      // Without `express` the same bytes are a normal difficulty, and 0 costs are out of range.
      {hand_block({.pub_key = "k", .diff = good}), "difficulty t_cost is outside the supported range"},
      {Bytes{1, 0, 0}, "FlatBuffer block error: Range [0, 4) is out of bounds.\n\n"},
  };
  for (const auto& c : cases) {
    auto r = block::from_bytes(c.bytes);
    if (c.error.empty()) {
      // The streamed r.error() is evaluated only when the check fails, which is when there is an
      // error to read.
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // Verification alone accepts a block without `diff`; the proof check says no.
  auto no_diff = hand_block({.pub_key = "k"});
  ASSERT_TRUE(block::verify(no_diff));
  EXPECT_FALSE(block::decode_express(block::verify(no_diff).value()));
  EXPECT_EQ(block::circuit_digest(no_diff).error(), "Missing difficulty");
}

TEST(Block, PubKeyWithoutTerminatorFailsVerification) {
  auto bytes = hand_block({.pub_key = "abc", .diff = diff_bytes(express()), .express = 1});
  // The string "abc" is followed by its zero byte; overwrite it.
  std::string text = "abc";
  // The first match is taken for the key, so "abc" must not occur earlier in the buffer. at[3] is
  // then the terminator behind the three characters; the stored length stays 3, so the zero byte
  // is the one thing changed.
  auto at = std::search(bytes.begin(), bytes.end(), text.begin(), text.end());
  ASSERT_NE(at, bytes.end());
  at[3] = 'x';
  auto r = block::from_bytes(bytes);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("FlatBuffer block error: String in range")) << r.error();
  EXPECT_NE(r.error().find("pub_key"), std::string::npos);
}

TEST(Block, RouteEntriesWithoutDataAndSessionLimits) {
  auto one = hand_block({.route = std::vector<std::optional<Bytes>>{std::nullopt}, .diff = diff_bytes(express()), .express = 1});
  auto record = block::from_bytes(one).value();
  // Decoding into a record turns missing data into an empty entry, so the difference between the
  // two can be seen only on the view.
  EXPECT_EQ(record.route, std::vector<Bytes>{Bytes{}});
  auto view = block::verify(one).value();
  EXPECT_FALSE(view.first_route_entry());
  EXPECT_FALSE(block::route_matches(view, std::vector<Bytes>{Bytes{}}));  // an entry without data never matches

  auto two = hand_block({.route = std::vector<std::optional<Bytes>>{Bytes{1}, Bytes{2}}, .diff = diff_bytes(express()), .express = 1});
  // Under the session options one route entry passes, which makes two tables with the block
  // itself, and a second entry makes three and is refused. The options used by block::verify
  // accept the same bytes.
  EXPECT_TRUE(block::run_verifier(block::kSessionBlockOptions, one));
  auto refused = block::run_verifier(block::kSessionBlockOptions, two);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Too many tables.\n");
  EXPECT_TRUE(block::verify(two));
  EXPECT_TRUE(block::route_matches(block::verify(two).value(), std::vector<Bytes>{{1}, {2}}));
  EXPECT_FALSE(block::route_matches(block::verify(two).value(), std::vector<Bytes>{{1}, {3}}));
  // The number of entries has to agree as well: {1} alone does not match a route of {1}, {2}, even
  // though it is a correct start of it.
  EXPECT_FALSE(block::route_matches(block::verify(two).value(), std::vector<Bytes>{{1}}));
}

// Route entries that share one data vector: a block of about 1 MB naming 2 GB of route.
Bytes shared_route_block(std::size_t entries, std::size_t data_len) {
  flatbuffers::FlatBufferBuilder fbb;
  // The data is written once, and the entry tables below store offsets to this one vector. The
  // buffer therefore grows by only a few bytes per entry, while a reader that copies each entry
  // would need entries * data_len bytes.
  auto data = fbb.CreateVector(Bytes(data_len, 7));
  std::vector<flatbuffers::Offset<gen::RouteEntry>> route(entries);
  for (auto& e : route) e = gen::CreateRouteEntry(fbb, data);
  auto route_vector = fbb.CreateVector(route);
  auto diff = fbb.CreateVector(diff_bytes(express()));
  fbb.Finish(gen::CreateBlock(fbb, route_vector, 0, 0, diff, 0, 0, 0, 0, 0, 1));
  return finished(fbb);
}

TEST(Block, RouteEntriesSharingTheirDataAreRefusedBeforeAnyCopy) {
  // 2,000 entries of 1,000,000 bytes name 2,000,000,000 bytes of route. The buffer holds the
  // million once, plus about 12 bytes for each entry's table and offset, so roughly 1,024,000 in
  // all.
  auto bytes = shared_route_block(2'000, 1'000'000);
  ASSERT_LE(bytes.size(), 1'048'576u);  // fits in an envelope
  const std::string refused = "FlatBuffer block error: Apparent size too large.\n";
  EXPECT_EQ(block::from_bytes(bytes).error(), refused);
  EXPECT_EQ(block::verify(bytes).error(), refused);
  EXPECT_EQ(block::circuit_digest(bytes).error(), refused);
  // Two entries sharing a small vector still fit in the block, and are read as two entries.
  auto small = shared_route_block(2, 16);
  EXPECT_EQ(block::from_bytes(small).value().route, (std::vector<Bytes>{Bytes(16, 7), Bytes(16, 7)}));
  // The bound is the block's length: entries sharing a vector of half the block are refused.
  auto halves = shared_route_block(2, 1'000);
  EXPECT_EQ(block::verify(halves).error(), refused);
}

// A received block's claimed difficulty is judged before anything is hashed.
TEST(Block, ClaimedDifficultyIsCheckedBeforeAnyHashing) {
  namespace pow = relay_lib::pow;
  using Kind = pow::policy::PowClaimError::Kind;
  // The receiver's own demand. Each claim below differs from it in the respect being tested, so
  // that the expected kind of refusal has one cause.
  const Difficulty required{.t_cost = 1, .m_cost = 8, .p_cost = 1, .n_bits = 1, .hash_len_chars = 16};
  auto claiming = [&](const Difficulty& d) {
    return hand_block({.pub_key = "a", .diff = diff_bytes(d), .express = static_cast<std::uint8_t>(d.express)});
  };
  // Gives the kind of refusal, or nullopt when the claim was let through to the hash. Letting it
  // through says nothing about whether the nonce does the claimed work.
  auto kind_of = [&](const Bytes& bytes) -> std::optional<Kind> {
    auto r = block::check_proof(block::verify(bytes).value(), required);
    return r ? std::nullopt : std::optional(r.error().kind);
  };
  // Reading the counter before the refused claims and again after them is what shows that no
  // refusal cost an Argon2 run.
  auto before = pow::hashing::argon2_evaluations();
  // The dearest valid claim: about 430 s of Argon2 for one check.
  EXPECT_EQ(kind_of(claiming({.t_cost = 10'000, .m_cost = 32'768, .p_cost = 1, .n_bits = 16, .hash_len_chars = 16})),
            Kind::CostAboveCeiling);
  EXPECT_EQ(kind_of(claiming({.t_cost = 1, .m_cost = 8, .p_cost = 1, .n_bits = 1, .hash_len_chars = 8})), Kind::HashLengthBelowMinimum);
  EXPECT_EQ(kind_of(claiming({.t_cost = 1, .m_cost = 8, .p_cost = 1, .n_bits = 1, .hash_len_chars = 16, .compression_type = 1})),
            Kind::InvalidClaim);
  // An express claim against a required Argon2 difficulty is refused for its mode, whatever number
  // of bits it offers.
  EXPECT_EQ(kind_of(claiming(express(20))), Kind::ModeMismatch);
  EXPECT_EQ(kind_of(hand_block({.pub_key = "a"})), Kind::InvalidClaim);  // no difficulty at all
  EXPECT_EQ(pow::hashing::argon2_evaluations(), before);

  // A claim that passes is hashed once: nonce 0 of a 1-bit claim meets it or not.
  auto passing = block::check_proof(block::verify(claiming(required)).value(), required);
  // The result holds a value even if nonce 0 misses the target, so only its presence is asserted.
  // The outcome of the hash is left open.
  ASSERT_TRUE(passing);
  EXPECT_EQ(pow::hashing::argon2_evaluations(), before + 1);
}

TEST(Block, MinedProofPassesAndFailsOneBitAbove) {
  auto id = identity();
  auto r = record(id.text);
  std::atomic<bool> abandon{false};
  ASSERT_TRUE(relay_lib::pow::mine_block(r, abandon));
  auto bytes = serialized(r);
  auto view = block::verify(bytes).value();
  ASSERT_TRUE(block::decode_express(view));
  auto reading = block::read_challenge(view).value();
  // A mined nonce may have more leading zero bits than were asked for, so the real number is
  // counted from the digest. If it is 9, a claim of 9 bits must pass and one of 10 must fail; the
  // challenge stays the same and only n_bits changes.
  auto work = relay_lib::pow::hashing::zero_bits_from_first(relay_lib::pow::hashing::express_digest(reading.challenge, reading.nonce));
  ASSERT_LT(work, 32u);
  auto exact = reading.difficulty;
  exact.n_bits = static_cast<std::uint8_t>(work);
  EXPECT_TRUE(relay_lib::pow::hashing::verify_work({reading.challenge, exact}, reading.nonce));
  exact.n_bits += 1;
  EXPECT_FALSE(relay_lib::pow::hashing::verify_work({reading.challenge, exact}, reading.nonce));
}

TEST(Block, SerializeCapacityEstimate) {
  using relay_lib::schema::block_record::serialize_capacity;
  // One route entry of length 0 still adds 64 to the estimate, on top of the fixed 269, so the
  // second case comes to 269 + 64 + 43 + 32 + 10 + 64 = 482.
  std::size_t none[] = {0};
  EXPECT_EQ(serialize_capacity(0, 0, 0, 0, {}), 269u);
  EXPECT_EQ(serialize_capacity(64, 43, 32, 10, none), 269u + 64 + 43 + 32 + 10 + 64);
  // The entry alone is 48 below 2^31, but the fixed part, the 43 and the 64 per entry push the sum
  // over it. The limit is inclusive: a sum of exactly 2^31 is returned, and one more gives no
  // value.
  std::size_t huge[] = {2'147'483'600};
  EXPECT_FALSE(serialize_capacity(0, 43, 0, 0, huge));
  EXPECT_EQ(serialize_capacity(0, 0, 0, (std::size_t{1} << 31) - 269, {}), std::size_t{1} << 31);
  EXPECT_FALSE(serialize_capacity(0, 0, 0, (std::size_t{1} << 31) - 268, {}));
}

// The block's bytes with the vtable entry of the field at `voffset` pointing `position` bytes into
// the buffer (the entry holds the distance from the table's start).
Bytes with_field_at(Bytes bytes, std::uint16_t voffset, std::size_t position) {
  const auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | bytes[at + 3] << 24);
  };
  // The first four bytes hold the position of the root table, and the table begins with the signed
  // distance back to its vtable.
  const std::size_t table = u32(0);
  const std::size_t vtable = table - static_cast<std::int32_t>(u32(table));
  // The entry is 16 bits wide, so position must lie at or after the table and less than 65,536
  // bytes from it. The vtable must also reach as far as voffset, so the field, or a later one, has
  // to have been written.
  const auto entry = static_cast<std::uint16_t>(position - table);
  bytes.at(vtable + voffset) = static_cast<std::uint8_t>(entry & 0xFF);
  bytes.at(vtable + voffset + 1) = static_cast<std::uint8_t>(entry >> 8);
  return bytes;
}

std::string verified(const Bytes& bytes) {
  auto v = block::verify(bytes);
  return v ? "verified" : v.error();
}

// The scalar fields are checked for alignment and range, and a failure names the field and its
// position.
TEST(BlockScalars, TimestampAlignmentAndExpressRangeNameTheFieldAndItsPosition) {
  const Bytes block = hand_block({.pub_key = "k", .diff = diff_bytes(express()), .express = 1, .timestamp = 1'000});
  ASSERT_EQ(verified(block), "verified");
  EXPECT_EQ(verified(hand_block({})), "verified") << "no nonce, timestamp or express";

  // Two of the four offset bytes are enough, because the block is far shorter than 65,536 bytes.
  const std::size_t table = block[0] | block[1] << 8;
  // Tables start on a multiple of 4, so one of the two candidates leaves remainder 4 when divided
  // by 8. A table at 40 gives 44 directly; a table at 36 has 40 next, which is aligned, so 44 is
  // taken.
  const std::size_t misaligned = (table + 4) % 8 == 4 ? table + 4 : table + 8;
  // Eight bytes have to fit behind the position, or the failure would be one of range and not of
  // alignment.
  ASSERT_LE(misaligned + 8, block.size());
  EXPECT_EQ(verified(with_field_at(block, 16, misaligned)),
            fmt::format("FlatBuffer block error: Type `i64` at position {0} is unaligned.\n"
                        "\twhile verifying table field `timestamp` at position {0}\n\n",
                        misaligned));

  // express is one byte wide, so it needs no alignment and the last byte of the buffer is still a
  // valid place. One position further the range [size, size + 1) leaves the buffer.
  EXPECT_EQ(verified(with_field_at(block, 22, block.size() - 1)), "verified") << "express in the last byte";
  EXPECT_EQ(verified(with_field_at(block, 22, block.size())),
            fmt::format("FlatBuffer block error: Range [{0}, {1}) is out of bounds.\n"
                        "\twhile verifying table field `express` at position {0}\n\n",
                        block.size(), block.size() + 1));
}

}  // namespace schema_block_test
