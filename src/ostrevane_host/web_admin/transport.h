// The bounds every administration connection lives within, before and while the HTTP layer
// reads it: admission (an allowed source, then a connection permit of its class taken without
// waiting) and the three time bounds of one request.
//
//   auto limits = transport::new_connection_limits();
//   auto permit = transport::admit_connection(*limits, lan, remote, false, now, close_it);
//   // refused: closed unread
//   ... permit->head_complete() once its request head is in; the permit goes with the
//   connection and comes back when it closes ...
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "common/rt/semaphore.h"
#include "ostrevane_host/web_admin/request_guard.h"

namespace ostrevane_host::web_admin::transport {

// A connection that has not completed its request head keeps its permit against newcomers for
// this long after its admission; then the newest connection of a full class may take it.
inline constexpr std::chrono::steady_clock::duration kHeadWaitKept = std::chrono::seconds(1);

// The connection permits of one class. A connection holds one from its admission until it
// closes. When none is free, a newcomer takes the permit of the connection that has waited
// longest without a complete request head, once that one has held it for `kHeadWaitKept`, and
// that connection is closed: clients that open connections and trickle their heads cannot keep
// the class from everyone else, while a client that has just connected still has its second to
// send its head. A connection whose head is complete (a request being served, a live stream)
// keeps its permit until it ends.
//
// Used from one thread (the administration runtime's), so it needs no lock.
class ConnectionPermits {
  struct Holder {
    std::chrono::steady_clock::time_point admitted;
    bool head_complete = false;
    bool evicted = false;
    std::function<void()> evict;
  };
  struct State {
    std::size_t capacity;
    std::size_t held = 0;  // the holders not evicted
    std::list<Holder> holders;
  };

 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }
    // The connection has its whole request head: its permit can no longer be taken.
    void head_complete();
    // False once a newcomer took the permit (or after release).
    bool held() const;
    void release();

   private:
    friend class ConnectionPermits;
    Permit(std::shared_ptr<State> state, std::list<Holder>::iterator holder)
        : state_(std::move(state)), holder_(holder) {}
    std::shared_ptr<State> state_;
    std::list<Holder>::iterator holder_;
  };

  explicit ConnectionPermits(std::size_t count);
  // A permit for a connection admitted at `now`: a free one, or else one taken as above, whose
  // holder's `evict` is called (once) to close it. None: the class is full.
  std::optional<Permit> try_admit(std::chrono::steady_clock::time_point now, std::function<void()> evict);
  std::size_t available() const { return state_->capacity - state_->held; }

 private:
  std::shared_ptr<State> state_;
};

// Shared by both listeners; live streams take their permits beside the connection's own.
struct ConnectionLimits {
  ConnectionPermits loopback{16};
  ConnectionPermits network{16};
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

// The source check, then one permit of the connection's class for a connection admitted at
// `now`; `evict` closes the connection should a newcomer take its permit.
common::Result<ConnectionPermits::Permit, Refused> admit_connection(ConnectionLimits& limits, network::LanState& lan,
                                                                    const RemoteAddress& address, bool ipv6_loopback,
                                                                    std::chrono::steady_clock::time_point now,
                                                                    std::function<void()> evict);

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
