// Whether an address is one of the host's own: held by one of its interfaces in the calling
// thread's network namespace, as the system has it at the call. A device's connection to such an
// address would reach the host's own services (over lo, whatever interface the address is on),
// so neither forwarding road takes one as a destination.
//
//   if (host_addresses::host_holds(destination)) refuse();
//
// IPv4 answers come from a list kept per namespace and read again whenever rtnetlink told of a
// change; IPv6 answers are read from the system at each call. A failed read answers false.
#pragma once

#include <boost/asio/ip/address.hpp>

namespace mesh_vpn::userspace_gateway::host_addresses {

bool host_holds(const boost::asio::ip::address& address);

}  // namespace mesh_vpn::userspace_gateway::host_addresses
