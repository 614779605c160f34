#include "vantor_client_lib/network/receiver/live/proof_lanes.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/log.h"
#include "common/rt/runtime.h"
#include "common/rt/select.h"
#include "relay_lib/signed_timestamp.h"
#include "vantor_client_lib/network/identity_table.h"
#include "vantor_client_lib/network/receiver/diagnostics.h"

namespace vantor_client_lib::network::receiver::live {
namespace {

namespace asio = boost::asio;
namespace rt = common::rt;
namespace wire_envelope = relay_lib::schema::wire_envelope;
using Opened = common::Result<OpenedSessionPacket, std::string>;

constexpr std::string_view kMessagesTarget = "vantor_client_lib::network::receiver::messages";

std::size_t size_of(const LaneItem& item) {
  if (const auto* pending = std::get_if<PendingProof>(&item)) return pending->envelope.size();
  return std::get<LiveFrame>(item).byte_size;
}

// Runs on the blocking pool: the envelope decoded again from its own bytes, then proven and opened.
Opened prove(const PendingProof& pending) {
  auto decoded = wire_envelope::decode(pending.envelope, wire_envelope::BlockDigest::Deferred);
  if (!decoded) return std::unexpected(decoded.error().text());
  if (!*decoded) return std::unexpected(std::string("session packet is not a session envelope"));
  return prove_session_packet(pending.recipient, **decoded, pending.screened);
}

}  // namespace

std::shared_ptr<ProofLanes> ProofLanes::create(Options options) {
  return std::shared_ptr<ProofLanes>(new ProofLanes(std::move(options)));
}

bool ProofLanes::holds(std::string_view sender) const {
  // The common case, no lane at all, costs no lock on the receiving task.
  if (count_.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard lock(mutex_);
  return lanes_.find(sender) != lanes_.end();
}

common::Result<void, std::string> ProofLanes::submit(const std::string& sender, LaneItem item) {
  const std::size_t bytes = size_of(item);
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    auto it = lanes_.find(sender);
    if (it == lanes_.end()) {
      if (lanes_.size() >= kProofLaneLimit) return std::unexpected(std::string("session packet proof queue is full"));
      it = lanes_.emplace(sender, Lane{}).first;
      count_.store(lanes_.size(), std::memory_order_release);
      start = true;
    }
    Lane& lane = it->second;
    if (lane.items.size() >= kProofLaneItems || lane.bytes + bytes > kProofLaneBytes) {
      // A lane made for this item alone and refused it is no lane (its task was never started).
      if (start) {
        lanes_.erase(it);
        count_.store(lanes_.size(), std::memory_order_release);
      }
      return std::unexpected(std::string("session packet proof queue is full"));
    }
    lane.items.push_back(std::move(item));
    lane.bytes += bytes;
  }
  if (start) {
    auto manager = options_.manager.lock();
    if (!manager) {
      std::lock_guard lock(mutex_);
      lanes_.erase(sender);
      count_.store(lanes_.size(), std::memory_order_release);
      return std::unexpected(std::string("live receive engine stopped"));
    }
    asio::co_spawn(manager->runtime, run(shared_from_this(), sender), asio::detached);
  }
  return {};
}

std::optional<LaneItem> ProofLanes::next(const std::string& sender) {
  std::lock_guard lock(mutex_);
  auto it = lanes_.find(sender);
  if (it == lanes_.end()) return std::nullopt;
  if (it->second.items.empty()) {
    // Only now, with its last frames handed on, does the sender's next frame pass the lane by.
    lanes_.erase(it);
    count_.store(lanes_.size(), std::memory_order_release);
    return std::nullopt;
  }
  LaneItem item = std::move(it->second.items.front());
  it->second.items.pop_front();
  it->second.bytes -= size_of(item);
  return item;
}

void ProofLanes::refuse(const std::string& text) const {
  if (auto manager = options_.manager.lock()) manager->emit_diagnostic("SESSION DROP: " + text);
}

asio::awaitable<void> ProofLanes::run(std::shared_ptr<ProofLanes> self, std::string sender) {
  const auto snapshot = self->options_.stop->snapshot();
  bool emptied = false;
  if (!snapshot.first) {
    try {
      emptied = co_await self->run_lane(sender, snapshot.second);
    } catch (const std::exception& e) {
      common::log::error(kMessagesTarget, "Session packet proof lane failed", {{"error", e.what()}});
    }
  }
  if (emptied) co_return;  // the lane was removed as it was found empty
  // Ended early (stopped, failed): what is left goes with the lane.
  std::lock_guard lock(self->mutex_);
  self->lanes_.erase(sender);
  self->count_.store(self->lanes_.size(), std::memory_order_release);
}

asio::awaitable<bool> ProofLanes::run_lane(std::string sender, std::uint64_t seen) {
  const auto stop_changed = [&] { return options_.stop->changed(seen); };
  for (;;) {
    if (options_.stop->snapshot().second != seen) co_return false;
    auto item = next(sender);
    if (!item) co_return true;
    std::optional<LiveFrame> frame;
    if (auto* frame_item = std::get_if<LiveFrame>(&*item)) {
      frame.emplace(std::move(*frame_item));
    } else {
      auto pending = std::make_shared<const PendingProof>(std::move(std::get<PendingProof>(*item)));
      // Checked again before it is hashed: a packet that went stale while it waited costs nothing.
      if (!relay_lib::signed_timestamp::within_skew(pending->screened.signed_timestamp)) {
        refuse("session packet timestamp is outside tolerance");
        continue;
      }
      auto manager = options_.manager.lock();
      if (!manager) co_return false;
      auto proving = manager->blocking_runtime().spawn_blocking([pending] { return prove(*pending); });
      manager.reset();  // never kept alive across a wait
      auto first = co_await rt::select_biased(stop_changed(), std::move(proving));
      if (first.index() == 0) co_return false;
      auto& proven = std::get<1>(first);
      if (!proven) co_return false;  // the pool was shut down
      if (!*proven) {
        refuse(proven->error());
        continue;
      }
      frame.emplace(frame_of(pending->recipient, std::move(**proven), pending->envelope.size()));
    }

    // Handed on under a stream slot of the connection's, as a stream's own frames are.
    std::optional<rt::Semaphore::Permit> slot = options_.slots->try_acquire();
    if (!slot) {
      auto acquiring = options_.slots->acquire();
      auto first = co_await rt::select_biased(stop_changed(), std::move(acquiring));
      if (first.index() == 0) co_return false;
      auto& acquired = std::get<1>(first);
      if (!acquired) co_return false;
      slot.emplace(std::move(*acquired));
    }
    auto permit = std::make_shared<diagnostics::StreamPermit>(std::move(*slot), options_.receiver);
    std::vector<LiveFrame> batch;
    batch.push_back(std::move(*frame));
    auto frames = options_.frames;
    if (auto sent = dispatch_frames(frames, std::move(batch), std::move(permit)); !sent)
      common::log::warn(kMessagesTarget, "Authenticated live receive dispatcher refused frame", {{"reason", sent.error()}});
  }
}

}  // namespace vantor_client_lib::network::receiver::live
