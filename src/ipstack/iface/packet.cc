#include "ipstack/iface/packet.h"

namespace ipstack::iface {

std::size_t OutPacket::body_len() const {
  struct Len {
    std::size_t operator()(const wire::TcpRepr& r) const { return r.buffer_len(); }
    std::size_t operator()(const UdpOut& u) const { return wire::UdpRepr::header_len() + u.payload.size(); }
    std::size_t operator()(const wire::Icmpv4Repr& r) const { return r.buffer_len(); }
    std::size_t operator()(const wire::Icmpv6Repr& r) const { return r.buffer_len(); }
  };
  return std::visit(Len{}, body);
}

void OutPacket::write(std::span<std::uint8_t> out, const wire::ChecksumModes& caps) const {
  wire::IpRepr header = ip;
  header.set_payload_len(body_len());
  const std::size_t hlen = header.header_len();
  header.emit(out.first(hlen), caps);
  auto rest = out.subspan(hlen);
  const auto src = header.src_addr();
  const auto dst = header.dst_addr();
  struct Write {
    std::span<std::uint8_t> out;
    const wire::IpAddress& src;
    const wire::IpAddress& dst;
    const wire::ChecksumModes& caps;
    void operator()(const wire::TcpRepr& r) const { r.emit(out, src, dst, caps); }
    void operator()(const UdpOut& u) const { u.repr.emit(out, src, dst, u.payload, caps); }
    void operator()(const wire::Icmpv4Repr& r) const { r.emit(out, caps); }
    void operator()(const wire::Icmpv6Repr& r) const { r.emit(out, src, dst, caps); }
  };
  std::visit(Write{rest, src, dst, caps}, body);
}

}  // namespace ipstack::iface
