/*
 * Keeps the lease table's indexes consistent: by identity, by address, by expiry deadline, and the
 * sets of Home, Internet and password clients. index_lease enters a lease in them and
 * retire_session takes it out. The functions take no table lock, so whoever changes the table must
 * hold its write lock. Activity is an atomic on the lease itself and can move without that lock,
 * so the expiry code settles races by compare-and-exchange, with kNoActivity as the final expired
 * mark.
 */
#include "mesh_vpn/admission/client_leases.h"

#include <openssl/mem.h>

#include <algorithm>

#include "common/blake3.h"
#include "common/random.h"

namespace mesh_vpn::admission {

namespace {

// The window's end is exclusive: with last 5000 and window 1000, 5999 is active and 6000 is not. A
// last value ahead of now, from a refresh that read the clock later, counts as zero idle time
// instead of wrapping around.
bool active_within(std::uint64_t last, std::uint64_t now, std::uint64_t window) {
  if (last == kNoActivity) return false;
  std::uint64_t idle = now > last ? now - last : 0;
  return idle < window;
}

// The leading byte keeps the families apart: an IPv4 key has 5 bytes and an IPv6 key 17. Lookups
// must build keys the same way or they miss.
std::string address_key_of(bool v6, std::span<const std::uint8_t> bytes) {
  std::string key(1, v6 ? '\1' : '\0');
  key.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return key;
}

}  // namespace

std::string address_key(const common::ip_network::IpAddress& address) {
  if (address.is_v4()) {
    auto bytes = address.to_v4().to_bytes();
    return address_key_of(false, bytes);
  }
  auto bytes = address.to_v6().to_bytes();
  return address_key_of(true, bytes);
}

// Digests are comparable only when the same RequestDigestKey made them. A request without a
// password never equals one that has a password, even an empty one.
bool same_input(const KeptRequest& a, const KeptRequest& b) {
  if (!(a.request == b.request)) return false;
  if (a.password_digest.has_value() != b.password_digest.has_value()) return false;
  return !a.password_digest ||
         CRYPTO_memcmp(a.password_digest->data(), b.password_digest->data(), a.password_digest->size()) == 0;
}

// The key is random for each instance, so digests mean nothing outside the instance that made
// them.
RequestDigestKey::RequestDigestKey() : key_(common::random::bytes<32>()) {}

RequestDigestKey::~RequestDigestKey() { common::random::wipe(key_); }

// The wipe touches the copy; the caller's request still holds its password afterwards.
KeptRequest RequestDigestKey::keep(const HomeAdmissionRequest& request) const {
  KeptRequest kept{.request = request, .password_digest = std::nullopt};
  if (kept.request.access_password) {
    const std::string& password = *kept.request.access_password;
    kept.password_digest =
        common::Blake3::keyed_hash(key_, std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()));
    wipe_access_password(kept.request);
  }
  return kept;
}

// latest_ starts as a copy of creating_, so creating_ has to be declared before it: members are
// initialised in declaration order.
HomeLease::HomeLease(Fields fields)
    : password_admitted_(fields.password_admitted),
      grant_(fields.grant),
      policy_generation_(fields.policy_generation),
      authorization_(std::move(fields.authorization)),
      creating_(fields.request),
      latest_(creating_),
      reservation_(std::move(fields.reservation)) {}

bool HomeLease::internet_mode() const {
  return authorization_->grant().route_set.mode == config::HomeConnectionMode::HomeInternet;
}

common::Result<KeptRequest, VpnError> HomeLease::latest_request() const {
  common::PoisonGuard hold(mutex_);
  if (mutex_.poisoned()) return std::unexpected(VpnError::state("Home admission state is unavailable"));
  return latest_;
}

// The copy is made before the lock is taken, so if it throws, latest_ is unchanged and the mutex
// was never held.
common::Result<void, VpnError> HomeLease::store_latest(const KeptRequest& request) {
  KeptRequest kept = request;
  common::PoisonGuard hold(mutex_);
  if (mutex_.poisoned()) return std::unexpected(VpnError::state("Home admission state is unavailable"));
  latest_ = std::move(kept);
  return {};
}

// None means the state is unreadable, which callers must tell apart from false.
std::optional<bool> HomeLease::sharing_hidden() const {
  common::PoisonGuard hold(mutex_);
  if (mutex_.poisoned()) return std::nullopt;
  return latest_.request.sharing_hidden;
}

bool lease_recently_active(const ClientLease& lease, std::uint64_t now) {
  return active_within(lease.last_activity.load(std::memory_order_acquire), now, lease.window());
}

// True means the lease is expired, by this call or an earlier one. A failed exchange reloads last,
// so a refresh that slips in is judged again and wins. Only the mark is set; the table entries
// stay until retire_session.
bool lease_try_expire(const ClientLease& lease, std::uint64_t now) {
  std::uint64_t last = lease.last_activity.load(std::memory_order_acquire);
  for (;;) {
    if (last == kNoActivity) return true;
    if (active_within(last, now, lease.window())) return false;
    if (lease.last_activity.compare_exchange_weak(last, kNoActivity, std::memory_order_acq_rel)) return true;
  }
}

void reschedule_lease(ClientLeases& table, const LeaseHandle& lease) {
  std::uint64_t last = lease->last_activity.load(std::memory_order_acquire);
  if (last == kNoActivity) return;
  // Saturates below kNoActivity, which marks a lease that is not queued: a deadline equal to it
  // would leave the entry behind at the next reschedule.
  constexpr std::uint64_t kLatest = kNoActivity - 1;
  // Comparing against the difference avoids overflow in the sum: last 5000 with window 1000 gives
  // 6000.
  std::uint64_t deadline = last > kLatest - lease->window() ? kLatest : last + lease->window();
  // The previous deadline is half of the queue key, so it is needed to find the old entry. Moving
  // from 6000 to 8000 without removing {6000, id} would queue the lease twice.
  std::uint64_t old = lease->queued_deadline.exchange(deadline, std::memory_order_acq_rel);
  if (old != kNoActivity) {
    auto found = table.expiry_queue.find({old, lease->id});
    if (found != table.expiry_queue.end() && found->second == lease) table.expiry_queue.erase(found);
  }
  table.expiry_queue.insert_or_assign({deadline, lease->id}, lease);
}

// Existing entries are overwritten, but their lease is not retired. Retire an identity's earlier
// lease first, as classic admission does, or its old address entries and queue entry stay behind.
void index_lease(ClientLeases& table, const LeaseHandle& lease) {
  if (lease->home) {
    table.home_clients.insert(lease->identity);
    if (lease->home->internet_mode()) table.internet_clients.insert(lease->identity);
  }
  table.by_address.insert_or_assign(address_key_of(false, lease->tunnel_ipv4), lease);
  table.by_address.insert_or_assign(address_key_of(true, lease->tunnel_ipv6), lease);
  reschedule_lease(table, lease);
  if (lease->home && lease->home->password_admitted()) table.password_clients.insert(lease->identity);
  table.by_identity.insert_or_assign(lease->identity, lease);
}

// Each index entry is removed only if it still points to this very lease, so retiring a stale
// handle leaves the identity's newer lease alone, and a second call does not release the address
// again.
void retire_session(ClientLeases& table, const LeaseHandle& lease) {
  std::uint64_t queued = lease->queued_deadline.exchange(kNoActivity, std::memory_order_acq_rel);
  if (queued != kNoActivity) {
    auto found = table.expiry_queue.find({queued, lease->id});
    if (found != table.expiry_queue.end() && found->second == lease) table.expiry_queue.erase(found);
  }
  if (lease->home) {
    // The revocation tells the session's holders that it is over, while retired_sessions keeps the
    // lease findable by session id after the other indexes have dropped it.
    lease->home->authorization()->revocation().cancel();
    table.retired_sessions.insert_or_assign(lease->home->session_id().bytes(), lease);
  }
  // The three client sets are keyed by identity alone, so they may be cleared only while the
  // identity still maps to this lease.
  if (auto found = table.by_identity.find(lease->identity); found != table.by_identity.end() && found->second == lease) {
    table.by_identity.erase(found);
    table.password_clients.erase(lease->identity);
    table.home_clients.erase(lease->identity);
    table.internet_clients.erase(lease->identity);
  }
  auto v4 = table.by_address.find(address_key_of(false, lease->tunnel_ipv4));
  if (v4 != table.by_address.end() && v4->second == lease) {
    table.by_address.erase(v4);
    if (!lease->home && table.pool) table.pool->release(classic::Ipv4(lease->tunnel_ipv4));
  }
  auto v6 = table.by_address.find(address_key_of(true, lease->tunnel_ipv6));
  if (v6 != table.by_address.end() && v6->second == lease) table.by_address.erase(v6);
}

// Only Home sessions end here; classic leases stay. The set is moved out first because
// retire_session erases from home_clients, which would invalidate the loop.
void retire_all(ClientLeases& table) {
  std::unordered_set<std::string> home = std::exchange(table.home_clients, {});
  for (const auto& identity : home) {
    auto found = table.by_identity.find(identity);
    if (found == table.by_identity.end()) continue;
    // The handle is copied because retire_session erases the map entry that found refers to.
    LeaseHandle lease = found->second;
    retire_session(table, lease);
  }
}

// Deadlines are checked lazily, since activity can move on after a lease was queued. With window
// 1000, a lease queued for 6000 and refreshed at 5800 is popped at 6100, found active and queued
// again for 6800. The queue is ordered by deadline, so the first one past now ends the scan.
bool expire_idle_leases(ClientLeases& table, std::uint64_t now) {
  bool retired = false;
  while (!table.expiry_queue.empty()) {
    auto first = table.expiry_queue.begin();
    if (first->first.first > now) break;
    LeaseHandle lease = first->second;
    table.expiry_queue.erase(first);
    lease->queued_deadline.store(kNoActivity, std::memory_order_release);
    if (lease_recently_active(*lease, now)) {
      reschedule_lease(table, lease);
      continue;
    }
    // Not recently active at `now`: mark it expired whatever it holds now (a refresh that landed
    // after the check would have made it active, which the check would have seen next time).
    std::uint64_t last = lease->last_activity.load(std::memory_order_acquire);
    while (last != kNoActivity) {
      if (active_within(last, now, lease->window())) break;
      if (lease->last_activity.compare_exchange_weak(last, kNoActivity, std::memory_order_acq_rel)) break;
    }
    if (lease->last_activity.load(std::memory_order_acquire) != kNoActivity) {
      reschedule_lease(table, lease);  // a refresh won the race
      continue;
    }
    retire_session(table, lease);
    retired = true;
  }
  return retired;
}

// An active lease ends at once, but the table is left alone: its entries remain until
// retire_session runs, at the latest when expire_idle_leases reaches the queued deadline. The mark
// is stored before waiters wake, so they find the lease already ended.
void end_device_lease(const ClientLease& lease) {
  lease.last_activity.store(kNoActivity, std::memory_order_release);
  if (lease.home && lease.home->authorization()) lease.home->authorization()->changed().notify_waiters();
}

}  // namespace mesh_vpn::admission
