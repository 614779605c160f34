// ManagerContext: what every part of the relay client reads from its network manager and never
// changes after the manager is made: the executor and the runtime with its blocking pool, the
// clock of the tables, the relay host name resolver, the configuration and the relay
// configuration with its access control, the shared circuit manager, and the stop's two signals
// (`stopping` set first, `shutdown` cancelled last).
//
//   void probe(ManagerContext& context) {
//     const auto deadline = context.now() + timeout;
//     if (context.stopping->get()) return;
//     context.circuits->set_hop_range(1, 1);
//   }
//
// It is the lowest of the network manager's parts (then the identity table, the relay table,
// the delivery tables and the manager itself); code that needs no more takes this part.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "common/instant.h"
#include "common/rt/cancellation.h"
#include "common/rt/clock.h"
#include "common/rt/watch.h"
#include "relay_lib/access_control.h"
#include "relay_lib/config/network_config.h"
#include "vantor_client_lib/network/manager_config.h"

namespace common::rt {
class Runtime;
}
namespace relay_lib::circuit {
class CircuitManager;
}
namespace relay_lib::transport::quic_client {
class Resolver;
}

namespace vantor_client_lib::network {

using relay_lib::access_control::AccessControl;

class ManagerContext {
 public:
  ManagerContext(const ManagerContext&) = delete;
  ManagerContext& operator=(const ManagerContext&) = delete;

  common::Instant now() const { return common::Instant(clock_->now()); }
  // The clock of the tables, the pool's deadlines and the scheduler's period.
  const std::shared_ptr<common::rt::Clock>& clock() const { return clock_; }
  // The runtime the manager was made on: its blocking pool mines and checks handshakes.
  common::rt::Runtime& blocking_runtime() const { return *runtime_owner_; }
  relay_lib::transport::quic_client::Resolver& resolver() const { return *resolver_; }
  // The clock as the tables, caches and ledgers read it.
  common::MonotonicClock monotonic_clock() const {
    return [clock = clock_] { return common::Instant(clock->now()); };
  }

  const boost::asio::any_io_executor runtime;
  const std::string instance_id;
  const NetworkManagerConfig config;  // without the relay configuration
  const std::shared_ptr<relay_lib::circuit::CircuitManager> circuits;
  const std::shared_ptr<const relay_lib::config::NetworkConfig> relay_config;
  const std::shared_ptr<const AccessControl> access_control;
  const std::shared_ptr<common::rt::Watch<bool>> stopping;
  const common::rt::CancellationToken shutdown;

 protected:
  // `config` keeps its relay configuration for `relay_config`; `resolver` none: the system's.
  ManagerContext(NetworkManagerConfig config, common::rt::Runtime& runtime,
                 std::shared_ptr<relay_lib::transport::quic_client::Resolver> resolver,
                 std::shared_ptr<common::rt::Clock> clock, std::string instance_id,
                 std::shared_ptr<relay_lib::circuit::CircuitManager> circuits);
  ~ManagerContext();

  common::rt::Runtime* runtime_owner_;
  std::shared_ptr<relay_lib::transport::quic_client::Resolver> resolver_;
  std::shared_ptr<common::rt::Clock> clock_;
};

}  // namespace vantor_client_lib::network
