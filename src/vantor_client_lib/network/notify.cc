#include "vantor_client_lib/network/notify.h"

#include "vantor_client_lib/network/identity_table.h"

namespace vantor_client_lib::network::notify {

boost::asio::awaitable<bool> deliver(IdentityTable& manager, std::variant<std::string, std::vector<std::uint8_t>> content,
                                     std::string target, std::vector<std::uint8_t> data, std::string sender,
                                     std::uint64_t value) {
  auto handlers = manager.handlers_for(target);
  if (handlers.empty()) co_return false;
  auto [reply, answer] = common::rt::oneshot::channel<bool>();
  events::Notification notification{.content = std::move(content),
                                    .data = std::move(data),
                                    .sender = std::move(sender),
                                    .target = std::move(target),
                                    .value = value};
  if (!manager.queue(events::callbacks::notify(std::move(handlers), std::move(notification), std::move(reply))))
    co_return false;
  auto got = co_await answer.receive();
  co_return got.value_or(false);
}

}  // namespace vantor_client_lib::network::notify
