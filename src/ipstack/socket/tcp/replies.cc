#include "ipstack/socket/tcp/replies.h"

namespace ipstack::socket::tcp {

std::pair<wire::IpRepr, wire::TcpRepr> rst_reply(const wire::IpRepr& ip, const wire::TcpRepr& segment) {
  wire::TcpRepr reply;
  reply.src_port = segment.dst_port;
  reply.dst_port = segment.src_port;
  reply.control = wire::TcpControl::Rst;
  reply.seq_number = segment.ack_number.value_or(wire::SeqNumber(0));
  if (segment.control == wire::TcpControl::Syn && !segment.ack_number) {
    reply.ack_number = segment.seq_number + segment.payload.size() + 1;
  }
  reply.window_len = 0;
  auto reply_ip = wire::IpRepr::make(ip.dst_addr(), ip.src_addr(), wire::IpProtocol::Tcp, reply.buffer_len(), 64);
  return {reply_ip, reply};
}

}  // namespace ipstack::socket::tcp
