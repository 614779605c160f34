// Host reporting: a Home host linked to an account tells the product website its display name and
// the devices it has approved; the website answers with the host policy (the devices it confirms,
// whether relays are still pending, until when the answer holds), which becomes the admission
// rule of the run and is published for device enrollment.
//
//   host_reporting::HostReportingClient client = host_reporting::client_of(*runtime, *config.ostrevane);
//   host_reporting::follow_up::LastPolicy last;
//   auto outcome = co_await host_reporting::report_host(client, *admission, *status, last);   // one report
//   co_await host_reporting::run(client, admission, token, status);   // the loop of a Home host's run
//
// Include only in Asio users: the reports and the loop are coroutines.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/cancellation.h"
#include "common/uuid.h"
#include "mesh_vpn/config/app_config.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/mesh/host_reporting/report_state.h"
#include "mesh_vpn/storage/identity.h"

namespace mesh_vpn::admission {
class AdmissionState;
}
namespace mesh_vpn::home_runtime {
class DeviceRegistry;
class HomeHostRuntime;
}
namespace mesh_vpn::host_pairing::website_client {
class WebsiteClient;
struct Response;
}
namespace mesh_vpn::status {
class VpnRuntimeState;
}

namespace mesh_vpn::mesh::host_reporting {

// The reporting context of a linked Home host.
struct HostReportingClient {
  std::string display_name;
  common::uuid::Uuid host_id{};
  std::shared_ptr<host_pairing::website_client::WebsiteClient> http;
  std::string origin;         // the product website origin: the proof's audience
  std::string host_identity;  // identity text of `signing_key`
  storage::identity::SigningKey signing_key;
  std::shared_ptr<home_runtime::DeviceRegistry> registry;
  std::shared_ptr<ReportStateChannel> report_state;
  // The wall clock the report's time and the policy's expiry are read on.
  std::function<std::chrono::system_clock::time_point()> wall_clock = [] { return std::chrono::system_clock::now(); };
};

// The context of the runtime's website client, registry and report channel for the account link.
HostReportingClient client_of(const home_runtime::HomeHostRuntime& runtime, const config::OstrevaneHostConfig& link);

enum class HostReportOutcome : std::uint8_t {
  Settled,   // the policy was applied and is in force
  FollowUp,  // applied, but pending (or expired on arrival)
  Stale,     // the registry changed while the report ran: nothing applied or published
};

inline constexpr std::size_t kMaxReportedDevices = 128;
inline constexpr std::size_t kMaxPolicyResponse = 65536;

namespace follow_up {

// What the loop last logged of the policy.
struct PolicySummary {
  std::size_t allowed = 0;
  bool in_force = false;
  bool pending = false;
  friend bool operator==(const PolicySummary&, const PolicySummary&) = default;
};
struct LastPolicy {
  std::optional<PolicySummary> summary;  // none: nothing accepted yet, or withdrawn
  bool withdrawn = false;
};

// DEBUG "Ostrevane host policy unchanged" when `next` equals the last summary, else stores it and
// INFO "Ostrevane host policy updated" with the revision and the summary's fields.
void record_policy(LastPolicy& last, std::uint64_t revision, const PolicySummary& next);
// WARN "Ostrevane host policy withdrawn until the website answers again", once per withdrawal
// (nothing before the first accepted policy).
void record_withdrawn(LastPolicy& last);

}  // namespace follow_up

// The body of a policy answer, at most kMaxPolicyResponse bytes: `Security` "Ostrevane host
// policy response is too large" (a larger Content-Length is refused before any byte is read).
common::Result<std::string, VpnError> read_policy_response(const host_pairing::website_client::Response& response);

// One report, from the registry's view to the applied answer (see the header comment). Failures
// are `State` texts ("Ostrevane host report request failed", "Ostrevane does not recognise this
// host", "Ostrevane host report returned HTTP 503 Service Unavailable", ...) or the policy
// checks' `Security` texts; each is logged as WARN "Ostrevane website did not accept the host
// report" and, unless the website refused a device identity while a device is pending, withdraws
// the policy.
boost::asio::awaitable<common::Result<HostReportOutcome, VpnError>> report_host(const HostReportingClient& client,
                                                                                admission::AdmissionState& admission,
                                                                                status::VpnRuntimeState& runtime,
                                                                                follow_up::LastPolicy& last);

inline constexpr std::chrono::seconds kFirstDelay{5};
inline constexpr std::chrono::seconds kLongestDelay{60};
inline constexpr std::chrono::seconds kSettledInterval{60};
inline constexpr std::chrono::seconds kChangeDebounce{5};

// Reports at once, again when the registry changes (at once) or admission changes (within 5 s),
// every 60 s while settled, after 5, 10, 20, 40, 60 ... s while pending, and after a growing
// pause (5 s doubling to 60 s) after failures, which it logs as WARN "Ostrevane host report
// failed". Ends when the token is cancelled (a report under way is finished first). Its waits
// are on the admission state's clock.
boost::asio::awaitable<common::Result<void, VpnError>> run(HostReportingClient client,
                                                          std::shared_ptr<admission::AdmissionState> admission,
                                                          common::rt::CancellationToken token,
                                                          std::shared_ptr<status::VpnRuntimeState> runtime);

}  // namespace mesh_vpn::mesh::host_reporting
