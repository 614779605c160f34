#include "mesh_vpn/sharing/link_session.h"

#include <atomic>
#include <map>
#include <utility>
#include <variant>

#include "common/hex.h"
#include "common/log.h"
#include "common/random.h"
#include "common/rt/notify.h"
#include "common/rt/optional_arm.h"
#include "common/rt/race.h"
#include "common/rt/select.h"
#include "common/rt/runtime.h"
#include "common/rt/task_set.h"
#include "mesh_vpn/home_runtime/directory/frame.h"
#include "mesh_vpn/sharing/storage/storage.h"
#include "mesh_vpn/status.h"

namespace mesh_vpn::sharing::link {

namespace asio = boost::asio;
namespace rt = common::rt;
namespace directory = home_runtime::directory;
using session::IntroductionCommand;
using session::TransferId;

namespace {

constexpr std::string_view kTarget = "mesh_vpn::sharing::link";

struct PendingIntroduction {
  std::string target;
  rt::Clock::Instant deadline;
  std::uint64_t sequence = 0;
  TransferId transfer{};
  std::uint32_t attempts = 1;
};

struct Removed {};
struct Stored {
  TransferId transfer;
  std::filesystem::path path;
};
struct NotStored {
  TransferId transfer;
  common::IoError error;
};
using StorageOutcome = std::variant<Removed, Stored, NotStored>;

struct LinkState {
  std::string host;
  std::string own;
  std::shared_ptr<session::SharingSession> session;
  std::shared_ptr<LinkMesh> mesh;
  std::shared_ptr<DirectoryState> revision_cell;
  std::map<directory::RequestId, PendingIntroduction> pending;
  std::map<std::pair<rt::Clock::Instant, std::uint64_t>, directory::RequestId> deadlines;
  std::uint64_t sequence = 0;
  rt::TaskSet<StorageOutcome> storage;
  rt::TaskSet<bool> tasks;
  std::shared_ptr<status::VpnRuntimeState> runtime;
  rt::Runtime* blocking = nullptr;
  std::shared_ptr<rt::Clock> clock;
  std::uint64_t generation = 0;
  DirectoryState directory;
};

void count_activity(LinkState& link) {
  if (link.runtime) link.runtime->record_activity();
}

void drop_directory_frame(LinkState& link, std::string_view reason) {
  count_activity(link);
  common::log::debug(kTarget, "Home directory frame dropped", {{"reason", std::string(reason)}});
}

void update_member_access(LinkState& link, const DirectorySnapshot& members) {
  std::string error;
  if (auto gateway = link.mesh->sharing_gateway(); !gateway) {
    error = "Home sharing lanes are not bound to the gateway";
  } else {
    std::vector<std::string> peers{*gateway};
    for (const auto& [identity, entry] : members.index) peers.push_back(identity);
    if (!link.mesh->set_access_policy(std::move(peers))) error = "VPN identity is not registered with the network engine";
  }
  if (!error.empty()) common::log::error(kTarget, "Home member access could not be updated", {{"error", error}});
}

void apply_member_directory(LinkState& link, directory::DirectoryView view) {
  auto change = apply_directory(link.directory, std::move(view));
  if (!change) return;  // not newer than the last one applied
  if (link.revision_cell) link.revision_cell->highest_revision.store(link.directory.highest_revision.load());
  auto peers = session::peer_set(*change->snapshot);
  if (!change->departed) {
    update_member_access(link, *change->snapshot);
    link.session->set_peers(link.generation, std::move(peers), file_transfer::StopReason::PeerLeft);
  } else {
    link.session->set_peers(link.generation, std::move(peers), static_cast<file_transfer::StopReason>(change->sharing_marker));
    update_member_access(link, *change->snapshot);
    for (const auto& departed : *change->departed) {
      if (auto dropped = link.mesh->drop_peer_session(departed); !dropped) {
        common::log::warn(kTarget, "peer session of a departed Home member could not be dropped",
                          {{"error", dropped.error().text()}});
      }
    }
  }
  link.session->install_directory(link.generation, change->snapshot);
}

// Removes the pending introduction of `id`; its target and waiting transfer when the host refused it.
std::optional<IntroductionCommand> take_introduction(LinkState& link, const directory::RequestId& id, bool refused) {
  auto found = link.pending.find(id);
  if (found == link.pending.end()) return std::nullopt;  // answered already, or given up
  IntroductionCommand waiting{.target = std::move(found->second.target), .transfer = found->second.transfer};
  link.deadlines.erase({found->second.deadline, found->second.sequence});
  link.pending.erase(found);
  if (!refused) return std::nullopt;
  return waiting;
}

void accept_directory_frame(LinkState& link, DirectoryMessage message) {
  if (message.sender != link.host) return drop_directory_frame(link, "sender is not the Home host");
  if (!message.session_key) return drop_directory_frame(link, "frame lacks an authenticated endpoint");
  if (!link.mesh->host_endpoint_live(link.host, *message.session_key))
    return drop_directory_frame(link, "frame arrived on an ended Home session");
  auto frame = directory::decode_for_member(message.payload, link.own, link.host);
  if (!frame) {
    count_activity(link);
    common::log::warn(kTarget, "Home directory frame rejected", {{"error", std::string(frame.error().text())}});
    return;
  }
  if (auto* result = std::get_if<directory::IntroductionResultView>(&*frame)) {
    if (auto refused = take_introduction(link, result->request_id, result->refusal.has_value()))
      link.session->refuse_introduced_transfer(link.generation, refused->target, refused->transfer);
    return;
  }
  apply_member_directory(link, std::move(std::get<directory::DirectoryView>(*frame)));
}

asio::awaitable<bool> send_to_host(std::shared_ptr<LinkMesh> mesh, std::string host, std::vector<std::uint8_t> frame) {
  auto sent = co_await mesh->send_to_host(std::move(host), std::move(frame));
  if (!sent)
    common::log::warn(kTarget, "Home introduction request could not reach the host", {{"error", sent.error().text()}});
  co_return true;
}

void send_introduction_request(LinkState& link, const directory::RequestId& id, const std::string& target) {
  auto frame = directory::encode_introduction_request(target, id);
  if (!frame) {
    // The entry stays: its deadline resends and gives up as for a lost request.
    common::log::error(kTarget, "Home introduction request could not be encoded",
                       {{"error", std::string(frame.error().text())}});
    return;
  }
  link.tasks.spawn(send_to_host(link.mesh, link.host, std::move(*frame)));
}

void arm_deadline(LinkState& link, const directory::RequestId& id, PendingIntroduction& entry) {
  entry.sequence = ++link.sequence;
  entry.deadline = link.clock->now() + kIntroductionWait;
  link.deadlines.emplace(std::pair{entry.deadline, entry.sequence}, id);
}

void request_introduction(LinkState& link, IntroductionCommand command) {
  if (link.pending.size() >= kMaxPendingIntroductions) {
    link.session->refuse_introduced_transfer(link.generation, command.target, command.transfer);
    return;
  }
  auto id = common::random::bytes<16>();
  auto& entry = link.pending[id];
  entry.target = std::move(command.target);
  entry.transfer = command.transfer;
  entry.attempts = 1;
  arm_deadline(link, id, entry);
  send_introduction_request(link, id, entry.target);
}

void expire_introductions(LinkState& link) {
  const auto now = link.clock->now();
  std::vector<TransferId> given_up;
  std::vector<directory::RequestId> resends;
  while (!link.deadlines.empty() && link.deadlines.begin()->first.first <= now) {
    const auto id = link.deadlines.begin()->second;
    link.deadlines.erase(link.deadlines.begin());
    auto found = link.pending.find(id);
    if (found == link.pending.end()) continue;
    if (found->second.attempts > 2) {
      given_up.push_back(found->second.transfer);
      link.pending.erase(found);
      continue;
    }
    ++found->second.attempts;
    arm_deadline(link, id, found->second);
    resends.push_back(id);
  }
  for (const auto& transfer : given_up) {
    // The transfer itself is left to the engine's own deadlines.
    common::log::info(kTarget, "Home host did not answer an introduction request",
                      {{"transfer", common::hex::encode(transfer)}});
  }
  for (const auto& id : resends) {
    if (auto found = link.pending.find(id); found != link.pending.end())
      send_introduction_request(link, id, found->second.target);
  }
}

asio::awaitable<StorageOutcome> blocking_store(rt::Runtime* runtime, session::SharingSession::StoreJob job,
                                               TransferId transfer) {
  // (Named first: g++ 12 destroys a temporary argument of a co_await twice.)
  auto work = [job = std::move(job), transfer]() -> StorageOutcome {
    auto result = storage::store_download(job.part, job.offered_name, transfer);
    if (result) return Stored{transfer, std::move(*result)};
    return NotStored{transfer, result.error()};
  };
  auto stored = co_await runtime->spawn_blocking(std::move(work));
  if (!stored) throw std::runtime_error("the storage job was dropped");
  co_return std::move(*stored);
}

asio::awaitable<StorageOutcome> blocking_remove(rt::Runtime* runtime, std::vector<storage::DownloadFile> files) {
  auto work = [files = std::move(files)] {
    for (const auto& file : files) storage::remove_unfinished_download(file);
    return true;
  };
  auto removed = co_await runtime->spawn_blocking(std::move(work));
  if (!removed) throw std::runtime_error("the removal job was dropped");
  co_return Removed{};
}

void start_storage(LinkState& link, const TransferId& transfer) {
  auto job = link.session->store_job(link.generation, transfer);
  if (!job) return;  // unknown, stored already, or no longer this link's
  link.storage.spawn(blocking_store(link.blocking, std::move(*job), transfer));
}

void apply_storage_result(LinkState& link, rt::TaskSet<StorageOutcome>::Joined joined) {
  if (!joined) {
    common::log::error(kTarget, "download storage worker failed", {{"error", joined.error().text()}});
    return;
  }
  if (auto* stored = std::get_if<Stored>(&*joined)) {
    link.session->apply_store(link.generation, stored->transfer, stored->path);
  } else if (auto* failed = std::get_if<NotStored>(&*joined)) {
    link.session->apply_store(link.generation, failed->transfer, std::unexpected(failed->error));
  }
}

void refresh_transfers(LinkState& link) {
  auto removals = link.session->refresh_transfers(link.generation);
  if (!removals.empty()) link.storage.spawn(blocking_remove(link.blocking, std::move(removals)));
}

}  // namespace

void LinkWakeUp::wake() {
  pending.store(true);
  notify.notify_waiters();
}

void LinkEventSink::offer_arrived(const std::string&, const std::string&, const std::optional<std::string>&,
                                  const TransferId&, std::uint64_t) {
  wake_->wake();
}

void LinkEventSink::download_verified(const TransferId& id) {
  // Never waits: a full queue loses the notice and the engine's commit deadline ends the transfer.
  if (!verified_.try_send(id))
    common::log::warn(kTarget, "a verified download could not be queued for saving", {{"transfer", common::hex::encode(id)}});
}

void LinkEventSink::changed() { wake_->wake(); }

bool LinkEndCell::set(std::uint8_t reason) {
  std::lock_guard lock(mutex_);
  if (reason_) return false;
  reason_ = reason;
  return true;
}

std::optional<std::uint8_t> LinkEndCell::get() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

void record_link_end(LinkEndCell& cell, const common::Result<void, VpnError>& outcome) {
  std::uint8_t reason = session::kLinkEnded;
  if (!outcome && outcome.error().kind() == VpnError::Kind::HomeRejected && outcome.error().reason() &&
      outcome.error().reason()->kind == HomeRefusalReason::Kind::AccessDenied) {
    reason = session::kAccessDenied;
  }
  if (!cell.set(reason)) common::log::debug(kTarget, "Home sharing link end was already recorded");
}

asio::awaitable<common::Result<void, VpnError>> run_session(SharingLinkConfig config, rt::CancellationToken token,
                                                            std::shared_ptr<status::VpnRuntimeState> runtime) {
  auto executor = co_await asio::this_coro::executor;
  auto wake = std::make_shared<LinkWakeUp>();
  auto [verified_tx, verified_rx] = rt::bounded_channel<TransferId>(kVerifiedQueue);
  auto sink = std::make_shared<LinkEventSink>(wake, std::move(verified_tx));
  const auto timings = config.timings ? *config.timings : file_transfer::TransferTimings::sharing_link();
  auto started = config.mesh->start_engine(std::move(config.file_transfer_lane), sink,
                                           std::make_shared<const std::set<std::string, std::less<>>>(), timings);
  sink.reset();  // the engine holds the sink now
  if (!started) co_return std::unexpected(VpnError::message("file transfer engine rejected: " + started.error().text()));
  auto engine = std::make_shared<file_transfer::FileTransferEngine>(std::move(*started));

  auto& hidden = config.session->hidden_watch();
  auto [hidden_now, hidden_seen] = hidden.snapshot();
  engine->set_accepting(hidden_now ? 0 : 1);
  auto [commands_tx, commands_rx] = rt::bounded_channel<IntroductionCommand>(session::kIntroductionCommands);

  LinkState link{.host = config.host_identity,
                 .own = config.mesh->own_identity(),
                 .session = config.session,
                 .mesh = config.mesh,
                 .revision_cell = config.revision_cell,
                 .pending = {},
                 .deadlines = {},
                 .sequence = 0,
                 .storage = rt::TaskSet<StorageOutcome>(executor),
                 .tasks = rt::TaskSet<bool>(executor),
                 .runtime = std::move(runtime),
                 .blocking = config.runtime ? config.runtime : nullptr,
                 .clock = config.clock ? config.clock : rt::Clock::steady(),
                 .generation = 0,
                 .directory = {}};
  link.generation = config.session->attach_link(engine, std::move(commands_tx), config.mesh, config.sharing_flag);

  namespace arm = rt::arm;
  bool verified_open = true, directory_open = true, commands_open = true;
  for (;;) {
    using StorageWait = decltype(link.storage.ended_waiter());
    using TaskWait = decltype(link.tasks.ended_waiter());
    auto storage_ready = link.storage.empty() ? std::optional<StorageWait>() : std::optional(link.storage.ended_waiter());
    auto tasks_ready = link.tasks.empty() ? std::optional<TaskWait>() : std::optional(link.tasks.ended_waiter());
    auto verified = verified_open ? std::optional(arm::receive(verified_rx)) : std::nullopt;
    auto frames = directory_open ? std::optional(arm::receive(config.directory_lane)) : std::nullopt;
    auto commands = commands_open ? std::optional(arm::receive(commands_rx)) : std::nullopt;
    auto due = link.deadlines.empty() ? std::nullopt
                                      : std::optional(arm::timer(*link.clock, link.deadlines.begin()->first.first));
    auto next = co_await rt::first_of(
        rt::Race::Fixed, arm::cancelled(token), arm::optional(std::move(storage_ready)), arm::optional(std::move(verified)),
        arm::optional(std::move(frames)), arm::when([&] { return wake->notify.waiter(); }, [&] { return wake->pending.load(); }),
        arm::optional(std::move(commands)),
        arm::when([&] { return hidden.change_waiter(); }, [&] { return hidden.snapshot().second != hidden_seen; }),
        arm::optional(std::move(tasks_ready)), arm::optional(std::move(due)));
    if (next.index() == 0) break;
    switch (next.index()) {
      case 1:
        if (auto joined = link.storage.try_join_next()) apply_storage_result(link, std::move(*joined));
        break;
      case 2: {
        auto id = std::move(std::get<2>(next));
        if (!id) {
          verified_open = false;
        } else {
          start_storage(link, *id);
        }
        break;
      }
      case 3: {
        auto message = std::move(std::get<3>(next));
        if (!message) {
          directory_open = false;  // the link goes on without directory updates
        } else {
          accept_directory_frame(link, std::move(*message));
        }
        break;
      }
      case 4:
        wake->pending.store(false);
        refresh_transfers(link);
        break;
      case 5: {
        auto command = std::move(std::get<5>(next));
        if (!command) {
          commands_open = false;
        } else {
          request_introduction(link, std::move(*command));
        }
        break;
      }
      case 6: {
        auto [value, version] = hidden.snapshot();
        hidden_seen = version;
        (void)link.session->set_accepting(link.generation, value ? 0 : 1);
        break;
      }
      case 7:
        (void)link.tasks.try_join_next();
        break;
      case 8:
        expire_introductions(link);
        break;
      default:
        break;
    }
  }

  // The end: introduction sends aborted, stores still running finished and committed while the
  // engine runs, then the detach and the removal of what the ended transfers left.
  const std::uint8_t reason = config.link_end ? config.link_end->get().value_or(session::kLinkEnded) : session::kLinkEnded;
  link.tasks.abort_all();
  while (!link.tasks.empty()) (void)co_await link.tasks.join_next();
  while (!link.storage.empty()) {
    auto joined = co_await link.storage.join_next();
    if (joined) apply_storage_result(link, std::move(*joined));
  }
  auto removals = config.session->detach_link(link.generation, reason);
  if (removals) {
    if (!removals->empty()) {
      rt::TaskSet<StorageOutcome> cleanup(executor);
      cleanup.spawn(blocking_remove(link.blocking, std::move(*removals)));
      auto joined = co_await cleanup.join_next();
      if (joined && !*joined)
        common::log::error(kTarget, "unfinished download cleanup failed", {{"error", joined->error().text()}});
    }
    auto held = std::move(engine);
    co_await std::move(*held).shutdown(file_transfer::StopReason::EngineStopped);
  }
  // Replaced by a newer link: the handle goes without waiting, and the engine stops on its own.
  co_return common::Result<void, VpnError>{};
}

}  // namespace mesh_vpn::sharing::link
