// ConnectError: why an outgoing connection could not be started, with the texts the runtime
// reports.
//
//   auto e = quic::core::ConnectError::invalid_server_name("bad name");
//   e.text();   // "invalid server name: bad name"
#pragma once

#include <cstdint>
#include <string>

#include "common/error_format.h"
#include "quic/core/socket_address.h"

namespace quic::core {

struct ConnectError {
  enum class Kind : std::uint8_t {
    EndpointStopping,
    CidsExhausted,
    InvalidServerName,
    InvalidRemoteAddress,
    NoDefaultClientConfig,
    UnsupportedVersion,
  };
  Kind kind;
  std::string server_name;  // InvalidServerName
  SocketAddress remote;     // InvalidRemoteAddress

  static ConnectError of(Kind kind) { return {kind, {}, {}}; }
  static ConnectError invalid_server_name(std::string name) { return {Kind::InvalidServerName, std::move(name), {}}; }
  static ConnectError invalid_remote_address(SocketAddress remote) { return {Kind::InvalidRemoteAddress, {}, remote}; }

  std::string text() const;
  friend bool operator==(const ConnectError&, const ConnectError&) = default;
};

}  // namespace quic::core

template <>
inline constexpr bool common::kFormatsAsText<quic::core::ConnectError> = true;
