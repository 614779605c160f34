#include "mesh_vpn/mesh/engine_events.h"

#include <type_traits>
#include <utility>
#include <variant>

#include "common/log.h"
#include "mesh_vpn/mesh/relay_diagnostics.h"
#include "mesh_vpn/mesh/relay_readiness.h"
#include "mesh_vpn/status.h"

namespace mesh_vpn::mesh::engine {
namespace {

namespace events = vantor_client_lib::events;
constexpr std::string_view kEventsTarget = "mesh_vpn::mesh::engine";

void log_assignment(const events::NetworkEvent::BandwidthAssignment& a) {
  common::log::info(kEventsTarget, "VPN bandwidth assignment changed",
                    {{"assigned_bytes_per_second", a.assigned_bytes_per_second},
                     {"upload_bytes_per_second", a.upload_bytes_per_second},
                     {"download_bytes_per_second", a.download_bytes_per_second},
                     {"cooperative_pacing", a.cooperative_pacing},
                     {"assignment_generation", a.assignment_generation},
                     {"work_quantum_bytes", a.work_quantum_bytes},
                     {"required_pow_work", static_cast<double>(a.difficulty.work())}});
}

}  // namespace

MeshEngineEvents::MeshEngineEvents(std::shared_ptr<status::VpnRuntimeState> runtime,
                                   std::shared_ptr<RelayClientHandle> relay, std::shared_ptr<RelayDiagnostics> diagnostics)
    : runtime_(std::move(runtime)), relay_(std::move(relay)), diagnostics_(std::move(diagnostics)) {}

bool MeshEngineEvents::on_notify(const events::Notification&) {
  runtime_->record_activity();
  return false;
}

void MeshEngineEvents::on_message(const events::Message&) { runtime_->record_activity(); }

void MeshEngineEvents::on_event(const events::NetworkEvent& event) {
  std::visit(
      [&]<typename T>(const T& e) {
        if constexpr (std::is_same_v<T, events::NetworkEvent::BandwidthAssignment>) {
          log_assignment(e);
          // A relay's own assignment settles the run's mesh session; the empty one that follows
          // the identity's registration names no relay.
          if (!e.relay.empty()) runtime_->set_session_settled(true);
        } else if constexpr (std::is_same_v<T, events::NetworkEvent::RouteNotice>) {
          diagnostics_->forget(e.relay);
        } else if constexpr (std::is_same_v<T, events::NetworkEvent::ConnectFailed>) {
          diagnostics_->record(e.relay, e.error);
        }
      },
      event.value);
  refresh();
}

void MeshEngineEvents::on_diagnostic(std::string_view line) {
  common::log::debug(kEventsTarget, "VPN network engine", {{"message", line}});
  refresh();
}

void MeshEngineEvents::on_connectivity_changed() { refresh(); }

void MeshEngineEvents::refresh() const { publish_relay_count(*runtime_, *relay_); }

}  // namespace mesh_vpn::mesh::engine
