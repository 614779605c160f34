/*
 * Sends one frame to one member in three steps: it checks that an authorization exists, confirms
 * it, and passes a copy of the frame to the send, whose result it returns.
 */
#include "mesh_vpn/home_runtime/directory/delivery.h"

#include <utility>

namespace mesh_vpn::home_runtime::directory {

boost::asio::awaitable<common::Result<void, VpnError>> deliver_to_member(std::string recipient,
                                                                        std::shared_ptr<const std::vector<std::uint8_t>> frame,
                                                                        std::shared_ptr<admission::HomeLease> member,
                                                                        HomeDeviceSend send) {
  if (!member || !member->authorization()) co_return std::unexpected(VpnError::home_readmission_required());
  const admission::home_authorization::HomeAuthorization handle(member->authorization());
  // Held to the end of the delivery: a revocation of the member waits for it.
  auto confirmed = co_await admission::home_authorization::confirm(handle);
  if (!confirmed) co_return std::unexpected(std::move(confirmed.error()));
  // The frame is shared and read-only, while the send takes a vector of its own, hence the copy.
  std::vector<std::uint8_t> payload(frame->begin(), frame->end());
  // The confirmation is a local of this coroutine, so it outlives the awaited send.
  auto sending = send(std::move(payload), std::move(recipient), confirmed->authorization());
  co_return co_await std::move(sending);
}

}  // namespace mesh_vpn::home_runtime::directory
