// The reset a TCP endpoint sends in answer to a segment that no connection of it takes (or
// that its handshake refuses): addresses and ports swapped, hop limit 64, window 0, no options.
//
//   auto [ip, rst] = ipstack::socket::tcp::rst_reply(ip_header, segment);
#pragma once

#include <utility>

#include "ipstack/wire/address.h"
#include "ipstack/wire/tcp.h"

namespace ipstack::socket::tcp {

// SEQ is the offending segment's ACK (0 without one); the ACK field is present only in answer to
// a SYN without ACK (its SEQ + payload length + 1).
std::pair<wire::IpRepr, wire::TcpRepr> rst_reply(const wire::IpRepr& ip, const wire::TcpRepr& segment);

}  // namespace ipstack::socket::tcp
