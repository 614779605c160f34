#include "vantor_client_lib/client/session/download.h"

#include "common/hex.h"
#include "common/log.h"

namespace vantor_client_lib::client::session::receive {
namespace log = common::log;
namespace packet_path = relay_lib::telemetry::packet_path;

std::string_view text(Stop stop) {
  switch (stop) {
    case Stop::Shutdown: return "live receive shutdown";
    case Stop::ConnectionClosed: return "live receive connection closed";
    case Stop::IdentityChanged: return "live receive identity changed";
    case Stop::LaneRetired: return "live receive lane retired";
    case Stop::EndpointRetired: return "live receive endpoint retired";
  }
  return "live receive stopped";
}

void trace_delivery_commit(const DeliveryCommit& commit) {
  if (!packet_path::enabled()) return;
  auto stamp = packet_path::record_stage();
  if (!stamp) return;
  log::trace(packet_path::kTarget, "",
             {{"trace_sequence", stamp->trace_sequence},
              {"trace_us", stamp->trace_us},
              {"stage", commit.stage},
              {"block_digest", common::hex::encode(commit.block_digest)},
              {"successful", commit.successful},
              {"admission_commit_us", stamp->trace_us > commit.trace_start_us ? stamp->trace_us - commit.trace_start_us : 0}});
}

}  // namespace vantor_client_lib::client::session::receive
