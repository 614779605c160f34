// Shared makers for the relay schema tests: identities, block records and hand-built buffers
// with exactly the fields a case needs (the generated builders, so flaws can be written too).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relay_block_generated.h"
#include "relay_envelope_generated.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/schema/block_record.h"

namespace fixtures {

namespace gen = relay_lib::schema::generated;
using Bytes = std::vector<std::uint8_t>;
using relay_lib::schema::block_record::BlockRecord;
using relay_lib::pow::difficulty::Difficulty;

inline Difficulty express(std::uint8_t bits = 6) { return {.express = true, .n_bits = bits, .hash_len_chars = 32}; }

struct Identity {
  std::shared_ptr<const relay_lib::crypto::asymmetric::LocalSigningKey> key;
  std::string text;
};

inline Identity identity() {
  auto [key, id] = relay_lib::crypto::asymmetric::generate_signing_key();
  return {key, id.text()};
}

inline Bytes filled(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

inline BlockRecord record(const std::string& author, std::vector<Bytes> route = {filled(24, 0x40)}) {
  BlockRecord r;
  r.pub_key = author;
  r.index = 3;
  r.timestamp = 1'765'000'000'000'000'000;
  r.prev_hash = filled(32, 0x11);
  r.data = filled(40, 0x90);
  r.route = std::move(route);
  r.difficulty = express();
  return r;
}

inline Bytes serialized(const BlockRecord& r) { return r.serialize().value(); }

inline Bytes finished(flatbuffers::FlatBufferBuilder& fbb) {
  return Bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

struct ProofSpec {
  Bytes session_id{};
  std::uint64_t sequence = 0;
  Bytes tag{};
};

inline std::vector<ProofSpec> proofs(std::size_t n) {
  std::vector<ProofSpec> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({filled(32, static_cast<std::uint8_t>(i * 3)), i + 1, filled(32, 0xee)});
  return out;
}

// Every envelope field as written, absent unless given.
struct EnvelopeSpec {
  std::optional<std::string> pub_key{};
  std::optional<Bytes> sig{};
  std::optional<Bytes> data{};
  std::optional<std::string> target{};
  std::optional<std::uint16_t> cmd{};
  std::optional<Bytes> csig{};
  std::optional<std::string> cpub{};
  std::optional<std::int32_t> ttl{};
  std::optional<Bytes> circuit_hop{};
  std::optional<Bytes> circuit_proof{};
  bool session = false;
  bool proofs_present = true;
  std::vector<ProofSpec> proofs{};
  std::uint16_t version = 1;
};

inline Bytes envelope(const EnvelopeSpec& s) {
  flatbuffers::FlatBufferBuilder fbb;
  auto str = [&](const std::optional<std::string>& v) { return v ? fbb.CreateString(*v) : flatbuffers::Offset<flatbuffers::String>(); };
  auto vec = [&](const std::optional<Bytes>& v) { return v ? fbb.CreateVector(*v) : flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>>(); };
  auto pub_key = str(s.pub_key);
  auto sig = vec(s.sig);
  auto data = vec(s.data);
  auto target = str(s.target);
  auto csig = vec(s.csig);
  auto cpub = str(s.cpub);
  auto hop = vec(s.circuit_hop);
  auto proof = vec(s.circuit_proof);
  flatbuffers::Offset<gen::SessionAuthentication> auth;
  if (s.session) {
    std::vector<flatbuffers::Offset<gen::SessionProof>> list;
    for (const auto& p : s.proofs) {
      auto id = fbb.CreateVector(p.session_id);
      auto tag = fbb.CreateVector(p.tag);
      list.push_back(gen::CreateSessionProof(fbb, id, p.sequence, tag));
    }
    flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<gen::SessionProof>>> vector;
    if (s.proofs_present) vector = fbb.CreateVector(list);
    // Written by hand: the generated builder insists on the required `proofs`.
    auto start = fbb.StartTable();
    fbb.AddElement<std::uint16_t>(gen::SessionAuthentication::VT_VERSION, s.version, 0);
    if (s.proofs_present) fbb.AddOffset(gen::SessionAuthentication::VT_PROOFS, vector);
    auth = flatbuffers::Offset<gen::SessionAuthentication>(fbb.EndTable(start));
  }
  gen::EnvelopeBuilder b(fbb);
  if (s.pub_key) b.add_pub_key(pub_key);
  if (s.sig) b.add_sig(sig);
  if (s.data) b.add_data(data);
  if (s.target) b.add_target(target);
  if (s.csig) b.add_csig(csig);
  if (s.cpub) b.add_cpub(cpub);
  if (s.circuit_hop) b.add_circuit_hop(hop);
  if (s.circuit_proof) b.add_circuit_proof(proof);
  if (s.session) b.add_session_authentication(auth);
  // Scalars given explicitly are written even when 0.
  if (s.cmd) fbb.AddElement<std::uint16_t>(gen::Envelope::VT_CMD, *s.cmd, *s.cmd == 0 ? 1 : 0);
  if (s.ttl) fbb.AddElement<std::int32_t>(gen::Envelope::VT_TTL, *s.ttl, *s.ttl == 0 ? 1 : 0);
  fbb.Finish(b.Finish());
  return finished(fbb);
}

}  // namespace fixtures
