#include "relay_lib/pow/difficulty.h"

#include <limits>

#include "common/result.h"

namespace relay_lib::pow::difficulty {
namespace {

__extension__ typedef unsigned __int128 u128;

std::unexpected<std::string> fail(const char* text) { return std::unexpected(std::string(text)); }

std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

u128 saturating_mul(u128 a, std::uint32_t b) {
  constexpr auto kMax = std::numeric_limits<u128>::max();
  if (b != 0 && a > kMax / b) return kMax;
  return a * b;
}

}  // namespace

common::Result<void, std::string> Difficulty::validate() const {
  bool compression_ok = compression_type == 0 && compression_level <= 9;
  if (!express) {
    if (t_cost < 1 || t_cost > 10'000) return fail("difficulty t_cost is outside the supported range");
    if (p_cost < 1 || p_cost > 12) return fail("difficulty p_cost is outside the supported range");
    if (m_cost < 8u * p_cost || m_cost > 32'768) return fail("difficulty m_cost is outside the supported range");
    if (n_bits < 1 || n_bits > 16) return fail("difficulty n_bits is outside the supported range");
    if (hash_len_chars < 4 || hash_len_chars > 32) return fail("difficulty hash length is outside the supported range");
    if (!compression_ok) return fail("difficulty compression parameters are unsupported");
    return {};
  }
  if (n_bits < 1 || n_bits > 32) return fail("difficulty n_bits is outside the supported range");
  if (hash_len_chars < 4 || hash_len_chars > 32) return fail("difficulty hash length is outside the supported range");
  if (hash_len_chars != 32) return fail("express proof-of-work requires the full BLAKE3 output length");
  if (!compression_ok) return fail("difficulty compression parameters are unsupported");
  return {};
}

WireBytes Difficulty::wire_bytes() const {
  WireBytes out{};
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<std::uint8_t>(t_cost >> (8 * i));
    out[4 + i] = static_cast<std::uint8_t>(m_cost >> (8 * i));
  }
  out[8] = p_cost;
  out[9] = n_bits;
  out[10] = hash_len_chars;
  out[11] = compression_level;
  out[12] = compression_type;
  return out;
}

Work Difficulty::work() const {
  u128 work = n_bits >= 128 ? std::numeric_limits<u128>::max() : static_cast<u128>(1) << n_bits;
  if (!express) work = saturating_mul(saturating_mul(work, t_cost), m_cost);
  return work;
}

double Difficulty::expected_work() const { return static_cast<double>(work()); }

std::string work_text(Work work) {
  if (work == 0) return "0";
  std::string out;
  while (work != 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(work % 10)));
    work /= 10;
  }
  return out;
}

common::Result<Difficulty, std::string> from_block_bytes(std::span<const std::uint8_t> diff, std::uint8_t express) {
  if (diff.size() < kWireSize) return fail("Insufficient bytes for difficulty");
  if (express > 1) return fail("unsupported proof-of-work mode");
  Difficulty d;
  d.express = express == 1;
  d.t_cost = read_u32(diff, 0);
  d.m_cost = read_u32(diff, 4);
  d.p_cost = diff[8];
  d.n_bits = diff[9];
  d.hash_len_chars = diff[10];
  d.compression_level = diff[11];
  d.compression_type = diff[12];
  if (auto ok = d.validate(); !ok) return std::unexpected(std::move(ok.error()));
  return d;
}

common::Result<bool, std::string> express_from_mode(std::uint8_t mode) {
  if (mode == 0) return false;
  if (mode == 1) return true;
  return fail("unsupported proof-of-work mode");
}

}  // namespace relay_lib::pow::difficulty
