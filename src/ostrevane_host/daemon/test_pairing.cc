/*
 * Starts one pairing invitation in the background and writes its text to a file.
 * `spawn_invitation` decides whether there is anything to do and launches `start_when_ready`,
 * which retries while pairing is unavailable and stops after the first invitation, another error
 * or cancellation.
 */
#include "ostrevane_host/daemon/test_pairing.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "common/random.h"
#include "mesh_vpn/home_runtime/home_runtime.h"
#include "mesh_vpn/pairing/frame.h"
#include "mesh_vpn/pairing/host.h"
#include "platform/private_file.h"

namespace ostrevane_host::daemon::test_pairing {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "ostrevane_host::daemon::test_pairing";

const char* invitation_path() {
#ifdef OSTREVANE_TEST_SEAMS
  const char* path = std::getenv(kInvitationVariable);
  return path != nullptr && *path != '\0' ? path : nullptr;
#else
  return nullptr;
#endif
}

// The parameters are taken by value because the coroutine outlives the call that spawned it; its
// frame keeps the path, the runtime and the token alive across each pause.
asio::awaitable<void> start_when_ready(std::filesystem::path path,
                                       std::shared_ptr<mesh_vpn::home_runtime::HomeHostRuntime> runtime,
                                       common::rt::CancellationToken token) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (!token.is_cancelled()) {
    auto started = mesh_vpn::pairing::host::start_invitation(*runtime->pairing, runtime->host_identity);
    if (started) {
      auto text = mesh_vpn::pairing::invitation_text(started->host_identity, started->invitation_id, started->secret,
                                                     started->lifetime_millis);
      if (!text) {
        common::log::warn(kTarget, "test pairing invitation not written", {{"error", text.error().text()}});
        co_return;
      }
      // Creates a new file, so an existing one is not overwritten. A failure is logged but not
      // retried, although the invitation has already started.
      auto written = platform::private_file::create_new(
          path, std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
      // The text holds the secret, so it is wiped before the result is looked at, whether or not
      // the write succeeded.
      common::random::wipe(std::span(reinterpret_cast<std::uint8_t*>(text->data()), text->size()));
      if (!written) common::log::warn(kTarget, "test pairing invitation not written", {{"path", path.string()}});
      co_return;
    }
    // Until the run attached its enrollment queue.
    if (started.error().detail() != "pairing is unavailable on this host") {
      common::log::warn(kTarget, "test pairing invitation not started", {{"error", started.error().text()}});
      co_return;
    }
    // Cancellation does not cut this pause short: the loop sees it at its next test, about 50 ms
    // later at most on an idle executor. `as_tuple` turns a timer error into a value, so it cannot
    // throw here.
    pause.expires_after(std::chrono::milliseconds(50));
    (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

void spawn_invitation(asio::any_io_executor executor, std::shared_ptr<mesh_vpn::home_runtime::HomeHostRuntime> runtime,
                      common::rt::CancellationToken token) {
  const char* path = invitation_path();
  // Checked before spawning, since the coroutine dereferences both pointers without a test.
  if (path == nullptr || !runtime || !runtime->pairing) return;
  common::log::warn(kTarget, "test pairing invitation requested", {{"path", path}});
  asio::co_spawn(std::move(executor), start_when_ready(path, std::move(runtime), std::move(token)), asio::detached);
}

}  // namespace ostrevane_host::daemon::test_pairing
