#include "mesh_vpn/admission/owned_send_race.h"

#include <utility>

#include "common/rt/select.h"

namespace mesh_vpn::admission::home_authorization {

boost::asio::awaitable<OwnedSendOutcome> race_owned_send(common::rt::CancellationToken token,
                                                         boost::asio::awaitable<void> deadline,
                                                         HomeAuthorization authorization,
                                                         boost::asio::awaitable<common::Result<void, VpnError>> send) {
  using Kind = OwnedSendOutcome::Kind;
  if (token.is_cancelled()) co_return OwnedSendOutcome{.kind = Kind::Cancelled};
  auto cancelled = token.cancelled();
  // The authorization is held by this frame for as long as its guard watches it.
  auto guarded = run_while_valid<void>(authorization, std::move(send));
  auto bounded = common::rt::select_biased(std::move(deadline), std::move(guarded));
  auto first = co_await common::rt::select_biased(std::move(cancelled), std::move(bounded));
  if (first.index() == 0) co_return OwnedSendOutcome{.kind = Kind::Cancelled};
  auto& inner = std::get<1>(first);
  if (inner.index() == 0) co_return OwnedSendOutcome{.kind = Kind::DeadlineReached};
  co_return OwnedSendOutcome{.kind = Kind::Finished, .result = std::move(std::get<1>(inner))};
}

}  // namespace mesh_vpn::admission::home_authorization
