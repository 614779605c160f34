// Notifications: the one kind of event whose raiser waits for the application's answer, whether
// any handler of the target took it. The handlers are asked on the events dispatcher like every
// other callback; the waiting raiser holds nothing of the channel.
//
//   bool taken = co_await network::notify::deliver(*manager, std::string("SIGNAL:ring"), target, {}, sender, 0);
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace vantor_client_lib::network {
class IdentityTable;
}

namespace vantor_client_lib::network::notify {

// False when the target has no handler (nothing is queued), when the callback could not be
// queued, or when it ended without answering; the handlers' answers OR-ed otherwise.
boost::asio::awaitable<bool> deliver(IdentityTable& manager, std::variant<std::string, std::vector<std::uint8_t>> content,
                                     std::string target, std::vector<std::uint8_t> data, std::string sender,
                                     std::uint64_t value);

}  // namespace vantor_client_lib::network::notify
