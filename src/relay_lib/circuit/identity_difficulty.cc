#include "relay_lib/circuit/identity_difficulty.h"

#include <algorithm>
#include <limits>

#include "common/log.h"
#include "common/result.h"
#include "relay_lib/circuit/manager.h"
#include "relay_lib/pow/controller.h"

namespace relay_lib::circuit::identity_difficulty {
namespace {

constexpr std::string_view kTarget = "relay_lib::circuit::identity_difficulty";
constexpr std::uint32_t kResetQuantum = std::numeric_limits<std::uint32_t>::max();
constexpr std::string_view kCapacityText = "per-identity difficulty capacity for this relay is exhausted";

using Error = relay_lib::circuit::AssignmentInstallError;

std::unexpected<Error> out_of_order(std::uint64_t generation, std::uint64_t adopted) {
  return std::unexpected(Error{.kind = Error::Kind::Stale, .received = generation, .adopted = adopted});
}
std::unexpected<Error> superseded() { return std::unexpected(Error{Error::Kind::Superseded}); }
std::unexpected<Error> install_failed(std::string text) {
  return std::unexpected(Error{.kind = Error::Kind::Unavailable, .detail = std::move(text)});
}

// The table step of apply and reset, under one hold of the relay's table (created when missing):
// refuses an older epoch, an older generation of the same epoch and a new identity beyond the
// relay's capacity; else stores the entry. Whether the entry is new or changed.
common::Result<bool, Error> store_entry(CircuitManager& m, std::string_view relay, std::string_view identity,
                                       const IdentityDifficultyEntry& entry) {
  auto stored = m.identity_difficulty->upsert(
      std::string(relay), [] { return IdentityTable{}; },
      [&](IdentityTable& table) -> common::Result<bool, Error> {
        auto it = table.find(identity);
        bool changed = true;
        if (it != table.end()) {
          const IdentityDifficultyEntry& old = it->second;
          if (entry.epoch < old.epoch) return superseded();
          if (entry.epoch == old.epoch && entry.generation < old.generation) return out_of_order(entry.generation, old.generation);
          changed = old.difficulty != entry.difficulty || old.work_quantum != entry.work_quantum;
          it->second = entry;
        } else {
          if (table.size() >= kMaxIdentitiesPerRelay) return install_failed(std::string(kCapacityText));
          table.emplace(std::string(identity), entry);
        }
        return changed;
      });
  // A route check kept for the identity is made again with what the relay now asks of it.
  if (stored && *stored) m.note_route_change();
  return stored;
}

}  // namespace

common::Result<void, std::string> set_relay_difficulty(CircuitManager& manager, std::string_view relay,
                                                       const pow::difficulty::Difficulty& difficulty,
                                                       std::uint32_t work_quantum) {
  auto& relay_difficulty_policies = manager.relay_difficulty_policies;
  if (auto valid = difficulty.validate(); !valid) return std::unexpected(std::move(valid.error()));
  if (work_quantum == 0) return std::unexpected(std::string("relay difficulty work quantum must be greater than zero"));
  if (!relay_difficulty_policies->contains(relay) &&
      relay_difficulty_policies->size() >= manager.settings().circuit_target)
    return std::unexpected(std::string("relay difficulty policy capacity is exhausted"));
  RelayDifficultyPolicy policy{.work_quantum = work_quantum, .difficulty = difficulty};
  auto old = relay_difficulty_policies->insert(std::string(relay), policy);
  if (!old || *old != policy) manager.quality_changed();
  manager.circuits->for_each_mut([&](const std::string&, CircuitRecord& r) {
    if (r.path.size() >= 2 && r.path[1].identity == relay) r.difficulty = difficulty;
  });
  return {};
}

common::Result<void, Error> apply(CircuitManager& manager, std::string_view relay, std::string_view identity,
                                  std::uint64_t epoch, const schema::bandwidth_assignment::Assignment& assignment) {
  bool stale_epoch = false;
  std::optional<std::uint64_t> adopted;
  manager.identity_difficulty->with(relay, [&](const IdentityTable& table) {
    if (auto it = table.find(identity); it != table.end()) {
      if (epoch < it->second.epoch) stale_epoch = true;
      else if (epoch == it->second.epoch && assignment.generation < it->second.generation) adopted = it->second.generation;
    }
  });
  if (!stale_epoch && adopted) return out_of_order(assignment.generation, *adopted);
  if (auto checked = schema::bandwidth_assignment::check_assignment(assignment); !checked) {
    (void)release(manager, relay, identity, epoch);
    return std::unexpected(Error{.kind = Error::Kind::OutOfBounds, .policy = std::move(checked.error())});
  }
  if (stale_epoch) return superseded();
  auto stored = store_entry(manager, relay, identity,
                            {.generation = assignment.generation, .epoch = epoch,
                             .work_quantum = assignment.work_quantum_bytes, .difficulty = assignment.difficulty});
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (auto set = set_relay_difficulty(manager, relay, assignment.difficulty, assignment.work_quantum_bytes); !set)
    return install_failed(std::move(set.error()));
  if (*stored) manager.quality_changed();
  return {};
}

common::Result<void, Error> reset(CircuitManager& manager, std::string_view relay, std::string_view identity,
                                  std::uint64_t epoch) {
  const auto fallback = pow::controller::default_difficulty();
  // A reset is generation 0 of its epoch: any adopted generation of that epoch is newer.
  auto stored = store_entry(manager, relay, identity,
                            {.generation = 0, .epoch = epoch, .work_quantum = kResetQuantum, .difficulty = fallback});
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (auto set = set_relay_difficulty(manager, relay, fallback, kResetQuantum); !set)
    return install_failed(std::move(set.error()));
  return {};
}

bool release(CircuitManager& manager, std::string_view relay, std::string_view identity, std::uint64_t epoch) {
  IdentityDemands& demands = *manager.identity_difficulty;
  bool removed = false;
  bool table_gone = false;
  std::optional<IdentityDifficultyEntry> fallback;
  // Under one hold of the shard: the entry goes, an emptied table goes, else the newest entry left.
  bool had_table = demands.with_mut(relay, [&](IdentityTable& table) {
    if (auto it = table.find(identity); it != table.end() && it->second.epoch == epoch) {
      table.erase(it);
      removed = true;
    }
    if (table.empty()) {
      table_gone = true;
      return;
    }
    if (!removed) return;
    for (const auto& [name, entry] : table)
      if (!fallback || std::pair(entry.epoch, entry.generation) >= std::pair(fallback->epoch, fallback->generation))
        fallback = entry;
  });
  if (removed) manager.quality_changed();
  if (!had_table || table_gone) {
    if (table_gone) (void)demands.remove_if(relay, [](const IdentityTable& t) { return t.empty(); });
    if (manager.relay_difficulty_policies->remove(relay)) manager.quality_changed();
    return true;
  }
  if (fallback) {
    if (auto set = set_relay_difficulty(manager, relay, fallback->difficulty, fallback->work_quantum); !set)
      common::log::warn(kTarget, "remaining identity policy could not refresh the relay fallback", {{"error", set.error()}});
  }
  return false;
}

std::uint64_t next_registration(CircuitManager& manager) {
  return manager.identity_difficulty->registration_counter.fetch_add(1, std::memory_order_relaxed);
}

pow::difficulty::Difficulty relay_difficulty(const CircuitManager& manager, std::string_view relay) {
  auto policy = manager.relay_difficulty_policies->get(relay);
  return policy ? policy->difficulty : pow::controller::default_difficulty();
}

std::optional<RelayDifficultyPolicy> difficulty_for(const CircuitManager& manager, std::string_view relay,
                                                    std::string_view source) {
  std::optional<RelayDifficultyPolicy> found;
  manager.identity_difficulty->with(relay, [&](const IdentityTable& entries) {
    if (auto it = entries.find(source); it != entries.end())
      found = RelayDifficultyPolicy{it->second.work_quantum, it->second.difficulty};
  });
  if (found) return found;
  return manager.relay_difficulty_policies->get(relay);
}

}  // namespace relay_lib::circuit::identity_difficulty
