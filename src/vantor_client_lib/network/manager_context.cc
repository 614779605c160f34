#include "vantor_client_lib/network/manager_context.h"

#include "common/rt/runtime.h"
#include "relay_lib/circuit/manager.h"
#include "relay_lib/transport/quic_client/connect.h"

namespace vantor_client_lib::network {
namespace {

NetworkManagerConfig without_relay_config(NetworkManagerConfig config) {
  config.relay_config.reset();
  return config;
}

}  // namespace

ManagerContext::ManagerContext(NetworkManagerConfig cfg, common::rt::Runtime& rt,
                               std::shared_ptr<relay_lib::transport::quic_client::Resolver> resolver,
                               std::shared_ptr<common::rt::Clock> clock, std::string id,
                               std::shared_ptr<relay_lib::circuit::CircuitManager> circuit_manager)
    : runtime(rt.executor()),
      instance_id(std::move(id)),
      config(without_relay_config(cfg)),
      circuits(std::move(circuit_manager)),
      relay_config(std::move(cfg.relay_config)),
      access_control(std::make_shared<const AccessControl>(AccessControl::create(relay_config->access_control))),
      stopping(std::make_shared<common::rt::Watch<bool>>(false)),
      runtime_owner_(&rt),
      resolver_(resolver ? std::move(resolver) : relay_lib::transport::quic_client::system_resolver()),
      clock_(std::move(clock)) {}

ManagerContext::~ManagerContext() = default;

}  // namespace vantor_client_lib::network
