#include "relay_lib/circuit/session_envelope.h"

#include <algorithm>
#include <chrono>

#include "common/blake3.h"
#include "relay_lib/crypto/asymmetric/session_authentication/session_authentication.h"
#include "relay_lib/crypto/errors.h"
#include "relay_lib/pow/pow.h"
#include "relay_lib/schema/block.h"
#include "relay_lib/schema/onion_layer.h"

namespace relay_lib::circuit::session_envelope {
namespace block = schema::block;
namespace onion_layer = schema::onion_layer;

namespace {
constexpr std::size_t kKeptLayerRoom = 64 * 1024;

// The room of the parts of the last block record built on this thread, taken by the next one. A
// record's parts live only until it is serialized, and a sender builds block after block: its
// author's text, its zero previous hash, its route list and outer layer, and its hop proofs are
// written over the last one's instead of allocated. Ciphertext and public names only.
struct BlockRoom {
  std::string pub_key;
  std::vector<std::uint8_t> prev_hash;
  std::vector<std::vector<std::uint8_t>> route;
  std::vector<std::uint8_t> layer;
  std::vector<HopProof> proofs;
  std::vector<std::uint8_t> block;  // a serialized record's
  std::vector<SessionProofEntry> tags;  // a packet's hop tags and endpoint proof
  std::vector<std::uint8_t> data;  // a record's sealed payload
};
// Out of line: a caller resumed on another thread must not reuse the address it found before.
[[gnu::noinline]] BlockRoom& this_thread_block_room() {
  thread_local BlockRoom room;
  return room;
}

// What a finished record gives back; nothing larger than a layer the thread keeps.
void give_back(RoutedBlock& routed) {
  BlockRoom& room = this_thread_block_room();
  auto& r = routed.record;
  if (room.pub_key.capacity() < r.pub_key.capacity()) room.pub_key = std::move(r.pub_key);
  if (room.prev_hash.capacity() < r.prev_hash.capacity()) room.prev_hash = std::move(r.prev_hash);
  if (!r.route.empty() && room.layer.capacity() < r.route.front().capacity() &&
      r.route.front().capacity() <= kKeptLayerRoom)
    room.layer = std::move(r.route.front());
  r.route.clear();
  if (room.route.capacity() < r.route.capacity()) room.route = std::move(r.route);
  if (room.data.capacity() < r.data.capacity() && r.data.capacity() <= kKeptLayerRoom) room.data = std::move(r.data);
  routed.proofs.clear();  // the hop sessions are let go here, as before
  if (room.proofs.capacity() < routed.proofs.capacity()) room.proofs = std::move(routed.proofs);
}
}  // namespace

common::Result<RoutedBlock, std::string> build_routed(const Route& route, std::span<const std::uint8_t> payload,
                                                     const crypto::asymmetric::IdentityKey& local,
                                                     const pow::difficulty::Difficulty& difficulty, const Clock& clock) {
  return build_routed(route, std::vector<std::uint8_t>(payload.begin(), payload.end()), local, difficulty, clock);
}

common::Result<RoutedBlock, std::string> build_routed(const Route& route, std::vector<std::uint8_t>&& payload,
                                                     const crypto::asymmetric::IdentityKey& local,
                                                     const pow::difficulty::Difficulty& difficulty, const Clock& clock) {
  using SError = relay_lib::crypto::errors::SessionEstablishmentError;
  const auto& set = *route.sessions;
  if (!set.active.load()) return std::unexpected(std::string("Circuit sessions are retired"));
  for (const auto& session : set.hops)
    if (session->owner() != local) return std::unexpected(std::string("Route session owner does not match block author"));

  // Each layer is sealed into this thread's one buffer and copied into its table at once, so a
  // packet's layers cost no buffer of their own. Ciphertext only: nothing secret stays in it.
  // Each hop's instruction is written over the thread's other buffer the same way: it holds only
  // the next hop's public name and the layers already sealed.
  thread_local std::vector<std::uint8_t> sealed;
  thread_local std::vector<std::uint8_t> next_hop;
  // The thread keeps room for small layers only, not for the largest it ever sealed.
  struct Trim {
    ~Trim() {
      if (sealed.capacity() > kKeptLayerRoom) std::vector<std::uint8_t>().swap(sealed);
      if (next_hop.capacity() > kKeptLayerRoom) std::vector<std::uint8_t>().swap(next_hop);
    }
  } trim;
  BlockRoom& room = this_thread_block_room();
  std::vector<std::uint8_t> inner = std::move(room.layer);
  inner.clear();
  std::vector<HopProof> proofs = std::move(room.proofs);
  proofs.clear();
  proofs.reserve(set.hops.size());
  for (std::size_t i = set.hops.size(); i-- > 0;) {
    const auto& session = *set.hops[i];
    std::string_view next = i + 2 < route.entries.size() ? std::string_view(route.entries[i + 2]) : route.target;
    onion_layer::encode_hop_instruction_into(next_hop, next, inner, std::nullopt);
    if (clock() >= session.deadline()) return std::unexpected(SError{.kind = SError::Kind::Expired}.text());
    auto sequence = crypto::asymmetric::take_sequence(session.uses());
    if (!sequence) return std::unexpected(SError{.kind = SError::Kind::SequenceExhausted}.text());
    if (auto sealing = crypto::asymmetric::seal_prepared_into(session.sender(), next_hop, sealed); !sealing)
      return std::unexpected(sealing.error().text());
    if (i > 65'535) return std::unexpected(std::string("Route hop index exceeds protocol range"));
    auto index = static_cast<std::uint16_t>(i);
    onion_layer::encode_layer_into(
        inner, {.encrypted_layer = sealed, .hop_index = index, .hop_session = std::span<const std::uint8_t>(session.session_id())});
    proofs.push_back({.session = set.hops[i], .sequence = *sequence, .hop_index = index, .layer_hash = common::Blake3::hash(inner)});
  }
  if (proofs.empty()) return std::unexpected(std::string("Route has no active session hops"));
  std::reverse(proofs.begin(), proofs.end());

  RoutedBlock out{.record = {}, .proofs = std::move(proofs), .sessions = route.sessions};
  auto& r = out.record;
  r.prev_hash = std::move(room.prev_hash);
  r.prev_hash.assign(32, 0);
  r.route = std::move(room.route);
  r.route.clear();
  r.route.push_back(std::move(inner));
  r.data = std::move(payload);
  r.pub_key = std::move(room.pub_key);
  r.pub_key.assign(crypto::asymmetric::IdentityText(local).view());
  r.difficulty = difficulty;
  auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  r.timestamp = since_epoch > 0 ? static_cast<std::uint64_t>(since_epoch) : 0;
  return out;
}

common::Result<TransferBlock, std::string> build_for_transfer(RoutedBlock routed, const std::atomic<bool>& abandon,
                                                             const HopTags& hop_tags) {
  // However it ends, the record's parts go back to the thread once it is done with them.
  struct GiveBack {
    RoutedBlock& routed;
    ~GiveBack() { give_back(routed); }
  } give_back_parts{routed};
  // The record is this call's alone from mining to serializing: the bytes are checked against it
  // directly, with no immutable copy of it made.
  if (auto mined = pow::mine_for_serializing(routed.record, abandon); !mined) return std::unexpected(std::move(mined.error()));
  std::vector<std::uint8_t> bytes = std::move(this_thread_block_room().block);
  if (auto written = routed.record.serialize_into(bytes); !written) return std::unexpected(std::move(written.error()));
  auto checked = block::check_serialized_session_record(routed.record, bytes);
  if (!checked) return std::unexpected(std::move(checked.error()));
  if (!routed.sessions->active.load()) return std::unexpected(std::string("Circuit sessions were invalidated during mining"));
  // The reading names a place in the bytes, which move here with their buffer unchanged.
  TransferBlock out{.block = std::move(bytes), .digest = {}, .tags = {}, .reading = *checked};
  out.digest = common::Blake3::hash(out.block);
  auto tags = hop_tags(routed.proofs, out.digest);
  if (!tags) return std::unexpected(std::move(tags.error()));
  out.tags = std::move(*tags);
  return out;
}

void give_back_block(TransferBlock&& transfer) {
  std::vector<std::uint8_t> block = std::move(transfer.block);
  BlockRoom& room = this_thread_block_room();
  if (block.capacity() > room.block.capacity() && block.capacity() <= kKeptLayerRoom) room.block = std::move(block);
}

std::vector<std::uint8_t> take_data_room() {
  std::vector<std::uint8_t> data = std::move(this_thread_block_room().data);
  data.clear();
  return data;
}

void give_back_tags(std::vector<SessionProofEntry>&& tags) {
  std::vector<SessionProofEntry> taken = std::move(tags);
  BlockRoom& room = this_thread_block_room();
  if (taken.capacity() > room.tags.capacity()) room.tags = std::move(taken);
}

common::Result<std::vector<SessionProofEntry>, std::string> session_hop_tags(std::span<const HopProof> proofs,
                                                                            const std::array<std::uint8_t, 32>& block_digest) {
  namespace sa = crypto::asymmetric::session_authentication;
  std::vector<SessionProofEntry> out = std::move(this_thread_block_room().tags);
  out.clear();
  // Room for the endpoint's own proof, which the packet adds after the hop tags.
  out.reserve(proofs.size() + 1);
  for (const auto& p : proofs) {
    auto tagged = sa::authenticate_hop({.session = p.session, .sequence = p.sequence, .value16 = p.hop_index,
                                        .value_bytes = p.layer_hash},
                                       block_digest);
    if (!tagged) return std::unexpected(std::move(tagged.error()));
    out.push_back({.session_id = tagged->session_id, .tag = tagged->tag, .sequence = tagged->sequence});
  }
  return out;
}

}  // namespace relay_lib::circuit::session_envelope
