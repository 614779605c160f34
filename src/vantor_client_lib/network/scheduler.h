// The network scheduler: the one background task of a network manager that decides when relays
// are dialled, circuits re-verified, pending deliveries swept and retried and the application told
// that an identity is connected. It wakes on its periodic tick, on the manager's and the circuit
// manager's change signals and on four computed deadlines, and runs one unit of work at a time.
//
//   manager->start_scheduler();   // spawns run(manager, manager->relay_config) in the manager's task set
//
// The policy is `SchedulerState`, a machine that takes `now` and answers what is due; `run` is the
// thin loop that waits for the first due event and does the work over the manager. It holds the
// manager weakly and ends quietly when the manager is gone or stopping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/duration.h"
#include "common/instant.h"
#include "relay_lib/config/network_config.h"

namespace vantor_client_lib::network {
class NetworkManager;
}

namespace vantor_client_lib::network::scheduler {

// The scheduler's periods: the discovery tick, the first ping's delay and the ping interval (whole
// seconds; an interval of 0 pings once), and the steady tick once relays and circuits exist. A
// tick period of 0 counts as 1 s.
struct Timing {
  std::uint64_t maintenance_interval_secs = 5;
  std::uint64_t first_ping_delay_secs = 15;
  std::uint64_t ping_interval_secs = 300;
  common::Duration steady_interval = common::Duration::from_secs(1);
};
Timing timing_of(const relay_lib::config::NetworkConfig& config, common::Duration steady_interval);

inline constexpr common::Duration kTickFloor = common::Duration::from_secs(1);
inline constexpr common::Duration kCircuitWorkFloor = common::Duration::from_millis(50);
inline constexpr std::uint64_t kMinCircuits = 3;
inline constexpr std::uint64_t kDiscoveryReportEvery = 10;

// The events the loop waits for, by their number in the poll rotation.
enum class Event : std::uint8_t {
  Shutdown = 0,
  Tick = 1,
  RelayMaintenance = 2,
  MaintenanceRequest = 3,
  CircuitHealth = 4,
  Schedule = 5,
  RouteAvailable = 6,
  CircuitDeadline = 7,
  DeferredDeadline = 8,
  RelayDeadline = 9,
  DeliveryDeadline = 10,
};
inline constexpr std::size_t kEvents = 11;

// What an event asks of the loop.
enum class Action : std::uint8_t { Stop, Tick, Nothing, DeliveryWork, CircuitWork };

class SchedulerState {
 public:
  SchedulerState(common::Instant started_at, Timing timing);

  // The action of `event` at `now` (MaintenanceRequest and CircuitHealth: a tick when none ran in
  // the last second, else one promised for then; RelayMaintenance forgets the relay back-off).
  Action on_event(Event event, common::Instant now);

  // The deadlines of the next wait, from the circuit manager's and the pending table's.
  struct Deadlines {
    common::Instant tick;
    std::optional<common::Instant> circuit, deferred, relay, delivery;
  };
  Deadlines deadlines(common::Instant now, std::optional<common::Instant> circuit_due,
                      std::optional<common::Instant> delivery_due) const;

  // A tick begins: counted, stamped, the promised one dropped; the tick timer moves past `now`.
  void begin_tick(common::Instant now);
  // Whether relays are to be dialled now (then the attempt is stamped), given whether an identity
  // is registered and the connected and target counts; the back-off is 5 s at 0 connected, else
  // 60 s.
  bool relay_attempt_due(common::Instant now, bool any_identity, std::size_t connected, std::size_t target);
  // Whether the ping cycle is due; `pinged` stamps it.
  bool ping_due(common::Instant now) const;
  void pinged(common::Instant now) { last_ping_ = now; }
  bool discovery_report_due(std::size_t relays, std::size_t target, std::size_t circuits) const;
  void circuit_work(common::Instant now) { last_circuit_work_ = now; }
  // After a tick: the period becomes the steady interval once `ready`, the discovery one when not.
  void settle_period(common::Instant now, bool ready);
  bool take_health_retry();

  // The identities to tell that they are connected: `connected` holds each registered identity
  // (sorted) with whether it is connected now. An identity leaves the reported set when it is not
  // connected or no longer registered; `mark_reported` enters it once its report was queued.
  std::vector<std::string> unreported(const std::vector<std::pair<std::string, bool>>& connected);
  void mark_reported(const std::string& identity) { reported_.insert(identity); }

  std::uint64_t tick_count() const { return tick_count_; }
  common::Duration tick_period() const { return period_; }
  bool steady() const { return steady_; }
  std::optional<common::Instant> next_relay_attempt() const { return next_relay_attempt_; }

 private:
  common::Duration discovery_period() const;
  bool tick_soon(common::Instant now);

  common::Instant started_at_;
  Timing timing_;
  common::Duration period_;
  common::Instant next_tick_;
  std::optional<common::Instant> last_relay_attempt_, next_relay_attempt_, last_tick_, deferred_tick_, last_ping_,
      last_circuit_work_;
  std::set<std::string> reported_;
  std::uint64_t tick_count_ = 0;
  bool steady_ = false;
  bool health_retry_ = false;
};

boost::asio::awaitable<void> run(std::weak_ptr<NetworkManager> manager,
                                 std::shared_ptr<const relay_lib::config::NetworkConfig> relay_config);

// Spawns `task` in the manager's task set that the stop order aborts (begun only after the set's
// lock is given up, so that it may itself spawn there).
void spawn_owned(NetworkManager& manager, boost::asio::awaitable<void> task);

// One relay's dial: "Connecting to relay: <key>...", and "Connection to <key> failed or backed
// off" when nothing was connected.
boost::asio::awaitable<void> connect_relay(std::string relay, std::shared_ptr<NetworkManager> manager);

}  // namespace vantor_client_lib::network::scheduler
