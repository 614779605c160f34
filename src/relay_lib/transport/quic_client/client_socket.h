// The UDP socket of a relay client endpoint: bound to the unspecified address of its family on an
// ephemeral port, dual-stack where the system allows, with a receive buffer of at least 512 KiB
// asked for, and the outcome logged as the system reports it.
//
//   auto endpoint = client_socket::create_endpoint(SocketAddress::v4({0, 0, 0, 0}, 0));
//
// The socket calls go through SocketApi, so that tests can stand in for a system that caps the
// buffer or has no IPv4. Linux reports SO_RCVBUF as twice what it grants (its bookkeeping
// overhead), capped by net.core.rmem_max: the logged values are what getsockopt reports.
#pragma once


#include "common/io_error.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "quic/core/socket_address.h"
#include "quic/runtime/endpoint.h"

namespace relay_lib::transport::quic_client::client_socket {

// The receive buffer asked for when the system starts below it.
inline constexpr int kReceiveBufferRequest = 524'288;

// The socket calls of the set-up, one per step.
class SocketApi {
 public:
  virtual ~SocketApi() = default;
  virtual common::Result<common::UniqueFd, common::IoError> open_udp(::quic::core::IpAddress::Family family) const;
  virtual common::Result<void, common::IoError> set_v6_only(int fd, bool on) const;
  virtual common::Result<void, common::IoError> bind(int fd, const ::quic::core::SocketAddress& at) const;
  virtual common::Result<int, common::IoError> receive_buffer(int fd) const;
  virtual common::Result<void, common::IoError> set_receive_buffer(int fd, int bytes) const;
};

// The system's own calls.
const SocketApi& system_api();

// The client endpoint over a new socket bound to `local` (an unspecified address, port 0), on the
// async runtime of the calling thread ("No async runtime found" on any other thread).
common::Result<::quic::runtime::Endpoint, common::IoError> create_endpoint(
    const ::quic::core::SocketAddress& local, const SocketApi& api = system_api());

}  // namespace relay_lib::transport::quic_client::client_socket
