// Whether an address is one of the host's own: held by one of its interfaces in a network
// namespace. A device's connection to such an address would reach the host's own services (over
// lo, whatever interface the address is on), so neither forwarding road takes one as a
// destination.
//
//   auto addresses = host_addresses::HostAddresses::of_this_namespace();   // once, where flows start
//   const auto seen = addresses->generation();
//   bool refused = addresses->holds(destination);                          // once per flow
//   ...
//   if (addresses->generation() != seen) refused = addresses->holds(destination);  // per datagram: one load
//
// The addresses of a namespace are kept in a list that is read from the system once, and again
// only when rtnetlink tells of an address change: a thread of the list's own waits for those
// changes, so a flow that keeps its answer learns of a change by the generation alone, without a
// system call. `holds` also reads what rtnetlink queued before it answers (never waiting), so an
// IPv4 address gained or lost before the call is seen by it: the kernel queues an IPv4 change to
// its watchers before the change returns. (An IPv6 address can be listed before its change is
// told, during address set-up: it counts from the moment it is told.)
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include <boost/asio/ip/address.hpp>

#include "common/unique_fd.h"

namespace mesh_vpn::userspace_gateway::host_addresses {

class HostAddresses {
 public:
  // The list of the calling thread's network namespace, shared by all its callers (one `stat` of
  // the namespace and a table look-up); null when no address watch can be opened there.
  static std::shared_ptr<HostAddresses> of_this_namespace();

  // Whether an interface of the namespace holds `address` (its bytes; an IPv6 scope is not
  // compared). A failed read of the system answers false. A read of the system is made from the
  // calling thread: call it from threads of the list's namespace (as the flows of a stack are).
  // Any number of threads may look at once.
  bool holds(const boost::asio::ip::address& address);
  // Moves whenever the namespace's addresses changed (or may have: a lost watch moves it at every
  // look, and `holds` then reads the system each time). An answer kept since an older generation
  // is to be decided again.
  std::uint64_t generation() const noexcept;
  // False once the watch was lost (a look-up then opens a new one).
  bool watching() const noexcept;

  struct State;
  HostAddresses(std::shared_ptr<State> state, common::UniqueFd stop);
  HostAddresses(const HostAddresses&) = delete;
  HostAddresses& operator=(const HostAddresses&) = delete;
  ~HostAddresses();

 private:
  std::shared_ptr<State> state_;
  common::UniqueFd stop_;  // an eventfd: written once, it ends the waiter
  std::thread waiter_;
};

// Once per call: `of_this_namespace()->holds(address)`, or a fresh read without a watch.
bool host_holds(const boost::asio::ip::address& address);

// How often, in the whole process, a namespace was looked up and the addresses were read from the
// system: for checks that a datagram costs neither.
struct Reads {
  std::uint64_t namespace_lookups = 0;
  std::uint64_t system_reads = 0;
};
Reads reads() noexcept;

}  // namespace mesh_vpn::userspace_gateway::host_addresses
