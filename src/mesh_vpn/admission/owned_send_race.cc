#include "mesh_vpn/admission/owned_send_race.h"

#include <utility>

#include "common/rt/race.h"
#include "common/rt/select.h"

namespace mesh_vpn::admission::home_authorization {

boost::asio::awaitable<OwnedSendOutcome> race_owned_send(common::rt::CancellationToken token,
                                                         boost::asio::awaitable<void> deadline,
                                                         HomeAuthorization authorization,
                                                         boost::asio::awaitable<common::Result<void, VpnError>> send) {
  using Kind = OwnedSendOutcome::Kind;
  if (token.is_cancelled()) co_return OwnedSendOutcome{.kind = Kind::Cancelled};
  // The authorization is held by this frame for as long as its guard watches it.
  auto guarded = run_while_valid<void>(authorization, std::move(send));
  // One race in this order of preference; the token is a callback wait.
  auto raced = common::rt::first_of(common::rt::Race::Fixed, common::rt::arm::cancelled(token), std::move(deadline),
                                    std::move(guarded));
  auto first = co_await std::move(raced);
  if (first.index() == 0) co_return OwnedSendOutcome{.kind = Kind::Cancelled};
  if (first.index() == 1) co_return OwnedSendOutcome{.kind = Kind::DeadlineReached};
  co_return OwnedSendOutcome{.kind = Kind::Finished, .result = std::move(std::get<2>(first))};
}

}  // namespace mesh_vpn::admission::home_authorization
