#include "mesh_vpn/mesh/host_reporting/report_state.h"

namespace mesh_vpn::mesh::host_reporting {

std::string_view rejection_name(HostReportRejection rejection) {
  switch (rejection) {
    case HostReportRejection::IdentityOwnership:
      return "IdentityOwnership";
    case HostReportRejection::InvalidMetadata:
      return "InvalidMetadata";
    case HostReportRejection::UnknownHost:
      return "UnknownHost";
    case HostReportRejection::Other:
      break;
  }
  return "Other";
}

}  // namespace mesh_vpn::mesh::host_reporting
