// One request and its answer on a fresh bidirectional stream of a QUIC connection the caller
// holds (the channel handshake's): nothing counted, and an answer of no bytes handed back as it
// is, for the caller to judge. The transport's counted form is quic_client::request_response.
//
//   auto answer = co_await client::request_on_connection(connection, request);
//   if (answer && answer->empty()) ...;   // the relay finished without answering
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "quic/runtime/connection/connection.h"

namespace vantor_client_lib::client {

// The connection's, write, finish or read error as its text; an answer above 1,049,088 bytes is
// a read error.
[[nodiscard]] boost::asio::awaitable<common::Result<std::vector<std::uint8_t>, std::string>> request_on_connection(
    ::quic::runtime::Connection connection, std::vector<std::uint8_t> request);

}  // namespace vantor_client_lib::client
