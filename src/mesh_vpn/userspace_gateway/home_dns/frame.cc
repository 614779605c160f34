#include "mesh_vpn/userspace_gateway/home_dns/frame.h"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mesh_vpn/userspace_gateway/home_dns/guarded.h"

namespace mesh_vpn::userspace_gateway::home_dns {

namespace asio = boost::asio;

namespace {

common::IoError write_zero() { return common::IoError(EPIPE, "failed to write whole buffer"); }

IoStep<void> write_all(ipstack_bridge::tcp::TcpStream& stream, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = co_await stream.write(bytes);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return std::unexpected(write_zero());
    bytes = bytes.subspan(*n);
  }
  co_return common::Result<void, common::IoError>();
}

IoStep<void> write_all(asio::ip::tcp::socket& socket, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto [ec, n] = co_await socket.async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(common::IoError(ec.value()));
    if (n == 0) co_return std::unexpected(write_zero());
    bytes = bytes.subspan(n);
  }
  co_return common::Result<void, common::IoError>();
}

// Both streams hand every byte to the kernel or the stack's ring as they write it.
IoStep<void> flushed() { co_return common::Result<void, common::IoError>(); }

template <typename Stream>
asio::awaitable<common::Result<void, VpnError>> write_frame_to(Stream& stream, std::span<const std::uint8_t> message,
                                                              const HomeAuthorization& authorization,
                                                              common::rt::CancellationToken cancel) {
  if (message.size() > kTcpFrameLimit) co_return std::unexpected(frame_too_large());
  const std::array<std::uint8_t, 2> prefix{static_cast<std::uint8_t>(message.size() >> 8),
                                           static_cast<std::uint8_t>(message.size())};
  if (auto sent = co_await guarded_io<void>(authorization, cancel, write_all(stream, prefix)); !sent) co_return sent;
  if (auto sent = co_await guarded_io<void>(authorization, cancel, write_all(stream, message)); !sent) co_return sent;
  co_return co_await guarded_io<void>(authorization, cancel, flushed());
}

}  // namespace

VpnError frame_too_large() { return VpnError::protocol("strict Home DNS TCP frame is too large"); }

asio::awaitable<common::Result<void, VpnError>> write_frame(ipstack_bridge::tcp::TcpStream& stream,
                                                           std::span<const std::uint8_t> message,
                                                           const HomeAuthorization& authorization,
                                                           common::rt::CancellationToken cancel) {
  co_return co_await write_frame_to(stream, message, authorization, std::move(cancel));
}

asio::awaitable<common::Result<void, VpnError>> write_frame(asio::ip::tcp::socket& socket,
                                                           std::span<const std::uint8_t> message,
                                                           const HomeAuthorization& authorization,
                                                           common::rt::CancellationToken cancel) {
  co_return co_await write_frame_to(socket, message, authorization, std::move(cancel));
}

}  // namespace mesh_vpn::userspace_gateway::home_dns
