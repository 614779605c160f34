// Mailbox deliveries of one receiver, one target identity at a time: a lane per identity with
// deliveries in progress (at most 16), each a job queue of one behind exactly one worker, which
// accepts each job (`delivery::inbound::dispatch`) and writes the signed receipt back on the
// job's own stream, or finishes the stream without one so that the relay delivers again later.
//
//   auto lanes = std::make_shared<mailbox::Lanes>(receiver_stop);
//   std::lock_guard lock(lanes->mutex);
//   auto sender = mailbox::dispatch_lanes(*lanes, manager, target, identity_handle);
//   if (!sender) emit("MAILBOX DROP: " + sender.error());
//   else sender->try_send(std::move(job));        // full: "MAILBOX DROP: delivery queue saturated"
//
// The lane table is guarded by one mutex that is held for one dispatch only; a dispatch never
// waits. A worker ends when the manager stops, the receiver ends, the identity is registered
// anew or removed, or its queue is closed and empty.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/instant.h"
#include "common/result.h"
#include "common/rt/channel.h"
#include "common/rt/semaphore.h"
#include "common/rt/watch.h"
#include "quic/runtime/send_stream.h"
#include "relay_lib/schema/wire_envelope.h"
#include "vantor_client_lib/network/identity_entry.h"

namespace vantor_client_lib::network {
class NetworkManager;
}
#include "vantor_client_lib/network/receiver/receiver.h"

namespace vantor_client_lib::network::receiver::mailbox {

inline constexpr std::size_t kLaneLimit = 16;
inline constexpr std::size_t kWorkerPermits = 16;
inline constexpr std::size_t kExitCapacity = 16;
inline constexpr auto kReceiptDeadline = std::chrono::seconds(30);

// One mailbox delivery queued on its target's lane.
struct MailboxJob {
  relay_lib::schema::wire_envelope::OwnedEnvelope envelope;  // the relay's delivery envelope
  std::string target;
  IdentityEntry entry;                                      // the target's registration at lookup
  std::shared_ptr<NetworkManager> manager;
  ConnectionContext connection;
  std::optional<std::string> relay_identity;  // as read when the stream's handling began
  quic::runtime::SendStream send;
  common::Instant receipt_deadline;
  std::vector<std::uint8_t> wire_message;  // the stored message as the relay kept it
};

struct Lane {
  common::rt::BoundedSender<MailboxJob> jobs;
  std::shared_ptr<common::rt::Watch<bool>> registration;  // the identity handle the lane was made for
  std::uint64_t generation = 0;
};

struct ExitNotice {
  std::string identity;
  std::uint64_t generation = 0;
};

struct Lanes {
  explicit Lanes(std::shared_ptr<common::rt::Watch<bool>> receiver_stop);
  Lanes(std::pair<common::rt::BoundedSender<ExitNotice>, common::rt::Receiver<ExitNotice>> exit_channel,
        std::shared_ptr<common::rt::Watch<bool>> receiver_stop);
  std::mutex mutex;
  std::map<std::string, Lane> lanes;
  common::rt::Receiver<ExitNotice> exits;
  common::rt::BoundedSender<ExitNotice> exit_sender;
  std::shared_ptr<common::rt::Watch<bool>> receiver_stop;
  std::shared_ptr<common::rt::Semaphore> workers = std::make_shared<common::rt::Semaphore>(kWorkerPermits);
  std::uint64_t generation = 0;
};

// The lane's job sender; or "mailbox identity lane capacity exhausted", "delivery targets unknown
// identity", "delivery target identity changed before mailbox dispatch", "mailbox lane
// generation exhausted", "mailbox worker capacity exhausted". Called with `lanes.mutex` held.
common::Result<common::rt::BoundedSender<MailboxJob>, std::string> dispatch_lanes(
    Lanes& lanes, const std::shared_ptr<NetworkManager>& manager, const std::string& target,
    const std::shared_ptr<common::rt::Watch<bool>>& identity_handle);

}  // namespace vantor_client_lib::network::receiver::mailbox

namespace vantor_client_lib::delivery::inbound {

// The acceptance of one mailbox delivery: the receipt bytes for the relay, or why the message is
// left with the relay for a later delivery ("delivery signer is not connected relay", "invalid
// stored message envelope", "stored message was not persisted by application; left for
// redelivery", ...).
boost::asio::awaitable<common::Result<std::vector<std::uint8_t>, std::string>> dispatch(
    network::receiver::mailbox::MailboxJob& job);

}  // namespace vantor_client_lib::delivery::inbound
