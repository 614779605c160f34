#include <openssl/curve25519.h>

#include <gtest/gtest.h>

#include "common/hex.h"
#include "relay_lib/crypto/command_signature.h"
#include "relay_lib/pow/pow.h"
#include "relay_lib/schema/block.h"
#include "relay_lib/schema/envelope.h"
#include "relay_lib/schema/fixtures.h"
#include "relay_lib/schema/session_envelope.h"
#include "relay_lib/schema/wire_envelope.h"
#include "support/temp_dir.h"

namespace schema_envelope_signing_test {
namespace wire = relay_lib::schema::wire_envelope;
namespace envelope = relay_lib::schema::envelope;
using relay_lib::schema::block::check_mined_bytes;
using namespace fixtures;

const Identity& author() {
  static Identity id = identity();
  return id;
}

BlockRecord mined(std::vector<Bytes> route = {}) {
  auto r = record(author().text, std::move(route));
  std::atomic<bool> abandon{false};
  EXPECT_TRUE(relay_lib::pow::mine_block(r, abandon));
  return r;
}

relay_lib::schema::envelope::BuildRequest request(const BlockRecord& r) { return {.signer = author().key.get(), .record = &r}; }

TEST(EnvelopeSigning, SignatureVerifiesWithBoringSslOverTheB3sumDigest) {
  auto r = mined();
  auto bytes = relay_lib::schema::envelope::build_signed(request(r));
  ASSERT_TRUE(bytes) << bytes.error();
  auto view = wire::decode_block(*bytes).value();
  ASSERT_EQ(view.sig.size(), 64u);
  EXPECT_EQ(view.pub_key, author().text);
  EXPECT_FALSE(view.has_ttl || view.has_cmd || view.target || view.circuit_hop || view.csig || view.cpub);

  support::TempDir dir;
  support::write_file(dir.path() / "block", std::string_view(reinterpret_cast<const char*>(view.data.data()), view.data.size()));
  std::string out = support::run_command("b3sum --no-names " + (dir.path() / "block").string());
  auto digest = common::hex::decode(out.substr(0, 64)).value();
  ASSERT_EQ(digest.size(), 32u);
  EXPECT_EQ(ED25519_verify(digest.data(), digest.size(), view.sig.data(), author().key->identity().bytes().data()), 1);
  // The signature is over the digest, not over the block bytes.
  EXPECT_EQ(ED25519_verify(view.data.data(), view.data.size(), view.sig.data(), author().key->identity().bytes().data()), 0);
  // The carried block is the record, with its mined proof.
  auto back = relay_lib::schema::block::from_bytes(view.data).value();
  EXPECT_EQ(back.nonce, r.nonce);
  EXPECT_EQ(back.data, r.data);
}

TEST(EnvelopeSigning, TtlRouteTargetAndCommand) {
  auto r = mined();
  auto other = identity();
  auto req = request(r);
  req.ttl = 172'801;
  req.target = other.text;
  auto capped = relay_lib::schema::envelope::build_signed(req).value();
  auto v = wire::decode_block(capped).value();
  EXPECT_EQ(v.ttl, 172'800);
  EXPECT_EQ(v.target, other.text);
  req.ttl = 0;
  auto no_ttl = relay_lib::schema::envelope::build_signed(req).value();
  EXPECT_FALSE(wire::decode_block(no_ttl).value().has_ttl);

  // A routed record drops its target and carries its first route entry as the circuit hop.
  auto routed = mined({filled(10, 1), filled(5, 2)});
  auto routed_req = request(routed);
  routed_req.target = other.text;
  auto routed_bytes = relay_lib::schema::envelope::build_signed(routed_req).value();
  auto rv = wire::decode_block(routed_bytes).value();
  EXPECT_FALSE(rv.target);
  ASSERT_TRUE(rv.circuit_hop);
  EXPECT_EQ(Bytes(rv.circuit_hop->begin(), rv.circuit_hop->end()), routed.route[0]);

  // Command 0 is signed and carries csig and cpub; `cmd` itself is not stored.
  req.command = 0;
  auto zero_cmd = relay_lib::schema::envelope::build_signed(req).value();
  auto zv = wire::decode_block(zero_cmd).value();
  EXPECT_FALSE(zv.has_cmd);
  ASSERT_TRUE(zv.csig && zv.cpub);
  EXPECT_EQ(*zv.cpub, author().text);

  req.command = 0x1234;
  auto cmd_bytes = relay_lib::schema::envelope::build_signed(req).value();
  auto cv = wire::decode_block(cmd_bytes).value();
  EXPECT_EQ(cv.cmd, 0x1234);
  auto digest = common::Blake3::hash(cv.data);
  auto signed_digest = relay_lib::crypto::asymmetric::command_digest(digest, 0x1234);
  EXPECT_EQ(ED25519_verify(signed_digest.data(), 32, cv.csig->data(), author().key->identity().bytes().data()), 1);
  // The label, the digest and the command number's two little-endian bytes.
  common::Blake3 h;
  h.update(std::string_view("vantorlink cmd sig v1"));
  h.update(digest);
  h.update(std::vector<std::uint8_t>{0x34, 0x12});
  EXPECT_EQ(h.finalize(), signed_digest);
}

TEST(EnvelopeSigning, UnsignedEnvelopes) {
  auto r = mined();
  relay_lib::schema::envelope::BuildRequest req{.signer = nullptr, .record = &r, .skip_signing = true};
  auto bytes = relay_lib::schema::envelope::build_signed(req).value();
  auto v = wire::decode_block(bytes).value();
  EXPECT_EQ(v.pub_key, author().text);
  EXPECT_TRUE(v.sig.empty());
  req.command = 1;
  EXPECT_EQ(relay_lib::schema::envelope::build_signed(req).error(), "command envelopes cannot skip signing");
  // An unsigned envelope takes the author from the record, whoever builds it.
  auto other = identity();
  EXPECT_TRUE(relay_lib::schema::envelope::build_signed({.signer = other.key.get(), .record = &r, .skip_signing = true}));
}

TEST(EnvelopeSigning, Refusals) {
  auto r = mined();
  auto other = identity();
  EXPECT_EQ(relay_lib::schema::envelope::build_signed({.signer = other.key.get(), .record = &r}).error(), "block author does not match envelope signer");
  EXPECT_EQ(relay_lib::schema::envelope::build_signed({.signer = nullptr, .record = &r}).error(), "envelope signing identity is unavailable");

  auto unmined = record(author().text);
  unmined.difficulty = express(32);
  unmined.nonce = 0;
  auto raw = request(unmined);
  EXPECT_EQ(relay_lib::schema::envelope::build_signed_raw(raw).error(), "signed block does not contain valid proof-of-work");
  EXPECT_EQ(relay_lib::schema::envelope::build_signed(raw).error(), "serialized block does not match its mined proof");
  EXPECT_TRUE(relay_lib::schema::envelope::build_signed_raw(request(r)));

  // A block just over the limit. The builder pads a buffer to its largest alignment, so the first
  // size above 1,048,576 that it can produce is a multiple of 8.
  auto big = record(author().text);
  big.data.assign(1'048'000, 0x5a);
  std::size_t base = big.serialize().value().size();
  big.data.assign(1'048'000 + (1'048'577 - base), 0x5a);
  std::size_t size = big.serialize().value().size();
  ASSERT_GT(size, 1'048'576u);
  ASSERT_LE(size, 1'048'584u);
  EXPECT_EQ(relay_lib::schema::envelope::build_signed(request(big)).error(),
            "Serialized block exceeds maximum size: " + std::to_string(size) + " > 1048576 bytes");
  big.data.resize(big.data.size() - (size - 1'048'576));
  EXPECT_EQ(big.serialize().value().size(), 1'048'576u);
  EXPECT_EQ(relay_lib::schema::envelope::build_signed(request(big)).error(), "serialized block does not match its mined proof");
}

TEST(EnvelopeSigning, ImmutableMinedBlock) {
  auto r = mined({filled(12, 0xa0)});
  ASSERT_TRUE(relay_lib::schema::envelope::build_signed(request(r)));
  auto bytes = serialized(r);
  ASSERT_TRUE(check_mined_bytes(r, bytes));

  auto changed = r;
  changed.data[5] ^= 1;
  EXPECT_EQ(relay_lib::schema::envelope::build_signed(request(changed)).error(), "serialized fields do not match the immutable mined block");
  auto rerouted = r;
  rerouted.route[0][0] ^= 1;
  EXPECT_EQ(relay_lib::schema::envelope::build_signed(request(rerouted)).error(), "serialized block does not match its mined proof");
  auto renonced = r;
  renonced.nonce = *r.nonce + 1;
  EXPECT_EQ(relay_lib::schema::envelope::build_signed(request(renonced)).error(), "serialized block does not match its mined proof");

  // One byte changed inside the serialized fields.
  auto flip_inside = [&](const Bytes& field) {
    Bytes copy = bytes;
    auto at = std::search(copy.begin(), copy.end(), field.begin(), field.end());
    EXPECT_NE(at, copy.end());
    at[field.size() / 2] ^= 1;
    return copy;
  };
  EXPECT_EQ(check_mined_bytes(r, flip_inside(r.data)).error(), "serialized fields do not match the immutable mined block");
  EXPECT_EQ(check_mined_bytes(r, flip_inside(r.prev_hash)).error(), "serialized fields do not match the immutable mined block");
  EXPECT_EQ(check_mined_bytes(r, flip_inside(r.route[0])).error(), "serialized block does not match its mined proof");
  EXPECT_TRUE(check_mined_bytes(r, Bytes{1, 2}).error().starts_with("FlatBuffer block error: "));
}

// A record mined without its copy and checked against itself answers every serialized form as
// the copy's check does, a signed record included; an unmined record has no proof either way.
TEST(EnvelopeSigning, ARecordMinedWithoutItsCopyIsCheckedAsTheCopyWouldBe) {
  using relay_lib::schema::block::check_serialized_record;
  for (bool signed_record : {false, true}) {
    auto r = record(author().text, {filled(12, 0xa0)});
    if (signed_record) r.signature = filled(64, 0x5c);
    auto copied = r;
    std::atomic<bool> abandon{false};
    ASSERT_TRUE(relay_lib::pow::mine_for_serializing(r, abandon));
    ASSERT_TRUE(relay_lib::pow::mine_block(copied, abandon));
    EXPECT_TRUE(r.nonce && r.challenge && !r.mined);
    EXPECT_EQ(r.nonce, copied.nonce);  // the same search over the same challenge
    const Bytes bytes = serialized(r);
    ASSERT_EQ(bytes, serialized(copied));

    auto flip_inside = [&](const Bytes& field) {
      Bytes copy = bytes;
      auto at = std::search(copy.begin(), copy.end(), field.begin(), field.end());
      EXPECT_NE(at, copy.end());
      at[field.size() / 2] ^= 1;
      return copy;
    };
    auto renonced = r;
    renonced.nonce = *r.nonce + 1;
    std::vector<std::pair<std::string, Bytes>> cases = {
        {"as serialized", bytes},
        {"data changed", flip_inside(r.data)},
        {"previous hash changed", flip_inside(r.prev_hash)},
        {"author changed", flip_inside(Bytes(r.pub_key.begin(), r.pub_key.end()))},
        {"route changed", flip_inside(r.route[0])},
        {"nonce changed", serialized(renonced)},
        {"cut short", Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2))},
        {"not a block", Bytes{1, 2}},
    };
    if (signed_record) {
      auto unsigned_form = r;
      unsigned_form.signature.reset();
      cases.push_back({"signature changed", flip_inside(*r.signature)});
      cases.push_back({"signature dropped", serialized(unsigned_form)});
    }
    for (const auto& [name, form] : cases) {
      auto own = check_serialized_record(r, form);
      auto copy = check_mined_bytes(copied, form);
      EXPECT_EQ(own.has_value(), copy.has_value()) << name;
      EXPECT_EQ(own ? std::string() : own.error(), copy ? std::string() : copy.error()) << name;
      // The form a session envelope's block takes: the same answers from its one reading, which
      // it keeps for bytes that pass.
      auto read_once = relay_lib::schema::block::check_serialized_session_record(r, form);
      EXPECT_EQ(read_once ? std::string() : read_once.error(), own ? std::string() : own.error()) << name;
      if (read_once) {
        ASSERT_TRUE(*read_once) << name;
        EXPECT_EQ((*read_once)->view(form).root(), relay_lib::schema::block::verify(form)->root()) << name;
      }
    }
    EXPECT_TRUE(check_serialized_record(r, bytes)) << "signed " << signed_record;
  }
  auto unmined = record(author().text, {filled(12, 0xa0)});
  const Bytes bytes = serialized(unmined);
  EXPECT_EQ(check_serialized_record(unmined, bytes).error(), "serialized block does not match its mined proof");
  EXPECT_EQ(check_mined_bytes(unmined, bytes).error(), "serialized block does not match its mined proof");
  EXPECT_TRUE(check_serialized_record(unmined, Bytes{1, 2}).error().starts_with("FlatBuffer block error: "));
}

// A mined block beyond the session block limits (a second route entry is a third table) passes
// its check against the record as before, with no reading kept, and the envelope's preparation
// still refuses it.
TEST(EnvelopeSigning, ABlockBeyondTheSessionLimitsIsStillRefusedByTheEnvelopesPreparation) {
  auto owner = identity();
  auto r = record(owner.text, {filled(12, 0xa0), filled(12, 0xb0)});
  std::atomic<bool> abandon{false};
  ASSERT_TRUE(relay_lib::pow::mine_for_serializing(r, abandon));
  const Bytes bytes = serialized(r);
  auto checked = relay_lib::schema::block::check_serialized_session_record(r, bytes);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_FALSE(*checked);
  std::vector<relay_lib::schema::session_envelope::SessionProofEntry> proofs(2);
  proofs[1].session_id.fill(1);
  auto prepared = relay_lib::schema::session_envelope::prepare(owner.key->identity(), bytes, proofs);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().kind, wire::SessionEnvelopeError::Kind::MalformedBlock);

  // Within the limits, the reading serves the block rules, which still hold the owner to the
  // block's author.
  auto within = record(owner.text, {filled(12, 0xa0)});
  ASSERT_TRUE(relay_lib::pow::mine_for_serializing(within, abandon));
  const Bytes within_bytes = serialized(within);
  auto reading = relay_lib::schema::block::check_serialized_session_record(within, within_bytes).value();
  ASSERT_TRUE(reading);
  EXPECT_TRUE(relay_lib::schema::session_envelope::prepare(owner.key->identity(), within_bytes, proofs, *reading));
  EXPECT_EQ(relay_lib::schema::session_envelope::prepare(identity().key->identity(), within_bytes, proofs, *reading).error().kind,
            wire::SessionEnvelopeError::Kind::OwnerMismatch);
}

TEST(EnvelopeSigning, CapacityEstimate) {
  std::size_t limit = std::size_t{1} << 31;
  EXPECT_EQ(envelope::envelope_capacity(43, 64, limit - 320 - 43 - 64 - 10, 4, 3, 2, 1).value(), limit);
  EXPECT_EQ(envelope::envelope_capacity(43, 64, limit - 320 - 43 - 64 - 10, 4, 3, 2, 2).error(), "envelope builder capacity overflow");
  EXPECT_EQ(envelope::envelope_capacity(std::numeric_limits<std::size_t>::max() - 320, 0, 0, 0, 0, 0, 0).error(),
            "envelope builder capacity overflow");
  EXPECT_EQ(envelope::envelope_capacity(1, std::numeric_limits<std::size_t>::max() - 100, 0, 0, 0, 0, 0).error(),
            "envelope builder capacity overflow");
}

TEST(EnvelopeSigning, RoutedSizeBound) {
  auto r = record(author().text, {filled(20, 1), filled(30, 2)});
  r.signature = Bytes(8, 0);
  // g = 43 + 32 + 13 + 40 + 8 = 136; m = 16 + 136 + 120 = 272; r = 272 + 36 + 46 = 354;
  // raw = 136 + 50 + 43 + 20 + 64 = 313; result = 20 + 43 + 354 + 144 = 561.
  EXPECT_EQ(wire::routed_size_bound(r).value(), 561u);
  auto seven = record(author().text, std::vector<Bytes>(7, Bytes{1}));
  EXPECT_EQ(wire::routed_size_bound(seven).error(), "signed routed packet exceeds the route length limit");
  auto none = record(author().text, {});
  EXPECT_EQ(wire::routed_size_bound(none).error(), "signed routed packet has no outer hop");
  auto empty_first = record(author().text, {{}, {1}});
  EXPECT_EQ(wire::routed_size_bound(empty_first).error(), "signed routed packet has no outer hop");
  auto large = record(author().text, {filled(10, 1)});
  large.data.assign(1'049'000, 0);
  EXPECT_EQ(wire::routed_size_bound(large).error(), "signed routed packet raw payload exceeds the wire size limit");
}

// The signature check takes the key from the envelope's own `pub_key`, and only that key.
TEST(EnvelopeSigning, SignatureCheckTakesTheKeyFromTheEnvelope) {
  auto r = mined();
  auto bytes = relay_lib::schema::envelope::build_signed(request(r)).value();
  auto view = wire::decode_block(bytes).value();
  auto verified = envelope::verify_signature(view);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->signing_key(), author().key->identity());
  EXPECT_EQ(verified->data_digest(), common::Blake3::hash(view.data));
  EXPECT_EQ(envelope::check_command_binding(*verified), true);  // no command, no binding

  auto other = identity();
  auto changed = [&](auto change) {
    auto v = view;
    change(v);
    auto result = envelope::verify_signature(v);
    return result ? std::string("verified") : result.error();
  };
  const Bytes short_sig(view.sig.begin(), view.sig.end() - 1);
  EXPECT_EQ(changed([&](auto& v) { v.sig = short_sig; }), "Invalid signature length");
  EXPECT_EQ(changed([&](auto& v) { v.pub_key = other.text; }), "Signature verification failed");
  EXPECT_EQ(changed([&](auto& v) { v.pub_key = "AAAA"; }), "Invalid key length");
  const Bytes other_data{1, 2, 3};
  EXPECT_EQ(changed([&](auto& v) { v.data = other_data; }), "Signature verification failed");
}

}  // namespace schema_envelope_signing_test
