#include "relay_lib/schema/circuit_verification.h"

#include <thread>

#include <gtest/gtest.h>

#include "circuit_verification_generated.h"
#include "common/blake3.h"
#include "common/random.h"
#include "flatbuf/table_reader.h"
#include "relay_lib/circuit/verification.h"
#include "relay_lib/crypto/payload_encryption.h"
#include "relay_lib/schema/block.h"
#include "relay_lib/schema/fixtures.h"

namespace schema_circuit_verification_test {
namespace cv = relay_lib::schema::circuit_verification;
namespace asym = relay_lib::crypto::asymmetric;
namespace circuit = relay_lib::circuit;
using namespace fixtures;
using Phase = cv::SetupPhase;

struct RequestSpec {
  std::optional<std::uint8_t> kind = 1;
  Bytes challenge = filled(32, 3);
  std::string circuit_id = "circuit-7";
  std::string endpoint{};
  std::uint8_t phase = 0;
};

Bytes request_bytes(const RequestSpec& s) {
  flatbuffers::FlatBufferBuilder fbb(160);
  auto challenge = fbb.CreateVector(s.challenge);
  auto id = fbb.CreateString(s.circuit_id);
  auto endpoint = fbb.CreateString(s.endpoint);
  gen::CircuitVerificationRequestBuilder b(fbb);
  b.add_challenge(challenge);
  b.add_circuit_id(id);
  b.add_endpoint(endpoint);
  if (s.kind) fbb.AddElement<std::uint8_t>(gen::CircuitVerificationRequest::VT_KIND, *s.kind);
  b.add_setup_phase(s.phase);
  fbb.Finish(b.Finish());
  return finished(fbb);
}

Bytes proof_bytes(std::string_view endpoint, std::span<const std::uint8_t> signature) {
  flatbuffers::FlatBufferBuilder fbb;
  auto e = fbb.CreateString(endpoint);
  auto s = fbb.CreateVector(signature.data(), signature.size());
  fbb.Finish(gen::CreateEndpointProof(fbb, e, s));
  return finished(fbb);
}

struct ReceiptSpec {
  Bytes id;
  Bytes response;
};

Bytes response_bytes(std::optional<Bytes> proof, const std::vector<ReceiptSpec>& receipts) {
  flatbuffers::FlatBufferBuilder fbb;
  flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> p;
  if (proof) p = fbb.CreateVector(*proof);
  std::vector<flatbuffers::Offset<gen::HopSetupReceipt>> list;
  for (const auto& r : receipts) list.push_back(gen::CreateHopSetupReceipt(fbb, fbb.CreateVector(r.id), fbb.CreateVector(r.response)));
  auto v = fbb.CreateVector(list);
  fbb.Finish(gen::CreateCircuitVerificationResponse(fbb, p, v));
  return finished(fbb);
}

// An owner's sent request block, the endpoint that answers it and the pending entry awaiting it.
struct Verification {
  Identity owner = identity(), endpoint = identity();
  RequestSpec spec;
  Bytes block;
  std::shared_ptr<std::vector<std::vector<circuit::HopSetupReceipt>>> delivered =
      std::make_shared<std::vector<std::vector<circuit::HopSetupReceipt>>>();

  explicit Verification(std::uint8_t phase = 0) {
    spec.endpoint = endpoint.text;
    spec.phase = phase;
    auto r = record(owner.text);
    r.data = request_bytes(spec);
    r.nonce = 9;
    block = serialized(r);
  }
  void register_in(circuit::PendingCircuitVerification& pending) const {
    circuit::Digest challenge;
    std::ranges::copy(spec.challenge, challenge.begin());
    auto sink = delivered;
    pending.insert(challenge, {.endpoint = spec.endpoint,
                               .phase = static_cast<cv::SetupPhase>(spec.phase),
                               .block_hash = common::Blake3::hash(block),
                               .deliver = [sink](std::vector<circuit::HopSetupReceipt> r) { sink->push_back(std::move(r)); }});
  }
  // The endpoint's signature over the proof digest of `over` (the sent block unless given).
  asym::Signature sign(const Identity& by, std::optional<Bytes> over = std::nullopt) const {
    circuit::Digest challenge;
    std::ranges::copy(spec.challenge, challenge.begin());
    auto digest = relay_lib::schema::block::circuit_digest(over.value_or(block)).value();
    return asym::sign(*by.key, circuit::verification::endpoint_proof_digest(digest, challenge, spec.circuit_id, spec.endpoint));
  }
  Bytes proof() const { return proof_bytes(spec.endpoint, sign(endpoint)); }
};

TEST(CircuitVerificationRequest, DecodingRules) {
  std::string endpoint = identity().text;
  auto decode = [&](RequestSpec s) {
    if (s.endpoint.empty()) s.endpoint = endpoint;
    return cv::decode_request(request_bytes(s));
  };
  auto ok = decode({});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->endpoint, endpoint);
  EXPECT_EQ(ok->circuit_id, "circuit-7");
  EXPECT_EQ(ok->setup_phase, Phase::None);
  EXPECT_EQ(decode({.phase = 2})->setup_phase, Phase::Finish);
  EXPECT_EQ(decode({.kind = 2}).error(), "Circuit verification payload is not a request");
  EXPECT_EQ(decode({.kind = std::nullopt}).error(), "Circuit verification payload is not a request");
  EXPECT_EQ(decode({.kind = 0}).error(), "Circuit verification payload is not a request");
  EXPECT_EQ(decode({.challenge = filled(31, 1)}).error(), "Circuit verification challenge must be 32 bytes");
  EXPECT_EQ(decode({.circuit_id = ""}).error(), "Circuit verification request has empty identity fields");
  EXPECT_EQ(cv::decode_request(request_bytes({})).error(), "Circuit verification request has empty identity fields");
  EXPECT_TRUE(cv::decode_request(Bytes{1, 2, 3}).error().starts_with("Invalid circuit verification request: "));
  EXPECT_EQ(cv::debug(Phase::Offer), "Offer");
  EXPECT_EQ(cv::debug(static_cast<Phase>(7)), "<UNKNOWN 7>");
}

TEST(CircuitVerificationResponse, ReceiptRules) {
  auto receipts = [](std::size_t n) {
    std::vector<ReceiptSpec> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back({filled(32, static_cast<std::uint8_t>(i)), filled(10, 1)});
    return out;
  };
  auto six = cv::decode_response(response_bytes(Bytes{1}, receipts(6)));
  ASSERT_TRUE(six) << six.error();
  EXPECT_EQ(six->receipts.size(), 6u);
  EXPECT_EQ(six->receipts[5].response, filled(10, 1));
  EXPECT_EQ(cv::decode_response(response_bytes(Bytes{1}, receipts(7))).error(), "Too many hop setup receipts");
  auto r = receipts(2);
  r[1].response = Bytes(2'049, 0);
  EXPECT_EQ(cv::decode_response(response_bytes(Bytes{1}, r)).error(), "Invalid hop setup receipt size");
  r[1].response = Bytes(2'048, 0);
  EXPECT_TRUE(cv::decode_response(response_bytes(Bytes{1}, r)));
  r[1].id = filled(31, 1);
  EXPECT_EQ(cv::decode_response(response_bytes(Bytes{1}, r)).error(), "Invalid hop setup receipt size");
  r[1].id = r[0].id;
  EXPECT_EQ(cv::decode_response(response_bytes(Bytes{1}, r)).error(), "Duplicate hop setup receipt");
  EXPECT_FALSE(cv::decode_response(response_bytes(std::nullopt, {}))->endpoint_proof);
  EXPECT_FALSE(cv::decode_response(Bytes{0, 0, 0}));
}

TEST(CircuitVerificationComplete, ACorrectAnswerCompletesOnce) {
  circuit::PendingCircuitVerification pending;
  Verification v;
  v.register_in(pending);
  EXPECT_TRUE(relay_lib::circuit::verification::complete(pending, v.block, v.proof()));
  ASSERT_EQ(v.delivered->size(), 1u);
  EXPECT_TRUE(v.delivered->front().empty());
  EXPECT_EQ(pending.size(), 0u);
  EXPECT_FALSE(relay_lib::circuit::verification::complete(pending, v.block, v.proof()));

  // The offer and finish phases: the proof inside a response, its receipts delivered.
  Verification offer(1);
  offer.register_in(pending);
  std::vector<ReceiptSpec> receipts = {{filled(32, 1), filled(5, 2)}, {filled(32, 2), {}}};
  EXPECT_FALSE(relay_lib::circuit::verification::complete(pending, offer.block, offer.proof()));  // a bare proof is no response
  EXPECT_FALSE(relay_lib::circuit::verification::complete(pending, offer.block, response_bytes(std::nullopt, receipts)));
  EXPECT_TRUE(relay_lib::circuit::verification::complete(pending, offer.block, response_bytes(offer.proof(), receipts)));
  ASSERT_EQ(offer.delivered->size(), 1u);
  ASSERT_EQ(offer.delivered->front().size(), 2u);
  EXPECT_EQ(offer.delivered->front()[0].response, filled(5, 2));
}

TEST(CircuitVerificationComplete, EachTamperedAnswerIsRefused) {
  Verification v;
  auto sig = v.sign(v.endpoint);
  std::string upper = v.spec.endpoint;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The same block with another nonce: its circuit digest (and so the proof) is unchanged, its
  // bytes are not.
  auto resent = record(v.owner.text);
  resent.data = request_bytes(v.spec);
  resent.nonce = 10;
  Bytes other_block = serialized(resent);
  auto altered_proof = v.proof();
  altered_proof.back() ^= 1;

  struct Case {
    const char* name;
    Bytes block;
    Bytes answer;
  } cases[] = {
      {"endpoint in another case", v.block, proof_bytes(upper, sig)},
      {"63-byte signature", v.block, proof_bytes(v.spec.endpoint, std::span(sig).first(63))},
      {"signature byte", v.block, proof_bytes(v.spec.endpoint, [&] { auto s = sig; s[10] ^= 1; return s; }())},
      {"signed by another key", v.block, proof_bytes(v.spec.endpoint, v.sign(v.owner))},
      {"block differing from the one sent", other_block, proof_bytes(v.spec.endpoint, v.sign(v.endpoint, other_block))},
      {"a request block byte", [&] { auto b = v.block; b[b.size() / 2] ^= 1; return b; }(), v.proof()},
      {"cut short", v.block, Bytes(altered_proof.begin(), altered_proof.begin() + 20)},
      {"garbage answer", v.block, Bytes{1, 2, 3}},
  };
  circuit::PendingCircuitVerification pending;
  v.register_in(pending);
  for (const auto& c : cases) EXPECT_FALSE(relay_lib::circuit::verification::complete(pending, c.block, c.answer)) << c.name;
  EXPECT_EQ(pending.size(), 1u);  // no refusal removes the entry
  EXPECT_TRUE(v.delivered->empty());

  // The pending entry must hold the same endpoint and phase.
  circuit::PendingCircuitVerification wrong_phase;
  Verification w;
  w.spec.phase = 2;
  w.register_in(wrong_phase);
  w.spec.phase = 0;
  EXPECT_FALSE(relay_lib::circuit::verification::complete(wrong_phase, w.block, w.proof()));
  EXPECT_TRUE(relay_lib::circuit::verification::complete(pending, v.block, v.proof()));
}

TEST(CircuitVerificationComplete, EightRacingAnswersCompleteOnce) {
  circuit::PendingCircuitVerification pending;
  Verification v;
  v.register_in(pending);
  Bytes answer = v.proof();
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (relay_lib::circuit::verification::complete(pending, v.block, answer)) ++wins;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(v.delivered->size(), 1u);
}

TEST(HopSetupRequest, FieldsAndDefaultsLeftOut) {
  cv::Bytes32 id = common::random::bytes<32>(), context = common::random::bytes<32>();
  Bytes setup = filled(40, 1);
  auto finish = cv::encode_hop_setup_request(Phase::Finish, id, context, setup, 77);
  auto* t = flatbuffers::GetRoot<gen::HopSetupRequest>(finish.data());
  EXPECT_EQ(t->phase(), 2);
  EXPECT_EQ(Bytes(t->request_id()->begin(), t->request_id()->end()), Bytes(id.begin(), id.end()));
  EXPECT_EQ(Bytes(t->context()->begin(), t->context()->end()), Bytes(context.begin(), context.end()));
  EXPECT_EQ(Bytes(t->setup_data()->begin(), t->setup_data()->end()), setup);
  EXPECT_EQ(t->binding_u32(), 77u);
  auto offer = cv::encode_hop_setup_request(Phase::None, id, context, std::nullopt, 0);
  flatbuf::table_reader::Table plain(offer, flatbuffers::ReadScalar<std::uint32_t>(offer.data()));
  EXPECT_FALSE(plain.has(gen::HopSetupRequest::VT_PHASE));
  EXPECT_FALSE(plain.has(gen::HopSetupRequest::VT_BINDING_U32));
  EXPECT_FALSE(plain.has(gen::HopSetupRequest::VT_SETUP_DATA));
}

// A hop's challenge response: the body, signed by the hop, sealed to the owner.
struct HopAnswer {
  Bytes request_id = filled(32, 1), context = filled(32, 2), challenge = filled(32, 3), block_digest = filled(32, 4);
  std::optional<Bytes> signature{};

  Bytes body() const {
    flatbuffers::FlatBufferBuilder fbb;
    fbb.Finish(gen::CreateHopChallengeBody(fbb, fbb.CreateVector(request_id), fbb.CreateVector(context), fbb.CreateVector(challenge),
                                           fbb.CreateVector(block_digest)));
    return finished(fbb);
  }
  Bytes sealed(const Identity& hop, const asym::IdentityKey& to) const {
    auto b = body();
    auto sig = asym::sign(*hop.key, b);
    Bytes s = signature.value_or(Bytes(sig.begin(), sig.end()));
    flatbuffers::FlatBufferBuilder fbb;
    fbb.Finish(gen::CreateHopChallengeResponse(fbb, fbb.CreateVector(b), fbb.CreateVector(s)));
    return asym::encrypt_to_recipient(to, finished(fbb)).value();
  }
};

TEST(HopChallengeResponse, OpensOnlyTheAnswerToItsOffer) {
  auto owner = identity(), hop = identity(), stranger = identity();
  cv::Bytes32 request_id, context, digest;
  HopAnswer base;
  std::ranges::copy(base.request_id, request_id.begin());
  std::ranges::copy(base.context, context.begin());
  std::ranges::copy(base.block_digest, digest.begin());
  auto open = [&](const HopAnswer& a, const Identity& signer, const asym::IdentityKey& to) {
    return relay_lib::circuit::verification::open_hop_challenge(a.sealed(signer, to), *owner.key, hop.key->identity(), request_id, context, digest);
  };
  auto token = open(base, hop, owner.key->identity());
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(Bytes(token->begin(), token->end()), base.challenge);

  const std::string mismatch = "Hop challenge does not match its offer";
  HopAnswer other_offer = base;
  other_offer.request_id = filled(32, 9);
  EXPECT_EQ(open(other_offer, hop, owner.key->identity()).error(), mismatch);
  HopAnswer other_context = base;
  other_context.context = filled(32, 9);
  EXPECT_EQ(open(other_context, hop, owner.key->identity()).error(), mismatch);
  HopAnswer other_block = base;
  other_block.block_digest = filled(31, 4);
  EXPECT_EQ(open(other_block, hop, owner.key->identity()).error(), mismatch);
  HopAnswer short_token = base;
  short_token.challenge = filled(31, 3);
  EXPECT_EQ(open(short_token, hop, owner.key->identity()).error(), "Invalid session setup token length");
  HopAnswer short_sig = base;
  short_sig.signature = Bytes(63, 1);
  EXPECT_EQ(open(short_sig, hop, owner.key->identity()).error(), "Invalid challenge signature length");
  EXPECT_EQ(open(base, stranger, owner.key->identity()).error(), "Signature verification failed");
  EXPECT_TRUE(open(base, hop, stranger.key->identity()).error().starts_with("Decrypt: "));
  auto not_a_table = asym::encrypt_to_recipient(owner.key->identity(), Bytes{1, 2}).value();
  EXPECT_FALSE(relay_lib::circuit::verification::open_hop_challenge(not_a_table, *owner.key, hop.key->identity(), request_id, context, digest));

  EXPECT_TRUE(cv::session_setup_token(Bytes(32, 1)));
  EXPECT_EQ(cv::session_setup_token(Bytes(33, 1)).error(), "Invalid session setup token length");
}

}  // namespace schema_circuit_verification_test
