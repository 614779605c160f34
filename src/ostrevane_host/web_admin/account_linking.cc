#include "ostrevane_host/web_admin/account_linking.h"

#include "ostrevane_host/web_admin/admin_state.h"

namespace ostrevane_host::web_admin::account_linking {

boost::asio::awaitable<common::Result<void, common::Error>> watch(std::shared_ptr<AdminState> state) {
  // The supervisor drops this watch before the administration's shutdown token is cancelled.
  co_await state->shutdown.cancelled();
  co_return common::Result<void, common::Error>{};
}

}  // namespace ostrevane_host::web_admin::account_linking
