/*
 * Keeps the set of live connection keys behind one mutex and hands out registrations that remove
 * their key when dropped. Lookups and insertions report a poisoned mutex as an error, while
 * removal, which runs from a destructor, can only log it.
 */
#include "ipstack_bridge/tcp/packet_input/tuple_index.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <new>
#include <string>
#include <variant>

#include "common/log.h"
#include "ipstack_bridge/tcp/packet_input/admission_queue.h"

namespace ipstack_bridge::tcp::packet_input {
namespace {
constexpr std::string_view kPoisoned = "TCP tuple index poisoned";

common::IoError poisoned() { return common::IoError(EIO, std::string(kPoisoned)); }

// Family tag, address and port of one endpoint.
std::size_t put(std::span<std::uint8_t> out, const ipstack::wire::IpEndpoint& e) {
  std::size_t n = 0;
  if (const auto* v4 = std::get_if<ipstack::wire::Ipv4Address>(&e.addr)) {
    out[n++] = 4;
    for (auto b : v4->octets) out[n++] = b;
  } else {
    // The tag keeps an IPv4 endpoint's octets distinct from an IPv6 one's in the hashed input.
    out[n++] = 6;
    for (auto b : std::get<ipstack::wire::Ipv6Address>(e.addr).octets) out[n++] = b;
  }
  out[n++] = static_cast<std::uint8_t>(e.port >> 8);
  out[n++] = static_cast<std::uint8_t>(e.port);
  return n;
}
}  // namespace

std::size_t TcpConnectionKeyHasher::operator()(const TcpConnectionKey& k) const {
  // An IPv6 endpoint is the longest: 1 + 16 + 2 = 19 octets. An IPv4 pair fills 2 * 7 = 14, and
  // only the filled part is hashed.
  std::array<std::uint8_t, 2 * 19> bytes{};
  std::size_t n = put(bytes, k.source);
  n += put(std::span(bytes).subspan(n), k.destination);
  return static_cast<std::size_t>(common::siphash::hash13(key, std::span(bytes).first(n)));
}

// The index must be owned by a shared_ptr, because registering a key calls `shared_from_this`; the
// private constructor rules out make_shared.
std::shared_ptr<TcpTupleIndex> TcpTupleIndex::create() { return std::shared_ptr<TcpTupleIndex>(new TcpTupleIndex()); }

common::Result<bool, common::IoError> TcpTupleIndex::contains(const TcpConnectionKey& key) const {
  common::PoisonGuard lock(mutex_);
  if (lock.poisoned()) return std::unexpected(poisoned());
  return keys_.contains(key);
}

common::Result<TcpTupleRegistration, common::IoError> TcpTupleIndex::register_key(const TcpConnectionKey& key) {
  {
    common::PoisonGuard lock(mutex_);
    if (lock.poisoned()) return std::unexpected(poisoned());
    // Check and insertion share one lock, so two callers cannot both register the same key.
    if (keys_.contains(key)) return std::unexpected(common::IoError(EIO, "TCP tuple already registered"));
    try {
      keys_.insert(key);  // grows the table first when it is full; nothing is inserted on failure
    } catch (const std::bad_alloc&) {
      return std::unexpected(common::IoError(EIO, "memory allocation failed"));
    }
  }
  // Built after the lock is released, since dropping a registration locks the same mutex.
  return TcpTupleRegistration(key, shared_from_this());
}

std::size_t TcpTupleIndex::size() const {
  std::lock_guard lock(mutex_);
  return keys_.size();
}

void TcpTupleIndex::remove(const TcpConnectionKey& key) {
  common::PoisonGuard lock(mutex_);
  if (lock.poisoned()) {
    common::log::error(kLogTarget, "TCP tuple index poisoned during socket cleanup");
    return;
  }
  // Each registration removes its key once, so a key that is already gone means the bookkeeping
  // has broken; it is logged and cleanup goes on.
  if (keys_.erase(key) == 0) common::log::error(kLogTarget, "TCP socket cleanup lost tuple registration");
}

}  // namespace ipstack_bridge::tcp::packet_input
