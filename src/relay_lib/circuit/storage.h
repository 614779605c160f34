// Circuit storage: the only way circuits enter and leave the circuit table. Insertion checks a
// path against the hop range, reuses an equal circuit instead of duplicating it, keeps the table
// within capacity by evicting the least valuable circuit the mode allows, and gives the new
// circuit a random id and a session slot; removal takes the circuit's session and health with it
// and frees its slot.
//
//   auto id = CircuitStorage::insert_circuit(manager, std::move(path), InsertMode::ReuseOrAdd);
//   if (!id) ...                                  // refused: see insert_circuit
//   CircuitStorage::remove_circuits_through_relay(manager, relay);
//   notify_state_change(manager);                 // removal does not announce itself
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "relay_lib/circuit/slot_number_pool.h"
#include "relay_lib/circuit/table.h"

namespace relay_lib::circuit {

class CircuitManager;

// The caller's intent for one insertion.
enum class InsertMode : std::uint8_t {
  Add = 0,         // insert; at capacity evict a restricted candidate first
  Replace = 1,     // always evict a restricted candidate first
  AddIfRoom = 2,   // insert below capacity, refuse at it
  ReuseOrAdd = 3,  // reuse a circuit with the same endpoints, else as Add but from every circuit
  Rotate = 4,      // always evict first, from every circuit
};

struct CircuitStorage {
  // The id of the inserted or reused circuit; none when refused: an invalid path (fewer than 2
  // hops, a hop after the owner that is no relay, a repeated identity), a relay-hop count outside
  // the hop range, AddIfRoom at capacity, no eviction candidate when the mode needs one, no free
  // session slot, or (with a warning) a poisoned insertion lock. Restricted candidates (Add,
  // Replace) have the new path's owner and more hops, and neither a route lease nor a
  // verification reservation holds them.
  static std::optional<std::string> insert_circuit(CircuitManager& manager, Path path, InsertMode mode);
  // The removed record; none for an unknown id. Frees the slot; does not raise topology_generation.
  static std::optional<CircuitRecord> remove_circuit(CircuitManager& manager, std::string_view id);
  // Removes every circuit whose first relay is `relay`; the number found.
  static std::size_t remove_circuits_through_relay(CircuitManager& manager, std::string_view relay);

  static std::size_t count_circuits(const CircuitManager& manager);
  static std::optional<std::string> find_by_endpoints(const CircuitManager& manager, std::string_view owner,
                                                      std::string_view terminal);
  static std::set<std::string> leased_circuits(CircuitManager& manager);
  static std::optional<std::string> select_eviction_victim(const CircuitManager& manager, const Path& path,
                                                           InsertMode mode, const std::set<std::string>& leased);
  // A freed slot (smallest first, whatever the limit), else the next fresh one below `limit`.
  static std::optional<std::uint32_t> allocate_slot(SlotNumberPool& state, std::uint64_t limit);
};

}  // namespace relay_lib::circuit
