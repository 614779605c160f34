// One request and its answer over a fresh bidirectional stream of a relay connection: the request
// is the whole send direction, the answer the whole receive direction (at most 1,049,088 bytes),
// and the end of each direction ends its message. No time-out of its own: callers bound it.
//
//   auto answer = co_await quic_client::request_response(client, request);   // counted, non-empty
//   auto raw = co_await quic_client::exchange(connection, request, false);    // empty allowed
//
// Any number of exchanges may run on one connection at once, each on its own stream. An exchange
// dropped midway releases its halves: an unfinished send half is finished, an unread receive half
// stopped with code 0.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "quic/runtime/connection/connection.h"
#include "relay_lib/transport/quic_client/quic_client.h"
#include "relay_lib/transport/send_error.h"

namespace relay_lib::transport::quic_client {

inline constexpr std::size_t kResponseLimit = 1'049'088;
inline constexpr std::string_view kEmptyResponse = "application response stream closed without a response";

// Opens the stream (waiting for the relay's stream credit), writes the request, finishes it and
// reads the answer to its end; the connection's, write, finish or read error (an answer above the
// limit is a read error). With `count_bytes`, both lengths go into the send-phase byte totals.
[[nodiscard]] boost::asio::awaitable<common::Result<std::vector<std::uint8_t>, SendError>> exchange(
    const ::quic::runtime::Connection& connection, std::span<const std::uint8_t> request, bool count_bytes);

// The exchange on the client's current connection, counted: "Not connected" without one, and
// kEmptyResponse for an answer of no bytes.
[[nodiscard]] boost::asio::awaitable<common::Result<std::vector<std::uint8_t>, SendError>> request_response(
    const QuicClient& client, std::span<const std::uint8_t> request);

}  // namespace relay_lib::transport::quic_client
