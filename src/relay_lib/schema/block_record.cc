#include "relay_lib/schema/block_record.h"

#include <algorithm>
#include <cstring>

#include "relay_block_generated.h"

#include "common/blake3.h"
#include "common/result.h"
#include "flatbuf/builder.h"
#include "relay_lib/schema/in_place_builder.h"
#include "relay_lib/pow/hashing.h"

namespace relay_lib::schema::block_record {
namespace builder = flatbuf::builder;
namespace {

// Opens every circuit block digest; the same at every node.
constexpr std::string_view kCircuitBlockLabel = "vantorlink circuit block v1";
static_assert(kCircuitBlockLabel.size() == 27);

template <std::size_t N>
std::array<std::uint8_t, N> le_bytes(std::uint64_t v) {
  std::array<std::uint8_t, N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

common::Blake3 start_hasher(const Difficulty& difficulty) {
  return difficulty.express ? pow::hashing::express_hasher() : common::Blake3();
}

void absorb_prefixed(common::Blake3& h, std::span<const std::uint8_t> bytes) {
  h.update(le_bytes<8>(bytes.size()));
  h.update(bytes);
}

constexpr std::size_t kCapacityLimit = std::size_t{1} << 31;

bool add_within(std::size_t& total, std::size_t more) {
  if (more > kCapacityLimit - total) return false;
  total += more;
  return true;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

Challenge mining_challenge(const ChallengeFields& f) {
  common::Blake3 h = start_hasher(f.difficulty);
  h.update(le_bytes<5>(f.index));
  h.update(f.difficulty.wire_bytes());
  h.update(f.prev_hash);
  double ts = static_cast<double>(f.timestamp);
  std::uint64_t ts_bits;
  std::memcpy(&ts_bits, &ts, sizeof ts_bits);
  h.update(le_bytes<8>(ts_bits));
  h.update(f.data);
  h.update(f.pub_key);
  h.update(le_bytes<8>(f.route.size()));
  for (auto entry : f.route) h.update(entry);
  return h.finalize();
}

Challenge circuit_block_digest(std::uint64_t index, const Difficulty& difficulty, std::span<const std::uint8_t> prev_hash,
                               std::uint64_t timestamp, std::span<const std::uint8_t> data, std::string_view pub_key) {
  common::Blake3 h = start_hasher(difficulty);
  h.update(kCircuitBlockLabel);
  h.update(le_bytes<8>(index));
  h.update(difficulty.wire_bytes());
  absorb_prefixed(h, prev_hash);
  h.update(le_bytes<8>(timestamp));
  absorb_prefixed(h, data);
  absorb_prefixed(h, as_bytes(pub_key));
  return h.finalize();
}

BlockRecord new_circuit_record(std::uint64_t value, Bytes payload, const Difficulty& difficulty, std::vector<Bytes> emission,
                               Bytes challenge, std::string author, std::chrono::system_clock::time_point now) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  BlockRecord record;
  record.index = value;
  record.prev_hash = std::move(payload);
  record.difficulty = difficulty;
  record.route = std::move(emission);
  record.data = std::move(challenge);
  record.pub_key = std::move(author);
  record.timestamp = since_epoch > 0 ? static_cast<std::uint64_t>(since_epoch) : 0;
  return record;
}

Challenge circuit_block_digest(const BlockRecord& record) {
  return circuit_block_digest(record.index, record.difficulty, record.prev_hash, record.timestamp, record.data,
                              record.pub_key);
}

Challenge BlockRecord::compute_challenge() {
  PerRouteEntry<std::span<const std::uint8_t>> views(route.size());
  std::ranges::copy(route, views.span().begin());
  const std::span<const std::span<const std::uint8_t>> entries = views.span();
  Challenge c = mining_challenge({.index = index,
                                  .difficulty = difficulty,
                                  .prev_hash = prev_hash,
                                  .timestamp = static_cast<std::int64_t>(timestamp),
                                  .data = data,
                                  .pub_key = pub_key,
                                  .route = entries});
  challenge.emplace(c, difficulty);
  return c;
}

std::optional<std::size_t> serialize_capacity(std::size_t signature_len, std::size_t pub_key_len, std::size_t prev_hash_len,
                                              std::size_t data_len, std::span<const std::size_t> route_lens) {
  std::size_t total = 0;
  for (std::size_t part : {signature_len, pub_key_len, prev_hash_len, std::size_t{269}, data_len})
    if (!add_within(total, part)) return std::nullopt;
  for (std::size_t len : route_lens)
    if (!add_within(total, len) || !add_within(total, 64)) return std::nullopt;
  return total;
}

common::Result<Bytes, std::string> BlockRecord::serialize() const {
  Bytes out;
  if (auto written = serialize_into(out); !written) return std::unexpected(std::move(written.error()));
  return out;
}

common::Result<void, std::string> BlockRecord::serialize_into(Bytes& out) const {
  PerRouteEntry<std::size_t> route_lens(route.size());
  std::ranges::transform(route, route_lens.span().begin(), [](const Bytes& e) { return e.size(); });
  auto capacity =
      serialize_capacity(signature ? signature->size() : 0, pub_key.size(), prev_hash.size(), data.size(), route_lens.span());
  if (!capacity) return std::unexpected(std::string("block builder capacity overflow"));

  namespace gen = relay_lib::schema::generated;
  // The payload, the block's bulk, goes from its buffer straight into the record's.
  in_place_builder::build_with_holes(out, [&](flatbuffers::FlatBufferBuilder& fbb, in_place_builder::Holes& holes) {
    PerRouteEntry<flatbuffers::Offset<gen::RouteEntry>> entries(route.size());
    std::ranges::transform(route, entries.span().begin(),
                           [&](const Bytes& e) { return gen::CreateRouteEntry(fbb, builder::bytes(fbb, e)); });
    auto route_vector = fbb.CreateVector(entries.span().data(), entries.span().size());
    auto key = builder::string(fbb, pub_key);
    auto diff_bytes = difficulty.wire_bytes();
    auto diff = builder::bytes(fbb, diff_bytes);
    auto prev = builder::bytes(fbb, prev_hash);
    auto payload = holes.bytes(data);
    flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> sig;
    if (signature) sig = builder::bytes(fbb, *signature);
    auto root = gen::CreateBlock(fbb, route_vector, key, index, diff, prev, nonce.value_or(0), static_cast<std::int64_t>(timestamp),
                                 payload, sig, difficulty.express ? 1 : 0);
    fbb.Finish(root);
  });
  return {};
}

}  // namespace relay_lib::schema::block_record
