/*
 * Turns a relay policy and a payload size into proof-of-work parameters. target_for counts the
 * payload's work units, then either raises the express bit count or scales the policy's work for
 * the Argon2 search, which scores a small grid of candidates and keeps the best. The policy map is
 * separate: a shared mutex guards it, and target_for takes its policy as an argument instead of
 * reading the map.
 */
#include "relay_lib/pow/controller.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "common/result.h"

namespace relay_lib::pow::controller {
namespace {

constexpr double kMaximumMultiplier = 1'000'000'000'000.0;
constexpr std::uint32_t kMaxTCost = 10'000;
constexpr std::uint32_t kMaxMCost = 32'768;

double work_of(const Difficulty& d) { return static_cast<double>(d.work()); }

// 2^n_bits as a double; 128 bits and more count as 2^128.
double power_of_two_bits(std::uint8_t n_bits) { return std::ldexp(1.0, std::min<int>(n_bits, 128)); }

// ⌈log2(2^n_bits × factor)⌉ within 1..32.
std::uint8_t express_bits(std::uint8_t n_bits, double factor) {
  // With n_bits 5 and factor 3 this is log2(96), about 6.58, rounded up to 7 so that the work does
  // not fall below the product until the clamp at 32.
  double n = std::ceil(std::log2(power_of_two_bits(n_bits) * factor));
  return static_cast<std::uint8_t>(std::clamp(n, 1.0, 32.0));
}

Difficulty express_with_bits(std::uint8_t n_bits) {
  Difficulty d = default_difficulty();
  d.n_bits = n_bits;
  return d;
}

std::uint8_t preferred_parallelism(double m) { return m < 12'288 ? 1 : m < 24'576 ? 2 : 4; }

Difficulty search_argon2(double f, const Difficulty& template_difficulty) {
  const double w = work_of(template_difficulty) * f;
  // The preferred bit count grows by one for each sixteenfold rise of f. For f = 4,096 and
  // template work 16, c is 4; n = 4 leaves iw = 4,096, mem = 512 and t0 = 8, and 512 × 8 × 16
  // meets the target of 65,536 exactly, so that candidate scores 0.
  const double c = std::clamp(1.0 + std::max(std::log2(f), 0.0) / 4.0, 1.0, 16.0);
  const double d = std::round(c);
  Difficulty best{.express = false, .t_cost = 1, .m_cost = 8, .p_cost = 1, .n_bits = 1, .hash_len_chars = 32,
                  .compression_level = 9, .compression_type = 0};
  double best_score = std::numeric_limits<double>::max();
  for (int i = -2; i <= 2; ++i) {
    double n = i + d;
    if (n < 2) n = 1;
    if (n > 16) n = 16;
    const double h = std::ldexp(1.0, static_cast<int>(n));
    const double iw = w / h;
    // Below 8 the memory floor alone would overshoot the target.
    if (iw < 8) continue;
    const double mem = std::clamp(std::sqrt(64.0 * iw), 8.0, static_cast<double>(kMaxMCost));
    const double k = std::max(iw / mem, 1.0);
    const double t0 = std::clamp(std::round(k), 1.0, static_cast<double>(kMaxTCost));
    const std::uint8_t preferred = preferred_parallelism(std::round(mem));
    const double spread = std::abs(n - c) * 0.0625;
    const double n_penalty = spread * spread;
    for (int j = -4; j <= 4; ++j) {
      double t = j + t0;
      if (t < 2) t = 1;
      if (t > kMaxTCost) t = kMaxTCost;
      const double m_exact = std::round(iw / t);
      const std::uint32_t m = m_exact >= 4'294'967'295.0 ? std::numeric_limits<std::uint32_t>::max()
                                                          : static_cast<std::uint32_t>(m_exact);
      // Both thresholds lie under kMaxMCost, so capping the memory afterwards does not change p.
      const std::uint8_t p = m < 12'288 ? 1 : m < 24'576 ? 2 : 4;
      std::uint32_t m_cost = m >= 9 ? m : 8;
      if (m_cost < 8u * p) continue;
      m_cost = std::min(m_cost, kMaxMCost);
      const double mc = m_cost;
      // Accuracy dominates: missing the target by 1% costs 100, while an n two away from c costs
      // about 0.016, so the other terms only decide between candidates of nearly equal work.
      const double accuracy = w <= 0 ? 0.0 : std::abs(mc * t * h - w) / w * 10'000.0;
      const double shape = (std::abs(std::log(mc / mem)) + std::abs(std::log(t / k))) * 0.01;
      const double score = accuracy + n_penalty + shape + std::abs(static_cast<double>(p) - preferred) * 0.002;
      // The strict comparison keeps the first of equal scores, so the loop order is part of the
      // result.
      if (score < best_score) {
        best_score = score;
        best.t_cost = static_cast<std::uint32_t>(t);
        best.m_cost = m_cost;
        best.p_cost = p;
        best.n_bits = static_cast<std::uint8_t>(n);
      }
    }
  }
  return best;
}

}  // namespace

Difficulty default_difficulty() {
  return {.express = true, .t_cost = 1, .m_cost = 8, .p_cost = 1, .n_bits = 1, .hash_len_chars = 32,
          .compression_level = 0, .compression_type = 0};
}

Difficulty argon2_template() {
  Difficulty d = default_difficulty();
  d.express = false;
  return d;
}

Difficulty DifficultyController::difficulty_for_work(double multiplier, const Difficulty& template_difficulty) {
  const double f = multiplier > 1.0 ? multiplier : 1.0;  // not-a-number counts as 1 too
  if (template_difficulty.express) return express_with_bits(express_bits(template_difficulty.n_bits, f));
  return search_argon2(f, template_difficulty);
}

const Difficulty& DifficultyController::maximum_difficulty() {
  static const Difficulty maximum = difficulty_for_work(kMaximumMultiplier, argon2_template());
  return maximum;
}

Difficulty DifficultyController::target_for(const Difficulty& requested, const Difficulty& policy,
                                            std::uint32_t work_quantum, std::uint64_t bytes) {
  // Every stored policy has a non-zero quantum; a zero one is read as one byte per unit.
  const std::uint64_t quantum = std::max<std::uint64_t>(work_quantum, 1);
  const std::uint64_t payload = std::max<std::uint64_t>(bytes, 1);
  // Rounds up without forming payload + quantum, which could overflow: 1,000 bytes at quantum 300
  // give 3 + 1 = 4 units.
  const double q = static_cast<double>(payload / quantum + (payload % quantum != 0 ? 1 : 0));
  if (policy.express) {
    std::uint8_t n = express_bits(policy.n_bits, q);
    if (requested.express) n = std::max(n, requested.n_bits);
    return express_with_bits(n);
  }
  // The template's work is 16, so the factor 1/16 makes the search aim at policy work times q:
  // work 64 and q 4 give multiplier 16 and target 256.
  const double multiplier = work_of(policy) * 0.0625 * q;
  Difficulty local = difficulty_for_work(multiplier, argon2_template());
  if (requested.express) return local;
  return work_of(local) > work_of(requested) ? local : requested;
}

common::Result<void, std::string> DifficultyController::set_relay_policy(std::string_view relay, const Difficulty& d,
                                                                        std::uint32_t work_quantum) {
  if (auto valid = d.validate(); !valid) return std::unexpected(std::move(valid.error()));
  if (work_quantum == 0) return std::unexpected(std::string("relay work quantum must be greater than zero"));
  // Both checks come before the lock, so a rejected policy leaves the stored one unchanged.
  std::unique_lock lock(mutex_);
  policies_.insert_or_assign(std::string(relay), Policy{d, work_quantum});
  return {};
}

void DifficultyController::remove_relay_policy(std::string_view relay) {
  std::unique_lock lock(mutex_);
  if (auto it = policies_.find(relay); it != policies_.end()) policies_.erase(it);
}

Difficulty DifficultyController::relay_policy(std::string_view relay) const {
  std::shared_lock lock(mutex_);
  auto it = policies_.find(relay);
  // The difficulty is returned by value, so it stays usable after the lock is released.
  return it == policies_.end() ? default_difficulty() : it->second.difficulty;
}

}  // namespace relay_lib::pow::controller
