/*
 * Carries datagrams between the kernel and the QUIC runtime. prepare_socket sets the options that
 * make the kernel attach the control messages decode_control reads, so it has to run before recv
 * can report destination, ECN and stride. On the way out, try_send checks the segment size and
 * chooses between the whole batch and its first segment, and send builds the message with
 * to_sockaddr and encode_control. A socket's offload failure is remembered in the caller's
 * UdpSocketState; the process-wide probe behind max_gso_segments does not consult it.
 */
#include "quic/udp/imp.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/unique_fd.h"
#include "quic/udp/error_kind.h"

namespace quic::udp::imp {

namespace {

constexpr std::size_t kSegmentLimit = 64;

// The largest set of control messages a send writes: IPV6_PKTINFO, the ECN int and the 16-bit
// segment size.
static_assert(CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(std::uint16_t)) <=
              kControlBufferSize);

Result<void> set_int(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return std::unexpected(common::IoError::last());
  return {};
}

// Appends control messages one after another to a buffer it does not own. Room is guaranteed by
// the static_assert above, not checked in put, so a message added to encode_control must be added
// to that sum too.
class ControlWriter {
 public:
  explicit ControlWriter(ControlBuffer& buffer) : buffer_(buffer) {}
  template <typename T>
  void put(int level, int type, const T& value) {
    auto* header = reinterpret_cast<cmsghdr*>(buffer_.bytes.data() + used_);
    header->cmsg_level = level;
    header->cmsg_type = type;
    // The length covers header and payload without tail padding, while used_ advances by the
    // padded size so that the next header is aligned. For the 2-byte segment size on 64-bit Linux
    // that is 18 against 24 bytes.
    header->cmsg_len = CMSG_LEN(sizeof(T));
    std::memcpy(CMSG_DATA(header), &value, sizeof(T));
    used_ += CMSG_SPACE(sizeof(T));
  }
  std::size_t used() const { return used_; }

 private:
  ControlBuffer& buffer_;
  std::size_t used_ = 0;
};

IpAddress address_v4(const in_addr& a) {
  std::array<std::uint8_t, 4> b;
  std::memcpy(b.data(), &a, 4);
  return IpAddress::v4(b);
}

IpAddress address_v6(const in6_addr& a) {
  std::array<std::uint8_t, 16> b;
  std::memcpy(b.data(), &a, 16);
  return IpAddress::v6(b);
}

}  // namespace

// The length must cover the whole structure of the family, so a missing or truncated name gives
// nullopt even if the family field looks right.
std::optional<SocketAddress> from_sockaddr(const sockaddr_storage& storage, socklen_t length) {
  if (storage.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(storage);
    return SocketAddress{address_v4(a.sin_addr), ntohs(a.sin_port), 0, 0};
  }
  if (storage.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(storage);
    return SocketAddress{address_v6(a.sin6_addr), ntohs(a.sin6_port), ntohl(a.sin6_flowinfo), a.sin6_scope_id};
  }
  return std::nullopt;
}

socklen_t to_sockaddr(const SocketAddress& address, sockaddr_storage& storage) {
  // Clearing first leaves padding and unset fields zero. The length returned is that of the
  // family's own structure, 16 bytes for IPv4 and 28 for IPv6, not that of the storage.
  storage = {};
  if (address.ip.is_v4()) {
    auto& a = reinterpret_cast<sockaddr_in&>(storage);
    a.sin_family = AF_INET;
    a.sin_port = htons(address.port);
    std::memcpy(&a.sin_addr, address.ip.octets().data(), 4);
    return sizeof a;
  }
  auto& a = reinterpret_cast<sockaddr_in6&>(storage);
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(address.port);
  a.sin6_flowinfo = htonl(address.flowinfo);
  a.sin6_scope_id = address.scope_id;
  std::memcpy(&a.sin6_addr, address.ip.octets().data(), 16);
  return sizeof a;
}

namespace {

// Some of these codes have other causes too, EINVAL above all, so the answer means something only
// for a send that asked for segmentation.
bool is_offload_failure(int code) {
  return code == EINVAL || code == ENOPROTOOPT || code == EOPNOTSUPP || code == EIO;
}

// Needs a segment size that is set and no larger than the contents. With 3000 bytes in segments of
// 1200 it sends 1200 and returns that, which leaves 1800 for the caller to offer again. The size
// is cleared in the copy so that the send does not ask for offload.
Result<std::size_t> send_first_segment(int fd, const Transmit& transmit) {
  Transmit first = transmit;
  first.contents = transmit.contents.first(*transmit.segment_size);
  first.segment_size.reset();
  return send(fd, first);
}

std::size_t probe_gso_segments() {
  // Nothing when the probe socket cannot be bound; else whether the kernel took the option.
  auto probe = [](int family, const void* address, socklen_t length) -> std::optional<bool> {
    common::UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd || ::bind(fd.get(), static_cast<const sockaddr*>(address), length) != 0) return std::nullopt;
    int size = 1500;
    return ::setsockopt(fd.get(), SOL_UDP, UDP_SEGMENT, &size, sizeof size) == 0;
  };
  // The port stays zero, so the kernel picks a free one and the probe cannot collide with a port
  // in use.
  sockaddr_in6 any6{};
  any6.sin6_family = AF_INET6;
  any6.sin6_addr = in6addr_any;
  auto supported = probe(AF_INET6, &any6, sizeof any6);
  // Only an IPv6 socket that could not be created or bound leads to the IPv4 attempt; a refused
  // option is already an answer. If neither family gives a socket, the limit is 1.
  if (!supported) {
    sockaddr_in loopback4{};
    loopback4.sin_family = AF_INET;
    loopback4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    supported = probe(AF_INET, &loopback4, sizeof loopback4);
  }
  return supported.value_or(false) ? kSegmentLimit : 1;
}

}  // namespace

Result<SocketAddress> local_address(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
    return std::unexpected(common::IoError::last());
  // getsockname has replaced length with the real size of the address, which from_sockaddr
  // compares with the family's structure.
  auto address = from_sockaddr(local, length);
  if (!address) return std::unexpected(common::IoError(EAFNOSUPPORT));
  return *address;
}

// Stops at the first required option that fails and leaves those already set in place, so after an
// error the socket is only partly prepared.
Result<void> prepare_socket(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  // F_SETFL replaces the whole set of status flags, so the current ones are read and carried over.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(common::IoError::last());
  auto local = local_address(fd);
  if (!local) return std::unexpected(local.error());
  const bool ipv6 = !local->ip.is_v4();
  // Only an IPv6 socket has the option: Linux refuses to read it on an IPv4 socket.
  int v6only = 0;
  if (ipv6) {
    socklen_t size = sizeof v6only;
    if (::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &size) != 0)
      return std::unexpected(common::IoError::last());
  }
  // The options of the two families are separate. A dual-stack socket runs both blocks and gets
  // six options, an IPv4 or IPv6-only socket three.
  if (!ipv6 || v6only == 0) {
    if (auto ok = set_int(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE); !ok) return ok;
    if (auto ok = set_int(fd, IPPROTO_IP, IP_PKTINFO, 1); !ok) return ok;
    if (auto ok = set_int(fd, IPPROTO_IP, IP_RECVTOS, 1); !ok) return ok;
  }
  if (ipv6) {
    if (auto ok = set_int(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_PROBE); !ok) return ok;
    if (auto ok = set_int(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1); !ok) return ok;
    if (auto ok = set_int(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, 1); !ok) return ok;
  }
  // Datagrams of one flow that arrive together are received in one call, as one batch with its
  // segment size (over loopback a sender's offloaded batch is not even split on the way). A
  // receive call costs far more than its copy: a bulk download then takes about half the CPU
  // time. A kernel without the option receives one datagram per call.
  (void)set_int(fd, SOL_UDP, UDP_GRO, 1);
  return {};
}

std::size_t encode_control(const Transmit& transmit, ControlBuffer& buffer) {
  ControlWriter writer(buffer);
  if (transmit.src_ip) {
    if (transmit.src_ip->is_v4()) {
      in_pktinfo info{};
      // On a send, ipi_spec_dst names the source address. The interface index stays zero, which
      // leaves the choice of interface to routing.
      std::memcpy(&info.ipi_spec_dst, transmit.src_ip->octets().data(), 4);
      writer.put(IPPROTO_IP, IP_PKTINFO, info);
    } else {
      in6_pktinfo info{};
      std::memcpy(&info.ipi6_addr, transmit.src_ip->octets().data(), 16);
      writer.put(IPPROTO_IPV6, IPV6_PKTINFO, info);
    }
  }
  // Linux ignores the traffic class towards an IPv4-mapped address: such a datagram leaves as
  // IPv4 and takes its ECN bits from IP_TOS.
  const int ecn = transmit.ecn ? static_cast<int>(*transmit.ecn) : 0;
  if (is_ipv4_or_mapped(transmit.destination.ip)) {
    writer.put(IPPROTO_IP, IP_TOS, ecn);
  } else {
    writer.put(IPPROTO_IPV6, IPV6_TCLASS, ecn);
  }
  // The kernel reads a 16-bit segment size; any other length is refused with EINVAL.
  if (transmit.segmented()) writer.put(SOL_UDP, UDP_SEGMENT, static_cast<std::uint16_t>(*transmit.segment_size));
  return writer.used();
}

ReceivedControl decode_control(const msghdr& message) {
  ReceivedControl out;
  // Linux delivers IP_TOS as a single byte but IPV6_TCLASS and UDP_GRO as an int, so the payload
  // length decides how it is read. An empty payload gives 0.
  auto int_or_byte = [](const cmsghdr* c) -> std::uint32_t {
    if (c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int v;
      std::memcpy(&v, CMSG_DATA(c), sizeof v);
      return static_cast<std::uint32_t>(v);
    }
    if (c->cmsg_len >= CMSG_LEN(1)) return *reinterpret_cast<const std::uint8_t*>(CMSG_DATA(c));
    return 0;
  };
  for (const cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      // On a receive, ipi_addr is the destination from the packet's header; it is a different
      // field from the one encode_control fills.
      out.dst_ip = address_v4(info.ipi_addr);
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) {
      out.ecn = ecn_from_bits(static_cast<std::uint8_t>(int_or_byte(c)));
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
               c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      out.dst_ip = address_v6(info.ipi6_addr);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS) {
      out.ecn = ecn_from_bits(static_cast<std::uint8_t>(int_or_byte(c)));
    } else if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      out.stride = int_or_byte(c);
    }
  }
  return out;
}

Result<std::size_t> send(int fd, const Transmit& transmit) {
  ControlBuffer control;
  sockaddr_storage destination;
  // The message only points at the address, the control buffer and the iovec, so all of them must
  // live until sendmsg returns.
  msghdr message{};
  message.msg_name = &destination;
  message.msg_namelen = to_sockaddr(transmit.destination, destination);
  // iovec has no const form; sendmsg only reads the bytes.
  iovec iov{const_cast<std::uint8_t*>(transmit.contents.data()), transmit.contents.size()};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control.bytes.data();
  message.msg_controllen = encode_control(transmit, control);
  for (;;) {
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    // Only an interrupted call is repeated. A full socket buffer on a non-blocking socket returns
    // EAGAIN to the caller, who does the waiting.
    if (errno != EINTR) return std::unexpected(common::IoError::last());
  }
}

Result<std::size_t> try_send(UdpSocketState& state, int fd, const Transmit& transmit) {
  if (transmit.segment_size && *transmit.segment_size == 0)
    return std::unexpected(common::IoError(EINVAL, "segment size must be non-zero"));
  if (transmit.segmented() && *transmit.segment_size > 0xffff)
    return std::unexpected(common::IoError(EINVAL, "segment size exceeds 65535"));
  if (!transmit.segmented()) return send(fd, transmit);
  // Once offload is marked unsupported, the batch is not tried again, which saves a system call
  // bound to fail.
  if (state.gso_unsupported()) return send_first_segment(fd, transmit);
  auto sent = send(fd, transmit);
  // The failed call accepted no bytes, so the first segment can go out now without being sent
  // twice. Other errors, such as EAGAIN, pass through and leave offload on.
  if (!sent && is_offload_failure(sent.error().code())) {
    state.set_gso_unsupported();
    return send_first_segment(fd, transmit);
  }
  return sent;
}

Result<std::size_t> recv(int fd, std::span<const std::span<std::uint8_t>> buffers, std::span<ReceiveMeta> meta) {
  // The shortest of the three limits wins: 16 buffers with 10 records still use 8 slots, the size
  // of the arrays below.
  const std::size_t slots = std::min({buffers.size(), meta.size(), kMaxReceiveSlots});
  if (slots == 0) return std::unexpected(common::IoError(EINVAL, "no receive buffer"));
  std::array<sockaddr_storage, kMaxReceiveSlots> sources;
  std::array<ControlBuffer, kMaxReceiveSlots> controls;
  std::array<iovec, kMaxReceiveSlots> iovs;
  std::array<mmsghdr, kMaxReceiveSlots> messages{};
  for (std::size_t i = 0; i < slots; ++i) {
    iovs[i] = iovec{buffers[i].data(), buffers[i].size()};
    msghdr& message = messages[i].msg_hdr;
    message.msg_name = &sources[i];
    // Both this length and msg_controllen go in as capacities and come back as the sizes actually
    // written, which from_sockaddr and decode_control rely on.
    message.msg_namelen = sizeof sources[i];
    message.msg_iov = &iovs[i];
    message.msg_iovlen = 1;
    message.msg_control = controls[i].bytes.data();
    message.msg_controllen = controls[i].bytes.size();
  }
  std::size_t received = 0;
  if (slots == 1) {
    ssize_t n;
    do {
      n = ::recvmsg(fd, &messages[0].msg_hdr, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(common::IoError::last());
    // recvmsg returns the length, whereas recvmmsg stores it in msg_len; copying it there lets the
    // loop below treat both cases alike.
    messages[0].msg_len = static_cast<unsigned>(n);
    received = 1;
  } else {
    int n;
    do {
      // No flag here asks for non-blocking behaviour: the call stops at an empty queue because
      // prepare_socket set O_NONBLOCK.
      n = ::recvmmsg(fd, messages.data(), static_cast<unsigned>(slots), 0, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(common::IoError::last());
    received = static_cast<std::size_t>(n);
  }
  for (std::size_t i = 0; i < received; ++i) {
    const msghdr& message = messages[i].msg_hdr;
    auto address = from_sockaddr(sources[i], message.msg_namelen);
    if (!address) {
      // Only the first datagram's failure can be told: the others already received are kept.
      if (i == 0)
        return std::unexpected(common::IoError(EAFNOSUPPORT, "datagram from an address that is neither IPv4 nor IPv6"));
      return i;
    }
    const auto decoded = decode_control(message);
    const auto len = static_cast<std::size_t>(messages[i].msg_len);
    // Without a UDP_GRO message the stride is the datagram's own length, so 1200 bytes form one
    // segment. A batch of 3000 bytes with stride 1200 holds segments of 1200, 1200 and 600.
    meta[i] = ReceiveMeta{
        .source = *address,
        .len = len,
        .stride = decoded.stride.value_or(len),
        .ecn = decoded.ecn,
        .dst_ip = decoded.dst_ip,
    };
  }
  return received;
}

std::size_t max_gso_segments() {
  // A local static is initialised once even when threads race on the first call; the others wait
  // for the probe to finish.
  static const std::size_t limit = probe_gso_segments();
  return limit;
}

}  // namespace quic::udp::imp
