#include "relay_lib/schema/wire_envelope.h"

#include <functional>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/schema/envelope.h"
#include "relay_lib/schema/fixtures.h"
#include "relay_lib/schema/session_envelope.h"

namespace schema_wire_envelope_test {
namespace wire = relay_lib::schema::wire_envelope;
using namespace fixtures;
using Kind = wire::SessionEnvelopeError::Kind;

const Identity& owner() {
  static Identity id = identity();
  return id;
}

EnvelopeSpec valid_session() {
  auto r = record(owner().text);
  EnvelopeSpec s;
  s.pub_key = owner().text;
  s.data = serialized(r);
  s.circuit_hop = r.route.front();
  s.session = true;
  s.proofs = proofs(2);
  return s;
}

EnvelopeSpec with(std::function<void(EnvelopeSpec&)> change) {
  auto s = valid_session();
  change(s);
  return s;
}

Bytes block_of(std::function<void(BlockRecord&)> change) {
  auto r = record(owner().text);
  change(r);
  return serialized(r);
}

// An owner text of the same key in the standard Base64 alphabet, or none when the key's text
// uses neither '-' nor '_'.
std::optional<std::string> standard_alphabet(std::string text) {
  bool changed = false;
  for (char& c : text) {
    if (c == '-') c = '+', changed = true;
    if (c == '_') c = '/', changed = true;
  }
  return changed ? std::optional(text) : std::nullopt;
}

TEST(SessionEnvelopeDecode, ValidEnvelopeDecodesInPlace) {
  auto bytes = envelope(valid_session());
  auto env = wire::decode(bytes);
  ASSERT_TRUE(env) << env.error().text();
  ASSERT_TRUE(*env);
  EXPECT_EQ((*env)->owner, owner().text);
  EXPECT_EQ((*env)->owner_key.text(), owner().text);
  EXPECT_EQ((*env)->block_digest, common::Blake3::hash((*env)->block_bytes));
  EXPECT_EQ(wire::block_digest_of(**env), (*env)->block_digest);
  // Decoded without the digest: the same envelope, its digest computed when asked for.
  auto deferred = wire::decode(bytes, wire::BlockDigest::Deferred);
  ASSERT_TRUE(deferred && *deferred);
  EXPECT_FALSE((*deferred)->block_digest_computed);
  EXPECT_EQ((*deferred)->block_bytes.data(), (*env)->block_bytes.data());
  EXPECT_EQ(wire::block_digest_of(**deferred), (*env)->block_digest);
  EXPECT_EQ((*env)->proofs.size(), 2u);
  EXPECT_FALSE((*env)->target);
  auto proof = wire::endpoint_proof(**env).value();
  EXPECT_EQ(proof.sequence, 2u);
  EXPECT_EQ(Bytes(proof.session_id.begin(), proof.session_id.end()), filled(32, 3));

  // Trailing bytes up to the limit are still within the size rule; one more is not.
  Bytes padded = bytes;
  padded.resize(1'049'088, 0);
  EXPECT_TRUE(wire::decode(padded));
  padded.push_back(0);
  EXPECT_EQ(wire::decode(padded).error().text(), "Session envelope exceeds the receive limit: 1049089 > 1049088");
  EXPECT_EQ(wire::decode(padded).error().debug(), "EnvelopeTooLarge { actual: 1049089, limit: 1049088 }");

  // Without session authentication it is not a session envelope, whatever else it carries.
  auto plain = wire::decode(envelope({.sig = Bytes(64, 1), .cmd = 9, .ttl = 5}));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(*plain);
}

TEST(SessionEnvelopeDecode, RefusalsInStepOrder) {
  auto r = record(owner().text);
  auto other = identity();
  std::string padded_owner = owner().text + "=";
  struct Case {
    const char* name;
    EnvelopeSpec spec;
    Kind kind;
    std::string text;  // the display text, or its beginning when it ends with "..."
  };
  std::vector<Case> cases = {
      // Legacy fields come first, in the order sig, cmd, csig, cpub, ttl, circuit_proof.
      {"empty sig", with([](auto& s) { s.sig = Bytes{}; s.pub_key.reset(); }), Kind::LegacyAuthenticationFields,
       "Session envelope contains legacy authentication fields"},
      {"cmd", with([](auto& s) { s.cmd = 4; }), Kind::LegacyAuthenticationFields, ""},
      {"csig", with([](auto& s) { s.csig = Bytes(64, 0); }), Kind::LegacyAuthenticationFields, ""},
      {"cpub", with([](auto& s) { s.cpub = owner().text; }), Kind::LegacyAuthenticationFields, ""},
      {"ttl", with([](auto& s) { s.ttl = -1; }), Kind::LegacyAuthenticationFields, ""},
      {"circuit_proof", with([](auto& s) { s.circuit_proof = Bytes{1}; }), Kind::LegacyAuthenticationFields, ""},
      {"owner absent", with([](auto& s) { s.pub_key.reset(); s.data.reset(); }), Kind::MissingOwner,
       "Session envelope owner is missing"},
      {"owner empty", with([](auto& s) { s.pub_key = ""; }), Kind::MissingOwner, ""},
      {"owner padded", with([&](auto& s) { s.pub_key = padded_owner; }), Kind::InvalidOwner, "Session envelope owner is invalid"},
      {"owner not a key", with([](auto& s) { s.pub_key = std::string(43, '!'); }), Kind::InvalidOwner, ""},
      {"owner short", with([](auto& s) { s.pub_key = "abc"; }), Kind::InvalidOwner, ""},
      {"block absent", with([](auto& s) { s.data.reset(); }), Kind::MissingBlock, "Session envelope block is missing"},
      {"block empty", with([](auto& s) { s.data = Bytes{}; }), Kind::MissingBlock, ""},
      {"block too large", with([](auto& s) { s.data = Bytes(1'048'577, 0); }), Kind::BlockTooLarge,
       "Session envelope block exceeds the block limit: 1048577 > 1048576"},
      {"block garbage", with([](auto& s) { s.data = Bytes{9, 9}; }), Kind::MalformedBlock,
       "Malformed session envelope block: Range [0, 4) is out of bounds.\n\n"},
      {"two route entries", with([](auto& s) { s.data = block_of([](auto& b) { b.route = {{1}, {2}}; }); }), Kind::MalformedBlock,
       "Malformed session envelope block: Too many tables.\n"},
      {"other author", with([&](auto& s) { s.data = block_of([&](auto& b) { b.pub_key = other.text; }); }), Kind::OwnerMismatch,
       "Session envelope owner does not match the block author"},
      {"no route", with([](auto& s) { s.data = block_of([](auto& b) { b.route.clear(); }); }), Kind::InvalidOriginalRoute,
       "Session envelope block must contain exactly one original route"},
      {"empty route entry", with([](auto& s) { s.data = block_of([](auto& b) { b.route = {{}}; }); }), Kind::EmptyOriginalRoute,
       "Session envelope original route is empty"},
      {"target and hop", with([&](auto& s) { s.target = other.text; }), Kind::InvalidRecipientStage,
       "Session envelope recipient fields are invalid for the recipient stage"},
      {"empty target beside hop", with([](auto& s) { s.target = ""; }), Kind::InvalidRecipientStage, ""},
      {"neither", with([](auto& s) { s.circuit_hop.reset(); }), Kind::InvalidRecipientStage, ""},
      {"empty target", with([](auto& s) { s.circuit_hop.reset(); s.target = ""; }), Kind::InvalidRecipientStage, ""},
      {"empty hop", with([](auto& s) { s.circuit_hop = Bytes{}; }), Kind::InvalidRecipientStage, ""},
      {"one proof", with([](auto& s) { s.proofs = proofs(1); }), Kind::InvalidProofCount,
       "Session envelope has an invalid proof count: 1"},
      {"no proofs", with([](auto& s) { s.proofs = {}; }), Kind::InvalidProofCount, "Session envelope has an invalid proof count: 0"},
      {"short session id", with([](auto& s) { s.proofs[1].session_id.resize(31); }), Kind::InvalidSessionIdLength,
       "Session envelope proof has an invalid session ID length: 31"},
      {"long tag", with([](auto& s) { s.proofs[0].tag.resize(33); }), Kind::InvalidTagLength,
       "Session envelope proof has an invalid tag length: 33"},
      {"id before tag", with([](auto& s) { s.proofs[0].tag.resize(1); s.proofs[0].session_id.resize(2); }),
       Kind::InvalidSessionIdLength, "Session envelope proof has an invalid session ID length: 2"},
      {"duplicate id", with([](auto& s) { s.proofs = proofs(3); s.proofs[2].session_id = s.proofs[0].session_id; s.proofs[2].tag[0] ^= 1; }),
       Kind::DuplicateSessionId, "Session envelope contains a duplicate session ID"},
      // Fourteen proofs exceed the verifier's 15 tables before their count is looked at.
      {"fourteen proofs", with([](auto& s) { s.proofs = proofs(14); }), Kind::MalformedEnvelope,
       "Malformed session envelope: Too many tables.\n"},
      {"proofs missing", with([](auto& s) { s.proofs_present = false; }), Kind::MalformedEnvelope,
       "Malformed session envelope: Missing required field `proofs`..."},
  };
  if (auto standard = standard_alphabet(owner().text))
    cases.push_back({"standard alphabet", with([&](auto& s) { s.pub_key = *standard; }), Kind::InvalidOwner, ""});
  for (const auto& c : cases) {
    auto result = wire::decode(envelope(c.spec));
    ASSERT_FALSE(result) << c.name;
    // Without the digest the checks and their order are the same.
    auto deferred = wire::decode(envelope(c.spec), wire::BlockDigest::Deferred);
    ASSERT_FALSE(deferred) << c.name;
    EXPECT_EQ(deferred.error(), result.error()) << c.name;
    EXPECT_EQ(result.error().kind, c.kind) << c.name << ": " << result.error().text();
    if (c.text.ends_with("...")) {
      EXPECT_TRUE(result.error().text().starts_with(c.text.substr(0, c.text.size() - 3))) << c.name << ": " << result.error().text();
    } else if (!c.text.empty()) {
      EXPECT_EQ(result.error().text(), c.text) << c.name;
    }
  }
  // Scalars written as 0 are not legacy fields; 13 proofs and a version of 7 are accepted.
  EXPECT_TRUE(wire::decode(envelope(with([](auto& s) { s.cmd = 0; s.ttl = 0; s.proofs = proofs(13); s.version = 7; }))));
  // Garbage fails verification with the verifier's text.
  auto garbage = wire::decode(Bytes{1, 2, 3});
  EXPECT_EQ(garbage.error().text(), "Malformed session envelope: Range [0, 4) is out of bounds.\n\n");
}

EnvelopeSpec session_of(const std::string& author) {
  auto s = valid_session();
  auto r = record(author);
  s.pub_key = author;
  s.data = serialized(r);
  s.circuit_hop = r.route.front();
  return s;
}

// A thread keeps the last owner text that passed: a text that differs from it in one character,
// or only in its alphabet (the same key read leniently), is read anew and refused,
// and two threads decoding at once each get their own owner's key.
TEST(SessionEnvelopeDecode, OwnersOneAfterAnotherAndOnTwoThreadsAtOnceEachDecodeToTheirOwnKey) {
  namespace asymmetric = relay_lib::crypto::asymmetric;
  const auto b = identity();
  std::string not_a_point = b.text;
  for (char c = 'A'; c <= 'Z' && asymmetric::parse_verifying_key(not_a_point); ++c) not_a_point[0] = c;
  ASSERT_FALSE(asymmetric::parse_verifying_key(not_a_point));
  // A text of the same key in the standard alphabet: read leniently to the key the last text had.
  auto a = owner();
  for (int i = 0; i < 64 && !standard_alphabet(a.text); ++i) a = identity();
  const auto other_alphabet = standard_alphabet(a.text).value();
  ASSERT_EQ(asymmetric::parse_verifying_key(other_alphabet).value(), asymmetric::parse_verifying_key(a.text).value());

  struct Step {
    const char* name;
    std::string text;
    bool valid;
  };
  const std::vector<Step> steps = {
      {"a", a.text, true},           {"b after a", b.text, true},       {"b again", b.text, true},
      {"one character off b", not_a_point, false}, {"b after a refusal", b.text, true}, {"a after b", a.text, true},
      {"a in the standard alphabet", other_alphabet, false}, {"the same again", other_alphabet, false},
      {"a after that", a.text, true},
  };
  for (const auto& step : steps) {
    const auto bytes = envelope(session_of(step.text));  // the decoded envelope views these
    auto decoded = wire::decode(bytes);
    if (!step.valid) {
      ASSERT_FALSE(decoded) << step.name;
      EXPECT_EQ(decoded.error().kind, Kind::InvalidOwner) << step.name;
      continue;
    }
    ASSERT_TRUE(decoded && *decoded) << step.name;
    EXPECT_EQ((*decoded)->owner, step.text) << step.name;
    EXPECT_EQ((*decoded)->owner_key.text(), step.text) << step.name;
  }

  const auto envelope_a = envelope(session_of(a.text)), envelope_b = envelope(session_of(b.text));
  auto decode_many = [](const Bytes& bytes, const std::string& text, int& wrong) {
    for (int i = 0; i < 2'000; ++i) {
      auto decoded = wire::decode(bytes, wire::BlockDigest::Deferred);
      if (!decoded || !*decoded || (*decoded)->owner_key.text() != text) ++wrong;
    }
  };
  int wrong_a = 0, wrong_b = 0;
  std::thread other([&] { decode_many(envelope_b, b.text, wrong_b); });
  decode_many(envelope_a, a.text, wrong_a);
  other.join();
  EXPECT_EQ(wrong_a, 0);
  EXPECT_EQ(wrong_b, 0);
}

TEST(SessionEnvelopeDecode, VariantsOnlyBuildersReachAreCheckedByTheirTexts) {
  EXPECT_EQ(wire::SessionEnvelopeError{.kind = Kind::MissingEndpointProof}.text(), "Session envelope endpoint proof is missing");
  EXPECT_EQ(wire::SessionEnvelopeError{.kind = Kind::SizeOverflow}.text(), "Session envelope size calculation overflowed");
  EXPECT_EQ(wire::SessionEnvelopeError{.kind = Kind::FirstHopMismatch}.debug(), "FirstHopMismatch");
}

TEST(SessionEnvelopeDecode, RecipientStageChecks) {
  auto hop_bytes = envelope(valid_session());
  auto hop_env = wire::decode(hop_bytes).value().value();
  auto other = identity();
  auto target_bytes = envelope(with([&](auto& s) { s.circuit_hop.reset(); s.target = other.text; }));
  auto target_env = wire::decode(target_bytes).value().value();
  auto changed_hop = envelope(with([](auto& s) { s.circuit_hop = Bytes{1, 2, 3}; }));
  auto changed_env = wire::decode(changed_hop).value().value();

  auto stage = [](const wire::SessionEnvelope& e, wire::RecipientStage s) -> std::optional<Kind> {
    auto r = wire::check_recipient_stage(e, s);
    return r ? std::nullopt : std::optional(r.error().kind);
  };
  EXPECT_EQ(stage(hop_env, wire::HopStage{0}), std::nullopt);
  EXPECT_EQ(stage(hop_env, wire::HopStage{3}), std::nullopt);
  EXPECT_EQ(stage(hop_env, wire::TargetStage{other.text}), Kind::InvalidRecipientStage);
  EXPECT_EQ(stage(changed_env, wire::HopStage{0}), Kind::FirstHopMismatch);
  EXPECT_EQ(stage(changed_env, wire::HopStage{1}), std::nullopt);
  EXPECT_EQ(stage(target_env, wire::TargetStage{other.text}), std::nullopt);
  EXPECT_EQ(stage(target_env, wire::TargetStage{owner().text}), Kind::InvalidRecipientStage);
  EXPECT_EQ(stage(target_env, wire::HopStage{0}), Kind::InvalidRecipientStage);
}

TEST(SessionEnvelopeDecode, CheckSigningReadsTheBlockTimestamp) {
  auto bytes = envelope(valid_session());
  EXPECT_EQ(wire::check_signing(bytes).value(), 1'765'000'000'000'000'000);
  // Owner, route, recipient and proofs are not examined.
  auto loose = envelope(with([](auto& s) { s.pub_key.reset(); s.circuit_hop.reset(); s.proofs = {};
                                          s.data = block_of([](auto& b) { b.timestamp = 0; b.route.clear(); }); }));
  EXPECT_EQ(wire::check_signing(loose).value(), 0);
  auto no_auth = wire::check_signing(envelope({.data = serialized(record(owner().text))}));
  EXPECT_EQ(no_auth.error().text(), "Malformed session envelope: session authentication is missing");
  EXPECT_EQ(wire::check_signing(envelope(with([](auto& s) { s.data.reset(); }))).error().kind, Kind::MissingBlock);
  EXPECT_EQ(wire::check_signing(envelope(with([](auto& s) { s.data = Bytes{7}; }))).error().kind, Kind::MalformedBlock);
}

TEST(PlainEnvelopeDecode, FieldsAsFound) {
  auto all_absent = wire::decode_block(envelope({}));
  ASSERT_TRUE(all_absent) << all_absent.error();
  EXPECT_TRUE(all_absent->pub_key.empty() && all_absent->sig.empty() && all_absent->data.empty());
  EXPECT_FALSE(all_absent->target || all_absent->csig || all_absent->cpub || all_absent->circuit_hop || all_absent->circuit_proof);
  EXPECT_FALSE(all_absent->has_cmd || all_absent->has_ttl);

  auto zero_bytes = envelope({.cmd = 0, .ttl = 0});
  auto zeros = wire::decode_block(zero_bytes).value();
  EXPECT_FALSE(zeros.has_cmd || zeros.has_ttl);
  // A foreign writer's ttl of 2^31 or more reads as negative.
  auto negative_bytes = envelope({.ttl = static_cast<std::int32_t>(0x80000000u)});
  auto negative = wire::decode_block(negative_bytes).value();
  EXPECT_TRUE(negative.has_ttl);
  EXPECT_LT(negative.ttl, 0);
  auto full_bytes = envelope({.pub_key = "p", .sig = Bytes{1}, .data = Bytes{2}, .target = "t", .cmd = 7,
                                           .csig = Bytes{3}, .cpub = "c", .ttl = 9, .circuit_hop = Bytes{4},
                                           .circuit_proof = Bytes{5}});
  auto full = wire::decode_block(full_bytes).value();
  auto owned = full.to_owned();
  EXPECT_EQ(owned.pub_key, "p");
  EXPECT_EQ(owned.cmd, 7);
  EXPECT_TRUE(owned.has_cmd);
  EXPECT_EQ(owned.circuit_proof, Bytes{5});
  EXPECT_EQ(owned.pow_verdict, wire::PowVerdict::NotEvaluated);

  EXPECT_EQ(wire::decode_block(envelope(valid_session())).error(), "session-authenticated envelope requires session validation");
  EXPECT_EQ(wire::decode_owned_plain(Bytes{1, 2, 3}).error(),
            "Serializer error: FlatBuffer envelope error: Range [0, 4) is out of bounds.\n\n");
  // A 4-byte buffer whose root offset points outside fails the same way.
  EXPECT_TRUE(wire::decode_block(Bytes{200, 0, 0, 0}).error().starts_with("FlatBuffer envelope error: Range ["));
  // A target without its terminating zero byte fails verification.
  auto bytes = envelope({.target = "tgt"});
  std::string t = "tgt";
  auto at = std::search(bytes.begin(), bytes.end(), t.begin(), t.end());
  at[3] = 'z';
  EXPECT_NE(wire::decode_block(bytes).error().find("missing its null terminator"), std::string::npos);
}

TEST(WireEnvelope, ExpiryReadsTheTimeToLiveAndRefusesANegativeOne) {
  auto ttl_of = [](std::int32_t ttl) {
    auto r = wire::envelope_expiry(relay_lib::schema::envelope::write_envelope({.pub_key = "a", .ttl = ttl}));
    if (!r) return r.error();
    return r->ttl ? std::to_string(*r->ttl) : std::string("none");
  };
  EXPECT_EQ(ttl_of(0), "none");
  EXPECT_EQ(ttl_of(60), "60");
  EXPECT_EQ(ttl_of(2'147'483'647), "2147483647");
  EXPECT_EQ(ttl_of(-1), "negative envelope TTL");
  EXPECT_EQ(ttl_of(std::numeric_limits<std::int32_t>::min()), "negative envelope TTL");
  EXPECT_TRUE(wire::envelope_expiry(Bytes{1, 2, 3}).error().starts_with("FlatBuffer envelope error: "));
}

}  // namespace schema_wire_envelope_test
