// The bounds every administration connection lives within, before and while the HTTP layer
// reads it: admission (an allowed source, then a connection permit of its class, or a place in
// the class's queue) and the three time bounds of one request.
//
//   auto limits = transport::new_connection_limits();
//   auto permit = transport::admit_connection(*limits, lan, remote, false, close_it, wake_it);
//   // refused: closed unread; permit->waiting(): queued, wake_it() is called once it is held
//   ... permit->head_complete() once its request head is in; the permit goes with the
//   connection and comes back when it closes (or passes to the first connection waiting) ...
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

namespace boost::asio::ssl {
class context;
}

namespace ostrevane_host::web_admin::transport {

// A connection that has not completed its request head keeps its permit against newcomers for
// this long after it took it; then a connection waiting for a permit of its full class may take it.
inline constexpr std::chrono::steady_clock::duration kHeadWaitKept = std::chrono::seconds(1);

// The connection permits of one class. A connection holds one from its admission until it
// closes. When none is free, a newcomer takes the permit of the connection that has waited
// longest without a complete request head, once that one has held it for `kHeadWaitKept`, and
// that connection is closed: clients that open connections and trickle their heads cannot keep
// the class from everyone else, while a client that has just connected still has its second to
// send its head. A connection whose head is complete (a request being served, a live stream)
// keeps its permit until it ends.
//
// A newcomer that finds no permit to take yet waits for one, in arrival order, in a queue of
// `queue` places: it takes the first permit freed, or the first that turns takeable, so that
// clients that re-open their connections at once cannot outrun it to each instant a permit
// turns takeable. Beyond the queue a newcomer is refused. A waiting connection holds no permit;
// it leaves the queue when its permit handle is released (its connection ended).
//
// The class reads time through `clock`; nothing moves by itself: a permit freed passes at once,
// and whoever runs the class calls `advance()` at `next_take_at()` for the permits that turn
// takeable. Used from one thread (the administration runtime's), so it needs no lock.
class ConnectionPermits {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

 private:
  enum class Place { Waiting, Holding, Taken };
  struct Holder {
    std::chrono::steady_clock::time_point admitted;  // when it took its permit
    bool head_complete = false;
    Place place = Place::Waiting;
    std::function<void()> evict, granted;
  };
  struct State {
    std::size_t capacity;
    std::size_t queue;
    Clock clock;
    std::list<Holder> holding;  // at most `capacity`, in the order they took their permits
    std::list<Holder> waiting;  // at most `queue`, in arrival order
    std::list<Holder> taken;    // whose permits went to others, until their connections end
  };

 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }
    // The connection has its whole request head: its permit, once it holds one, can no longer
    // be taken.
    void head_complete();
    // True while the connection holds its permit: not while it waits, nor once a newcomer took
    // it (or after release).
    bool held() const;
    // True while the connection waits in the queue for a permit.
    bool waiting() const;
    // Gives the permit back (to the first connection waiting, if any), or leaves the queue.
    void release();

   private:
    friend class ConnectionPermits;
    Permit(std::shared_ptr<State> state, std::list<Holder>::iterator holder)
        : state_(std::move(state)), holder_(holder) {}
    std::shared_ptr<State> state_;
    std::list<Holder>::iterator holder_;
  };

  explicit ConnectionPermits(std::size_t count, std::size_t queue = 16, Clock clock = std::chrono::steady_clock::now);
  // A permit for a newcomer: a free one, or else one taken as above, whose holder's `evict` is
  // called (once) to close it; or else a place in the queue, whose `granted` is called (once)
  // when the permit comes. None: the class and its queue are full.
  std::optional<Permit> try_admit(std::function<void()> evict, std::function<void()> granted = {});
  // When the first waiting connection may take a permit that has not yet turned takeable; none
  // while nobody waits or every holder has its head (then only a permit freed serves the queue).
  std::optional<std::chrono::steady_clock::time_point> next_take_at() const;
  // Passes to the waiting connections, in order, the permits that have turned takeable by now.
  void advance();
  std::size_t available() const { return state_->capacity - state_->holding.size(); }
  std::size_t waiting() const { return state_->waiting.size(); }

 private:
  std::shared_ptr<State> state_;
};

// Shared by both listeners; live streams take their permits beside the connection's own.
struct ConnectionLimits {
  ConnectionPermits loopback{16, 16};
  ConnectionPermits network{16, 16};
  common::rt::Semaphore live_loopback{8};
  common::rt::Semaphore live_network{8};
};

std::shared_ptr<ConnectionLimits> new_connection_limits();

// Loopback: an IPv4 address 127.x.x.x or the IPv6 address ::1; network: every other address.
enum class ConnectionClass { Loopback, Network };
ConnectionClass connection_class(const RemoteAddress& address, bool ipv6_loopback);
ConnectionPermits& permits_of(ConnectionLimits& limits, ConnectionClass kind);

struct Refused {
  std::string_view reason;
  std::string_view text() const { return reason; }
};
inline constexpr std::string_view kSourceRefused = "administration source address refused";
inline constexpr std::string_view kCapacityReached = "administration connection capacity reached";

// The source check, then one permit of the connection's class, or a place in its queue;
// `evict` closes the connection should a newcomer take its permit, `granted` wakes a waiting
// connection once its permit comes.
common::Result<ConnectionPermits::Permit, Refused> admit_connection(ConnectionLimits& limits, network::LanState& lan,
                                                                    const RemoteAddress& address, bool ipv6_loopback,
                                                                    std::function<void()> evict,
                                                                    std::function<void()> granted = {});

// The time bounds of one connection. A head that is not complete within `head` of admission ends
// the connection unanswered, and so does a permit not come by then for a connection that waits; the rest of the request must arrive within `request` of its head,
// and the answer must be written within `write`, so that a trickled body or an unread answer
// cannot hold a permit for ever.
struct Timings {
  // The TLS handshake of a LAN connection; its head bound runs from the handshake's end.
  std::chrono::steady_clock::duration handshake = std::chrono::seconds(10);
  std::chrono::steady_clock::duration head = std::chrono::seconds(10);
  std::chrono::steady_clock::duration request = std::chrono::seconds(30);
  std::chrono::steady_clock::duration write = std::chrono::seconds(30);
  // In place of the guard's handler deadline (95 s, 200 s for /api/firewall), for tests only.
  std::optional<std::chrono::steady_clock::duration> handler;
};

// Makes `tls` the LAN listener's: TLS 1.2 and later, and "http/1.1" as the one application protocol
// it agrees to (a client offering only others gets none, and is then answered in HTTP/1.1 all the
// same, or refused by the guard for another version).
void lan_tls_config(boost::asio::ssl::context& tls);

// The largest request head the HTTP layer reads.
inline constexpr std::size_t kHeadLimit = 8192;

}  // namespace ostrevane_host::web_admin::transport
