#include "mesh_vpn/host_pairing/registration_api.h"

#include <algorithm>
#include <utility>

#include "common/log.h"
#include "common/rt/deadline.h"
#include "common/rt/runtime.h"
#include "common/rt/select.h"
#include "mesh_vpn/host_pairing/account_link.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"

namespace mesh_vpn::host_pairing {

namespace asio = boost::asio;
namespace rt = common::rt;

namespace {

constexpr std::string_view kRegistrationTarget = "mesh_vpn::host_pairing";

// Records a completed link: the linked slot first, then the pending slot, each released before
// the next; the code file goes before anyone is told.
asio::awaitable<common::Result<void, VpnError>> record_link(const Pass& pass, status::LinkedAccount account) {
  pass.pairing->set_linked_account(std::move(account));
  pass.pairing->set_pending_account_pairing(std::nullopt);
  auto directory = pairing_configuration::lock(*pass.pairing);
  if (!directory) co_return std::unexpected(std::move(directory.error()));
  if (*directory) {
    // Named before it is awaited: g++ 12 destroys a capturing lambda that is a temporary of a
    // co_await expression twice.
    auto remove_job = [directory = **directory] { return storage::pairing_code::remove(directory); };
    auto removed = co_await pass.runtime->spawn_blocking(std::move(remove_job));
    if (!removed) co_return std::unexpected(VpnError::from_message("pairing display cleanup interrupted"));
    if (!*removed) co_return std::unexpected(std::move(removed->error()));
  }
  pass.pairing->changed().notify_waiters();
  if (pass.status) pass.status->notify_observer();
  co_return common::Result<void, VpnError>{};
}

// True when the wait ran out, false when the token came first.
asio::awaitable<bool> wait_unless_cancelled(rt::Clock& clock, rt::Clock::Instant until, const rt::CancellationToken& token) {
  auto next = co_await rt::first_of(rt::Race::Fair, rt::arm::cancelled(token), rt::arm::timer(clock, until));
  co_return next.index() == 1;
}

}  // namespace

common::Result<std::shared_ptr<website_client::WebsiteClient>, VpnError> build_api_client(website_client::Settings settings) {
  settings.request_timeout = kPairingRequestTimeout;
  auto client = website_client::WebsiteClient::create(std::move(settings));
  if (!client) return std::unexpected(VpnError::state("pairing API client unavailable"));
  return std::move(*client);
}

rt::Clock::Duration PassPacing::after(End end, rt::Clock::Duration took) {
  switch (end) {
    case End::Empty:
      retry_ = kFirstRetry;
      return std::max(rt::Clock::Duration(kShortestEmptyPass) - took, rt::Clock::Duration::zero());
    case End::Linked:
      retry_ = kFirstRetry;
      return rt::Clock::Duration::zero();
    case End::Failed:
      break;
  }
  const auto wait = retry_;
  retry_ = std::min<rt::Clock::Duration>(2 * retry_, kLongestRetry);
  return wait;
}

asio::awaitable<common::Result<void, VpnError>> registration_api(RegistrationApiInputs inputs) {
  auto website = build_api_client(std::move(inputs.website));
  if (!website) co_return std::unexpected(std::move(website.error()));
  Pass pass{.pairing = inputs.pairing,
            .caller = {.website = std::move(*website),
                       .signing_key = inputs.signing_key,
                       .host_identity = relay_lib::crypto::asymmetric::encode_identity(inputs.signing_key->identity())},
            .config = inputs.config,
            .status = inputs.status,
            .runtime = inputs.runtime,
            .clock = inputs.clock,
            .wall_clock = inputs.wall_clock};
  const auto& token = inputs.token;
  rt::Clock& clock = *inputs.clock;
  PassPacing pacing;
  for (;;) {
    const auto started = clock.now();
    auto outcome = co_await rt::until_cancelled(run(pass), token);
    if (!outcome) break;
    auto end = PassPacing::End::Empty;
    if (!*outcome) {
      common::log::warn(kRegistrationTarget, "Ostrevane account registration API interrupted", {{"error", outcome->error().text()}});
      end = PassPacing::End::Failed;
    } else if (**outcome) {
      if (auto recorded = co_await record_link(pass, std::move(***outcome)); !recorded) co_return recorded;
      end = PassPacing::End::Linked;
    }
    const auto wait = pacing.after(end, clock.now() - started);
    if (wait > rt::Clock::Duration::zero() && !co_await wait_unless_cancelled(clock, clock.now() + wait, token)) break;
    if (token.is_cancelled()) break;
  }
  // Stopped: what the page shows of a pending request goes; the code file and the link stay.
  pass.pairing->set_pending_account_pairing(std::nullopt);
  if (pass.status) pass.status->notify_observer();
  co_return common::Result<void, VpnError>{};
}

asio::awaitable<status::LinkedAccount> completed_link(status::HostPairingState& pairing) {
  for (;;) {
    auto waiter = pairing.changed().waiter();
    if (auto account = pairing.take_linked_account()) co_return std::move(*account);
    co_await waiter.wait();
  }
}

}  // namespace mesh_vpn::host_pairing
