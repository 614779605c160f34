#include "mesh_vpn/userspace_gateway/host_addresses.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/network_watch.h"

namespace mesh_vpn::userspace_gateway::host_addresses {

namespace asio = boost::asio;

namespace {

// Whether an interface of the host holds `address`, read from the system now.
bool host_holds_now(const asio::ip::address& address) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool held = false;
  for (ifaddrs* at = list; at && !held; at = at->ifa_next) {
    if (!at->ifa_addr) continue;
    if (at->ifa_addr->sa_family == AF_INET && address.is_v4()) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(at->ifa_addr);
      held = std::memcmp(&in->sin_addr, address.to_v4().to_bytes().data(), 4) == 0;
    } else if (at->ifa_addr->sa_family == AF_INET6 && address.is_v6()) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(at->ifa_addr);
      held = std::memcmp(&in6->sin6_addr, address.to_v6().to_bytes().data(), 16) == 0;
    }
  }
  ::freeifaddrs(list);
  return held;
}

// The host's IPv4 addresses per network namespace, read again whenever rtnetlink has told of a
// change since the last look. The kernel queues an IPv4 address change to its watchers before the
// change returns, so an address the host gained or lost before a check is seen by that check,
// just as a fresh read would. (IPv6 addresses can be listed before their change is told, during
// address set-up: they are read at each call.)
class HostIpv4Addresses {
 public:
  // None when the answer cannot be kept: the caller reads the system instead.
  std::optional<bool> holds(const asio::ip::address_v4& address) {
    struct stat namespace_file {};
    if (::stat("/proc/thread-self/ns/net", &namespace_file) != 0) return std::nullopt;
    std::lock_guard hold(mutex_);
    auto entry = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
      return e.device == namespace_file.st_dev && e.inode == namespace_file.st_ino;
    });
    if (entry == entries_.end()) {
      // The watch is opened first: a change during the first read is told on the next check.
      auto watch = platform::network_watch::NetworkWatch::open({});
      if (!watch) return std::nullopt;
      if (entries_.size() >= kNamespaces) entries_.erase(entries_.begin());
      entries_.push_back(Entry{.device = namespace_file.st_dev,
                               .inode = namespace_file.st_ino,
                               .watch = std::move(*watch),
                               .read = false,
                               .addresses = {}});
      entry = std::prev(entries_.end());
    }
    const auto polled = entry->watch.poll();
    if (polled == platform::network_watch::Poll::Stopped) {
      entries_.erase(entry);
      return std::nullopt;
    }
    if (polled == platform::network_watch::Poll::Changed || !entry->read) {
      if (!read(*entry)) return false;  // as a failed read answers
    }
    const auto bytes = address.to_bytes();
    return std::find(entry->addresses.begin(), entry->addresses.end(), bytes) != entry->addresses.end();
  }

 private:
  static constexpr std::size_t kNamespaces = 16;
  struct Entry {
    dev_t device = 0;
    ino_t inode = 0;
    platform::network_watch::NetworkWatch watch;
    bool read = false;
    std::vector<std::array<unsigned char, 4>> addresses;
  };

  static bool read(Entry& entry) {
    entry.read = false;
    entry.addresses.clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    for (ifaddrs* at = list; at; at = at->ifa_next) {
      if (!at->ifa_addr || at->ifa_addr->sa_family != AF_INET) continue;
      std::array<unsigned char, 4> bytes{};
      std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(at->ifa_addr)->sin_addr, 4);
      entry.addresses.push_back(bytes);
    }
    ::freeifaddrs(list);
    entry.read = true;
    return true;
  }

  std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace

bool host_holds(const asio::ip::address& address) {
  // Never destroyed: a worker may still check while the process exits.
  static auto* const ipv4 = new HostIpv4Addresses;
  if (address.is_v4()) {
    if (auto kept = ipv4->holds(address.to_v4())) return *kept;
  }
  return host_holds_now(address);
}

}  // namespace mesh_vpn::userspace_gateway::host_addresses
