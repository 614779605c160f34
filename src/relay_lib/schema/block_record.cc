#include "relay_lib/schema/block_record.h"

#include <cstring>

#include "common/blake3.h"
#include "relay_lib/pow/hashing.h"

namespace relay_lib::schema::block_record {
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

Challenge BlockRecord::compute_challenge() {
  std::vector<std::span<const std::uint8_t>> entries(route.begin(), route.end());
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

std::expected<void, std::string> BlockRecord::mine(const std::atomic<bool>& abandon, std::uint64_t* attempts) {
  nonce.reset();
  mined.reset();
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    nonce.reset();
    challenge.reset();
    mined.reset();
    return std::unexpected(std::move(text));
  };
  if (auto ok = difficulty.validate(); !ok) return fail(std::move(ok.error()));
  Challenge c = compute_challenge();
  const Difficulty& d = challenge->second;
  if (auto ok = d.validate(); !ok) return fail(std::move(ok.error()));
  std::expected<std::uint64_t, pow::hashing::MiningFailure> found;
  if (d.express) {
    found = pow::hashing::mine_express(d.n_bits, c, 0, abandon);
    if (attempts && found) *attempts += *found + 1;
  } else {
    found = pow::hashing::mine_argon2(d, c, 0, abandon, attempts);
  }
  if (!found) return fail(std::move(found.error().text));
  nonce = *found;
  mined = MinedBlock{.index = index,
                     .timestamp = timestamp,
                     .pub_key = pub_key,
                     .prev_hash = prev_hash,
                     .data = data,
                     .signature = signature,
                     .route = route,
                     .mined_nonce = *found,
                     .mined_difficulty = d};
  return {};
}

}  // namespace relay_lib::schema::block_record
