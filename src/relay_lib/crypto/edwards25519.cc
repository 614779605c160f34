/*
 * Decodes compressed Edwards points with arithmetic modulo p = 2^255 − 19. Both public functions
 * go through decode_y, which rejects encodings that are not points. Field values move between
 * operations as loosely reduced limbs, so one value can have several forms; only to_bytes gives
 * the unique one, and comparisons go through it.
 */
#include "relay_lib/crypto/edwards25519.h"

namespace relay_lib::crypto::edwards25519 {
namespace {

__extension__ typedef unsigned __int128 u128;

// Limb i has weight 2^(51·i).
constexpr std::uint64_t kMask51 = (std::uint64_t(1) << 51) - 1;

// An element of GF(2^255 − 19) as five 51-bit limbs; limbs stay below 2^52 between operations.
struct Fe {
  std::uint64_t v[5];
};

// A carry out of limb 4 stands for 2^255, which is 19 modulo p, so it returns to limb 0 times 19.
// Limb 1 may end slightly above 51 bits; the value is not yet fully reduced.
Fe carry(Fe a) {
  for (int i = 0; i < 4; ++i) {
    a.v[i + 1] += a.v[i] >> 51;
    a.v[i] &= kMask51;
  }
  a.v[0] += 19 * (a.v[4] >> 51);
  a.v[4] &= kMask51;
  a.v[1] += a.v[0] >> 51;
  a.v[0] &= kMask51;
  return a;
}

Fe fe(std::uint64_t small) { return Fe{{small, 0, 0, 0, 0}}; }

Fe add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  return carry(r);
}

Fe sub(const Fe& a, const Fe& b) {
  // a + 4p − b keeps every limb positive.
  constexpr std::uint64_t four_p0 = (std::uint64_t(1) << 53) - 76;
  // Limb 0 of 4p is 4·(2^51 − 19), the others 4·(2^51 − 1). Both exceed a limb below 2^52, so the
  // unsigned subtraction cannot wrap.
  constexpr std::uint64_t four_pi = (std::uint64_t(1) << 53) - 4;
  Fe r;
  r.v[0] = a.v[0] + four_p0 - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + four_pi - b.v[i];
  return carry(r);
}

// Products whose limb indexes add up to 5 or more have passed 2^255 and fold back times 19. With
// limbs below 2^52, 19·x still fits 64 bits and each sum fits 128.
Fe mul(const Fe& a, const Fe& b) {
  const std::uint64_t* x = a.v;
  const std::uint64_t* y = b.v;
  u128 r0 = (u128)x[0] * y[0] + (u128)(19 * x[1]) * y[4] + (u128)(19 * x[2]) * y[3] + (u128)(19 * x[3]) * y[2] +
            (u128)(19 * x[4]) * y[1];
  u128 r1 = (u128)x[0] * y[1] + (u128)x[1] * y[0] + (u128)(19 * x[2]) * y[4] + (u128)(19 * x[3]) * y[3] +
            (u128)(19 * x[4]) * y[2];
  u128 r2 = (u128)x[0] * y[2] + (u128)x[1] * y[1] + (u128)x[2] * y[0] + (u128)(19 * x[3]) * y[4] +
            (u128)(19 * x[4]) * y[3];
  u128 r3 = (u128)x[0] * y[3] + (u128)x[1] * y[2] + (u128)x[2] * y[1] + (u128)x[3] * y[0] + (u128)(19 * x[4]) * y[4];
  u128 r4 = (u128)x[0] * y[4] + (u128)x[1] * y[3] + (u128)x[2] * y[2] + (u128)x[3] * y[1] + (u128)x[4] * y[0];
  r1 += r0 >> 51;
  r2 += r1 >> 51;
  r3 += r2 >> 51;
  r4 += r3 >> 51;
  Fe r;
  r.v[0] = static_cast<std::uint64_t>(r0) & kMask51;
  r.v[1] = static_cast<std::uint64_t>(r1) & kMask51;
  r.v[2] = static_cast<std::uint64_t>(r2) & kMask51;
  r.v[3] = static_cast<std::uint64_t>(r3) & kMask51;
  r.v[4] = static_cast<std::uint64_t>(r4) & kMask51;
  u128 folded = (u128)r.v[0] + (r4 >> 51) * 19;
  r.v[0] = static_cast<std::uint64_t>(folded) & kMask51;
  r.v[1] += static_cast<std::uint64_t>(folded >> 51);
  return carry(r);
}

Fe sq(const Fe& a) { return mul(a, a); }

// a^e for a little-endian exponent.
Fe pow(const Fe& a, const std::array<std::uint8_t, 32>& e) {
  Fe r = fe(1);
  // Square-and-multiply from the top bit down; squaring the initial 1 for leading zero bits
  // changes nothing.
  for (int bit = 255; bit >= 0; --bit) {
    r = sq(r);
    if ((e[bit / 8] >> (bit % 8)) & 1) r = mul(r, a);
  }
  return r;
}

std::array<std::uint8_t, 32> exponent(std::uint8_t low, std::uint8_t high) {
  std::array<std::uint8_t, 32> e;
  e.fill(0xff);
  e[0] = low;
  e[31] = high;
  return e;
}

// Little-endian bytes, all 0xff between the two ends: 2^255 − 21 has low byte 256 − 21 = 0xeb and
// top byte 0x7f.
const std::array<std::uint8_t, 32> kPMinus2 = exponent(0xeb, 0x7f);        // 2^255 − 21
const std::array<std::uint8_t, 32> kPMinus5Div8 = exponent(0xfd, 0x0f);    // 2^252 − 3
const std::array<std::uint8_t, 32> kPMinus1Div4 = exponent(0xfb, 0x1f);    // 2^253 − 5

// a^(p−2) is the inverse by Fermat's little theorem; zero gives zero.
Fe invert(const Fe& a) { return pow(a, kPMinus2); }

std::array<std::uint8_t, 32> to_bytes(Fe h) {
  h = carry(carry(h));
  // Subtract p once when h >= p: q is 1 exactly then.
  std::uint64_t q = (h.v[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (h.v[i] + q) >> 51;
  // Adding 19 and dropping bit 255 subtracts p: h = p becomes 2^255, which leaves 0.
  h.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    h.v[i + 1] += h.v[i] >> 51;
    h.v[i] &= kMask51;
  }
  h.v[4] &= kMask51;
  std::array<std::uint8_t, 32> out{};
  int bit = 0;
  for (int i = 0; i < 5; ++i) {
    for (int b = 0; b < 51; ++b, ++bit) {
      if ((h.v[i] >> b) & 1) out[bit / 8] |= static_cast<std::uint8_t>(1 << (bit % 8));
    }
  }
  return out;
}

// Bit 255, the sign of x, is ignored. Values from p to 2^255 − 1 are kept unreduced, which lets
// decode_y detect them.
Fe from_bytes(std::span<const std::uint8_t, 32> s) {
  Fe h{{0, 0, 0, 0, 0}};
  for (int bit = 0; bit < 255; ++bit) {
    if ((s[bit / 8] >> (bit % 8)) & 1) h.v[bit / 51] |= std::uint64_t(1) << (bit % 51);
  }
  return h;
}

bool equal(const Fe& a, const Fe& b) { return to_bytes(a) == to_bytes(b); }
bool is_zero(const Fe& a) { return equal(a, fe(0)); }
Fe neg(const Fe& a) { return sub(fe(0), a); }

const Fe& curve_d() {
  static const Fe d = mul(neg(fe(121665)), invert(fe(121666)));
  return d;
}

const Fe& sqrt_minus_one() {
  // 2 is not a square modulo p, so 2^((p−1)/2) is −1 and this power is a square root of it.
  static const Fe s = pow(fe(2), kPMinus1Div4);
  return s;
}

// The y-coordinate of a valid point encoding.
std::optional<Fe> decode_y(std::span<const std::uint8_t, 32> encoded) {
  Fe y = from_bytes(encoded);
  std::array<std::uint8_t, 32> canonical = to_bytes(y);
  std::array<std::uint8_t, 32> given;
  std::copy(encoded.begin(), encoded.end(), given.begin());
  bool sign = given[31] >> 7;
  given[31] &= 0x7f;
  if (canonical != given) return std::nullopt;  // y is not below p

  Fe y2 = sq(y);
  // The curve equation −x² + y² = 1 + d·x²·y² gives x² = u / v with u = y² − 1 and v = d·y² + 1.
  Fe u = sub(y2, fe(1));
  Fe v = add(mul(curve_d(), y2), fe(1));
  Fe v3 = mul(sq(v), v);
  Fe v7 = mul(sq(v3), v);
  // One exponentiation does both the division and the square root, up to a factor of sqrt(−1).
  Fe x = mul(mul(u, v3), pow(mul(u, v7), kPMinus5Div8));
  Fe vx2 = mul(v, sq(x));
  if (!equal(vx2, u)) {
    // When v·x² is −u, multiplying x by sqrt(−1) corrects it; when it is neither u nor −u, u / v
    // has no root and no point has this y.
    if (!equal(vx2, neg(u))) return std::nullopt;
    x = mul(x, sqrt_minus_one());
  }
  if (is_zero(x) && sign) return std::nullopt;
  return y;
}

}  // namespace

bool is_valid_point(std::span<const std::uint8_t, 32> encoded) { return decode_y(encoded).has_value(); }

std::optional<std::array<std::uint8_t, 32>> montgomery_u(std::span<const std::uint8_t, 32> encoded) {
  auto y = decode_y(encoded);
  if (!y) return std::nullopt;
  Fe one = fe(1);
  // x plays no part, so a point and its negative map to the same u. For y = 1 the inverse of zero
  // is zero, and u is 0.
  return to_bytes(mul(add(one, *y), invert(sub(one, *y))));
}

}  // namespace relay_lib::crypto::edwards25519
