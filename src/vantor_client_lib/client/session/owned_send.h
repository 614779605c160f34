// The owned send's client half: one prepared session packet written to one peer over the live
// session prepared for it, on a fresh unidirectional stream to the first-hop relay of the peer's
// session circuit and nowhere else. Every failure ends the send (it fails closed); nothing here
// retries. The write may take at most 5 s and never runs past the packet's signed deadline.
//
//   auto sent = co_await session::owned_send(source, prepared, std::move(reservation), packet, deadline, clock);
//   if (!sent) fail(sent.error().text());   // "live session send timed out", ...
//
// The prepared session is checked again before each step of the write, so a re-registration, a
// replaced session, a removed circuit or a replaced first-hop connection stops the send at its
// next step. A stream left unfinished (a failure, the timer, a dropped send) is reset with code
// 0, so the relay never takes a cut packet for a whole one; the emission reservation is released
// whatever the outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "common/result.h"
#include "common/rt/clock.h"
#include "relay_lib/transport/emission_gate.h"
#include "vantor_client_lib/client/owned_send.h"
#include "vantor_client_lib/client/prepared_live_session.h"
#include "vantor_client_lib/prepared_session_source.h"

namespace vantor_client_lib::client::session {

using relay_lib::transport::emission_gate::EmissionReservation;
using Instant = common::rt::Clock::Instant;

inline constexpr std::chrono::seconds kOwnedWriteCap{5};

// The stream write: opened on the first hop's connection ("Not connected" without one), the
// reservation started, the live session confirmed current ("peer session changed before
// emission" when it was replaced, worn out or expired), every byte written, the deadline checked
// ("signed live session packet expired before transport emission", also after a whole write),
// then finished.
boost::asio::awaitable<common::Result<void, common::Error>> write_live_stream(
    std::shared_ptr<const PreparedSessionSource> source, PreparedLiveSession prepared,
    EmissionReservation& reservation, std::span<const std::uint8_t> bytes, Instant deadline,
    std::shared_ptr<common::rt::Clock> clock);

// The timed write: refused once the deadline has come, the reservation shrunk to the packet, the
// prepared session checked, then the stream write under a timer at the earlier of now + 5 s and
// the deadline: "live session send timed out" when it fires before the deadline, "signed live
// session packet expired before transport emission" from the deadline on.
boost::asio::awaitable<common::Result<void, common::Error>> owned_send(
    std::shared_ptr<const PreparedSessionSource> source, PreparedLiveSession prepared, EmissionReservation reservation,
    std::span<const std::uint8_t> bytes, Instant deadline, std::shared_ptr<common::rt::Clock> clock);

// The owned send of a prepared payload: the prepared session checked, the packet's deadline
// ("signed peer session packet expired before emission" once it has come), the reservation
// taken out ("managed payload reservation is unavailable" the second time), then the timed
// write of the whole packet.
boost::asio::awaitable<common::Result<void, common::Error>> send_owned_prepared(
    std::shared_ptr<const PreparedSessionSource> source, PreparedLiveSession prepared,
    client::owned_send::ManagedPayload& payload, std::shared_ptr<common::rt::Clock> clock);

}  // namespace vantor_client_lib::client::session
