// TcpAdmission: the packet input of a stack's TCP part. Every packet routed to the TCP part passes
// through it on its way to the virtual device: implausible headers are dropped here, packets of
// known connections, ICMP and every non-SYN segment are forwarded, and an initial SYN of an unknown
// connection is admitted within the socket limits (a socket listening for exactly that peer goes
// to the socket step, its stream to the listener) or refused without a reply.
//
//   TcpAdmission admission(std::move(parts));
//   auto ended = co_await admission.run();   // success once the TCP queue's senders are gone
//
// A refused SYN costs no allocation and the peer's own retransmission is its retry; the first
// refusal of an episode and the next admission are logged once each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/io_error.h"
#include "common/result.h"
#include "common/rt/channel.h"
#include "common/rt/notify.h"
#include "common/rt/semaphore.h"
#include "ipstack/socket/tcp/socket.h"
#include "ipstack_bridge/device.h"
#include "ipstack_bridge/tcp/packet_input/refusals.h"
#include "ipstack_bridge/tcp/packet_input/tuple_index.h"
#include "ipstack_bridge/tcp/settings.h"
#include "ipstack_bridge/tcp/socket_pool.h"
#include "ipstack_bridge/tcp/stream.h"

namespace ipstack_bridge::tcp::packet_input {

// One admitted connection for the socket step.
struct SocketCreationItem {
  ipstack::socket::tcp::TcpSocket socket;
  TcpTupleRegistration registration;
  std::shared_ptr<TcpStreamControl> control;
};

struct AdmissionSettings {
  TcpSettings tcp;
  std::size_t listener_capacity = 0;
  std::size_t socket_creation_capacity = 0;
};

struct AdmissionParts {
  common::rt::Receiver<device::Packet> packets;
  device::FeedHandle feed;
  std::shared_ptr<common::rt::Notify> input_notify;
  std::shared_ptr<common::rt::Notify> stream_notify;
  common::rt::BoundedSender<SocketCreationItem> socket_creation;
  common::rt::BoundedSender<ListenerItem> listener;
  std::shared_ptr<common::rt::Semaphore> lifetime;
  AdmissionSettings settings;
};

class TcpAdmission {
 public:
  explicit TcpAdmission(AdmissionParts parts);

  // Ends with success when every sender of the TCP queue is gone; EPIPE when the device's inbound
  // queue, the listener or the socket-creation queue is closed ("TCP admission receiver closed")
  // or the socket-lifetime semaphore is ("TCP socket admission closed"); the pool's or the tuple
  // index's error when either is poisoned. Never for a bad packet or a refused SYN.
  boost::asio::awaitable<common::Result<void, common::IoError>> run();

  const std::shared_ptr<TcpTupleIndex>& index() const { return index_; }
  std::uint64_t refused_syns() const { return refusals_.refused_syns(); }

 private:
  enum class Outcome { Admitted, Dropped };
  common::Result<Outcome, common::IoError> admit(const TcpConnectionKey& key);
  void forward(common::rt::Permit<device::Packet> slot, device::Packet packet);

  AdmissionParts parts_;
  std::shared_ptr<TcpTupleIndex> index_;
  SynRefusals refusals_;
};

}  // namespace ipstack_bridge::tcp::packet_input
