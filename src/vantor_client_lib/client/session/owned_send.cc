#include "vantor_client_lib/client/session/owned_send.h"

#include <algorithm>
#include <string>
#include <utility>

#include "common/instant.h"
#include "common/rt/select.h"
#include "relay_lib/errors.h"
#include "relay_lib/metrics/send_phase_metrics.h"
#include "relay_lib/transport/quic_client/quic_client.h"
#include "vantor_client_lib/client/session/session.h"

namespace vantor_client_lib::client::session {

namespace asio = boost::asio;
namespace errors = relay_lib::errors;
namespace quic_client = relay_lib::transport::quic_client;
using Sent = common::Result<void, common::Error>;

namespace {

std::unexpected<common::Error> failed(std::string text) { return std::unexpected(common::Error(std::move(text))); }
template <typename E>
std::unexpected<common::Error> failed(E error) {
  return std::unexpected(errors::into_error(std::move(error)));
}

Sent check(const PreparedSessionSource& source, const PreparedLiveSession& prepared) {
  if (auto ok = check_prepared_live_session(source, prepared); !ok) return failed(std::move(ok.error()));
  return {};
}

// The session registered for the peer is still the prepared one, not worn out and not expired.
bool session_current(const PreparedSessionSource& source, const PreparedLiveSession& prepared, const common::rt::Clock& clock) {
  return prepared.session && source.is_current_live_session(prepared.registry, prepared.peer, prepared.session) &&
         prepared.session->is_fresh(common::Instant(clock.now()));
}

}  // namespace

asio::awaitable<Sent> write_live_stream(std::shared_ptr<const PreparedSessionSource> source, PreparedLiveSession prepared,
                                        EmissionReservation& reservation, std::span<const std::uint8_t> bytes,
                                        Instant deadline, std::shared_ptr<common::rt::Clock> clock) {
  if (auto ok = check(*source, prepared); !ok) co_return ok;
  if (!prepared.transport) co_return failed(std::string("Not connected"));
  auto opened = co_await quic_client::open_uni_stream(*prepared.transport);
  if (!opened) co_return failed(opened.error().text());
  LiveStream live{std::move(*opened)};  // reset with code 0 unless finished
  if (auto ok = check(*source, prepared); !ok) co_return ok;
  if (auto started = reservation.start(); !started) co_return failed(std::string(started.error().text()));
  if (!session_current(*source, prepared, *clock)) {
    reservation.clear_started();  // nothing went out: its credit goes back with it
    co_return failed(errors::SessionChanged{});
  }
  if (!live.stream) co_return failed(std::string("live session send stream is unavailable"));
  auto written = co_await live.stream->write_all(bytes);
  if (!written) co_return failed(std::string(written.error().text()));
  if (auto ok = check(*source, prepared); !ok) co_return ok;
  if (clock->now() >= deadline) co_return failed(errors::OwnedSendExpired{});
  if (auto finished = finish_live_stream(live); !finished) co_return failed(std::move(finished.error()));
  relay_lib::metrics::SendPhaseMetrics::global().add_bytes(bytes.size());
  co_return Sent{};
}

asio::awaitable<Sent> owned_send(std::shared_ptr<const PreparedSessionSource> source, PreparedLiveSession prepared,
                                 EmissionReservation reservation, std::span<const std::uint8_t> bytes, Instant deadline,
                                 std::shared_ptr<common::rt::Clock> clock) {
  if (clock->now() >= deadline) co_return failed(errors::OwnedSendExpired{});
  if (auto shrunk = reservation.resize(bytes.size()); !shrunk) co_return failed(std::string(shrunk.error().text()));
  if (auto ok = check(*source, prepared); !ok) co_return ok;
  const Instant cap = std::min<Instant>(clock->now() + kOwnedWriteCap, deadline);
  auto write = write_live_stream(source, std::move(prepared), reservation, bytes, deadline, clock);
  auto timer = clock->sleep_until(cap);
  auto first = co_await common::rt::select_biased(std::move(write), std::move(timer));
  reservation.release();
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  if (clock->now() < deadline) co_return failed(errors::OwnedSendTimedOut{});
  co_return failed(errors::OwnedSendExpired{});
}

asio::awaitable<Sent> send_owned_prepared(std::shared_ptr<const PreparedSessionSource> source, PreparedLiveSession prepared,
                                          client::owned_send::ManagedPayload& payload,
                                          std::shared_ptr<common::rt::Clock> clock) {
  if (auto ok = check(*source, prepared); !ok) co_return ok;
  // The payload must have been reserved under the view the first hop carries for the identity now.
  auto on_relay = source->identity_on_relay(prepared.first_hop, prepared.identity);
  const std::uint64_t view = on_relay && on_relay->view_client ? on_relay->view_client->view_id : 0;
  auto admitted = co_await client::owned_send::prewrite_ready(payload, view, clock);
  if (!admitted) co_return std::unexpected(std::move(admitted.error()));
  const Instant deadline = *admitted;
  auto reservation = payload.take_reservation();
  if (!reservation) co_return std::unexpected(std::move(reservation.error()));
  // The registry and the peer outlive the send, which takes the prepared session.
  PreparedSessionSource::Registry registry = prepared.registry;
  std::string peer = prepared.peer;
  auto sending = owned_send(std::move(source), std::move(prepared), std::move(*reservation), payload.packet, deadline,
                            std::move(clock));
  auto sent = co_await std::move(sending);
  // Only a send that went out counts as a use of the peer's session.
  if (sent) PreparedSessionSource::touch(registry, peer);
  co_return sent;
}

}  // namespace vantor_client_lib::client::session
