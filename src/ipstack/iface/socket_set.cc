#include "ipstack/iface/socket_set.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "common/heap_release.h"
#include "common/log.h"
#include "ipstack/wire/ip.h"

namespace ipstack::iface {

using base::Duration;
using base::Instant;
using base::PollAt;
using base::kSecond;
using base::seconds_text;
namespace {

constexpr std::string_view kSetTarget = "ipstack::iface::socket_set";
constexpr std::string_view kMetaTarget = "ipstack::iface::socket_meta";
const common::log::CachedEnabled set_trace(common::log::Level::Trace, kSetTarget);
const common::log::CachedEnabled meta_trace(common::log::Level::Trace, kMetaTarget);

}  // namespace

bool SocketMeta::egress_permitted(Instant now, HasRoute has_route) {
  if (!waiting_) return true;
  if (has_route(waiting_->neighbor)) {
    if (meta_trace()) {
      common::log::trace(kMetaTarget, fmt::format("{}: neighbor {} discovered, unsilencing", handle_.to_string(),
                                                  wire::to_string(waiting_->neighbor)));
    }
    waiting_.reset();
    return true;
  }
  if (now >= waiting_->silent_until) {
    if (meta_trace()) {
      common::log::trace(kMetaTarget, fmt::format("{}: neighbor {} silence timer expired, rediscovering",
                                                  handle_.to_string(), wire::to_string(waiting_->neighbor)));
    }
    return true;
  }
  return false;
}

void SocketMeta::neighbor_missing(Instant now, const wire::IpAddress& neighbor) {
  constexpr Duration kSilence = kSecond;
  if (meta_trace()) {
    common::log::trace(kMetaTarget, fmt::format("{}: neighbor {} missing, silencing until t+{}", handle_.to_string(),
                                                wire::to_string(neighbor), seconds_text(kSilence)));
  }
  waiting_ = Waiting{neighbor, now + kSilence};
}

PollAt SocketMeta::poll_at(PollAt socket_poll, HasRoute has_route) const {
  if (waiting_ && !has_route(waiting_->neighbor)) return PollAt::time(waiting_->silent_until);
  return socket_poll;
}

SocketHandle SocketSet::add(AnySocket socket) {
  std::size_t index = 0;
  while (index < slots_.size() && slots_[index]) ++index;
  if (set_trace()) common::log::trace(kSetTarget, fmt::format("[{}]: adding", index));
  const SocketHandle handle{index};
  if (index == slots_.size()) {
    slots_.emplace_back(SocketItem{SocketMeta(handle), std::move(socket)});
  } else {
    slots_[index].emplace(SocketItem{SocketMeta(handle), std::move(socket)});
  }
  return handle;
}

AnySocket SocketSet::remove(SocketHandle handle) {
  SocketItem& it = item(handle);
  if (set_trace()) common::log::trace(kSetTarget, fmt::format("[{}]: removing", handle.index));
  AnySocket socket = std::move(it.socket);
  slots_[handle.index].reset();
  release_tail();
  return socket;
}

void SocketSet::release_tail() {
  while (!slots_.empty() && !slots_.back()) slots_.pop_back();
  // Shrunk to twice what is left once three quarters stand empty: a shrink moves no more slots
  // than were removed since the table last changed its room, so removals stay constant time on
  // average.
  if (slots_.capacity() <= kKeptSlots || slots_.size() > slots_.capacity() / 4) return;
  const std::size_t before = slots_.capacity();
  {
    std::vector<std::optional<SocketItem>> kept;
    kept.reserve(std::max(kKeptSlots, 2 * slots_.size()));
    std::move(slots_.begin(), slots_.end(), std::back_inserter(kept));
    slots_.swap(kept);
  }  // the old room goes here
  common::heap_release::freed((before - slots_.capacity()) * sizeof(std::optional<SocketItem>));
}

SocketItem& SocketSet::item(SocketHandle handle) {
  if (!contains(handle)) wire::stop_with("handle does not refer to a valid socket");
  return *slots_[handle.index];
}

void SocketSet::wrong_type() { wire::stop_with("handle refers to a socket of a wrong type"); }

}  // namespace ipstack::iface
