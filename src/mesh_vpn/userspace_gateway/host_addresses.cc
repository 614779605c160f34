#include "mesh_vpn/userspace_gateway/host_addresses.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace mesh_vpn::userspace_gateway::host_addresses {

namespace asio = boost::asio;

namespace {

std::atomic<std::uint64_t> namespace_lookups{0};
std::atomic<std::uint64_t> system_reads{0};

using V4 = std::array<unsigned char, 4>;
using V6 = std::array<unsigned char, 16>;

struct Listed {
  std::vector<V4> v4;
  std::vector<V6> v6;
  bool holds(const asio::ip::address& address) const {
    if (address.is_v4()) return std::find(v4.begin(), v4.end(), address.to_v4().to_bytes()) != v4.end();
    return std::find(v6.begin(), v6.end(), address.to_v6().to_bytes()) != v6.end();
  }
};

// The addresses of the interfaces, read from the system now; none when the read fails.
std::optional<Listed> read_system() {
  system_reads.fetch_add(1, std::memory_order_relaxed);
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  Listed listed;
  for (ifaddrs* at = list; at; at = at->ifa_next) {
    if (!at->ifa_addr) continue;
    if (at->ifa_addr->sa_family == AF_INET) {
      V4 bytes{};
      std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(at->ifa_addr)->sin_addr, 4);
      listed.v4.push_back(bytes);
    } else if (at->ifa_addr->sa_family == AF_INET6) {
      V6 bytes{};
      std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(at->ifa_addr)->sin6_addr, 16);
      listed.v6.push_back(bytes);
    }
  }
  ::freeifaddrs(list);
  return listed;
}

// An rtnetlink socket of the calling thread's namespace that hears of every address change.
common::UniqueFd open_address_watch() {
  common::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!fd) return fd;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) fd.reset();
  return fd;
}

}  // namespace

struct HostAddresses::State {
  explicit State(common::UniqueFd fd) : watch(std::move(fd)) {}

  // Reads what the watch queued and, after a change (or before the first answer), the system's
  // list. Holds the mutex.
  void refresh_locked() {
    bool changed = !read;
    std::array<char, 8192> buffer;
    for (;;) {
      const ssize_t n = ::recv(watch.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n >= 0) {
        changed = true;
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {  // so many changes that some were dropped: read it all again
        changed = true;
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) lost.store(true, std::memory_order_release);
      break;
    }
    if (!changed) return;
    auto fresh = read_system();
    read = fresh.has_value();
    listed = fresh ? std::move(*fresh) : Listed{};
    generation.fetch_add(1, std::memory_order_acq_rel);
  }

  common::UniqueFd watch;
  std::atomic<std::uint64_t> generation{1};
  std::atomic<bool> lost{false};
  std::mutex mutex;  // guards `read` and `listed`
  bool read = false;
  Listed listed;
};

HostAddresses::HostAddresses(std::shared_ptr<State> state, common::UniqueFd stop)
    : state_(std::move(state)), stop_(std::move(stop)) {
  {
    std::lock_guard hold(state_->mutex);
    state_->refresh_locked();
  }
  // The waiter holds the state alone, never this object: it outlives nothing it needs.
  waiter_ = std::thread([state = state_, stop = stop_.get()] {
    std::array<pollfd, 2> watched{pollfd{.fd = state->watch.get(), .events = POLLIN, .revents = 0},
                                  pollfd{.fd = stop, .events = POLLIN, .revents = 0}};
    for (;;) {
      if (::poll(watched.data(), watched.size(), -1) < 0) {
        if (errno == EINTR) continue;
        state->lost.store(true, std::memory_order_release);
        return;
      }
      if (watched[1].revents != 0) return;
      // An overrun shows to poll as an error: the read tells it from a lost socket.
      if (watched[0].revents != 0) {
        std::lock_guard hold(state->mutex);
        state->refresh_locked();
      }
      if (state->lost.load(std::memory_order_acquire)) return;
    }
  });
}

HostAddresses::~HostAddresses() {
  const std::uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof one);
  if (waiter_.joinable()) waiter_.join();
}

bool HostAddresses::holds(const asio::ip::address& address) {
  if (state_->lost.load(std::memory_order_acquire)) {
    auto fresh = read_system();
    return fresh && fresh->holds(address);
  }
  std::lock_guard hold(state_->mutex);
  state_->refresh_locked();
  return state_->read && state_->listed.holds(address);
}

bool HostAddresses::watching() const noexcept { return !state_->lost.load(std::memory_order_acquire); }

std::uint64_t HostAddresses::generation() const noexcept {
  if (state_->lost.load(std::memory_order_acquire)) return state_->generation.fetch_add(1, std::memory_order_acq_rel) + 1;
  return state_->generation.load(std::memory_order_acquire);
}

namespace {

// The lists of the namespaces the process has looked at, the oldest dropped past 16.
class Namespaces {
 public:
  std::shared_ptr<HostAddresses> of_this_namespace() {
    namespace_lookups.fetch_add(1, std::memory_order_relaxed);
    struct stat namespace_file {};
    if (::stat("/proc/thread-self/ns/net", &namespace_file) != 0) return nullptr;
    std::lock_guard hold(mutex_);
    if (const pid_t now = ::getpid(); now != owner_) {
      // A forked child: the waiters of the parent's lists are not in this process. Their lists
      // are left as they are (ending one would wait for a thread that is not here).
      new std::vector<Entry>(std::move(entries_));
      entries_.clear();
      owner_ = now;
    }
    auto entry = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
      return e.device == namespace_file.st_dev && e.inode == namespace_file.st_ino;
    });
    if (entry != entries_.end() && entry->addresses->watching()) return entry->addresses;
    if (entry != entries_.end()) entries_.erase(entry);
    auto watch = open_address_watch();
    if (!watch) return nullptr;
    common::UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop) return nullptr;
    auto addresses = std::make_shared<HostAddresses>(std::make_shared<HostAddresses::State>(std::move(watch)),
                                                     std::move(stop));
    if (entries_.size() >= kNamespaces) entries_.erase(entries_.begin());
    entries_.push_back(Entry{.device = namespace_file.st_dev, .inode = namespace_file.st_ino, .addresses = addresses});
    return addresses;
  }

 private:
  static constexpr std::size_t kNamespaces = 16;
  struct Entry {
    dev_t device = 0;
    ino_t inode = 0;
    std::shared_ptr<HostAddresses> addresses;
  };

  std::mutex mutex_;
  pid_t owner_ = ::getpid();
  std::vector<Entry> entries_;
};

}  // namespace

std::shared_ptr<HostAddresses> HostAddresses::of_this_namespace() {
  // Never destroyed: a worker may still look while the process exits.
  static auto* const namespaces = new Namespaces;
  return namespaces->of_this_namespace();
}

bool host_holds(const asio::ip::address& address) {
  if (auto addresses = HostAddresses::of_this_namespace()) return addresses->holds(address);
  auto fresh = read_system();
  return fresh && fresh->holds(address);
}

Reads reads() noexcept {
  return Reads{.namespace_lookups = namespace_lookups.load(std::memory_order_relaxed),
               .system_reads = system_reads.load(std::memory_order_relaxed)};
}

}  // namespace mesh_vpn::userspace_gateway::host_addresses
