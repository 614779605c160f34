/*
 * Runs the two pairing routes as coroutines that turn refusals into error replies. A start takes
 * the host action lock, lets the Home runtime prepare an invitation with a key reader that works
 * on the blocking pool, has the code drawn there too, and joins the result with a fresh pairing
 * snapshot in one document. A read takes its snapshot from the controller or, with a revision in
 * the query, from long_poll, which alternates between reading the pairing state under its lock and
 * sleeping until a change or a deadline.
 */
#include "ostrevane_host/web_admin/devices/pairing.h"

#include <limits>
#include <string>
#include <utility>

#include "common/hex.h"
#include "common/rt/runtime.h"
#include "common/rt/select.h"
#include "mesh_vpn/controller/controller.h"
#include "mesh_vpn/home_runtime/device_pairing/device_pairing.h"
#include "mesh_vpn/home_runtime/home_runtime.h"
#include "mesh_vpn/pairing/host.h"
#include "ostrevane_host/web_admin/admin_state.h"
#include "ostrevane_host/web_admin/blocking.h"
#include "ostrevane_host/web_admin/devices/pairing_view.h"
#include "ostrevane_host/web_admin/devices/qr_svg_task.h"
#include "ostrevane_host/web_admin/request_body.h"
#include "ostrevane_host/web_admin/session_headers.h"

namespace ostrevane_host::web_admin::devices {

namespace {

namespace asio = boost::asio;
namespace host = mesh_vpn::pairing::host;
namespace home_pairing = mesh_vpn::home_runtime::device_pairing;
using mesh_vpn::controller::DevicePairingRefusal;
using Json = nlohmann::ordered_json;

std::unexpected<ApiError> refused(DevicePairingRefusal kind) { return std::unexpected(ApiError::of(kind)); }

// Cuts off what is below a millisecond and never goes below zero: 1'500'999'999 ns splits into 1 s
// and 500 ms and gives 1500, while 999'999 ns gives 0. A product too large for 64 bits becomes the
// maximum instead of wrapping round.
std::uint64_t whole_millis(std::chrono::nanoseconds lifetime) {
  if (lifetime.count() <= 0) return 0;
  const auto seconds = static_cast<std::uint64_t>(lifetime.count() / 1'000'000'000);
  const auto millis = static_cast<std::uint64_t>((lifetime.count() % 1'000'000'000) / 1'000'000);
  if (seconds > (std::numeric_limits<std::uint64_t>::max() - millis) / 1000) return std::numeric_limits<std::uint64_t>::max();
  return seconds * 1000 + millis;
}

// The pairing host's state once its revision differs from `seen`, or once 55 s passed; a due
// invitation is expired on the way, so that a waiter reports the expiry at its deadline.
asio::awaitable<host::PairingSnapshot> long_poll(host::PairingHost& pairing, std::uint64_t seen) {
  const auto& clock = pairing.clock;
  // Fixed once before the loop, so that early wakes do not lengthen the poll.
  const auto until = clock->now() + kLongPoll;
  for (;;) {
    // The waiter is made before the state is read. Made after the snapshot, it could miss a change
    // that falls between the two, and the poll would sleep on until its next timed wake.
    auto waiter = pairing.changed.waiter();
    auto guard = host::lock_state(pairing);
    const auto now = clock->now();
    const bool expired = host::expire_if_due(*guard, now);
    auto wake = until;
    // An invitation due in 20 s cuts the sleep to 20 s, and the next pass then expires it. Once
    // the pairing is committed its deadline no longer counts, and the sleep may run to the poll's
    // own limit.
    if (guard->active && !guard->active->committed && guard->active->deadline < wake) wake = guard->active->deadline;
    auto snapshot = host::snapshot(*guard, now);
    // The lock must go before the wait below; held over the suspension, it would keep everyone
    // else from the pairing state for up to the whole poll.
    guard.unlock();
    // An expiry made here is news for the other waiters too. This one needs no wake, because its
    // snapshot was taken after the expiry under the same lock.
    if (expired) host::notify_changed(pairing);
    // Any difference answers, not only a higher number: a caller that has seen 7 gets revision 3
    // at once. Which of the two waits below ended does not matter, as the next pass reads the
    // state and the clock again.
    if (snapshot.revision != seen || now >= until) co_return snapshot;
    (void)co_await common::rt::select_random(waiter.wait(), clock->sleep_until(wake));
  }
}

}  // namespace

asio::awaitable<common::Result<mesh_vpn::storage::identity::SigningKey, DevicePairingRefusal>> read_host_identity(
    common::rt::Runtime& pool, std::filesystem::path path) {
  auto read = [path = std::move(path)] { return mesh_vpn::storage::identity::read_key_file(path); };
  auto key = co_await blocking::run(pool, std::move(read));
  // Two layers can fail, the job on the pool and the reading of the key inside it; both become the
  // same refusal.
  if (!key || !*key) co_return std::unexpected(DevicePairingRefusal::internal());
  co_return std::move(**key);
}

asio::awaitable<common::Result<Json, ApiError>> start_pairing_future(AdminState& state, authentication::CookieSecurity security,
                                                                    const Request& request) {
  auto session = authentication::require_write_session(*state.authentication, session_headers(request), security);
  if (!session) co_return std::unexpected(session.error());
  // The one host action lock: a start, stop or settings change blocks a pairing start, and the
  // other way; the permit goes with this frame, also when the request is dropped.
  auto permit = state.host_action.try_acquire();
  if (!permit) co_return refused(DevicePairingRefusal::busy());
  if (!state.controller || !state.blocking) co_return refused(DevicePairingRefusal::internal());
  auto runtime = state.controller->home_runtime();
  if (!runtime) co_return refused(runtime.error());
  std::shared_ptr<common::rt::Runtime> pool = state.blocking;
  // The reader shares ownership of the pool because read_host_identity only takes a reference to
  // it, and the reader is handed on to the preparation.
  home_pairing::KeyReader read_key = [pool](std::filesystem::path path) { return read_host_identity(*pool, std::move(path)); };
  auto opened = co_await home_pairing::prepare(std::move(*runtime), std::move(read_key));
  if (!opened) co_return refused(opened.error());
  // The picture gets a copy of the code, since the document below still moves the original out.
  auto drawn = co_await qr_svg_task(*state.blocking, opened->code);
  if (!drawn) co_return refused(DevicePairingRefusal::internal());
  // Read only now, after two suspensions, so that the view includes the new invitation; a host
  // that stopped meanwhile is refused here.
  auto snapshot = state.controller->pairing_state_snapshot();
  if (!snapshot) co_return refused(DevicePairingRefusal::host_stopped());
  Json document{{"invitation", std::move(opened->code)},
                {"invitation_id", common::hex::encode(opened->invitation_id)},
                {"expires_in_millis", whole_millis(opened->lifetime)},
                {"qr_svg", std::move(*drawn)},
                {"pairing", pairing_view(*snapshot)}};
  permit->release();
  co_return document;
}

asio::awaitable<Response> start_pairing(ApiRequest request) {
  if (!request.security) co_return bare(500);
  // The request stays in this frame while the start is awaited, which keeps the reference passed
  // on valid.
  auto answer = co_await start_pairing_future(*request.state, *request.security, request.request);
  if (!answer) co_return device_error(answer.error());
  co_return json_reply(*answer);
}

asio::awaitable<Response> get_pairing(ApiRequest request) {
  auto query = decode_query<PairingQuery>(std::string_view(request.request.target().data(), request.request.target().size()));
  if (!query) co_return plain_text(400, std::move(query.error().body));
  if (!request.security) co_return bare(500);
  AdminState& state = *request.state;
  auto check = [&]() -> common::Result<void, ApiError> {
    auto session = authentication::check_session(*state.authentication, session_headers(request.request), *request.security, false);
    if (!session) return std::unexpected(ApiError::reason(session.error()));
    return {};
  };
  if (auto ok = check(); !ok) co_return device_error(ok.error());
  if (!state.controller) co_return bare(500);
  std::optional<host::PairingSnapshot> snapshot;
  if (!query->revision) {
    snapshot = state.controller->pairing_state_snapshot();
  } else if (auto runtime = state.controller->home_runtime(); runtime && (*runtime)->pairing) {
    // Owned for the length of the poll, because long_poll works on a reference across its
    // suspensions. A runtime without a pairing host never gets here and ends as a stopped host
    // below.
    const std::shared_ptr<host::PairingHost> pairing = (*runtime)->pairing;
    snapshot = co_await long_poll(*pairing, *query->revision);
  }
  if (!snapshot) co_return device_error(ApiError::of(DevicePairingRefusal::host_stopped()));
  // The session may have ended during a poll of up to 55 s, and the view must not go out to it
  // then.
  if (auto ok = check(); !ok) co_return device_error(ok.error());
  co_return json_reply(pairing_view(*snapshot));
}

}  // namespace ostrevane_host::web_admin::devices
