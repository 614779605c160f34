#include "ostrevane_host/web_admin/transport.h"

namespace ostrevane_host::web_admin::transport {

std::shared_ptr<ConnectionLimits> new_connection_limits() { return std::make_shared<ConnectionLimits>(); }

ConnectionClass connection_class(const RemoteAddress& address, bool ipv6_loopback) {
  if (address) return address->to_bytes()[0] == 127 ? ConnectionClass::Loopback : ConnectionClass::Network;
  return ipv6_loopback ? ConnectionClass::Loopback : ConnectionClass::Network;
}

ConnectionPermits::Permit::Permit(Permit&& other) noexcept
    : state_(std::move(other.state_)), holder_(other.holder_) {}

ConnectionPermits::Permit& ConnectionPermits::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    holder_ = other.holder_;
  }
  return *this;
}

void ConnectionPermits::Permit::head_complete() {
  if (state_) holder_->head_complete = true;
}

bool ConnectionPermits::Permit::held() const { return state_ && !holder_->evicted; }

void ConnectionPermits::Permit::release() {
  if (!state_) return;
  if (!holder_->evicted) --state_->held;
  state_->holders.erase(holder_);
  state_.reset();
}

ConnectionPermits::ConnectionPermits(std::size_t count) : state_(std::make_shared<State>()) {
  state_->capacity = count;
}

std::optional<ConnectionPermits::Permit> ConnectionPermits::try_admit(std::chrono::steady_clock::time_point now,
                                                                      std::function<void()> evict) {
  auto& state = *state_;
  std::function<void()> evicted;
  if (state.held == state.capacity) {
    auto oldest = state.holders.end();
    for (auto it = state.holders.begin(); it != state.holders.end(); ++it) {
      if (it->evicted || it->head_complete) continue;
      if (oldest == state.holders.end() || it->admitted < oldest->admitted) oldest = it;
    }
    if (oldest == state.holders.end() || now - oldest->admitted < kHeadWaitKept) return std::nullopt;
    // The permit passes to the newcomer: the count held stays the same.
    oldest->evicted = true;
    evicted = std::move(oldest->evict);
  } else {
    ++state.held;
  }
  state.holders.push_back(Holder{now, false, false, std::move(evict)});
  Permit permit(state_, std::prev(state.holders.end()));
  if (evicted) evicted();
  return permit;
}

common::Result<ConnectionPermits::Permit, Refused> admit_connection(ConnectionLimits& limits, network::LanState& lan,
                                                                    const RemoteAddress& address, bool ipv6_loopback,
                                                                    std::chrono::steady_clock::time_point now,
                                                                    std::function<void()> evict) {
  if (!source_allowed(lan, address)) return std::unexpected(Refused{kSourceRefused});
  auto& permits =
      connection_class(address, ipv6_loopback) == ConnectionClass::Loopback ? limits.loopback : limits.network;
  auto permit = permits.try_admit(now, std::move(evict));
  if (!permit) return std::unexpected(Refused{kCapacityReached});
  return std::move(*permit);
}

}  // namespace ostrevane_host::web_admin::transport
