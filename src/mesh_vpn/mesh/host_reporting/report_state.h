// What the last host report gave, published on the Home runtime's report-state channel for the
// code that waits for the website's confirmation (device enrollment, device pairing).
//
//   auto [state, version] = runtime.report_state->snapshot();
//   if (state.pending == false && state.revision >= revision) confirmed(state.confirmed);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/rt/watch.h"

namespace mesh_vpn::mesh::host_reporting {

// The kind of a refusal by the website.
enum class HostReportRejection : std::uint8_t { IdentityOwnership, InvalidMetadata, UnknownHost, Other };
std::string_view rejection_name(HostReportRejection rejection);  // "IdentityOwnership", ...

// What the last report gave, for device enrollment: the registry revision it described, the
// devices the website confirmed (byte order; empty after a failure), how it went, and whether the
// answer is still pending (none: nothing reported yet).
struct HostReportState {
  enum class Status : std::uint8_t { Available, Rejected, Unavailable };
  std::uint64_t revision = 0;
  std::vector<std::string> confirmed;
  Status status = Status::Unavailable;
  std::optional<HostReportRejection> rejection;  // with Rejected
  std::optional<bool> pending;
  friend bool operator==(const HostReportState&, const HostReportState&) = default;
};
using ReportStateChannel = common::rt::Watch<HostReportState>;

}  // namespace mesh_vpn::mesh::host_reporting
