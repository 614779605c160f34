// VpnRuntimeState: the one shared status record of the VPN runtime (phase, message, refusal
// reason, revision, descriptive texts, traffic counters, the host pairing state) with its one
// observer, called after every change with no lock held, and at most once per 250 ms for traffic.
//
//   auto state = status::VpnRuntimeState::create();
//   state->set_observer([&] { wake_daemon(); });          // called once at once
//   state->set_status_text(status::kRunning, "VPN running");
//   state->packets_sent.fetch_add(1); state->record_activity();
//   state->bind_home_dns(authorization);                 // an admitted Home device
//   auto stored = state->record_home_dns(authorization, observation);
//   auto snap = state->snapshot();
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/result.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/admission/home_authorization_view.h"
#include "mesh_vpn/userspace_gateway/home_dns.h"

namespace common::rt {
template <typename T>
class Watch;
class Notify;
}

namespace mesh_vpn::status {
class HostPairingState;
}
namespace mesh_vpn {
enum class HomeInternetStatus : std::uint8_t;
}

// The pairing configuration of the host pairing state: the pairing state directory.
namespace mesh_vpn::pairing_configuration {

// Replaces the pairing state directory; `State` "pairing state directory must be absolute" for a
// relative one, "pairing configuration lock failed" when its lock cannot be taken.
common::Result<void, VpnError> configure(status::HostPairingState& state, std::filesystem::path directory);

// A copy of the pairing state directory, none before one is configured; the lock is held only for
// the copy. `State` "pairing configuration lock failed" when the lock cannot be taken.
common::Result<std::optional<std::filesystem::path>, VpnError> lock(const status::HostPairingState& state);

}  // namespace mesh_vpn::pairing_configuration

namespace mesh_vpn::status {

// Phases and the names the host status document shows for them.
enum class Phase : std::uint8_t { Stopped, Starting, Running, Stopping, Error };
inline constexpr Phase kStopped = Phase::Stopped;
inline constexpr Phase kStarting = Phase::Starting;
inline constexpr Phase kRunning = Phase::Running;
inline constexpr Phase kStopping = Phase::Stopping;
inline constexpr Phase kError = Phase::Error;
std::string_view phase_name(Phase phase);  // "stopped" ... "error"

// A pending account-linking request, as the account-registration service stores it.
struct PendingAccountPairing {
  std::string display_name;
  std::string verification_code;
  std::array<std::uint8_t, 16> registration_id{};
  std::uint64_t expires_at = 0;                      // as received
  std::chrono::system_clock::time_point deadline{};  // local deadline
};

// The result of a completed account link, as the registration task records it.
struct LinkedAccount {
  std::string display_name;
  std::array<std::uint8_t, 16> host_id{};
  friend bool operator==(const LinkedAccount&, const LinkedAccount&) = default;
};

// The host pairing state: the pending account-linking request, the last completed link with
// the signal that wakes its readers, and the pairing configuration (the pairing state
// directory), each under its own mutex; lives as long as the record. Whoever touches both slots
// takes the linked slot first and releases it before the pending slot.
class HostPairingState {
 public:
  HostPairingState();
  ~HostPairingState();
  HostPairingState(const HostPairingState&) = delete;
  HostPairingState& operator=(const HostPairingState&) = delete;

  void set_pending_account_pairing(std::optional<PendingAccountPairing> request);
  // The request, when one is pending and its deadline lies strictly after `now`.
  std::optional<PendingAccountPairing> pending_account_pairing(std::chrono::system_clock::time_point now) const;
  // The request as it stands, whatever its deadline.
  std::optional<PendingAccountPairing> pending_account_pairing_slot() const;

  // Replaces the linked slot's content (wakes nobody: the caller wakes `changed()` once its
  // other steps are done).
  void set_linked_account(LinkedAccount account);
  // Takes the slot's content, leaving it empty.
  std::optional<LinkedAccount> take_linked_account();
  // Woken after a completed link is recorded; register a waiter before looking at the slot.
  common::rt::Notify& changed() const { return *changed_; }

 private:
  mutable std::mutex linked_mutex_;
  std::optional<LinkedAccount> linked_;
  std::unique_ptr<common::rt::Notify> changed_;
  friend common::Result<void, VpnError> pairing_configuration::configure(HostPairingState&, std::filesystem::path);
  friend common::Result<std::optional<std::filesystem::path>, VpnError> pairing_configuration::lock(
      const HostPairingState&);
  mutable std::mutex pending_mutex_;
  std::optional<PendingAccountPairing> pending_;
  mutable std::mutex configuration_mutex_;
  std::optional<std::filesystem::path> configuration_;
};

// What the snapshot shows of the Home DNS cell: the stored observation with its age advanced to
// the moment of the snapshot, and two values of the bound authorization.
struct HomeDnsView {
  // Its age: the stored age plus the time since it was stored.
  userspace_gateway::home_dns::HomeDnsObservation observation;
  std::array<std::uint8_t, 16> session_id{};
  std::uint64_t policy_generation = 0;
  friend bool operator==(const HomeDnsView&, const HomeDnsView&) = default;
};

struct VpnRuntimeSnapshot {
  Phase phase = kStopped;
  std::string message;
  std::optional<HomeRefusalReason> refusal_reason;
  std::uint64_t revision = 0;  // shown as `state_revision`
  std::string identity;
  std::string home_session_text;
  std::uint64_t relays = 0;
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_received = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t dropped_packets = 0;
  std::uint64_t file_transfer_frames_refused = 0;
  bool without_home_routes = false;
  // Present while the cell is bound to an authorization that is still current and holds an
  // observation.
  std::optional<HomeDnsView> home_dns;
};

class VpnRuntimeState {
 public:
  using Observer = std::function<void()>;
  using Clock = std::chrono::steady_clock;

  // Phase 0, "Ready", revision 0, everything else empty; `started_at` is now.
  static std::shared_ptr<VpnRuntimeState> create();
  explicit VpnRuntimeState(Clock::time_point started_at);

  // Installs, replaces or (with an empty function) removes the observer, enables traffic
  // notifications and calls the observer once.
  void set_observer(Observer observer);
  void notify_observer() const;

  // A change (phase, message byte for byte, or reason) advances the revision and notifies; an
  // unchanged status costs one lock and a comparison.
  void set_status(Phase phase, std::string message, std::optional<HomeRefusalReason> reason);
  void set_status_text(Phase phase, std::string_view text);
  // The error phase with the error's display text; the refusal reason of a HomeRejected error.
  void set_status_error(const VpnError& error);

  // Counts one dropped packet, then the throttled notification.
  void record_activity();
  // At most one observer call per 250 ms for all callers together, none before set_observer.
  void notify_activity();
  // As notify_activity, at `now` (for tests).
  void notify_activity_at(Clock::time_point now);

  void set_identity(std::string text);
  void set_home_session_text(std::string text);
  // Swaps the relay count; notifies when it changed.
  void set_relays(std::uint64_t count);
  // The number of seed relays of the run's engine; tells nobody.
  void set_seed_relay_count(std::uint64_t count) { seed_relays_.store(count); }
  std::uint64_t seed_relay_count() const { return seed_relays_.load(); }
  void set_without_home_routes(bool value);
  // The Home internet state a Home client's host last granted or refused (none before an answer,
  // or when the answer said nothing of it); notifies when it changed, and says whether it did.
  bool set_home_internet(std::optional<HomeInternetStatus> state);
  std::optional<HomeInternetStatus> home_internet() const;
  // Whether the relay network revoked this identity's access to the run (false until it says so).
  // The flag's watch lives as long as this record; storing the value it holds wakes nobody.
  void set_relay_revoked(bool revoked);
  std::shared_ptr<common::rt::Watch<bool>> watch_relay_revocation() const { return relay_revocation_; }
  // Whether the relay network's subscription assignment has arrived for this run: false from the
  // start of every run; while it is false and a relay is connected, no further relay attaches.
  void set_session_settled(bool value);
  bool session_settled() const;

  // The host id the product website did not recognise in the last host report, none once it
  // answers with a policy again. A change notifies; storing the value held changes nothing.
  void set_unrecognised_host(std::optional<std::array<std::uint8_t, 16>> host_id);
  std::optional<std::array<std::uint8_t, 16>> unrecognised_host() const;
  // The local deadline of the host policy in force for the status page (none: withdrawn), stored
  // with the instant of the call; notifies.
  struct HostPolicyState {
    std::optional<Clock::time_point> deadline;
    Clock::time_point recorded_at;
  };
  void set_host_policy_state(std::optional<Clock::time_point> deadline);
  std::optional<HostPolicyState> host_policy_state() const;

  // Binds the Home DNS cell to a current authorization (and the second handle that came with
  // it), dropping the binding and observation of any other authorization, and notifies; already
  // bound to it: nothing. The revalidation error otherwise, with nothing changed.
  common::Result<void, VpnError> bind_home_dns(
      std::shared_ptr<admission::home_authorization::HomeAuthorizationView> authorization,
      std::shared_ptr<const void> companion = nullptr);
  // Stores an observation of the bound authorization when it is newer (a larger sequence) than
  // the stored one and the authorization still takes observations; true when stored (then
  // notifies). `Security` "Home DNS telemetry authorization changed" when the cell is not bound
  // to this authorization; revalidation and consistency errors as they are.
  common::Result<bool, VpnError> record_home_dns(
      const std::shared_ptr<admission::home_authorization::HomeAuthorizationView>& authorization,
      const std::optional<userspace_gateway::home_dns::HomeDnsObservation>& observation);
  // As record_home_dns, with `now` as the instant of storing (for tests).
  common::Result<bool, VpnError> record_home_dns_at(
      const std::shared_ptr<admission::home_authorization::HomeAuthorizationView>& authorization,
      const std::optional<userspace_gateway::home_dns::HomeDnsObservation>& observation, Clock::time_point now);

  // Empties the Home DNS cell, clears texts, counters and the flag for a new run and notifies
  // once; status block, observer and pairing state are kept.
  void reset_for_run();
  VpnRuntimeSnapshot snapshot() const;
  // As snapshot, with the Home DNS age advanced to `now` (for tests).
  VpnRuntimeSnapshot snapshot_at(Clock::time_point now) const;

  const std::shared_ptr<HostPairingState>& host_pairing() const { return host_pairing_; }
  Clock::time_point started_at() const { return started_at_; }

  // Traffic counters, added to without locks by the packet paths.
  std::atomic<std::uint64_t> packets_sent{0};
  std::atomic<std::uint64_t> packets_received{0};
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint64_t> bytes_received{0};
  std::atomic<std::uint64_t> dropped_packets{0};
  std::atomic<std::uint64_t> file_transfer_frames_refused{0};

 private:
  struct StatusBlock {
    std::string message = "Ready";
    std::uint64_t revision = 0;
    std::optional<HomeRefusalReason> refusal_reason;
    Phase phase = kStopped;
  };

  struct StoredObservation {
    userspace_gateway::home_dns::HomeDnsObservation observation;
    Clock::time_point stored_at;
  };
  struct HomeDnsBinding {
    std::shared_ptr<admission::home_authorization::HomeAuthorizationView> authorization;
    std::shared_ptr<const void> companion;
    std::optional<StoredObservation> observation;
  };

  const Clock::time_point started_at_;
  const std::shared_ptr<HostPairingState> host_pairing_;
  mutable std::shared_mutex home_dns_mutex_;
  std::optional<HomeDnsBinding> home_dns_;
  mutable std::shared_mutex status_mutex_;
  StatusBlock status_;
  mutable std::shared_mutex identity_mutex_;
  std::string identity_;
  mutable std::shared_mutex home_session_mutex_;
  std::string home_session_text_;
  std::atomic<std::uint64_t> relays_{0};
  mutable std::shared_mutex host_report_mutex_;
  std::optional<std::array<std::uint8_t, 16>> unrecognised_host_;
  std::optional<HostPolicyState> host_policy_state_;
  std::atomic<std::uint64_t> seed_relays_{0};
  mutable std::shared_mutex observer_mutex_;
  std::shared_ptr<const Observer> observer_;
  std::atomic<std::uint64_t> last_notified_us_{0};
  std::atomic<bool> without_home_routes_{false};
  std::atomic<int> home_internet_{-1};  // the status's value, -1: none
  mutable std::shared_mutex settled_mutex_;
  bool session_settled_ = false;
  std::atomic<bool> activity_notify_{false};
  std::shared_ptr<common::rt::Watch<bool>> relay_revocation_;
};

}  // namespace mesh_vpn::status

