#include "relay_lib/pow/hashing.h"

#include <argon2.h>

#include <bit>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "common/result.h"
#include "relay_lib/pow/computation.h"

namespace relay_lib::pow::hashing {
namespace {

// The context string of the express hasher; every miner and verifier uses the same one.
constexpr std::string_view kExpressContext = "vantorlink 2026-12 express proof-of-work block challenge";
static_assert(kExpressContext.size() == 56);

constexpr std::size_t kBlockBytes = 1024;
constexpr std::uint64_t kMaxNonce = std::numeric_limits<std::uint64_t>::max();

std::uint32_t zero_bits_of_byte(std::uint8_t b) { return static_cast<std::uint32_t>(std::countl_zero(b)); }

// libargon2 asks for its block memory through a callback without user data; the job that is
// hashing on this thread lends its buffer through this pointer for the duration of the call.
thread_local std::uint8_t* lent_memory = nullptr;
thread_local std::size_t lent_size = 0;

int lend_memory(std::uint8_t** memory, std::size_t bytes) {
  *memory = bytes <= lent_size ? lent_memory : nullptr;
  return *memory ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}

void return_memory(std::uint8_t*, std::size_t) {}

std::string argon2_text(int code) { return argon2_error_message(code); }

// The Argon2 standard minimums, checked before a job starts.
int parameter_error(const Difficulty& d) {
  if (d.hash_len_chars < ARGON2_MIN_OUTLEN) return ARGON2_OUTPUT_TOO_SHORT;
  if (d.hash_len_chars > 32) return ARGON2_OUTPUT_TOO_LONG;
  if (d.t_cost < ARGON2_MIN_TIME) return ARGON2_TIME_TOO_SMALL;
  if (d.p_cost < ARGON2_MIN_LANES) return ARGON2_LANES_TOO_FEW;
  if (d.m_cost < ARGON2_MIN_MEMORY || d.m_cost < 8u * d.p_cost) return ARGON2_MEMORY_TOO_LITTLE;
  return ARGON2_OK;
}

}  // namespace

const common::Blake3& express_hasher() {
  static const common::Blake3 hasher = common::Blake3::derive_key(kExpressContext);
  return hasher;
}

std::uint32_t zero_bits_from_first(std::span<const std::uint8_t> digest) {
  std::uint32_t bits = 0;
  for (auto b : digest) {
    if (b != 0) return bits + zero_bits_of_byte(b);
    bits += 8;
  }
  return bits;
}

std::uint32_t zero_bits_from_last(std::span<const std::uint8_t> digest) {
  std::uint32_t bits = 0;
  for (auto it = digest.rbegin(); it != digest.rend(); ++it) {
    if (*it != 0) return bits + zero_bits_of_byte(*it);
    bits += 8;
  }
  return bits;
}

common::Blake3::Digest express_digest(const Challenge& key, std::uint64_t nonce) {
  std::array<std::uint8_t, 8> le;
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(nonce >> (8 * i));
  return common::Blake3::keyed_hash(key, le);
}

Argon2Context::Argon2Context(const Difficulty& difficulty) : difficulty_(difficulty) {}

Argon2Context::~Argon2Context() { std::free(large_); }

common::Result<std::unique_ptr<Argon2Context>, std::string> Argon2Context::create(const Difficulty& difficulty) {
  if (int code = parameter_error(difficulty); code != ARGON2_OK)
    return std::unexpected("invalid Argon2 parameters: " + argon2_text(code));
  std::unique_ptr<Argon2Context> context(new Argon2Context(difficulty));
  // As the standard does: the memory is rounded down to a whole number of 4 blocks per lane.
  std::size_t per_round = 4u * difficulty.p_cost;
  std::size_t blocks = difficulty.m_cost / per_round * per_round;
  context->memory_bytes_ = blocks * kBlockBytes;
  if (context->memory_bytes_ > context->small_.size()) {
    context->large_ = static_cast<std::uint8_t*>(std::aligned_alloc(64, context->memory_bytes_));
    if (!context->large_) return std::unexpected("invalid Argon2 parameters: " + argon2_text(ARGON2_MEMORY_ALLOCATION_ERROR));
  }
  return context;
}

namespace {
std::atomic<std::uint64_t> argon2_count{0};
}  // namespace

std::uint64_t argon2_evaluations() { return argon2_count.load(std::memory_order_relaxed); }

common::Result<std::span<const std::uint8_t>, std::string> argon2_digest(Argon2Context& context,
                                                                        std::span<const std::uint8_t> candidate) {
  auto salt_digest = common::Blake3::hash(candidate);
  const Difficulty& d = context.difficulty_;
  argon2_context ctx{};
  ctx.out = context.out_.data();
  ctx.outlen = d.hash_len_chars;
  // libargon2 only reads the password; its interface is not const-correct.
  ctx.pwd = const_cast<std::uint8_t*>(candidate.data());
  ctx.pwdlen = static_cast<std::uint32_t>(candidate.size());
  ctx.salt = salt_digest.data();
  ctx.saltlen = 16;
  ctx.t_cost = d.t_cost;
  ctx.m_cost = d.m_cost;
  ctx.lanes = d.p_cost;
  ctx.threads = 1;  // the digest does not depend on it, and one thread spawns nothing per try
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = lend_memory;
  ctx.free_cbk = return_memory;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  lent_memory = context.large_ ? context.large_ : context.small_.data();
  lent_size = context.memory_bytes_;
  int rc = argon2_ctx(&ctx, Argon2_d);
  argon2_count.fetch_add(1, std::memory_order_relaxed);
  lent_memory = nullptr;
  lent_size = 0;
  if (rc != ARGON2_OK) return std::unexpected("Argon2 hashing failed: " + argon2_text(rc));
  return std::span<const std::uint8_t>(context.out_.data(), d.hash_len_chars);
}

common::Result<std::uint64_t, MiningFailure> mine_express(std::uint32_t n_bits, const Challenge& key, std::uint64_t start,
                                                         const std::atomic<bool>& abandon) {
  std::uint64_t nonce = start;
  while (!abandon.load(std::memory_order_relaxed)) {
    if (zero_bits_from_first(express_digest(key, nonce)) >= n_bits) return nonce;
    if (nonce == kMaxNonce) return std::unexpected(MiningFailure{"proof-of-work nonce space exhausted", nonce});
    ++nonce;
  }
  return std::unexpected(MiningFailure{"proof-of-work mining was abandoned", nonce});
}

common::Result<std::uint64_t, MiningFailure> mine_argon2(const Difficulty& difficulty, const Challenge& challenge,
                                                        std::uint64_t start, const std::atomic<bool>& abandon,
                                                        std::uint64_t* attempts) {
  if (difficulty.express) return std::unexpected(MiningFailure{"Argon2 hashing requires normal proof-of-work mode", start});
  if (auto ok = difficulty.validate(); !ok) return std::unexpected(MiningFailure{std::move(ok.error()), start});
  auto context = Argon2Context::create(difficulty);
  if (!context) return std::unexpected(MiningFailure{std::move(context.error()), start});
  computation::Scratch scratch;
  std::uint64_t nonce = start;
  while (!abandon.load(std::memory_order_relaxed)) {
    auto digest = argon2_digest(**context, computation::candidate(challenge, nonce, scratch));
    if (attempts) ++*attempts;
    if (!digest) return std::unexpected(MiningFailure{std::move(digest.error()), nonce});
    if (zero_bits_from_last(*digest) >= difficulty.n_bits) return nonce;
    if (nonce == kMaxNonce) return std::unexpected(MiningFailure{"proof-of-work nonce space exhausted", nonce});
    ++nonce;
  }
  return std::unexpected(MiningFailure{"proof-of-work mining was abandoned", nonce});
}

bool verify_work(const WorkInput& input, std::uint64_t nonce) {
  const Difficulty& d = input.difficulty;
  if (!d.validate()) return false;
  if (d.express) return zero_bits_from_first(express_digest(input.challenge, nonce)) >= d.n_bits;
  auto context = Argon2Context::create(d);
  if (!context) return false;
  computation::Scratch scratch;
  auto digest = argon2_digest(**context, computation::candidate(input.challenge, nonce, scratch));
  return digest && zero_bits_from_last(*digest) >= d.n_bits;
}

}  // namespace relay_lib::pow::hashing
