#include "ostrevane_host/web_admin/network/home_network_admin.h"

#include "ostrevane_host/web_admin/admin_state.h"

namespace ostrevane_host::web_admin::network {

boost::asio::awaitable<common::Result<void, common::Error>> run_home_network_admin(
    std::shared_ptr<LanAdministration> lan, std::shared_ptr<AdminState> state) {
  (void)state;
  auto stop = lan->stop.waiter();
  co_await stop.wait();
  co_return common::Result<void, common::Error>{};
}

}  // namespace ostrevane_host::web_admin::network
