/*
 * Decides which administration connections get in and moves their permits between three lists:
 * waiting, holding and taken. After the source check `try_admit` puts a connection into `holding`
 * or `waiting` and returns a handle to its list node. `release` and `advance` later splice nodes
 * from list to list, which keeps those handles valid. Callbacks run once the lists are in order,
 * since they may come back into this code. The last part sets the protocol rules of a TLS context.
 */
#include "ostrevane_host/web_admin/transport.h"

#include <utility>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

namespace ostrevane_host::web_admin::transport {

std::shared_ptr<ConnectionLimits> new_connection_limits() { return std::make_shared<ConnectionLimits>(); }

ConnectionClass connection_class(const RemoteAddress& address, bool ipv6_loopback) {
  if (address) return address->to_bytes()[0] == 127 ? ConnectionClass::Loopback : ConnectionClass::Network;
  return ipv6_loopback ? ConnectionClass::Loopback : ConnectionClass::Network;
}

ConnectionPermits& permits_of(ConnectionLimits& limits, ConnectionClass kind) {
  return kind == ConnectionClass::Loopback ? limits.loopback : limits.network;
}

namespace {

// Calls a callback once: it is moved out of its holder first.
void call_once(std::function<void()>& callback) {
  // The callback runs from a local, so it may release the holder it was stored in, and a second
  // call finds nothing to run.
  if (auto f = std::exchange(callback, nullptr)) f();
}

}  // namespace

// Moving leaves the source without state, which turns its destructor's `release` into a no-op; the
// iterator it keeps is not used again.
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

bool ConnectionPermits::Permit::held() const { return state_ && holder_->place == Place::Holding; }

bool ConnectionPermits::Permit::waiting() const { return state_ && holder_->place == Place::Waiting; }

void ConnectionPermits::Permit::release() {
  if (!state_) return;
  // Emptying the handle first makes a second `release` do nothing, even one made from the callback
  // below, and the local keeps the state alive if the `ConnectionPermits` is already gone.
  auto state = std::move(state_);
  switch (holder_->place) {
    case Place::Waiting: state->waiting.erase(holder_); break;
    case Place::Taken: state->taken.erase(holder_); break;
    case Place::Holding: {
      state->holding.erase(holder_);
      if (state->waiting.empty()) break;
      // The freed permit passes to the first connection waiting.
      auto first = state->waiting.begin();
      // The kept second starts at admission, not at arrival: a connection queued at 10.0 s and
      // admitted at 14.0 s can lose its permit at 15.0 s at the earliest.
      first->admitted = state->clock();
      first->place = Place::Holding;
      state->holding.splice(state->holding.end(), state->waiting, first);
      call_once(first->granted);
      break;
    }
  }
}

ConnectionPermits::ConnectionPermits(std::size_t count, std::size_t queue, Clock clock)
    : state_(std::make_shared<State>()) {
  state_->capacity = count;
  state_->queue = queue;
  state_->clock = std::move(clock);
}

namespace {

// The holder that has waited longest without a complete head.
template <typename List>
auto longest_head_wait(List& holding) {
  // Complete heads are skipped; `end()` means that no permit can be taken. On equal times the
  // earlier entry wins.
  auto oldest = holding.end();
  for (auto it = holding.begin(); it != holding.end(); ++it) {
    if (it->head_complete) continue;
    if (oldest == holding.end() || it->admitted < oldest->admitted) oldest = it;
  }
  return oldest;
}

}  // namespace

std::optional<ConnectionPermits::Permit> ConnectionPermits::try_admit(std::function<void()> evict,
                                                                      std::function<void()> granted) {
  // Those already waiting come first: whatever has turned takeable is theirs.
  advance();
  auto& state = *state_;
  const auto now = state.clock();
  std::function<void()> evicted;
  if (state.holding.size() == state.capacity) {
    auto oldest = longest_head_wait(state.holding);
    // In a full class a newcomer queues if others wait already, if all heads are complete, or if
    // the oldest open head is too recent: a permit taken at 10.0 s is kept at 10.4 s and lost at
    // 11.0 s.
    if (!state.waiting.empty() || oldest == state.holding.end() || now - oldest->admitted < kHeadWaitKept) {
      if (state.waiting.size() == state.queue) return std::nullopt;
      state.waiting.push_back(Holder{now, false, Place::Waiting, std::move(evict), std::move(granted)});
      return Permit(state_, std::prev(state.waiting.end()));
    }
    // The permit passes to the newcomer.
    oldest->place = Place::Taken;
    evicted = std::exchange(oldest->evict, nullptr);
    // The loser's node moves to `taken` instead of being erased, because its own handle points at
    // it until the connection ends.
    state.taken.splice(state.taken.end(), state.holding, oldest);
  }
  state.holding.push_back(Holder{now, false, Place::Holding, std::move(evict), std::move(granted)});
  Permit permit(state_, std::prev(state.holding.end()));
  // Run last: the newcomer is already in `holding`, so the callback may release the old permit
  // without freeing a place.
  if (evicted) evicted();
  return permit;
}

std::optional<std::chrono::steady_clock::time_point> ConnectionPermits::next_take_at() const {
  auto& state = *state_;
  if (state.waiting.empty()) return std::nullopt;
  if (state.holding.size() < state.capacity) return state.clock();
  auto oldest = longest_head_wait(state.holding);
  if (oldest == state.holding.end()) return std::nullopt;
  return oldest->admitted + kHeadWaitKept;
}

void ConnectionPermits::advance() {
  auto& state = *state_;
  // One reading serves the whole pass: a connection admitted in it has held for zero seconds, so a
  // later turn cannot take its permit again.
  const auto now = state.clock();
  // Called once the class is in order again, so that a callback finds it consistent.
  std::vector<std::function<void()>> calls;
  while (!state.waiting.empty()) {
    if (state.holding.size() == state.capacity) {
      auto oldest = longest_head_wait(state.holding);
      if (oldest == state.holding.end() || now - oldest->admitted < kHeadWaitKept) break;
      oldest->place = Place::Taken;
      if (oldest->evict) calls.push_back(std::exchange(oldest->evict, nullptr));
      state.taken.splice(state.taken.end(), state.holding, oldest);
    }
    auto first = state.waiting.begin();
    first->admitted = now;
    first->place = Place::Holding;
    if (first->granted) calls.push_back(std::exchange(first->granted, nullptr));
    state.holding.splice(state.holding.end(), state.waiting, first);
  }
  for (auto& call : calls) call();
}

common::Result<ConnectionPermits::Permit, Refused> admit_connection(ConnectionLimits& limits, network::LanState& lan,
                                                                    const RemoteAddress& address, bool ipv6_loopback,
                                                                    std::function<void()> evict,
                                                                    std::function<void()> granted) {
  // Checked first, so a refused source uses neither a permit nor a queue place.
  if (!source_allowed(lan, address)) return std::unexpected(Refused{kSourceRefused});
  auto permit = permits_of(limits, connection_class(address, ipv6_loopback)).try_admit(std::move(evict), std::move(granted));
  if (!permit) return std::unexpected(Refused{kCapacityReached});
  return std::move(*permit);
}

namespace {

// ALPN lists carry a length byte before each name: 8 for the eight characters of http/1.1.
constexpr unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

int select_http11(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* offered,
                  unsigned offered_length, void*) {
  std::uint8_t* chosen = nullptr;
  // On no match OpenSSL still writes a fallback to `chosen`, so the result is tested before the
  // pointer is used.
  if (SSL_select_next_proto(&chosen, out_length, offered, offered_length, kHttp11, sizeof kHttp11) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

void lan_tls_config(boost::asio::ssl::context& tls) {
  SSL_CTX* context = tls.native_handle();
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_alpn_select_cb(context, select_http11, nullptr);
}

}  // namespace ostrevane_host::web_admin::transport
