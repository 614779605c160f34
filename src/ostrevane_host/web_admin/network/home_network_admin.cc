/*
 * Starts, replaces and stops the HTTPS server of LAN administration. `run_home_network_admin` is
 * the loop: it applies the saved settings, then handles a stop, a change request or the server's
 * own end, one per turn. `lan_admin_listener` carries out a change in a fixed order: bind, save,
 * stop the old server, prepare TLS, spawn the new one and wait until it serves.
 * `LanAdministration::running` holds the current server and the LAN state holds what is reported
 * about it, so both have to be updated together. File and certificate work goes to the blocking
 * pool.
 */
#include "ostrevane_host/web_admin/network/home_network_admin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <openssl/mem.h>

#include "common/log.h"
#include "common/rt/cancellation.h"
#include "common/rt/select.h"
#include "ostrevane_host/web_admin/admin_state.h"
#include "ostrevane_host/web_admin/blocking.h"
#include "ostrevane_host/web_admin/server.h"

namespace ostrevane_host::web_admin::network {

namespace {

namespace asio = boost::asio;
namespace log = common::log;
namespace rt = common::rt;

constexpr std::string_view kTarget = "ostrevane_host::web_admin::network";

// A certificate whose key text is wiped when the last holder lets go.
struct HeldCertificate {
  Certificate certificate;
  // `OPENSSL_cleanse` is used because a plain memset before freeing may be optimized away.
  // Declaring this destructor also suppresses the implicit move, so the `make_shared` calls below
  // copy the certificate and the temporary wipes its own key text.
  ~HeldCertificate() { OPENSSL_cleanse(certificate.key_pem.data(), certificate.key_pem.size()); }
};

// A listening TCP socket on `address`:`port`, non-blocking; none when the address cannot be bound
// (not this computer's, or the port taken).
std::optional<common::UniqueFd> bind_listener(Ipv4 address, std::uint16_t port) {
  // Close-on-exec keeps the listener out of programs this process starts, which would otherwise
  // hold the port open.
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  // Not SO_REUSEPORT: a socket listening there already keeps the address.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  // The kernel expects address and port in network byte order, while `to_uint` and `port` are in
  // host order.
  at.sin_addr.s_addr = htonl(address.to_uint());
  // SO_REUSEADDR lets this succeed while connections of an earlier server linger in TIME_WAIT. On
  // every failure the descriptor is closed by `fd`.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return std::nullopt;
  if (::listen(fd.get(), SOMAXCONN) != 0) return std::nullopt;
  return fd;
}

// Shuts the running server down at once and waits for its task to have ended (it ends at its
// next turn), so that its listener is closed when this returns.
asio::awaitable<void> stop_server(LanAdministration& lan) {
  // Clearing `running` before the wait means nothing sees a server that is already stopping as the
  // current one; the local pointer keeps its handle and token alive meanwhile.
  auto running = std::exchange(lan.running, nullptr);
  if (!running) co_return;
  running->handle->raise_shutdown();
  // Cancelled by `ServerEnded` when the spawned task completes. Without this wait, the old task
  // could still own its listener when the caller goes on.
  co_await running->ended.cancelled();
}

using Tls = std::shared_ptr<asio::ssl::context>;

// The certificate for `address` and a TLS configuration from it; a stored certificate whose key
// does not serve is replaced once, with a warning.
asio::awaitable<std::optional<std::pair<Tls, std::string>>> prepare_tls(AdminState& state, const storage::LanFiles& files,
                                                                        Ipv4 address) {
  // The job captures copies, so it does not depend on this coroutine's frame. A null result means
  // the certificate could not be loaded, as distinct from a job that itself failed.
  auto load = [files, address]() -> std::shared_ptr<HeldCertificate> {
    auto loaded = storage::load_lan_settings(files, address);
    if (!loaded) return nullptr;
    return std::make_shared<HeldCertificate>(HeldCertificate{std::move(*loaded)});
  };
  auto held = co_await blocking::run(*state.blocking, std::move(load));
  if (!held || !*held) co_return std::nullopt;
  std::shared_ptr<HeldCertificate> certificate = std::move(*held);
  // Capturing the shared pointer keeps the key text alive, and unwiped, until the job is done with
  // it.
  auto build = [certificate] {
    return tls_config_from_pem(certificate->certificate.certificate_pem, certificate->certificate.key_pem);
  };
  auto tls = co_await blocking::run(*state.blocking, build);
  if (!tls) co_return std::nullopt;
  // The outer result tells whether the job ran, the inner one whether the PEM pair gave a TLS
  // configuration. Only the inner failure leads to a replacement; a failed job says nothing about
  // the certificate.
  if (!*tls) {
    log::warn(kTarget, "replacing LAN administration certificate whose key does not match");
    auto replace = [files, address]() -> std::shared_ptr<HeldCertificate> {
      auto created = storage::replace_certificate(files, address);
      if (!created) return nullptr;
      return std::make_shared<HeldCertificate>(HeldCertificate{std::move(*created)});
    };
    auto replaced = co_await blocking::run(*state.blocking, std::move(replace));
    if (!replaced || !*replaced) co_return std::nullopt;
    certificate = std::move(*replaced);
    auto rebuild = [certificate] {
      return tls_config_from_pem(certificate->certificate.certificate_pem, certificate->certificate.key_pem);
    };
    tls = co_await blocking::run(*state.blocking, rebuild);
    // A fresh certificate that fails too ends the attempt, so there is at most one replacement per
    // call.
    if (!tls || !*tls) co_return std::nullopt;
  }
  // `certificate` points to the replacement if there was one, so the fingerprint belongs to the
  // certificate actually served.
  co_return std::pair<Tls, std::string>{std::move(**tls), certificate->certificate.certificate_sha256};
}

// Records the server task's end.
struct ServerEnded {
  // A copy of the token in `RunningLanServer`; cancelling it here is what wakes `stop_server` and
  // the loop.
  rt::CancellationToken ended;
  std::shared_ptr<std::optional<Outcome>> outcome;
  void operator()(std::exception_ptr thrown, Outcome result) const {
    *outcome = thrown ? Outcome(std::unexpected(common::Error("home-network browser administration server stopped")))
                      : std::move(result);
    // Comes after the outcome is written, so whoever wakes on the token finds the result in place.
    ended.cancel();
  }
};

// Records the state and passes `outcome` through. When the state cannot be written, Unreadable
// replaces the outcome, even one that was already an error.
LanChangeOutcome stored(LanState& lan, Settings settings, std::optional<std::string> serving,
                        std::optional<std::string> message, LanChangeOutcome outcome) {
  if (!store_lan_state(lan, std::move(settings), std::move(serving), std::move(message))) {
    return std::unexpected(LanChangeError::Unreadable);
  }
  return outcome;
}

}  // namespace

// The parameters are taken by value because the coroutine is spawned and outlives the call that
// created it.
asio::awaitable<Outcome> serve_home_network_admin(common::UniqueFd listener, std::shared_ptr<asio::ssl::context> tls,
                                                  std::shared_ptr<AdminState> state,
                                                  std::shared_ptr<supervisor::AdministrationHandle> handle,
                                                  supervisor::StartupReply reply, transport::Timings timings) {
  transport::lan_tls_config(*tls);
  co_return co_await serve_tls_admin(std::move(listener), std::move(tls), std::move(state), std::move(handle),
                                     std::move(reply), timings);
}

asio::awaitable<LanChangeOutcome> lan_admin_listener(LanAdministration& lan, std::shared_ptr<AdminState> state,
                                                     Settings settings, bool save, transport::Timings timings) {
  if (!settings_valid(settings)) co_return std::unexpected(LanChangeError::Invalid);
  auto current = settings_snapshot(*lan.state);
  if (!current) co_return std::unexpected(LanChangeError::Unreadable);
  if (!state->blocking) co_return std::unexpected(LanChangeError::Unreadable);

  const bool same_server = settings.enabled && lan.running && lan.running->address == *settings.address;
  std::optional<common::UniqueFd> listener;
  if (settings.enabled && !same_server) {
    listener = bind_listener(*settings.address, lan.port);
    if (!listener) co_return std::unexpected(LanChangeError::BindFailed);
  }
  // Saving comes after the bind and before the stop: if it fails, the new listener is closed on
  // return and the old server goes on under its old settings.
  if (save && settings != current->settings) {
    auto write = [files = lan.files, settings] { return storage::save_settings(files, settings); };
    auto written = co_await blocking::run(*state->blocking, std::move(write));
    if (!written || !*written) co_return std::unexpected(LanChangeError::SaveFailed);
  }
  if (same_server) {
    co_return stored(*lan.state, std::move(settings), current->serving_text, std::nullopt, {});
  }

  // From here on the old server is gone, and a later failure leaves none running.
  co_await stop_server(lan);
  // Stored without a fingerprint first, so the state does not name a served certificate while the
  // next one is being prepared.
  if (!store_lan_state(*lan.state, settings, std::nullopt, std::nullopt)) {
    co_return std::unexpected(LanChangeError::Unreadable);
  }
  if (!settings.enabled) co_return LanChangeOutcome{};

  auto prepared = co_await prepare_tls(*state, lan.files, *settings.address);
  if (!prepared) co_return std::unexpected(LanChangeError::CertificateFailed);

  auto running = std::make_shared<RunningLanServer>();
  running->address = *settings.address;
  running->fingerprint = prepared->second;
  auto [reply, started] = rt::oneshot::channel<supervisor::Started>();
  // Named before the spawn: g++ 12 mishandles temporaries in a full expression holding a co_await.
  auto executor = co_await asio::this_coro::executor;
  // Takes the token and the outcome slot rather than `running`, so the completion handler works
  // even if this server is never recorded.
  ServerEnded on_end{running->ended, running->outcome};
  // `listener` is set here: reaching this line means enabled and not the same server, the case
  // that bound it above.
  auto serving_task = serve_home_network_admin(std::move(*listener), std::move(prepared->first), state, running->handle,
                                               std::move(reply), timings);
  asio::co_spawn(executor, std::move(serving_task), std::move(on_end));
  // Waiting for the end as well as the reply keeps a server that dies during startup from blocking
  // the loop.
  auto first = co_await rt::first_of(rt::Race::Fixed, rt::arm::receive(started), rt::arm::cancelled(running->ended));
  const bool serving = first.index() == 0 && std::get<0>(first).has_value();
  if (!serving) {
    // The task may still be alive when no usable reply came, and nothing else would stop it, since
    // `lan.running` is not set yet.
    running->handle->raise_shutdown();
    co_return stored(*lan.state, std::move(settings), std::nullopt,
                     std::string(sentence_of(LanChangeError::ListenerStopped)),
                     std::unexpected(LanChangeError::ListenerStopped));
  }
  // Set only once the server has reported that it serves; the loop's next turn then watches its
  // `ended` token.
  lan.running = running;
  co_return stored(*lan.state, std::move(settings), running->fingerprint, std::nullopt, {});
}

asio::awaitable<Outcome> run_home_network_admin(std::shared_ptr<LanAdministration> lan, std::shared_ptr<AdminState> state,
                                                transport::Timings timings) {
  auto unreadable = [] { return std::unexpected(common::Error(std::string(sentence_of(LanChangeError::Unreadable)))); };
  // Whatever way the loop ends, later requests hear that it is gone, and its server stops.
  struct Closing {
    std::shared_ptr<LanAdministration> lan;
    ~Closing() {
      lan->changes.second.close();
      // A destructor cannot wait, so this only asks for the shutdown. After a regular stop
      // `running` is already null and nothing is left to do.
      if (lan->running) lan->running->handle->raise_shutdown();
    }
  } closing{lan};

  auto saved = settings_snapshot(*lan->state);
  if (!saved) co_return unreadable();
  if (saved->settings.enabled) {
    // Nothing is saved here, as the settings come from the state itself.
    auto applied = co_await lan_admin_listener(*lan, state, saved->settings, false, timings);
    // ListenerStopped is left out because `lan_admin_listener` has already stored its sentence;
    // the other errors return without a message and get theirs here. The loop goes on after a
    // failed start, so that a later change can repair it.
    if (!applied && applied.error() != LanChangeError::ListenerStopped &&
        !store_lan_state(*lan->state, saved->settings, std::nullopt, std::string(sentence_of(applied.error())))) {
      co_return unreadable();
    }
    if (!applied) state->changes->notify_waiters();
  }

  for (;;) {
    // Waiter and token are taken anew each turn, because handling a change may have replaced or
    // removed the server.
    auto stop = lan->stop.waiter();
    // No server: a token nobody cancels.
    const rt::CancellationToken server_ended = lan->running ? lan->running->ended : rt::CancellationToken();
    auto next = co_await rt::first_of(rt::Race::Fair, rt::arm::notified(stop), rt::arm::ready(lan->changes.second),
                                      rt::arm::cancelled(server_ended));
    if (next.index() == 0) {
      co_await stop_server(*lan);
      co_return Outcome{};
    }
    if (next.index() == 1) {
      auto request = lan->changes.second.try_receive();
      // Readiness alone does not guarantee a request; with none to take, the loop simply waits
      // again.
      if (!request) continue;
      // Awaited within the loop, so the next request is not taken before this one is finished. The
      // result of sending the reply is ignored, as the change stands even if the requester has
      // gone.
      auto outcome = co_await lan_admin_listener(*lan, state, std::move(request->settings), true, timings);
      (void)request->reply.send(std::move(outcome));
      state->changes->notify_waiters();
      continue;
    }
    // The server ended by itself.
    lan->running.reset();
    // The settings are kept as they were, still enabled, with the message telling why nothing is
    // served. The loop does not restart the server by itself; the next change request does, even
    // one with equal settings.
    auto now = settings_snapshot(*lan->state);
    if (!now || !store_lan_state(*lan->state, now->settings, std::nullopt,
                                 std::string(sentence_of(LanChangeError::ListenerStopped)))) {
      co_return unreadable();
    }
    state->changes->notify_waiters();
  }
}

}  // namespace ostrevane_host::web_admin::network
