#include "ipstack/socket/udp.h"

#include <algorithm>
#include <cerrno>

namespace ipstack::socket {

common::Result<void, common::IoError> UdpSocket::bind(const wire::BoundEndpoint& endpoint) {
  if (endpoint.port == 0) return std::unexpected(common::IoError(EINVAL, "UDP bind needs a nonzero port"));
  if (is_open()) return std::unexpected(common::IoError(EINVAL, "UDP socket is already bound"));
  if (endpoint.addr && !wire::is_unicast(*endpoint.addr))
    return std::unexpected(common::IoError(EADDRNOTAVAIL, "UDP bind address must be a unicast address"));
  endpoint_ = endpoint;
  return {};
}

common::Result<void, common::IoError> UdpSocket::send_slice(std::span<const std::uint8_t> data,
                                                           const wire::IpEndpoint& remote,
                                                           std::optional<wire::IpAddress> local) {
  if (!is_open()) return std::unexpected(common::IoError(EINVAL, "UDP socket is not bound"));
  if (remote.port == 0 || wire::is_unspecified(remote.addr))
    return std::unexpected(common::IoError(EINVAL, "UDP remote endpoint must have an address and a nonzero port"));
  const auto& from = local ? local : endpoint_.addr;
  if (from && !same_family(*from, remote.addr))
    return std::unexpected(common::IoError(EINVAL, "UDP source and remote address are of different families"));
  if (data.size() > wire::UdpRepr::max_payload || data.size() > tx_.payload_capacity())
    return std::unexpected(common::IoError(EINVAL, "UDP datagram is larger than the send buffer"));
  auto space = tx_.enqueue(data.size(), UdpMeta{remote, local});
  if (!space) return std::unexpected(common::IoError(EAGAIN));
  std::ranges::copy(data, space->begin());
  return {};
}

std::optional<std::pair<UdpMeta, std::span<const std::uint8_t>>> UdpSocket::peek() {
  auto head = rx_.peek();
  if (!head) return std::nullopt;
  return std::pair{*head->first, head->second};
}

bool UdpSocket::accepts(const wire::IpAddress& /*src*/, const wire::IpAddress& dst, const wire::UdpRepr& repr) const {
  if (!is_open() || endpoint_.port != repr.dst_port) return false;
  if (!endpoint_.addr || *endpoint_.addr == dst) return true;
  return wire::is_broadcast(dst) || wire::is_multicast(dst);
}

void UdpSocket::process(const wire::IpAddress& src, const wire::IpAddress& dst, const wire::UdpRepr& repr,
                        std::span<const std::uint8_t> payload) {
  const wire::IpEndpoint remote{src, repr.src_port};
  common::log::trace(kUdpTarget, fmt::format("udp:{}:{}: receiving {} octets", wire::to_string(endpoint_),
                                             wire::to_string(remote), payload.size()));
  auto space = rx_.enqueue(payload.size(), UdpMeta{remote, dst});
  if (!space) {
    common::log::trace(kUdpTarget, fmt::format("udp:{}:{}: buffer full, dropped incoming packet",
                                               wire::to_string(endpoint_), wire::to_string(remote)));
    return;
  }
  std::ranges::copy(payload, space->begin());
}

}  // namespace ipstack::socket
