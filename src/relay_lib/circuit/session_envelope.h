// The routed block of circuit traffic, before its session envelope is built: the route's
// next-hop instructions wrapped in one sealed layer per hop session (last hop innermost), a proof
// recorded per layer, then the block mined and its per-hop tags derived.
//
//   auto routed = session_envelope::build_routed({.entries = route, .target = t, .sessions = set}, payload, local, difficulty, clock);
//   auto transfer = session_envelope::build_for_transfer(std::move(*routed), abandon, session_envelope::session_hop_tags);
//   auto prepared = schema::session_envelope::prepare(owner_key, transfer->block, transfer->tags);
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/instant.h"
#include "common/result.h"
#include "relay_lib/circuit/circuit_session.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/pow/difficulty.h"
#include "relay_lib/schema/block_record.h"
#include "relay_lib/schema/session_envelope.h"

namespace relay_lib::circuit::session_envelope {

using schema::session_envelope::SessionProofEntry;

// A circuit's route with its hop sessions.
struct Route {
  std::span<const std::string> entries;  // identity texts: owner, relays, target
  std::string_view target;
  std::shared_ptr<const CircuitSession> sessions;
};

// One layer's proof: the session it was sealed for, the sequence it took, its hop index and the
// BLAKE3 hash of the layer table.
struct HopProof {
  std::shared_ptr<const crypto::asymmetric::session_authentication::LiveSession> session;
  std::uint64_t sequence = 0;
  std::uint16_t hop_index = 0;
  std::array<std::uint8_t, 32> layer_hash{};
};

struct RoutedBlock {
  schema::block_record::BlockRecord record;
  std::vector<HopProof> proofs;  // first hop first
  std::shared_ptr<const CircuitSession> sessions;  // its `active` flag is read after mining
};

// The hop sessions' deadlines are on the monotonic clock; the block's time stamp is wall time.
using Clock = common::MonotonicClock;

// Wraps the next-hop instructions in one sealed layer per hop session, last hop innermost. Each
// layer takes one value of its session's use counter, kept even if a later step fails. Errors:
// "Circuit sessions are retired", "Route session owner does not match block author", "Session has
// expired", "Session sequence is exhausted", the sealing error, "Route hop index exceeds protocol
// range", "Route has no active session hops".
common::Result<RoutedBlock, std::string> build_routed(const Route& route, std::span<const std::uint8_t> payload,
                                                     const crypto::asymmetric::IdentityKey& local,
                                                     const pow::difficulty::Difficulty& difficulty, const Clock& clock);
// The same, the payload taken over as the block's data rather than copied.
common::Result<RoutedBlock, std::string> build_routed(const Route& route, std::vector<std::uint8_t>&& payload,
                                                     const crypto::asymmetric::IdentityKey& local,
                                                     const pow::difficulty::Difficulty& difficulty, const Clock& clock);

// The per-hop tags of a routed envelope from its proofs and its block digest.
using HopTags = std::function<common::Result<std::vector<SessionProofEntry>, std::string>(
    std::span<const HopProof> proofs, const std::array<std::uint8_t, 32>& block_digest)>;

// The circuit's own hop tags: each hop session tags its layer (hop index and layer hash) under the
// sequence the layer took, bound to the block digest, so that the relay holding that session can
// tell the layer was sent for this very block. One entry per proof, in order; the first failure's
// text (a hop session of another role gives "Session identity, challenge, version or context does
// not match").
common::Result<std::vector<SessionProofEntry>, std::string> session_hop_tags(std::span<const HopProof> proofs,
                                                                            const std::array<std::uint8_t, 32>& block_digest);

struct TransferBlock {
  std::vector<std::uint8_t> block;
  std::array<std::uint8_t, 32> digest{};
  std::vector<SessionProofEntry> tags;
  // The block's reading under the session block limits, made as it was checked against its
  // record (none when it is beyond them): good for `block` as it stands.
  std::optional<schema::block::SessionReading> reading{};
};
// Mines and serializes the routed block; "Circuit sessions were invalidated during mining" when the
// session set was retired meanwhile.
common::Result<TransferBlock, std::string> build_for_transfer(RoutedBlock routed, const std::atomic<bool>& abandon,
                                                             const HopTags& hop_tags);
// Gives the block's room back to this thread once its bytes are in the packet, for the next
// build_for_transfer to write over (a block not given back is simply freed).
void give_back_block(TransferBlock&& transfer);
// Room for the next record's sealed payload on this thread: the payload of the last record built
// here, emptied (given back with its record's parts, when it was no larger than a kept layer).
std::vector<std::uint8_t> take_data_room();
// Gives a packet's proof list (session_hop_tags' vector, the endpoint's proof added) back to this
// thread once the envelope is encoded, for the next session_hop_tags to write over.
void give_back_tags(std::vector<SessionProofEntry>&& tags);

}  // namespace relay_lib::circuit::session_envelope
