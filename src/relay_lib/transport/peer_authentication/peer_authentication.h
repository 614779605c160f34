// Peer-session establishment: a fresh live session with a peer found at once, an establishment
// already under way joined, or a new one run: the four-message exchange of "VLPS" control frames
// (offer, challenge, establishment, confirmation) under one 10-second deadline.
//
//   auto session = co_await peer_authentication::establish(manager, peer_text, transport);
//   if (!session) fail(session.error().text());   // "Peer session setup timed out", ...
//
// Many senders may ask for the same peer at once: the one that inserts the pending record runs
// the exchange and logs the outcome; the others wait for the record's outcome and log nothing.
// Dropping the establishing task cancels the record (its guard), so joiners learn "Peer session
// setup was cancelled" and the peer can be established again at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/clock.h"
#include "relay_lib/transport/peer_authentication/manager.h"
#include "relay_lib/transport/peer_authentication/pending.h"

namespace relay_lib::transport::peer_authentication {

inline constexpr std::chrono::seconds kSetupDeadline{10};
inline constexpr std::chrono::milliseconds kFirstRetransmission{500};
inline constexpr int kRetransmissions = 3;
inline constexpr std::size_t kMaxPending = 32;
inline constexpr std::size_t kMaxSessions = 1'024;  // live sessions and pending establishments together

// The relay client's peer-session control transport: one control frame to a peer over the relay
// circuits. The relay client and the VPN engine each pass their own.
class ControlTransport {
 public:
  virtual ~ControlTransport() = default;
  virtual boost::asio::awaitable<common::Result<void, PeerSessionError>> send(const std::string& peer,
                                                                            std::vector<std::uint8_t> frame) = 0;
};

// The peer's live session, or why there is none. `clock` times the deadline and the
// retransmissions; the manager's own clock gives the instants of sessions and their expiry.
boost::asio::awaitable<Result> establish(std::shared_ptr<PeerSessionManager> manager, std::string peer,
                                         ControlTransport& transport,
                                         std::shared_ptr<common::rt::Clock> clock = common::rt::Clock::steady());
// What establish answers at once for a peer with a live session that is fresh now: that
// session; none otherwise (establish then decides).
std::shared_ptr<LiveSession> fresh_live_session(const PeerSessionManager& manager, std::string_view peer);

// The initiator's side of the exchange for one pending record (no deadline of its own).
boost::asio::awaitable<Result> exchange_flights(std::shared_ptr<PeerSessionManager> manager, std::string peer,
                                                ControlTransport& transport,
                                                std::shared_ptr<PendingPeerAuthentication> pending,
                                                common::rt::Clock& clock);

// The record's outcome once it is no longer in progress.
boost::asio::awaitable<Result> await_outcome(std::shared_ptr<PendingPeerAuthentication> pending);

// Publishes `result` as the record's outcome, if the registry still holds this record for the
// peer (else the result becomes Cancelled and nothing is published); a session is stored as the
// peer's live one. The completion's result.
Result complete(PeerSessionManager& manager, const std::string& peer, PendingPeerAuthentication& pending, Result result);

}  // namespace relay_lib::transport::peer_authentication
