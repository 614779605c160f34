#include "relay_lib/schema/envelope.h"

#include <limits>

#include "common/result.h"
#include "flatbuf/builder.h"
#include "relay_envelope_tables.h"
#include "relay_lib/schema/table_builders.h"

namespace relay_lib::schema::envelope {
namespace verifier = flatbuf::verifier;
namespace builder = flatbuf::builder;

common::Result<std::size_t, verifier::Failure> run_verifier(const verifier::Options& options, std::span<const std::uint8_t> bytes) {
  return verifier::verify_root(bytes, generated::tables::Envelope::kDescriptor, options);
}

common::Result<std::size_t, std::string> envelope_capacity(std::size_t pub_key, std::size_t sig, std::size_t data,
                                                          std::size_t target, std::size_t csig, std::size_t cpub,
                                                          std::size_t circuit_hop) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  auto overflow = [] { return std::unexpected(std::string("envelope builder capacity overflow")); };
  std::uint64_t total = pub_key;
  if (total > kMax - 320) return overflow();
  total += 320;
  for (std::uint64_t part : {sig, data, target, csig, cpub, circuit_hop}) {
    if (part > kMax - total) return overflow();
    total += part;
  }
  if (total > (std::uint64_t{1} << 31)) return overflow();
  return static_cast<std::size_t>(total);
}

std::vector<std::uint8_t> write_envelope(const Fields& f) {
  std::size_t capacity = f.pub_key.size() + f.sig.size() + f.data.size() + f.target.value_or("").size() +
                         (f.csig ? f.csig->size() : 0) + f.cpub.value_or("").size() +
                         (f.circuit_hop ? f.circuit_hop->size() : 0) + (f.circuit_proof ? f.circuit_proof->size() : 0) +
                         256;
  flatbuffers::FlatBufferBuilder fbb(capacity);
  auto pub_key = builder::string(fbb, f.pub_key);
  auto sig = builder::bytes(fbb, f.sig);
  auto data = builder::bytes(fbb, f.data);
  std::optional<table_builders::StringRef> target, cpub;
  std::optional<table_builders::BytesRef> csig, hop, proof;
  if (f.target) target = builder::string(fbb, *f.target);
  if (f.csig) csig = builder::bytes(fbb, *f.csig);
  if (f.cpub) cpub = builder::string(fbb, *f.cpub);
  if (f.circuit_hop) hop = builder::bytes(fbb, *f.circuit_hop);
  if (f.circuit_proof) proof = builder::bytes(fbb, *f.circuit_proof);
  fbb.Finish(table_builders::envelope(fbb, {.pub_key = pub_key,
                                            .sig = sig,
                                            .data = data,
                                            .target = target,
                                            .cmd = f.cmd,
                                            .csig = csig,
                                            .cpub = cpub,
                                            .ttl = f.ttl,
                                            .circuit_hop = hop,
                                            .circuit_proof = proof}));
  return builder::finished(fbb);
}

}  // namespace relay_lib::schema::envelope
