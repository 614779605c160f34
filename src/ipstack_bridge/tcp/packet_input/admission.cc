/*
 * Takes packets off the TCP queue one at a time, drops those that fail inspection and passes the
 * rest to the device's inbound queue, admitting a new connection first when an initial SYN has an
 * unknown address pair. The loop reserves the inbound slot before it decides about a SYN, so an
 * admitted one can be forwarded without a further wait. Admission itself never waits: it collects
 * queue slots, permits and a tuple registration as owned values, and an early return releases
 * whatever was collected. A refusal drops one SYN, while a closed queue or a failing index or pool
 * ends the loop.
 */
#include "ipstack_bridge/tcp/packet_input/admission.h"

#include <cerrno>
#include <utility>
#include <variant>

#include "common/log.h"
#include "ipstack/base/instant.h"
#include "ipstack_bridge/tcp/packet_input/admission_queue.h"
#include "ipstack_bridge/tcp/packet_input/inspection.h"

namespace ipstack_bridge::tcp::packet_input {

namespace sock = ipstack::socket::tcp;
using ipstack::base::kSecond;

namespace {

std::unexpected<common::IoError> admission_closed(const char* text) { return std::unexpected(common::IoError(EPIPE, text)); }

std::string_view listen_error_name(sock::ListenError e) {
  return e == sock::ListenError::Unaddressable ? "Unaddressable" : "InvalidState";
}

}  // namespace

TcpAdmission::TcpAdmission(AdmissionParts parts) : parts_(std::move(parts)), index_(TcpTupleIndex::create()) {}

// The packet is queued before the flag is raised, and the flag is raised before the wake-up, so
// that a reader woken here and seeing the flag finds the packet already in the queue.
void TcpAdmission::forward(common::rt::Permit<device::Packet> slot, device::Packet packet) {
  (void)std::move(slot).send(std::move(packet));  // a closed queue ends the loop at its next reservation
  parts_.feed.pending->store(true, std::memory_order_release);
  parts_.input_notify->notify_one();
}

boost::asio::awaitable<common::Result<void, common::IoError>> TcpAdmission::run() {
  for (;;) {
    // What is queued is taken without a wait, so that a burst is moved on as one batch.
    auto packet = parts_.packets.try_receive();
    if (!packet) packet = co_await parts_.packets.receive();
    // Still empty after the wait means that the queue has ended, which is the normal way out.
    if (!packet) co_return common::Result<void, common::IoError>{};
    auto seen = inspect(*packet, packet->tcp_checksum_vouched());
    if (!seen) {
      log_rejection(seen.error());
      continue;
    }
    // The only wait for the device: a full inbound queue holds the packet input back.
    auto slot = parts_.feed.inbound.try_reserve();
    // Only a full queue is waited for; a closed one keeps its error and ends the loop on the next
    // line.
    if (!slot && slot.error() == common::rt::ReserveError::Full) slot = co_await parts_.feed.inbound.reserve();
    if (!slot) co_return admission_closed("TCP device inbound queue closed");
    if (seen->kind != PacketKind::InitialSyn) {
      forward(std::move(*slot), std::move(*packet));
      continue;
    }
    // A retransmitted SYN of a registered connection goes on to its socket without touching the
    // admission limits, so it passes even while new connections are being refused.
    auto known = index_->contains(*seen->key);
    if (!known) co_return std::unexpected(known.error());
    if (*known) {
      forward(std::move(*slot), std::move(*packet));
      continue;
    }
    auto admitted = admit(*seen->key);
    if (!admitted) co_return std::unexpected(admitted.error());
    // A refused SYN gives its inbound slot back as `slot` leaves.
    if (*admitted == Outcome::Admitted) forward(std::move(*slot), std::move(*packet));
  }
}

// Tries the limits in a fixed order: listener slot, creation slot, lifetime permit, then the pool.
// The first one exhausted is the one reported, even if later ones are exhausted too.
common::Result<TcpAdmission::Outcome, common::IoError> TcpAdmission::admit(const TcpConnectionKey& key) {
  const auto& settings = parts_.settings.tcp;
  auto refuse = [this](TcpAdmissionQueue queue, std::size_t capacity) {
    refusals_.refused(queue, capacity);
    return Outcome::Dropped;
  };
  // Each step keeps what it took; a refusal or an error gives everything back as it leaves.
  auto listener_slot = parts_.listener.try_reserve();
  if (!listener_slot) {
    if (listener_slot.error() == common::rt::ReserveError::Closed) return admission_closed("TCP admission receiver closed");
    return refuse(TcpAdmissionQueue::Listener, parts_.settings.listener_capacity);
  }
  auto creation_slot = parts_.socket_creation.try_reserve();
  if (!creation_slot) {
    if (creation_slot.error() == common::rt::ReserveError::Closed) return admission_closed("TCP admission receiver closed");
    return refuse(TcpAdmissionQueue::SocketCreation, parts_.settings.socket_creation_capacity);
  }
  // An acquire fails both when the permits are used up and when the semaphore is closed, so
  // `closed()` tells a refusal from the end of the runner.
  auto permit = parts_.lifetime->try_acquire();
  if (!permit) {
    if (parts_.lifetime->closed()) return admission_closed("TCP socket admission closed");
    return refuse(TcpAdmissionQueue::SocketLifetime, settings.socket_limit);
  }
  std::optional<socket_pool::TcpPoolReservation> reservation;
  // Without a lease there is no shared pool to ask and the reservation stays empty. A pool refusal
  // names its own limit and capacity, whereas an error from the pool ends the input.
  if (settings.lease) {
    auto reserved = settings.lease->reserve_socket();
    if (!reserved) return std::unexpected(reserved.error());
    if (auto* refusal = std::get_if<socket_pool::TcpPoolRefusal>(&*reserved)) {
      return refuse(refusal->limit, refusal->capacity);
    }
    reservation.emplace(std::get<socket_pool::TcpPoolReservation>(std::move(*reserved)));
  }

  // The ring buffers are created only after every limit has been passed, which keeps a flood of
  // refused SYNs from costing two windows of memory each.
  sock::TcpSocket socket{ipstack::storage::RingBuffer(settings.receive_window_bytes),
                         ipstack::storage::RingBuffer(settings.send_window_bytes)};
  socket.set_nagle_enabled(false);
  socket.set_keep_alive(28 * kSecond);
  socket.set_quick_ack_budget(16);
  socket.set_timeout(7'200 * kSecond);
  // A failed listen drops this SYN alone. It is not counted as a capacity refusal, and no tuple
  // has been registered yet.
  if (auto listened = socket.listen(key.destination, key.source); !listened) {
    common::log::error(kLogTarget, "listen error: " + std::string(listen_error_name(listened.error())));
    return Outcome::Dropped;
  }
  if (common::log::enabled(common::log::Level::Trace, kLogTarget)) {
    common::log::trace(kLogTarget, "created TCP connection for " + ipstack::wire::to_string(key.source) + " <-> " +
                                       ipstack::wire::to_string(key.destination));
  }
  // The permit and the reservation move into the control, which both queue items below share.
  auto control = std::make_shared<TcpStreamControl>(settings.send_staging_bytes, settings.receive_staging_bytes,
                                                    std::move(*permit), std::move(reservation));
  // The registration travels in the creation item, so an error return before the send takes the
  // key out again.
  auto registration = index_->register_key(key);
  if (!registration) return std::unexpected(registration.error());

  // Both slots were reserved above, so these sends cannot fail for lack of room. The caller
  // forwards the SYN only after both, so the listening socket is queued ahead of the packet meant
  // for it.
  auto created = std::move(*creation_slot)
                     .send(SocketCreationItem{std::move(socket), std::move(*registration), control});
  if (!created) return admission_closed("TCP admission receiver closed");
  auto listed = std::move(*listener_slot)
                    .send(ListenerItem{key.source, key.destination, parts_.stream_notify, std::move(control)});
  if (!listed) return admission_closed("TCP admission receiver closed");
  refusals_.admitted();
  return Outcome::Admitted;
}

}  // namespace ipstack_bridge::tcp::packet_input
