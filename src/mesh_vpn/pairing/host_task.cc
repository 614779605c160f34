/*
 * Alternates between waiting and pushing until the token is cancelled. Each round of run picks up
 * the active deadline under the state lock, sleeps until a change or that deadline, then calls
 * publish_state, which takes the lock again and reads the pairing afresh. A wake-up therefore
 * carries no data: whatever caused it, the device gets the state as of the push.
 */
#include "mesh_vpn/pairing/host_task.h"

#include <optional>
#include <utility>

#include "common/rt/select.h"
#include "mesh_vpn/pairing/frame.h"
#include "mesh_vpn/pairing/host_messages.h"

namespace mesh_vpn::pairing::host {

namespace rt = common::rt;

boost::asio::awaitable<common::Result<void, VpnError>> publish_state(std::shared_ptr<PairingHost> pairing) {
  std::optional<SessionBinding> binding;
  PairingSnapshot shown;
  {
    // The lock lives only in this block, so it is never held across the co_await of the send; what
    // follows works on the copies. Expiry and snapshot share one `now`, so both judge the deadline
    // at the same instant.
    auto guard = lock_state(*pairing);
    const auto now = pairing->clock->now();
    (void)expire_if_due(*guard, now);
    binding = guard->binding;
    shown = snapshot(*guard, now);
  }
  if (!binding) co_return common::Result<void, VpnError>{};
  // The binding holds the transport weakly; once its last owner is gone there is nobody to push
  // to, which counts as success.
  auto transport = binding->transport.lock();
  if (!transport) co_return common::Result<void, VpnError>{};
  if (auto live = transport->check_endpoint(binding->device_identity, binding->session); !live)
    co_return std::unexpected(std::move(live.error()));
  auto frame = encode_frame(state_message(shown.state));
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  co_return co_await transport->send_payload(binding->device_identity, std::move(*frame));
}

boost::asio::awaitable<common::Result<void, VpnError>> run(std::shared_ptr<PairingHost> pairing,
                                                           rt::CancellationToken token) {
  for (;;) {
    // Registered before the state is read: a change from here on completes it, and one raised
    // during the last push left its stored wake-up for it.
    auto changed = pairing->changed.waiter();
    std::optional<Instant> wake;
    {
      auto guard = lock_state(*pairing);
      // A committed pairing sets no timer, so after it only a change or a cancellation wakes the
      // loop.
      if (guard->active && !guard->active->committed) wake = guard->active->deadline;
    }
    bool cancelled = false;
    if (wake) {
      auto next = co_await rt::first_of(rt::Race::Fair, rt::arm::cancelled(token), rt::arm::notified(changed),
                                        rt::arm::timer(*pairing->clock, *wake));
      cancelled = next.index() == 0;
    } else {
      auto next = co_await rt::first_of(rt::Race::Fair, rt::arm::cancelled(token), rt::arm::notified(changed));
      cancelled = next.index() == 0;
    }
    // The race is fair, so another arm may win although the token is cancelled too; asking the
    // token again avoids one more push.
    if (cancelled || token.is_cancelled()) co_return common::Result<void, VpnError>{};
    // The push races the stop: a send under way is abandoned.
    auto pushed = co_await rt::select_biased(rt::arm::cancelled(token), publish_state(pairing));
    if (pushed.index() == 0) co_return common::Result<void, VpnError>{};
  }
}

}  // namespace mesh_vpn::pairing::host
