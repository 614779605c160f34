// Makers for the management and update lifecycle tests: keys, typed records that decode, and
// frames signed over any body (so that flawed bodies can be signed too).
#pragma once

#include <memory>
#include <vector>

#include "common/blake3.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/schema/vpn_management.h"
#include "update_lifecycle_generated.h"

namespace management_fixtures {

namespace rs = relay_lib::schema;
namespace asym = relay_lib::crypto::asymmetric;
using Bytes = std::vector<std::uint8_t>;
using Key = std::shared_ptr<const asym::LocalSigningKey>;

inline Key key() { return asym::generate_signing_key().first; }
inline rs::Bytes32 id(const Key& k) { return k->identity().bytes(); }
inline rs::Bytes32 b32(std::uint8_t seed) {
  rs::Bytes32 b;
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed + i);
  return b;
}

// An administrator's command (signed by its transport key) to `host`.
inline rs::ManagementRecord command(const rs::Bytes32& host, const rs::Bytes32& transport, rs::ManagementPayload payload) {
  return {.host_identity = host,
          .transport_identity = transport,
          .request_id = b32(0x40),
          .payload = std::move(payload),
          .request_sequence = 3,
          .boot_nonce = b32(0x60),
          .domain = rs::ManagementDomain::Command};
}

// A manifest that passes every rule: 100,000 compressed bytes in three chunks.
inline rs::ArtifactManifest manifest(const rs::Bytes32& admin_signer) {
  return {.transfer_id = b32(0x10),
          .admin_signing_identity = admin_signer,
          .helper_challenge = b32(0x20),
          .helper_generation = 7,
          .desired_version = {1, 3, 0},
          .expected_version = {1, 2, 9},
          .platform = 1,
          .compressed_size = 100'000,
          .uncompressed_size = 300'000,
          .chunk_size = 49'152,
          .total_chunks = 3,
          .compressed_blake3 = b32(0x30),
          .executable_blake3 = b32(0x50)};
}

// The manifest's own message (Manifest domain), signed by its admin signing key.
inline rs::ManagementRecord manifest_record(const rs::Bytes32& host, const rs::Bytes32& transport,
                                            const rs::ArtifactManifest& m) {
  return {.host_identity = host,
          .transport_identity = transport,
          .request_id = m.transfer_id,
          .payload = m,
          .request_sequence = 0,
          .boot_nonce = b32(0x70),
          .domain = rs::ManagementDomain::Manifest};
}

// A VLVM frame around `body` signed by `signer` over the body's BLAKE3 digest, built without
// any check (the generated builders), so that bodies the encoder refuses can be framed too.
// The same with a given signer identity and signature.
inline Bytes frame(const Bytes& body, std::span<const std::uint8_t> signer_identity,
                   std::span<const std::uint8_t> signature) {
  flatbuffers::FlatBufferBuilder fbb(4096);
  auto b = fbb.CreateVector(body);
  auto s = fbb.CreateVector(signer_identity.data(), signer_identity.size());
  auto g = fbb.CreateVector(signature.data(), signature.size());
  fbb.Finish(relay_lib::schema::generated::CreateSignedManagementMessage(fbb, b, s, g), "VLVM");
  return Bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}
inline Bytes frame(const Bytes& body, const asym::LocalSigningKey& signer) {
  auto signature = asym::sign(signer, common::Blake3::hash(body));
  return frame(body, signer.identity().as_span(), signature);
}

}  // namespace management_fixtures
