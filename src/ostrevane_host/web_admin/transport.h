// The bounds every administration connection lives within, before and while the HTTP layer
// reads it: admission (an allowed source, then a connection permit of its class taken without
// waiting) and the three time bounds of one request.
//
//   auto limits = transport::new_connection_limits();
//   auto permit = transport::admit_connection(*limits, lan, remote);   // refused: closed unread
//   ... the permit goes with the connection and comes back when it closes ...
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "common/result.h"
#include "common/rt/semaphore.h"
#include "ostrevane_host/web_admin/request_guard.h"

namespace ostrevane_host::web_admin::transport {

// Shared by both listeners; live streams take their permits beside the connection's own.
struct ConnectionLimits {
  common::rt::Semaphore loopback{16};
  common::rt::Semaphore network{16};
  common::rt::Semaphore live_loopback{8};
  common::rt::Semaphore live_network{8};
};

std::shared_ptr<ConnectionLimits> new_connection_limits();

// Loopback: an IPv4 address 127.x.x.x or the IPv6 address ::1; network: every other address.
enum class ConnectionClass { Loopback, Network };
ConnectionClass connection_class(const RemoteAddress& address, bool ipv6_loopback);

struct Refused {
  std::string_view reason;
  std::string_view text() const { return reason; }
};
inline constexpr std::string_view kSourceRefused = "administration source address refused";
inline constexpr std::string_view kCapacityReached = "administration connection capacity reached";

// The source check, then one permit of the connection's class.
common::Result<common::rt::Semaphore::Permit, Refused> admit_connection(ConnectionLimits& limits,
                                                                        network::LanState& lan,
                                                                        const RemoteAddress& address,
                                                                        bool ipv6_loopback);

// The time bounds of one connection. A head that is not complete within `head` of admission ends
// the connection unanswered; the rest of the request must arrive within `request` of its head,
// and the answer must be written within `write`, so that a trickled body or an unread answer
// cannot hold a permit for ever.
struct Timings {
  std::chrono::steady_clock::duration head = std::chrono::seconds(10);
  std::chrono::steady_clock::duration request = std::chrono::seconds(30);
  std::chrono::steady_clock::duration write = std::chrono::seconds(30);
};

// The largest request head the HTTP layer reads.
inline constexpr std::size_t kHeadLimit = 8192;

}  // namespace ostrevane_host::web_admin::transport
