/*
 * Turns changes of the registry, the leases and the sharing switch into directory frames, and
 * answers introduction requests between rebuilds. `run` is one loop around a dirty flag: a set
 * flag makes it collect the current members, let `rebuild` compute two batches and pass both to
 * `deliver`, which runs `send_frame` tasks side by side. `answer_introduction` sends nothing
 * itself; it queues the answer in the `DirectoryState` that the next rebuild reads. That state is
 * local to `run` and used by one step at a time, so it needs no lock.
 */
#include "mesh_vpn/home_runtime/directory/task.h"

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "common/log.h"
#include "common/rt/deadline.h"
#include "common/rt/optional_arm.h"
#include "common/rt/select.h"
#include "common/rt/task_set.h"
#include "mesh_vpn/admission/member_sharing.h"
#include "mesh_vpn/label.h"

namespace mesh_vpn::home_runtime::directory {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "mesh_vpn::home_runtime::directory";

std::string outcome_text(const std::optional<IntroductionRefusal>& refusal) {
  if (!refusal) return "Granted";
  switch (*refusal) {
    case IntroductionRefusal::SharingDisabled: return "Refused(SharingDisabled)";
    case IntroductionRefusal::TargetUnavailable: return "Refused(TargetUnavailable)";
    case IntroductionRefusal::NotMember: return "Refused(NotMember)";
    case IntroductionRefusal::Capacity: return "Refused(Capacity)";
  }
  return "Refused";
}

// The refused file-transfer frame: counted like a dropped packet, in its own counter.
void refuse_file_transfer(const mesh::engine::FileTransferDelivery& frame, status::VpnRuntimeState* status) {
  common::log::debug(kTarget, "Home host refused a file transfer frame addressed to it",
                     {{"message", fmt::format("{} bytes from {}", frame.payload.size(), label::abbreviate_label(frame.sender))}});
  if (!status) return;
  status->file_transfer_frames_refused.fetch_add(1, std::memory_order_relaxed);
  status->notify_activity();
}

// The members whose lease is current now, read under the lease table's read lock.
asio::awaitable<std::vector<MemberRecord>> current_members(admission::AdmissionState& admission) {
  const std::uint64_t now = admission.clock_millis();
  auto table = co_await admission.leases.read();
  // The records are built while `table` still holds the read lock; it goes when this coroutine
  // ends, so no send runs under it.
  co_return collect_current_members(*table, now);
}

}  // namespace

asio::awaitable<void> send_frame(DirectoryDelivery delivery, HomeDeviceSend send, std::shared_ptr<common::rt::Clock> clock) {
  const std::string client = label::abbreviate_label(*delivery.recipient);
  auto frame = std::make_shared<const std::vector<std::uint8_t>>(std::move(delivery.frame));
  auto sent = co_await common::rt::with_timer(
      deliver_to_member(*delivery.recipient, std::move(frame), delivery.sharing.lease(), std::move(send)),
      common::rt::arm::timer(*clock, clock->now() + kSendBound));
  if (delivery.revision != 0) delivery.sharing.raise_revision(delivery.revision);
  // `sent` has two layers: empty when the timer came first, otherwise the send's own result, which
  // may be an error.
  if (!sent) {
    common::log::debug(kTarget, "Home directory frame was not delivered within the send bound",
                       {{"client", client}, {"timeout_ms", std::chrono::milliseconds(kSendBound).count()}});
  } else if (!*sent) {
    common::log::debug(kTarget, "Home directory frame was not delivered", {{"client", client}, {"error", sent->error().text()}});
  }
}

asio::awaitable<void> deliver(std::vector<DirectoryDelivery> batch, const HomeDeviceSend& send,
                              std::shared_ptr<common::rt::Clock> clock) {
  if (batch.empty()) co_return;
  common::rt::TaskSet<void> sends(co_await asio::this_coro::executor);
  std::size_t next = 0;
  std::size_t in_flight = 0;
  // Ten frames: eight start at once, two more start as the first two sends end, then the loop only
  // joins until `in_flight` is 0. With 20 frames that all run into the 5 s bound, the rounds are
  // 8, 8 and 4, about 15 s in all.
  while (next < batch.size() || in_flight > 0) {
    while (in_flight < kSendsInFlight && next < batch.size()) {
      sends.spawn(send_frame(std::move(batch[next++]), send, clock));
      ++in_flight;
    }
    if (!(co_await sends.join_next())) break;
    --in_flight;
  }
}

asio::awaitable<bool> answer_introduction(const DirectoryInputs& inputs, DirectoryState& state,
                                          mesh::engine::MeshIncomingMessage message) {
  // A reference is enough across the awaits below: `message` is a by-value parameter and lives in
  // the coroutine's frame.
  const std::string& sender = message.sender;
  const std::string client = label::abbreviate_label(sender);
  auto request = decode_introduction_request(message.payload, sender);
  if (!request) {
    common::log::debug(kTarget, "Home introduction request refused as malformed",
                       {{"client", client}, {"error", request.error().text()}});
    if (inputs.status) inputs.status->record_activity();
    co_return false;
  }
  // The sender must speak through the very session it was admitted over, still live.
  auto from = co_await admission::current_sharing_state(*inputs.admission, sender, true);
  // All three must be there before the block below dereferences them; a message without a session
  // key counts as not current.
  bool current = from.has_value() && message.session_key.has_value() && inputs.endpoints;
  if (current) {
    auto endpoint = inputs.endpoints->home_sender_endpoint(sender, *message.session_key);
    current = endpoint.has_value() &&
              admission::home_authorization::HomeAuthorization(from->state.lease()->authorization())
                  .revalidate_for_directory(*endpoint)
                  .has_value();
  }
  // Such a sender gets no answer at all, only a log line and recorded activity; the refusals
  // further down are answered.
  if (!current) {
    common::log::debug(kTarget, "Home introduction request arrived without a current lease", {{"client", client}});
    if (inputs.status) inputs.status->record_activity();
    co_return false;
  }

  // One snapshot serves for sender and target, so both are judged by the same approved list.
  const RegistrySnapshot registry = registry_snapshot(*inputs.registry);
  const MemberRecord sender_record{std::make_shared<const std::string>(sender), from->state, from->hidden};
  std::optional<IntroductionRefusal> refusal;
  // The first failing check decides the answer: sender, then switch, then target.
  // `is_listed_device` ignores `hidden`, so a hidden sender may ask, while a hidden target needs
  // its own test below.
  if (!is_listed_device(registry, sender_record)) {
    refusal = IntroductionRefusal::NotMember;
  } else if (!inputs.file_sharing->snapshot().first) {
    refusal = IntroductionRefusal::SharingDisabled;
  } else {
    // The target is looked up without refreshing its lease: another member's requests must not
    // keep a member that went away current.
    auto to = co_await admission::current_sharing_state(*inputs.admission, request->target, false);
    if (!to || to->hidden != 0 || !to->state.takes_part() ||
        !is_listed_device(registry, {std::make_shared<const std::string>(request->target), to->state, to->hidden})) {
      // A target that is gone, hidden, not taking part or not approved gives the same refusal, so
      // the sender can't tell these cases apart.
      refusal = IntroductionRefusal::TargetUnavailable;
    } else if (from->hidden != 0 &&
               state.grants.record({std::make_shared<const std::string>(request->target), to->state.session()},
                                   {sender_record.identity, from->state.session()})) {
      // Reached only for a hidden sender: a visible one is granted without a record. The grant
      // names both sides with their sessions.
      refusal = IntroductionRefusal::Capacity;
    }
  }
  common::log::debug(kTarget, "Home introduction request answered",
                     {{"client", client}, {"target", label::abbreviate_label(request->target)}, {"outcome", outcome_text(refusal)}});
  auto answer = encode_introduction_result(request->request_id, refusal);
  if (!answer) {
    common::log::warn(kTarget, "Home introduction result could not be encoded", {{"client", client}, {"error", answer.error().text()}});
    // A granted introduction still asks for a rebuild though its answer is lost, because a grant
    // may have been recorded; a refusal asks for none.
    co_return !refusal.has_value();
  }
  state.queue_answer({std::move(*answer), sender_record.identity, from->state, from->hidden, 0});
  co_return true;
}

asio::awaitable<common::Result<void, VpnError>> run(DirectoryInputs inputs, common::rt::CancellationToken stop) {
  namespace arm = common::rt::arm;
  DirectoryState state;
  // This reference and the watches below point into objects that `inputs` owns, and `inputs` lives
  // in the coroutine's frame until the task ends.
  admission::AdmissionState& admission = *inputs.admission;
  const common::rt::Watch<std::uint64_t>& registry_changes = inputs.registry->changes();
  const common::rt::Watch<std::uint64_t>& lease_changes = admission.first_watch;
  const common::rt::Watch<bool>& sharing_changes = *inputs.file_sharing;
  // Subscribed before the first rebuild: only later changes count, the first rebuild covers the rest.
  std::uint64_t registry_seen = registry_changes.snapshot().second;
  std::uint64_t lease_seen = lease_changes.snapshot().second;
  std::uint64_t sharing_seen = sharing_changes.snapshot().second;
  bool transfers_open = true;
  // Set from the start, so that the first rebuild runs without waiting for a change.
  bool dirty = true;
  for (;;) {
    if (dirty) {
      const bool sharing_on = sharing_changes.snapshot().first;
      auto records = co_await current_members(admission);
      Batches batches = rebuild(state, records, registry_snapshot(*inputs.registry), sharing_on);
      // All departure sends have ended before the first of the other deliveries starts.
      co_await deliver(std::move(batches.departures), inputs.send, inputs.clock);
      co_await deliver(std::move(batches.deliveries), inputs.send, inputs.clock);
      // A change made during the sends isn't lost: its watch version then differs from the seen
      // one, and the wait below ends at once.
      dirty = false;
    }
    // A closed lane is left out of the race, so that it can't keep waking the loop with empty
    // frames.
    auto transfers = transfers_open ? std::optional(arm::receive(inputs.file_transfer_lane)) : std::nullopt;
    auto next = co_await common::rt::first_of(
        common::rt::Race::Fixed, arm::cancelled(stop),
        arm::when([&] { return registry_changes.change_waiter(); },
                  [&] { return registry_changes.snapshot().second != registry_seen; }),
        arm::when([&] { return lease_changes.change_waiter(); }, [&] { return lease_changes.snapshot().second != lease_seen; }),
        arm::when([&] { return sharing_changes.change_waiter(); },
                  [&] { return sharing_changes.snapshot().second != sharing_seen; }),
        arm::receive(inputs.directory_lane), arm::optional(std::move(transfers)));
    switch (next.index()) {
      case 0:
        co_return common::Result<void, VpnError>{};
      case 1:
        // Takes the newest version, not the next one: going from 4 to 7 stands for three changes
        // and makes one rebuild.
        registry_seen = registry_changes.snapshot().second;
        dirty = true;
        break;
      case 2:
        lease_seen = lease_changes.snapshot().second;
        dirty = true;
        break;
      case 3:
        sharing_seen = sharing_changes.snapshot().second;
        dirty = true;
        break;
      case 4: {
        auto message = std::move(std::get<4>(next));
        if (!message) co_return std::unexpected(VpnError::state("Home directory directory lane channel closed"));
        if (co_await answer_introduction(inputs, state, std::move(*message))) dirty = true;
        break;
      }
      default: {
        auto frame = std::move(std::get<5>(next));
        if (!frame) {
          transfers_open = false;
        } else {
          refuse_file_transfer(*frame, inputs.status.get());
        }
        break;
      }
    }
  }
}

}  // namespace mesh_vpn::home_runtime::directory
