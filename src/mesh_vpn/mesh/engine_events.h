// MeshEngineEvents: the mesh engine's handler of the relay client's events for the VPN identity.
// Notifications and messages count as traffic activity; a bandwidth assignment is logged; a
// relay's failed attempt is kept as that relay's diagnostic (and forgotten once the relay is
// routed again); and after every event, diagnostic and connectivity change the connected-relay
// count is published and the readiness waiters woken.
//
//   auto events = std::make_shared<engine::MeshEngineEvents>(runtime, relay_handle, diagnostics);
//   auto id = manager->register_identity(signing_key, events);
//
// The relay client calls it from its one events task; the parts it shares are atomic or locked
// inside, and no call waits.
#pragma once

#include <memory>
#include <string_view>

#include "vantor_client_lib/events/network_events.h"

namespace mesh_vpn::status {
class VpnRuntimeState;
}
namespace mesh_vpn::mesh {
class RelayClientHandle;
class RelayDiagnostics;
}  // namespace mesh_vpn::mesh

namespace mesh_vpn::mesh::engine {

class MeshEngineEvents final : public vantor_client_lib::events::NetworkEvents {
 public:
  MeshEngineEvents(std::shared_ptr<status::VpnRuntimeState> runtime, std::shared_ptr<RelayClientHandle> relay,
                   std::shared_ptr<RelayDiagnostics> diagnostics);

  bool on_notify(const vantor_client_lib::events::Notification& notification) override;
  void on_message(const vantor_client_lib::events::Message& message) override;
  // INFO "VPN bandwidth assignment changed" for an assignment; a relay routed again forgets its
  // diagnostic; a failed attempt records "relay (error)"; then the count.
  void on_event(const vantor_client_lib::events::NetworkEvent& event) override;
  // DEBUG "VPN network engine" with the line as `message`, then the count.
  void on_diagnostic(std::string_view line) override;
  void on_message_status(std::string_view, std::uint8_t) override {}
  void on_connectivity_changed() override;

  const std::shared_ptr<RelayDiagnostics>& diagnostics() const { return diagnostics_; }

 private:
  void refresh() const;

  std::shared_ptr<status::VpnRuntimeState> runtime_;
  std::shared_ptr<RelayClientHandle> relay_;
  std::shared_ptr<RelayDiagnostics> diagnostics_;
};

}  // namespace mesh_vpn::mesh::engine
