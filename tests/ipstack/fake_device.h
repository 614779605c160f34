// A packet device for the interface's tests: received packets are queued by the test, sent
// ones collected, and the number of free transmit slots is the test's to set (0: exhausted).
// Also small builders for the packets the tests send and a reader for the ones that come back.
//
//   FakeDevice dev;
//   dev.inbound.push_back(ipv4_packet(src, dst, IpProtocol::Udp, udp_bytes));
//   iface.poll(now, dev, sockets);
//   auto reply = read_ipv4(dev.sent.at(0));
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ipstack/wire/address.h"
#include "ipstack/wire/icmp.h"
#include "ipstack/wire/ip.h"
#include "ipstack/wire/tcp.h"
#include "ipstack/wire/udp.h"

namespace ipstack_test {

using Bytes = std::vector<std::uint8_t>;

struct FakeDevice {
  std::deque<Bytes> inbound;
  std::vector<Bytes> sent;
  std::size_t free_slots = std::numeric_limits<std::size_t>::max();

  class Tx {
   public:
    explicit Tx(FakeDevice* d) : device_(d) { --device_->free_slots; }
    Tx(Tx&& o) noexcept : device_(std::exchange(o.device_, nullptr)) {}
    Tx& operator=(Tx&&) = delete;
    ~Tx() {
      if (device_ != nullptr) ++device_->free_slots;  // an unused slot goes back
    }
    template <typename Fill>
    void consume(std::size_t length, Fill&& fill) && {
      Bytes packet(length, 0);
      fill(std::span<std::uint8_t>(packet));
      device_->sent.push_back(std::move(packet));
      device_ = nullptr;  // the slot now holds the packet
    }

   private:
    FakeDevice* device_;
  };
  struct Rx {
    Bytes packet;
    template <typename Process>
    decltype(auto) consume(Process&& process) && {
      return process(std::span<const std::uint8_t>(packet));
    }
  };
  struct Received {
    Rx rx;
    Tx tx;
  };

  std::optional<Received> receive() {
    if (free_slots == 0 || inbound.empty()) return std::nullopt;
    Bytes p = std::move(inbound.front());
    inbound.pop_front();
    return Received{Rx{std::move(p)}, Tx(this)};
  }
  std::optional<Tx> transmit() {
    if (free_slots == 0) return std::nullopt;
    return Tx(this);
  }
  // Each packet the interface sent, oldest first, removed.
  std::vector<Bytes> take_sent() { return std::exchange(sent, {}); }
};

inline Bytes ip_packet(const ipstack::wire::IpAddress& src, const ipstack::wire::IpAddress& dst,
                       ipstack::wire::IpProtocol protocol, std::span<const std::uint8_t> payload,
                       std::uint8_t hop_limit = 64) {
  auto ip = ipstack::wire::IpRepr::make(src, dst, protocol, payload.size(), hop_limit);
  Bytes out(ip.header_len() + payload.size());
  ip.emit(std::span(out).first(ip.header_len()), {});
  std::copy(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(ip.header_len()));
  return out;
}

inline Bytes udp_bytes(const ipstack::wire::IpAddress& src, const ipstack::wire::IpAddress& dst, std::uint16_t sport,
                       std::uint16_t dport, std::span<const std::uint8_t> data) {
  Bytes out(8 + data.size());
  ipstack::wire::UdpRepr{sport, dport}.emit(out, src, dst, data, {});
  return out;
}

inline Bytes tcp_bytes(const ipstack::wire::IpAddress& src, const ipstack::wire::IpAddress& dst,
                       const ipstack::wire::TcpRepr& repr) {
  Bytes out(repr.buffer_len());
  repr.emit(out, src, dst, {});
  return out;
}

inline Bytes echo_v4(std::uint16_t ident, std::uint16_t seq, std::span<const std::uint8_t> data) {
  ipstack::wire::Icmpv4Repr repr{ipstack::wire::IcmpEcho{false, ident, seq, data}};
  Bytes out(repr.buffer_len());
  repr.emit(out, {});
  return out;
}

inline Bytes echo_v6(const ipstack::wire::IpAddress& src, const ipstack::wire::IpAddress& dst, std::uint16_t ident,
                     std::uint16_t seq, std::span<const std::uint8_t> data) {
  ipstack::wire::Icmpv6Repr repr{ipstack::wire::IcmpEcho{false, ident, seq, data}};
  Bytes out(repr.buffer_len());
  repr.emit(out, src, dst, {});
  return out;
}

// A packet the interface sent, read back with every check on.
struct Read {
  ipstack::wire::IpAddress src;
  ipstack::wire::IpAddress dst;
  ipstack::wire::IpProtocol protocol = ipstack::wire::IpProtocol::Tcp;
  std::uint8_t hop_limit = 0;
  Bytes payload;
};

inline std::optional<Read> read_packet(std::span<const std::uint8_t> bytes) {
  using namespace ipstack::wire;
  if (bytes.empty()) return std::nullopt;
  if (bytes[0] >> 4 == 4) {
    auto p = Ipv4Packet::new_checked(bytes);
    if (!p || p->total_len() != bytes.size()) return std::nullopt;
    auto r = Ipv4Repr::parse(*p, {});
    if (!r) return std::nullopt;
    return Read{r->src_addr, r->dst_addr, r->next_header, r->hop_limit, Bytes(p->payload().begin(), p->payload().end())};
  }
  auto p = Ipv6Packet::new_checked(bytes);
  if (!p || p->payload_len() + 40u != bytes.size()) return std::nullopt;
  auto r = Ipv6Repr::parse(*p);
  if (!r) return std::nullopt;
  return Read{r->src_addr, r->dst_addr, r->next_header, r->hop_limit, Bytes(p->payload().begin(), p->payload().end())};
}

}  // namespace ipstack_test
