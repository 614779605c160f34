#include "vantor_client_lib/network/receiver/live/lane.h"

#include "common/hex.h"
#include "common/log.h"

namespace vantor_client_lib::network::receiver::live {
namespace log = common::log;
namespace packet_path = relay_lib::telemetry::packet_path;

void LiveLane::schedule(const std::shared_ptr<LiveLane>& lane, ReadyQueue& ready) {
  if (lane->scheduled_.exchange(1, std::memory_order_acq_rel) != 0) return;
  auto offered = ready.try_send(lane);
  if (offered) return;
  lane->scheduled_.store(0, std::memory_order_release);
  log::warn(kTarget, "Live receive readiness invariant failed",
            {{"error", offered.error().full() ? "no available capacity" : "channel closed"}});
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

}  // namespace vantor_client_lib::network::receiver::live
