// The sockets one interface serves, in slots addressed by handles (the slot index, shown as
// "#3"), each with its meta: whether it may send now or waits for a missing neighbour.
//
//   SocketSet sockets;
//   SocketHandle h = sockets.add(socket::UdpSocket({16, 8192}, {16, 8192}));
//   sockets.get<socket::UdpSocket>(h).bind({std::nullopt, 53});
//   for (auto& item : sockets.items()) if (item) ...;   // slot order
//   auto udp = sockets.remove(h);                        // the slot is reused by the next add
//
// The table gives its memory back as it empties: empty slots at its end go, and once three
// quarters of its room stand empty it moves to a smaller one, so a host whose connections came
// and went does not keep a table sized by its busiest moment. A socket held in a high slot keeps
// the slots below it.
//
// A handle must name a live socket of the expected kind; anything else is a caller error that
// stops the process ("handle does not refer to a valid socket", "handle refers to a socket of a
// wrong type").
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/function_ref.h"
#include "ipstack/base/instant.h"
#include "ipstack/socket/icmp.h"
#include "ipstack/socket/tcp/socket.h"
#include "ipstack/socket/udp.h"
#include "ipstack/wire/address.h"

namespace ipstack::iface {

struct SocketHandle {
  std::size_t index = 0;
  std::string to_string() const { return "#" + std::to_string(index); }
  friend bool operator==(SocketHandle, SocketHandle) = default;
};

using AnySocket = std::variant<socket::tcp::TcpSocket, socket::UdpSocket, socket::IcmpSocket>;

// Whether a socket may send: Active always; Waiting only once a route to its neighbour exists
// or its silence has run out.
class SocketMeta {
 public:
  explicit SocketMeta(SocketHandle handle) : handle_(handle) {}
  SocketHandle handle() const { return handle_; }

  using HasRoute = common::FunctionRef<bool(const wire::IpAddress&)>;
  bool egress_permitted(base::Instant now, HasRoute has_route);
  void neighbor_missing(base::Instant now, const wire::IpAddress& neighbor);
  // A waiting socket without a route answers its silent-until instant instead of `socket_poll`.
  base::PollAt poll_at(base::PollAt socket_poll, HasRoute has_route) const;
  bool waiting() const { return waiting_.has_value(); }

 private:
  struct Waiting {
    wire::IpAddress neighbor;
    base::Instant silent_until{};
  };
  SocketHandle handle_;
  std::optional<Waiting> waiting_;
};

struct SocketItem {
  SocketMeta meta;
  AnySocket socket;
};

class SocketSet {
 public:
  SocketHandle add(AnySocket socket);
  AnySocket remove(SocketHandle handle);

  template <typename T>
  T& get(SocketHandle handle) {
    T* typed = std::get_if<T>(&item(handle).socket);
    if (typed == nullptr) wrong_type();
    return *typed;
  }
  template <typename T>
  const T& get(SocketHandle handle) const {
    return const_cast<SocketSet*>(this)->get<T>(handle);
  }
  bool contains(SocketHandle handle) const { return handle.index < slots_.size() && slots_[handle.index]; }

  // Slot order; an empty slot is an empty optional.
  std::vector<std::optional<SocketItem>>& items() { return slots_; }
  const std::vector<std::optional<SocketItem>>& items() const { return slots_; }

 private:
  SocketItem& item(SocketHandle handle);
  [[noreturn]] static void wrong_type();
  // Drops the empty slots at the end and shrinks the table's room once it stands mostly empty.
  void release_tail();

  static constexpr std::size_t kKeptSlots = 16;
  std::vector<std::optional<SocketItem>> slots_;
};

}  // namespace ipstack::iface
