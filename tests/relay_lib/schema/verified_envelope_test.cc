#include <gtest/gtest.h>

#include "common/blake3.h"
#include "relay_lib/crypto/command_signature.h"
#include "relay_lib/pow/hashing.h"
#include "relay_lib/pow/pow.h"
#include "relay_lib/schema/fixtures.h"
#include "relay_lib/schema/envelope.h"
#include "relay_lib/schema/wire_envelope.h"

namespace schema_verified_envelope_test {
namespace envelope = relay_lib::schema::envelope;
namespace wire = relay_lib::schema::wire_envelope;
namespace asymmetric = relay_lib::crypto::asymmetric;
using relay_lib::pow::hashing::argon2_evaluations;
using namespace fixtures;

const Identity& author() {
  static Identity id = identity();
  return id;
}
const Identity& stranger() {
  static Identity id = identity();
  return id;
}

Bytes mined_block(const std::string& by, Difficulty difficulty = express()) {
  auto r = record(by);
  r.difficulty = difficulty;
  std::atomic<bool> abandon{false};
  EXPECT_TRUE(relay_lib::pow::mine_block(r, abandon));
  return serialized(r);
}

Bytes signature(const Identity& by, std::span<const std::uint8_t> message) {
  auto sig = asymmetric::sign(*by.key, message);
  return Bytes(sig.begin(), sig.end());
}

// A valid envelope of the author around the block; with `cmd`, the command binding too.
EnvelopeSpec signed_spec(Bytes block, std::optional<std::uint16_t> cmd = std::nullopt) {
  auto digest = common::Blake3::hash(block);
  EnvelopeSpec s{.pub_key = author().text, .sig = signature(author(), digest), .data = block};
  if (cmd) {
    s.cmd = *cmd;
    s.csig = signature(author(), asymmetric::command_digest(digest, *cmd));
    s.cpub = author().text;
  }
  return s;
}

std::string outcome(const EnvelopeSpec& spec, const envelope::VerifyOptions& options = {}) {
  auto verified = envelope::verify_signed(fixtures::envelope(spec), options);
  if (!verified) return verified.error();
  return verified->kind == envelope::Kind::Command ? "command" : "plain";
}

TEST(VerifiedEnvelope, PlainAndCommandEnvelopesVerify) {
  auto block = mined_block(author().text);
  EXPECT_EQ(outcome(signed_spec(block)), "plain");
  EXPECT_EQ(outcome(signed_spec(block, 20)), "command");

  auto bytes = fixtures::envelope(signed_spec(block, 20));
  auto view = envelope::verify_signed(bytes).value();
  EXPECT_EQ(view.envelope.cmd, 20);
  EXPECT_EQ(view.block.pub_key(), author().text);
  auto received = envelope::into_received(view);
  EXPECT_TRUE(received.verified);
  EXPECT_EQ(received.kind, envelope::Kind::Command);
}

// Each check in its order: every case breaks one step and keeps all earlier ones intact.
TEST(VerifiedEnvelope, EachFailureInStepOrder) {
  const auto block = mined_block(author().text);
  const auto digest = common::Blake3::hash(block);
  const auto good = signed_spec(block);
  const auto command = signed_spec(block, 7);
  auto with = [](EnvelopeSpec s, auto change) {
    change(s);
    return s;
  };
  // A block by another author, in an envelope its signer signed correctly.
  const auto foreign_block = mined_block(stranger().text);
  const auto foreign = with(good, [&](auto& s) {
    s.data = foreign_block;
    s.sig = signature(author(), common::Blake3::hash(foreign_block));
  });
  // A command bound by another key: its signature is valid for that key.
  const auto rebound = with(command, [&](auto& s) {
    s.csig = signature(stranger(), asymmetric::command_digest(digest, 7));
    s.cpub = stranger().text;
  });
  struct Case {
    const char* name;
    EnvelopeSpec spec;
    std::string text;
  };
  const Case cases[] = {
      {"session envelope", with(good, [](auto& s) {
         s.session = true;
         s.proofs = proofs(2);
       }),
       "Serializer error: session-authenticated envelope requires session validation"},
      {"no block", with(good, [](auto& s) { s.data.reset(); }), ""},
      {"foreign author", foreign, "block author does not match envelope signer"},
      {"short signature", with(good, [](auto& s) { s.sig->pop_back(); }), "Invalid signature length: expected 64, got 63"},
      {"no signature", with(good, [](auto& s) { s.sig.reset(); }), "Invalid signature length: expected 64, got 0"},
      {"signature by another key", with(good, [&](auto& s) { s.sig = signature(stranger(), digest); }),
       "Invalid envelope signature"},
      {"command without csig", with(command, [](auto& s) { s.csig.reset(); }),
       "command signature is missing, invalid, or unexpected"},
      {"command without cpub", with(command, [](auto& s) { s.cpub.reset(); }),
       "command signature is missing, invalid, or unexpected"},
      {"cpub no key", with(command, [](auto& s) { s.cpub = "AAAA"; }), "Invalid key length"},
      {"short csig", with(command, [](auto& s) { s.csig->pop_back(); }), "Invalid csig length"},
      {"csig by another cpub", rebound, "command signature is missing, invalid, or unexpected"},
      {"csig over another command", with(command, [](auto& s) { s.cmd = 8; }),
       "command signature is missing, invalid, or unexpected"},
      {"csig without cmd", with(good, [&](auto& s) { s.csig = command.csig; }),
       "command signature is missing, invalid, or unexpected"},
      {"cpub without cmd", with(good, [&](auto& s) { s.cpub = author().text; }),
       "command signature is missing, invalid, or unexpected"},
  };
  for (const auto& c : cases) {
    auto got = outcome(c.spec);
    if (c.text.empty()) {
      EXPECT_TRUE(got.starts_with("FlatBuffer block error: ")) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.text) << c.name;
    }
  }
  EXPECT_TRUE(envelope::verify_signed(Bytes{1, 2, 3}).error().starts_with("Serializer error: FlatBuffer envelope error: "));
  EXPECT_TRUE(outcome(with(good, [](auto& s) { s.data = Bytes{1, 2, 3}; })).starts_with("FlatBuffer block error: "));
}

// The key text is the peer's: it is quoted cut to 50 bytes at a character boundary, with control
// bytes and bytes that are no UTF-8 escaped.
TEST(VerifiedEnvelope, UnreadableKeyIsQuotedEscapedAndCut) {
  auto quoted = [](const std::string& text) {
    auto block = mined_block(text);
    auto s = signed_spec(block);
    s.pub_key = text;
    auto error = asymmetric::parse_verifying_key(text).error();
    auto got = outcome(s);
    EXPECT_TRUE(got.ends_with("': " + error)) << got;
    return got.substr(0, got.size() - error.size() - 3);
  };
  EXPECT_EQ(quoted("ab\ncd\x1b[2J\\"), R"(Failed to parse public key 'ab\ncd\u{1b}[2J\\)");
  // 49 ASCII bytes, then a two-byte character across the 50-byte cut, then more.
  EXPECT_EQ(quoted(std::string(49, 'A') + "\xc3\xa9" + std::string(20, 'B')),
            "Failed to parse public key '" + std::string(49, 'A'));
  EXPECT_EQ(quoted(std::string(100'000, 'A')), "Failed to parse public key '" + std::string(50, 'A'));
  // Bytes that are no UTF-8 never get this far: the envelope's strings must be UTF-8.
  auto spec = signed_spec(mined_block(author().text));
  spec.pub_key = "ab\xff";
  EXPECT_TRUE(outcome(spec).starts_with("Serializer error: FlatBuffer envelope error: Utf8 error")) << outcome(spec);
}

// The declared difficulty is gated before any hashing: above the ceiling, in the wrong mode or
// below the required work, the block is refused with no Argon2 evaluation.
TEST(VerifiedEnvelope, ClaimGateRefusesBeforeHashing) {
  const std::string refused = "signed block does not contain valid proof-of-work";
  auto unmined = [](Difficulty d) {
    auto r = record(author().text);
    r.difficulty = d;
    r.nonce = 12345;
    return signed_spec(serialized(r));
  };
  const Difficulty costly{.t_cost = 10'000, .m_cost = 32'768, .p_cost = 1, .n_bits = 1, .hash_len_chars = 32};
  const Difficulty cheap{.t_cost = 1, .m_cost = 8, .p_cost = 1, .n_bits = 1, .hash_len_chars = 32};
  const auto before = argon2_evaluations();
  EXPECT_EQ(outcome(unmined(costly)), refused);
  auto harder = cheap;
  harder.n_bits = 2;
  EXPECT_EQ(outcome(unmined(cheap), {.required = harder}), refused);      // less work than required
  EXPECT_EQ(outcome(unmined(cheap), {.required = express()}), refused);  // another mode
  EXPECT_EQ(outcome(unmined(cheap), {.limits = {.max_declared_cost = 7}}), refused);
  // Stopping before the proof: every other step, nothing hashed or gated.
  EXPECT_EQ(outcome(unmined(costly), {.before_proof = true}), "plain");
  EXPECT_EQ(argon2_evaluations(), before);

  // A claim that passes the gate is hashed once; its nonce decides.
  auto mined = signed_spec(mined_block(author().text, cheap));
  const auto passed = argon2_evaluations();
  EXPECT_EQ(outcome(mined, {.required = cheap}), "plain");
  EXPECT_EQ(argon2_evaluations(), passed + 1);
  // An express block whose nonce misses its difficulty.
  auto r = record(author().text);
  const auto challenge = r.compute_challenge();
  r.nonce = 0;
  while (relay_lib::pow::hashing::verify_work({challenge, r.difficulty}, *r.nonce)) ++*r.nonce;
  EXPECT_EQ(outcome(signed_spec(serialized(r))), refused);
}

TEST(VerifiedEnvelope, OwnedDecoderVerifiesUnlessPlain) {
  auto good = fixtures::envelope(signed_spec(mined_block(author().text), 20));
  auto owned = relay_lib::schema::envelope::decode_owned(good, false).value();
  EXPECT_EQ(owned.pow_verdict, wire::PowVerdict::Valid);
  EXPECT_EQ(owned.cmd, 20);
  EXPECT_EQ(owned.pub_key, author().text);
  EXPECT_EQ(relay_lib::schema::envelope::decode_owned(good, true).value().pow_verdict, wire::PowVerdict::NotEvaluated);

  auto spec = signed_spec(mined_block(author().text));
  spec.sig = signature(stranger(), Bytes{1});
  auto forged = fixtures::envelope(spec);
  EXPECT_EQ(relay_lib::schema::envelope::decode_owned(forged, false).error(), "Invalid envelope signature");
  EXPECT_TRUE(relay_lib::schema::envelope::decode_owned(forged, true));  // the plain reading checks nothing
  EXPECT_TRUE(relay_lib::schema::envelope::decode_owned(Bytes{1, 2, 3}, true).error().starts_with("Serializer error: FlatBuffer envelope error: "));
}

}  // namespace schema_verified_envelope_test
