#include "ostrevane_host/web_admin/dns_control.h"

#include "mesh_vpn/controller/controller.h"
#include "ostrevane_host/web_admin/admin_state.h"
#include "ostrevane_host/web_admin/host_state.h"

namespace ostrevane_host::web_admin::dns_control {

boost::asio::awaitable<unsigned> restart_host(AdminState& state, mesh_vpn::config::ValidatedConfig settings) {
  state.controller->stop();
  (void)co_await await_host_state(state, WantedState::Stopped);  // answers only 0
  if (!state.controller->start(std::move(settings))) co_return 503;
  co_return co_await await_host_state(state, WantedState::Running);
}

}  // namespace ostrevane_host::web_admin::dns_control
