/*
 * Runs stored mailbox deliveries in one lane per recipient identity and answers each accepted one
 * with a signed receipt. dispatch_lanes finds or starts the lane and returns its job channel; the
 * lane's worker takes jobs one at a time, passes each to delivery::inbound::dispatch and writes
 * the returned receipt to the job's stream. The receipt is made only after the application reports
 * the message persisted, and a refusal becomes a diagnostic instead. A worker that ends leaves a
 * notice with its generation, which dispatch_lanes collects at its next call before it counts
 * lanes.
 */
#include "vantor_client_lib/network/receiver/mailbox.h"

#include <cstddef>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "common/rt/deadline.h"
#include "common/rt/select.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/pow/producer.h"
#include "relay_lib/schema/application_payload.h"
#include "relay_lib/schema/block.h"
#include "relay_lib/schema/envelope.h"
#include "relay_lib/schema/mailbox.h"
#include "vantor_client_lib/delivery/inbound.h"
#include "vantor_client_lib/network/delivery_tables.h"
#include "vantor_client_lib/network/receiver/messages.h"
#include "vantor_client_lib/network/receiver/packet.h"
#include "vantor_client_lib/network/receiver/watch_arm.h"

namespace vantor_client_lib::network::receiver::mailbox {

namespace asio = boost::asio;
namespace rt = common::rt;

namespace {

// Makes both ends in one call, so that the delegating constructor of Lanes can split one pair into
// its two members.
std::pair<rt::BoundedSender<ExitNotice>, rt::Receiver<ExitNotice>> exit_channel() {
  return rt::bounded_channel<ExitNotice>(kExitCapacity);
}

// The three watches that stop a worker: the manager's, the receiver's and the registration's.
struct Stops {
  std::shared_ptr<rt::Watch<bool>> manager;
  std::shared_ptr<rt::Watch<bool>> receiver;
  std::shared_ptr<rt::Watch<bool>> registration;
  std::uint64_t manager_seen = 0, receiver_seen = 0, registration_seen = 0;

  static Stops of(const std::shared_ptr<rt::Watch<bool>>& manager, const std::shared_ptr<rt::Watch<bool>>& receiver,
                  const std::shared_ptr<rt::Watch<bool>>& registration) {
    // The versions are taken before the worker is spawned, so a change between dispatch and the
    // worker's first step still stops it.
    return {manager, receiver, registration, manager->snapshot().second, receiver->snapshot().second,
            registration->snapshot().second};
  }
  // Versions catch a change that was later set back, and values catch one made before the versions
  // were taken. The manager and receiver watches mean stop when true, the registration when false.
  bool fired() const {
    return manager->snapshot().second != manager_seen || manager->snapshot().first ||
           receiver->snapshot().second != receiver_seen || receiver->snapshot().first ||
           registration->snapshot().second != registration_seen || !registration->snapshot().first;
  }
};

// A race of the three stops (arms 0 to 2, with no coroutine of their own) and `last`.
template <typename Last>
auto stop_or(rt::Race order, const Stops& stops, Last last) {
  return rt::first_of(order, changed_since(*stops.manager, stops.manager_seen),
                      changed_since(*stops.receiver, stops.receiver_seen),
                      changed_since(*stops.registration, stops.registration_seen), std::move(last));
}
// Also the index of `last` in the race: results 0 to 2 are stops, 3 is the work itself.
constexpr std::size_t kStopArms = 3;

asio::awaitable<common::Result<void, std::string>> write_receipt(quic::runtime::SendStream& send,
                                                                 std::vector<std::uint8_t> receipt) {
  auto writing = send.write_all(receipt);
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(std::string("write failed"));
  // The receipt counts as sent only if the stream's end was accepted too.
  if (auto finished = send.finish(); !finished) co_return std::unexpected(std::string("finish failed"));
  co_return common::Result<void, std::string>{};
}

asio::awaitable<void> worker(std::string identity, std::uint64_t generation, rt::Receiver<MailboxJob> jobs,
                             rt::Semaphore::Permit permit, rt::BoundedSender<ExitNotice> exits, Stops stops,
                             std::weak_ptr<NetworkManager> weak) {
  // The worker's own pointer to the manager is weak, so this text is dropped once the manager is
  // gone.
  const auto emit = [&](std::string text) {
    if (auto manager = weak.lock()) tables_of(*manager).emit_diagnostic(std::move(text));
  };
  for (;;) {
    // Looked at before every job, so a job still queued when a stop fires is not begun.
    if (stops.fired()) break;
    auto job = jobs.try_receive();
    if (!job) {
      if (jobs.is_finished()) break;
      // Which arm wins does not matter: the loop starts over, looks at the stops first and then
      // tries the queue again.
      auto first = stop_or(rt::Race::Fair, stops, rt::arm::ready(jobs));
      co_await std::move(first);
      continue;
    }
    // Time spent queued counts against the receipt deadline, so an expired job is dropped before
    // its message is handled. The worker itself goes on.
    if (common::Instant::now() >= job->receipt_deadline) {
      emit("MAILBOX DROP: receipt deadline expired in delivery queue");
      continue;
    }
    auto accepting = delivery::inbound::dispatch(*job);
    auto accepted = stop_or(rt::Race::Fixed, stops, std::move(accepting));
    auto outcome = co_await std::move(accepted);
    // A stop during dispatch ends the worker without writing a receipt for this job.
    if (outcome.index() != kStopArms) break;
    auto& receipt = std::get<kStopArms>(outcome);
    if (!receipt) {
      emit("MAILBOX DROP: " + receipt.error());
      continue;
    }
    // The write gets only what dispatch left of the same deadline. With the deadline at 30 s, a
    // dispatch that ends at 22 s leaves 8 s, and one that ends at 31 s leaves zero, not a negative
    // time.
    const auto left = job->receipt_deadline.saturating_duration_since(common::Instant::now()).to_chrono();
    auto writing = write_receipt(job->send, std::move(*receipt));
    auto bounded = rt::with_deadline(std::move(writing), left);
    auto raced = stop_or(rt::Race::Fixed, stops, std::move(bounded));
    auto written = co_await std::move(raced);
    if (written.index() != kStopArms) break;
    // Two layers: the outer result fails when the deadline passed, the inner one when the write or
    // finish failed. Both must hold for the receipt to be reported as sent.
    const auto& result = std::get<kStopArms>(written);
    emit(result && *result ? "MAILBOX: signed delivery receipt sent" : "MAILBOX: signed delivery receipt failed");
  }
  (void)exits.try_send(ExitNotice{.identity = std::move(identity), .generation = generation});
  // Given back after the exit notice is offered, so a dispatch that gets this slot can already
  // collect the notice.
  permit.release();
}

}  // namespace

Lanes::Lanes(std::shared_ptr<rt::Watch<bool>> stop) : Lanes(exit_channel(), std::move(stop)) {}

Lanes::Lanes(std::pair<rt::BoundedSender<ExitNotice>, rt::Receiver<ExitNotice>> channel, std::shared_ptr<rt::Watch<bool>> stop)
    : exits(std::move(channel.second)), exit_sender(std::move(channel.first)), receiver_stop(std::move(stop)) {}

// Returns the sender of the target's lane, starting a worker if there is no usable one. Nothing
// here waits: a full lane table or a lack of worker slots is an error at once. The caller sends
// the job itself.
common::Result<rt::BoundedSender<MailboxJob>, std::string> dispatch_lanes(Lanes& lanes,
                                                                         const std::shared_ptr<NetworkManager>& manager,
                                                                         const std::string& target,
                                                                         const std::shared_ptr<rt::Watch<bool>>& identity_handle) {
  while (auto notice = lanes.exits.try_receive()) {
    auto it = lanes.lanes.find(notice->identity);
    // A late notice must not remove a successor: if lane 4 was replaced by lane 5 for the same
    // identity, the notice of 4 matches nothing and 5 stays.
    if (it != lanes.lanes.end() && it->second.generation == notice->generation) lanes.lanes.erase(it);
  }
  if (auto it = lanes.lanes.find(target); it != lanes.lanes.end()) {
    // A lane is bound to the registration it was started for. After a new registration of the same
    // identity, or once its worker has closed the channel, it is replaced. The old worker keeps
    // its slot until it has ended.
    if (it->second.registration == identity_handle && !it->second.jobs.is_closed()) return it->second.jobs;
    lanes.lanes.erase(it);
  }
  if (lanes.lanes.size() >= kLaneLimit) return std::unexpected(std::string("mailbox identity lane capacity exhausted"));
  auto entry = tables_of(*manager).identities.get(target);
  if (!entry || !entry->active) return std::unexpected(std::string("delivery targets unknown identity"));
  // The caller's handle must still be the active one, otherwise the new lane would serve a
  // registration that has been replaced.
  if (entry->active != identity_handle)
    return std::unexpected(std::string("delivery target identity changed before mailbox dispatch"));
  // Checked before the increment, so the counter cannot wrap and give a new lane the generation of
  // an old one.
  if (lanes.generation == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(std::string("mailbox lane generation exhausted"));
  // Taken after all the other checks, so a refusal above never occupies a slot. From here the
  // permit moves into the worker, which holds it for its whole life.
  auto permit = lanes.workers->try_acquire();
  if (!permit) return std::unexpected(std::string("mailbox worker capacity exhausted"));
  const std::uint64_t generation = ++lanes.generation;
  // One job can wait in the channel while the worker handles another.
  auto [sender, receiver] = rt::bounded_channel<MailboxJob>(1);
  auto stops = Stops::of(tables_of(*manager).stopping, lanes.receiver_stop, identity_handle);
  asio::co_spawn(tables_of(*manager).runtime,
                 worker(target, generation, std::move(receiver), std::move(*permit), lanes.exit_sender, std::move(stops),
                        manager),
                 asio::detached);
  // The lane keeps a copy of the sender, which holds the channel open between deliveries.
  lanes.lanes.insert_or_assign(target, Lane{.jobs = sender, .registration = identity_handle, .generation = generation});
  return sender;
}

}  // namespace vantor_client_lib::network::receiver::mailbox

namespace vantor_client_lib::delivery::inbound {

namespace asio = boost::asio;
namespace block = relay_lib::schema::block;
namespace envelope = relay_lib::schema::envelope;
namespace mailbox_schema = relay_lib::schema::mailbox;
namespace application_payload = relay_lib::schema::application_payload;
using Outcome = common::Result<std::vector<std::uint8_t>, std::string>;

namespace {

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// The receipt's proof of work: express, one bit.
relay_lib::pow::difficulty::Difficulty receipt_difficulty() {
  return {.express = true, .t_cost = 1, .m_cost = 8, .p_cost = 1, .n_bits = 1, .hash_len_chars = 32};
}

}  // namespace

// Returns the encoded receipt, or the reason that the worker reports as a drop. The job is taken
// by reference across several waits, so the caller must keep it in place until this completes.
asio::awaitable<Outcome> dispatch(network::receiver::mailbox::MailboxJob& job) {
  auto& manager = job.manager;
  const auto& delivery = job.envelope;
  if (!job.relay_identity) co_return refuse("relay identity unavailable");
  // The outer envelope must carry the key of the relay at the other end of this connection;
  // another relay's delivery is refused even if it is well formed.
  if (*job.relay_identity != delivery.pub_key) co_return refuse("delivery signer is not connected relay");
  if (!delivery.target) co_return refuse("delivery missing recipient");
  const std::string target = *delivery.target;
  auto entry = tables_of(*manager).identities.get(target);
  if (!entry || !entry->active || !entry->identity) co_return refuse("delivery targets unknown identity");
  // Kept to be compared after the pacing wait: a new registration under the same name has a
  // different handle.
  const auto handle = entry->active;
  // Decoded only to refuse a malformed block. The stored message is read from job.wire_message.
  if (auto carried = block::from_bytes(delivery.data); !carried)
    co_return refuse(fmt::format("invalid delivery block: {}", carried.error()));
  auto message = mailbox_schema::decode_message(job.wire_message);
  if (!message) co_return refuse(message.error().text());
  // The stored envelope is its first sender's: its signature, its block's author and its proof
  // of work are checked, and its signer must pass the access policy, so that a relay cannot
  // speak for anybody else.
  auto stored = envelope::verify_signed(message->payload);
  if (!stored) co_return refuse("invalid stored message envelope");
  const auto& original = stored->envelope;
  // A command field that is present but zero counts as no command: has_cmd with cmd 0 passes, with
  // cmd 5 it is refused.
  const bool has_command = original.has_cmd && original.cmd != 0;
  // The sender's own envelope must name the same recipient as the delivery, so a message stored
  // for one identity cannot be handed to another.
  if (has_command || !original.target || *original.target != target) co_return refuse("invalid stored message envelope");
  const std::string sender(original.pub_key);
  // Both policies must admit the sender; an identity without its own policy relies on the
  // manager's alone. The refusal text is the same as for a bad envelope, so it does not show that
  // a policy decided.
  if (!tables_of(*manager).access_control->admits_pub_key(sender) ||
      (entry->access_policy && !entry->access_policy->admits_pub_key(sender)))
    co_return refuse("invalid stored message envelope");
  auto stored_block = block::from_bytes(original.data);
  if (!stored_block) co_return refuse(fmt::format("invalid stored message block: {}", stored_block.error()));

  if (entry->download_pacing) {
    auto clock = tables_of(*manager).clock();
    const auto left = job.receipt_deadline.saturating_duration_since(common::Instant::now()).to_chrono();
    // The pacing clock may differ from the one behind the receipt deadline, so the time left is
    // carried over rather than the instant: with 12 s left, the wait ends at the pacing clock's
    // now plus 12 s.
    auto admitting = entry->download_pacing->wait_for_admission(job.wire_message.size(), clock->now() + left, *clock);
    auto admitted = co_await std::move(admitting);
    if (!admitted) co_return refuse("mailbox download pacing failed: " + admitted.error());
    if (*admitted == DownloadAdmission::Expired) co_return refuse("mailbox download pacing exceeded receipt deadline");
  }
  // The pacing wait may have used up the time or outlasted the registration, so both are checked
  // again before the application gets the message.
  if (common::Instant::now() >= job.receipt_deadline) co_return refuse("mailbox receipt deadline expired before acceptance");
  auto now_entry = tables_of(*manager).identities.get(target);
  if (!now_entry || now_entry->active != handle) co_return refuse("delivery target identity changed before acceptance");

  bool persisted = false;
  // A payload that decodes as a data packet takes the sealed packet path; anything else is treated
  // as chat ciphertext. Both end in the same yes or no on persistence.
  if (auto packet = application_payload::decode_data_packet(stored_block->data)) {
    network::receiver::packet::PacketContext context{.manager = tables_of(manager), .target = target, .sender = sender, .value = 0};
    auto delivering = network::receiver::packet::deliver_sealed_packet(std::move(*packet), std::move(context));
    persisted = co_await std::move(delivering);
  } else {
    ChatInput chat{.ciphertext = std::move(stored_block->data), .sender = sender, .target = target, .mailbox = true, .value = 0};
    auto handling = handle_chat_message(manager, network::receiver::messages::deferred_acks(), std::move(chat));
    persisted = co_await std::move(handling) == Persistence::Persisted;
  }
  // The receipt acknowledges the message id, so it must not exist for a message the application
  // did not keep.
  if (!persisted) co_return refuse("stored message was not persisted by application; left for redelivery");

  relay_lib::schema::block_record::BlockRecord receipt;
  // The receipt speaks for the recipient: its key is the block's author and the identity from the
  // entry signs it, while the message id inside ties it to this delivery.
  receipt.pub_key = target;
  receipt.data = mailbox_schema::encode_ack(message->message_id);
  receipt.prev_hash.assign(32, 0);
  receipt.difficulty = receipt_difficulty();
  // Wall-clock nanoseconds since the Unix epoch, unlike the deadlines above, which use
  // common::Instant.
  receipt.timestamp = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  relay_lib::pow::producer::ProofRequest request{.packet = std::move(receipt),
                                                 .target = std::nullopt,
                                                 .ttl = std::nullopt,
                                                 .signer = entry->identity,
                                                 .command = network::receiver::messages::kMailboxReceiptCommand};
  auto producing = relay_lib::pow::producer::produce_proof(std::move(request), {.runtime = &tables_of(*manager).blocking_runtime()});
  auto produced = co_await std::move(producing);
  // The message is already persisted here, so a failed proof means that the application has it
  // while the relay gets no receipt.
  if (!produced) co_return refuse(produced.error().text());
  co_return std::move(*produced);
}

}  // namespace vantor_client_lib::delivery::inbound
