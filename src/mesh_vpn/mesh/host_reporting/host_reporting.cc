#include "mesh_vpn/mesh/host_reporting/host_reporting.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <boost/beast/http/status.hpp>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/rt/select.h"
#include "mesh_vpn/admission/admission_state.h"
#include "mesh_vpn/home_runtime/device_registry.h"
#include "mesh_vpn/home_runtime/home_runtime.h"
#include "mesh_vpn/host_pairing/documents.h"
#include "mesh_vpn/host_pairing/host_pairing.h"
#include "mesh_vpn/host_pairing/host_policy.h"
#include "mesh_vpn/host_pairing/website_client.h"
#include "mesh_vpn/status.h"
#include "mesh_vpn/userspace_gateway/host_utilities.h"

namespace mesh_vpn::mesh::host_reporting {

namespace asio = boost::asio;
namespace host_policy = host_pairing::host_policy;
namespace website_client = host_pairing::website_client;
namespace host_utilities = userspace_gateway::host_utilities;

namespace {

constexpr std::string_view kTarget = "mesh_vpn::mesh::host_reporting";
constexpr std::string_view kFollowUpTarget = "mesh_vpn::mesh::host_reporting::follow_up";
constexpr std::string_view kTooLarge = "Ostrevane host policy response is too large";

// A failed report: its error and, for a refusal by the website, the refusal's kind.
struct Refused {
  VpnError error;
  std::optional<HostReportRejection> rejection;
};

Refused refused(VpnError error, std::optional<HostReportRejection> rejection = std::nullopt) {
  return {std::move(error), rejection};
}

// The `detail` text of an error answer; none when the body is no such document.
std::optional<std::string> error_detail(const website_client::Response& response) {
  auto body = read_policy_response(response);
  if (!body) return std::nullopt;
  auto document = host_pairing::documents::read_object(*body);
  if (!document) return std::nullopt;
  const auto* detail = host_pairing::documents::member(*document, "detail");
  if (detail == nullptr || !detail->is_string()) return std::nullopt;
  return detail->get<std::string>();
}

VpnError general_failure(unsigned status) {
  namespace http = boost::beast::http;
  const auto known = http::int_to_status(status);
  std::string code = known == http::status::unknown
                         ? "<unknown status code>"
                         : std::to_string(status) + " " + std::string(http::obsolete_reason(known));
  return VpnError::state("Ostrevane host report returned HTTP " + code);
}

// Steps from the registry's view to the validated policy, or the failure with its kind.
asio::awaitable<common::Result<host_policy::HostPolicy, Refused>> ask_website(const HostReportingClient& client,
                                                                             const home_runtime::DeviceRegistryView& view,
                                                                             admission::AdmissionState& admission) {
  const auto& devices = *view.devices;
  if (devices.size() > kMaxReportedDevices) {
    co_return std::unexpected(refused(VpnError::state("Ostrevane approved client report exceeds its limit")));
  }
  host_policy::HostReport report{.display_name = client.display_name, .approved_clients = {}};
  for (const auto& device : devices) report.approved_clients.push_back({device.client_identity, device.display_name});
  auto body = host_policy::encode_report(report);
  if (!body) co_return std::unexpected(refused(std::move(body.error())));
  auto now_seconds = host_utilities::unix_time_seconds(client.wall_clock());
  if (!now_seconds) co_return std::unexpected(refused(std::move(now_seconds.error())));
  host_pairing::ProofContext context{client.host_identity, *client.signing_key, client.origin};
  auto token = host_pairing::identity_proof(context, "home:metadata", host_utilities::sha256_hex(*body), *now_seconds);
  if (!token) co_return std::unexpected(refused(std::move(token.error())));

  website_client::Request request{
      .method = "POST",
      .path = "/api/hosts/" + common::uuid::to_string(client.host_id) + "/metadata?password_access=true",
      .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + *token}},
      .body = std::move(*body)};
  auto answer = co_await client.http->fetch(std::move(request), kMaxPolicyResponse);
  if (!answer) {
    // The client refuses a body beyond the bound (at once for a larger Content-Length).
    if (answer.error().kind == host_pairing::website_client::FailureKind::BodyLimit) {
      co_return std::unexpected(refused(VpnError::security(std::string(kTooLarge))));
    }
    co_return std::unexpected(refused(VpnError::state("Ostrevane host report request failed")));
  }
  switch (answer->status) {
    case 200: {
      auto bytes = read_policy_response(*answer);
      if (!bytes) co_return std::unexpected(refused(std::move(bytes.error())));
      auto response = host_policy::read_response(*bytes);
      if (!response) co_return std::unexpected(refused(std::move(response.error())));
      auto policy = host_policy::validate(*response, *now_seconds, admission.clock->now());
      if (!policy) co_return std::unexpected(refused(std::move(policy.error())));
      co_return std::move(*policy);
    }
    case 404:
      if (error_detail(*answer) == "host not found") {
        co_return std::unexpected(
            refused(VpnError::state("Ostrevane does not recognise this host"), HostReportRejection::UnknownHost));
      }
      break;
    case 409: {
      auto bytes = read_policy_response(*answer);
      if (!bytes) co_return std::unexpected(refused(std::move(bytes.error()), HostReportRejection::Other));
      auto detail = error_detail(*answer);
      auto kind = HostReportRejection::Other;
      if (detail == "identity is already assigned to another host or account") kind = HostReportRejection::IdentityOwnership;
      if (detail == "approved device identities must be unique") kind = HostReportRejection::InvalidMetadata;
      co_return std::unexpected(refused(VpnError::state("Ostrevane device registration was rejected"), kind));
    }
    case 422:
      co_return std::unexpected(
          refused(VpnError::state("Ostrevane host metadata was rejected"), HostReportRejection::InvalidMetadata));
    default:
      break;
  }
  co_return std::unexpected(refused(general_failure(answer->status)));
}

void publish(const HostReportingClient& client, HostReportState state) {
  if (client.report_state) client.report_state->store(std::move(state));
}

}  // namespace

HostReportingClient client_of(const home_runtime::HomeHostRuntime& runtime, const config::OstrevaneHostConfig& link) {
  HostReportingClient client;
  client.display_name = link.display_name;
  client.host_id = link.host_id;
  client.http = runtime.reporting.http;
  client.origin = runtime.reporting.origin ? *runtime.reporting.origin : std::string();
  client.host_identity = runtime.host_identity;
  client.signing_key = runtime.signing_key;
  client.registry = runtime.device_registry;
  client.report_state = runtime.report_state;
  return client;
}

namespace follow_up {

void record_policy(LastPolicy& last, std::uint64_t revision, const PolicySummary& next) {
  last.withdrawn = false;
  if (last.summary == next) {
    common::log::debug(kFollowUpTarget, "Ostrevane host policy unchanged", {{"revision", revision}});
    return;
  }
  last.summary = next;
  common::log::info(kFollowUpTarget, "Ostrevane host policy updated",
                    {{"revision", revision},
                     {"allowed", static_cast<std::uint64_t>(next.allowed)},
                     {"in_force", next.in_force},
                     {"pending", next.pending}});
}

void record_withdrawn(LastPolicy& last) {
  if (last.withdrawn || !last.summary) return;
  last.withdrawn = true;
  last.summary.reset();
  common::log::warn(kFollowUpTarget, "Ostrevane host policy withdrawn until the website answers again");
}

}  // namespace follow_up

common::Result<std::string, VpnError> read_policy_response(const website_client::Response& response) {
  // The client read at most kMaxPolicyResponse bytes; a body of another source is held to it too.
  if (response.body.size() > kMaxPolicyResponse) return std::unexpected(VpnError::security(std::string(kTooLarge)));
  return response.body;
}

asio::awaitable<common::Result<HostReportOutcome, VpnError>> report_host(const HostReportingClient& client,
                                                                        admission::AdmissionState& admission,
                                                                        status::VpnRuntimeState& runtime,
                                                                        follow_up::LastPolicy& last) {
  const auto view = client.registry->view();
  auto answer = co_await ask_website(client, view, admission);
  if (client.registry->revision() != view.revision) co_return HostReportOutcome::Stale;

  if (answer) {
    const host_policy::HostPolicy& policy = *answer;
    runtime.set_unrecognised_host(std::nullopt);
    admission::HostAccessPolicy stored{
        .valid_until = policy.deadline,
        .approved = std::unordered_set<std::string>(policy.allowed_identities.begin(), policy.allowed_identities.end()),
        .confirmed = policy.in_force};
    co_await admission::apply_host_policy(admission, std::move(stored));
    runtime.set_host_policy_state(policy.deadline);
    follow_up::record_policy(last, view.revision,
                             {.allowed = policy.allowed_identities.size(), .in_force = policy.in_force, .pending = policy.pending});
    if (client.registry->revision() != view.revision) co_return HostReportOutcome::Stale;
    const bool follow_up = policy.pending || !policy.in_force;
    publish(client, {.revision = view.revision,
                     .confirmed = std::vector<std::string>(policy.allowed_identities.begin(), policy.allowed_identities.end()),
                     .status = HostReportState::Status::Available,
                     .rejection = std::nullopt,
                     .pending = follow_up});
    co_return follow_up ? HostReportOutcome::FollowUp : HostReportOutcome::Settled;
  }

  Refused& failure = answer.error();
  const bool invalidates = !(view.has_pending && failure.rejection == HostReportRejection::IdentityOwnership);
  common::log::warn(kTarget, "Ostrevane website did not accept the host report",
                    {{"revision", view.revision},
                     {"rejection", failure.rejection ? rejection_name(*failure.rejection) : std::string_view("none")},
                     {"invalidates_policy", invalidates}});
  if (failure.rejection == HostReportRejection::UnknownHost) runtime.set_unrecognised_host(client.host_id);
  if (invalidates) {
    co_await admission::withdraw_host_policy(admission);
    runtime.set_host_policy_state(std::nullopt);
    follow_up::record_withdrawn(last);
  }
  if (client.registry->revision() != view.revision) co_return HostReportOutcome::Stale;
  publish(client, {.revision = view.revision,
                   .confirmed = {},
                   .status = failure.rejection ? HostReportState::Status::Rejected : HostReportState::Status::Unavailable,
                   .rejection = failure.rejection,
                   .pending = true});
  co_return std::unexpected(std::move(failure.error));
}

namespace {

std::chrono::seconds doubled(std::chrono::seconds delay) { return std::min(delay * 2, kLongestDelay); }

}  // namespace

asio::awaitable<common::Result<void, VpnError>> run(HostReportingClient client,
                                                   std::shared_ptr<admission::AdmissionState> admission,
                                                   common::rt::CancellationToken token,
                                                   std::shared_ptr<status::VpnRuntimeState> runtime) {
  auto& clock = *admission->clock;
  auto& admission_changes = admission->second_watch;
  auto& registry_changes = client.registry->changes();
  std::uint64_t admission_seen = admission_changes.snapshot().second;
  std::uint64_t registry_seen = registry_changes.snapshot().second;
  std::chrono::seconds follow_up_delay = kFirstDelay;
  std::chrono::seconds failure_delay = kFirstDelay;
  follow_up::LastPolicy last;
  auto next_report = clock.now();

  for (;;) {
    // One fair race of the four: of those ready at once, each wins as often.
    namespace arm = common::rt::arm;
    auto raced = common::rt::first_of(
        common::rt::Race::Fair, arm::cancelled(token), arm::timer(clock, next_report),
        arm::when([&] { return admission_changes.change_waiter(); },
                  [&] { return admission_changes.snapshot().second != admission_seen; }),
        arm::when([&] { return registry_changes.change_waiter(); },
                  [&] { return registry_changes.snapshot().second != registry_seen; }));
    const std::size_t chosen = (co_await std::move(raced)).index();
    const auto now = clock.now();
    switch (chosen) {
      case 0:
        co_return common::Result<void, VpnError>{};
      case 2:
        admission_seen = admission_changes.snapshot().second;
        next_report = std::min(next_report, now + kChangeDebounce);
        continue;
      case 3:
        registry_seen = registry_changes.snapshot().second;
        next_report = now;
        continue;
      default:
        break;
    }
    auto outcome = co_await report_host(client, *admission, *runtime, last);
    const auto ended = clock.now();
    if (!outcome) {
      common::log::warn(kTarget, "Ostrevane host report failed", {{"error", outcome.error().text()}});
      next_report = ended + failure_delay;
      failure_delay = doubled(failure_delay);
      continue;
    }
    failure_delay = kFirstDelay;
    switch (*outcome) {
      case HostReportOutcome::Settled:
        follow_up_delay = kFirstDelay;
        next_report = ended + kSettledInterval;
        break;
      case HostReportOutcome::FollowUp:
        next_report = ended + follow_up_delay;
        follow_up_delay = doubled(follow_up_delay);
        break;
      case HostReportOutcome::Stale:
        next_report = ended;
        break;
    }
  }
}

}  // namespace mesh_vpn::mesh::host_reporting
