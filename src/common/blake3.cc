#include "common/blake3.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace common {
namespace {

constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kChunkLen = 1024;

enum Flags : std::uint32_t {
  kChunkStart = 1 << 0,
  kChunkEnd = 1 << 1,
  kParent = 1 << 2,
  kRoot = 1 << 3,
  kKeyedHash = 1 << 4,
  kDeriveKeyContext = 1 << 5,
  kDeriveKeyMaterial = 1 << 6,
};

constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                              0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

using Words8 = std::array<std::uint32_t, 8>;
using Words16 = std::array<std::uint32_t, 16>;

inline void g(Words16& s, int a, int b, int c, int d, std::uint32_t mx, std::uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = std::rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = std::rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = std::rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = std::rotr(s[b] ^ s[c], 7);
}

// The message schedule of each of the seven rounds (the permutation applied repeatedly).
constexpr std::array<std::array<std::uint8_t, 16>, 7> kSchedule = {{
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
}};

Words16 compress(const Words8& cv, const Words16& m, std::uint64_t counter, std::uint32_t block_len,
                 std::uint32_t flags) {
  Words16 s = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
               kIv[0], kIv[1], kIv[2], kIv[3], static_cast<std::uint32_t>(counter),
               static_cast<std::uint32_t>(counter >> 32), block_len, flags};
  for (const auto& r : kSchedule) {
    g(s, 0, 4, 8, 12, m[r[0]], m[r[1]]);
    g(s, 1, 5, 9, 13, m[r[2]], m[r[3]]);
    g(s, 2, 6, 10, 14, m[r[4]], m[r[5]]);
    g(s, 3, 7, 11, 15, m[r[6]], m[r[7]]);
    g(s, 0, 5, 10, 15, m[r[8]], m[r[9]]);
    g(s, 1, 6, 11, 12, m[r[10]], m[r[11]]);
    g(s, 2, 7, 8, 13, m[r[12]], m[r[13]]);
    g(s, 3, 4, 9, 14, m[r[14]], m[r[15]]);
  }
  for (int i = 0; i < 8; ++i) {
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

inline std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

Words16 load_block(const std::uint8_t* block) {
  Words16 m;
  for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
  return m;
}

Words8 first8(const Words16& w) {
  Words8 out;
  std::copy_n(w.begin(), 8, out.begin());
  return out;
}

// What the last compression of a node needs: enough to give its chaining value or its root output.
struct Output {
  Words8 input_cv;
  Words16 block;
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  Words8 chaining_value() const { return first8(compress(input_cv, block, counter, block_len, flags)); }

  void root_bytes(std::span<std::uint8_t> out) const {
    std::uint64_t output_counter = 0;
    std::size_t pos = 0;
    while (pos < out.size()) {
      Words16 w = compress(input_cv, block, output_counter, block_len, flags | kRoot);
      for (int i = 0; i < 16 && pos < out.size(); ++i) {
        for (int b = 0; b < 4 && pos < out.size(); ++b) out[pos++] = static_cast<std::uint8_t>(w[i] >> (8 * b));
      }
      ++output_counter;
    }
  }
};

Output parent_output(const Words8& left, const Words8& right, const Words8& key, std::uint32_t flags) {
  Output o;
  o.input_cv = key;
  std::copy(left.begin(), left.end(), o.block.begin());
  std::copy(right.begin(), right.end(), o.block.begin() + 8);
  o.counter = 0;
  o.block_len = kBlockLen;
  o.flags = flags | kParent;
  return o;
}

Words8 key_words(std::span<const std::uint8_t, 32> key) {
  Words8 w;
  for (int i = 0; i < 8; ++i) w[i] = load32(key.data() + 4 * i);
  return w;
}

}  // namespace

Blake3::Blake3() : Blake3(kIv, 0) {}

Blake3::Blake3(const std::array<std::uint32_t, 8>& key, std::uint32_t flags) : key_(key), flags_(flags) {
  chunk_ = ChunkState{key, 0, {}, 0, 0, flags};
}

Blake3 Blake3::keyed(std::span<const std::uint8_t, kKeyLen> key) { return Blake3(key_words(key), kKeyedHash); }

Blake3 Blake3::derive_key(std::string_view context) {
  Blake3 context_hasher(kIv, kDeriveKeyContext);
  context_hasher.update(context);
  Digest context_key = context_hasher.finalize();
  return Blake3(key_words(context_key), kDeriveKeyMaterial);
}

void Blake3::push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks) {
  // Merge completed subtrees: one merge per trailing zero bit of the chunk count.
  while ((total_chunks & 1) == 0) {
    cv = parent_output(cv_stack_[--cv_stack_len_], cv, key_, flags_).chaining_value();
    total_chunks >>= 1;
  }
  cv_stack_[cv_stack_len_++] = cv;
}

Blake3& Blake3::update(std::span<const std::uint8_t> input) {
  const std::uint8_t* p = input.data();
  std::size_t n = input.size();
  while (n > 0) {
    std::size_t chunk_len = std::size_t(chunk_.blocks_compressed) * kBlockLen + chunk_.block_len;
    if (chunk_len == kChunkLen) {
      Output o{chunk_.cv, load_block(chunk_.block.data()), chunk_.chunk_counter, chunk_.block_len,
               chunk_.flags | kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0u)};
      std::uint64_t total = chunk_.chunk_counter + 1;
      push_chunk_cv(o.chaining_value(), total);
      chunk_ = ChunkState{key_, total, {}, 0, 0, flags_};
    }
    // Fill the block buffer; compress a full block only when more input follows, since the
    // last block of a chunk carries the end flag.
    if (chunk_.block_len == kBlockLen) {
      std::uint32_t start = chunk_.blocks_compressed == 0 ? kChunkStart : 0u;
      chunk_.cv = first8(compress(chunk_.cv, load_block(chunk_.block.data()), chunk_.chunk_counter, kBlockLen,
                                  chunk_.flags | start));
      ++chunk_.blocks_compressed;
      chunk_.block_len = 0;
      chunk_.block.fill(0);
    }
    std::size_t take = std::min<std::size_t>(kBlockLen - chunk_.block_len, n);
    std::memcpy(chunk_.block.data() + chunk_.block_len, p, take);
    chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + take);
    p += take;
    n -= take;
  }
  return *this;
}

void Blake3::finalize_xof(std::span<std::uint8_t> out) const {
  Output o{chunk_.cv, load_block(chunk_.block.data()), chunk_.chunk_counter, chunk_.block_len,
           chunk_.flags | kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0u)};
  for (std::size_t i = cv_stack_len_; i > 0; --i) {
    o = parent_output(cv_stack_[i - 1], o.chaining_value(), key_, flags_);
  }
  o.root_bytes(out);
}

Blake3::Digest Blake3::finalize() const {
  Digest d;
  finalize_xof(d);
  return d;
}

Blake3::Digest Blake3::hash(std::span<const std::uint8_t> input) { return Blake3().update(input).finalize(); }

Blake3::Digest Blake3::keyed_hash(std::span<const std::uint8_t, kKeyLen> key, std::span<const std::uint8_t> input) {
  return keyed(key).update(input).finalize();
}

Blake3::Digest Blake3::derive(std::string_view context, std::span<const std::uint8_t> key_material) {
  return derive_key(context).update(key_material).finalize();
}

}  // namespace common
