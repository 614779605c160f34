#include "platform/network_watch.h"

#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/inotify.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>

#include "common/result.h"

namespace platform::network_watch {

namespace {

std::string failure(int error) {
  return "cannot open the network change watch: " + std::error_code(error, std::system_category()).message();
}

constexpr std::uint32_t kDirectoryEvents =
    IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

std::vector<std::filesystem::path> default_resolver_files() {
  std::vector<std::filesystem::path> files{"/etc/resolv.conf"};
  // Often a link into a resolver daemon's run directory, where the file is replaced.
  std::error_code ec;
  auto target = std::filesystem::canonical(files.front(), ec);
  if (!ec && target != files.front()) files.push_back(target);
  return files;
}

common::Result<NetworkWatch, std::string> NetworkWatch::open(const std::vector<std::filesystem::path>& resolver_files) {
  common::UniqueFd netlink(::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!netlink) return std::unexpected(failure(errno));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(netlink.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return std::unexpected(failure(errno));
  }

  common::UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) return std::unexpected(failure(errno));
  std::vector<Watched> watched;
  for (const auto& file : resolver_files) {
    auto directory = file.parent_path();
    if (directory.empty()) directory = ".";
    int descriptor = ::inotify_add_watch(inotify.get(), directory.c_str(), kDirectoryEvents | IN_ONLYDIR);
    if (descriptor < 0) return std::unexpected(failure(errno));
    // One directory gives one descriptor, however many of its files are watched.
    auto it = std::find_if(watched.begin(), watched.end(), [&](const auto& w) { return w.descriptor == descriptor; });
    if (it == watched.end()) it = watched.insert(watched.end(), Watched{descriptor, {}});
    it->names.push_back(file.filename().string());
  }
  return NetworkWatch(std::move(netlink), std::move(inotify), std::move(watched));
}

Poll NetworkWatch::poll() {
  if (stopped_) return Poll::Stopped;
  Poll links = poll_netlink();
  Poll resolvers = poll_inotify();
  if (links == Poll::Stopped || resolvers == Poll::Stopped) {
    stopped_ = true;
    return Poll::Stopped;
  }
  return links == Poll::Changed || resolvers == Poll::Changed ? Poll::Changed : Poll::Nothing;
}

Poll NetworkWatch::poll_netlink() {
  // Any message of the subscribed groups is a change; its content does not matter.
  alignas(nlmsghdr) std::array<char, 8192> buffer;
  Poll seen = Poll::Nothing;
  for (;;) {
    ssize_t n = ::recv(netlink_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) {
      seen = Poll::Changed;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return seen;
    // The kernel dropped messages that did not fit: changes happened that were not all seen.
    if (n < 0 && errno == ENOBUFS) {
      seen = Poll::Changed;
      continue;
    }
    return Poll::Stopped;
  }
}

Poll NetworkWatch::poll_inotify() {
  alignas(inotify_event) std::array<char, 4096> buffer;
  Poll seen = Poll::Nothing;
  for (;;) {
    ssize_t n = ::read(inotify_.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return seen;
    if (n <= 0) return Poll::Stopped;
    for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event event;
      std::memcpy(&event, buffer.data() + offset, sizeof event);
      std::string_view name;
      if (event.len > 0) {
        const char* text = buffer.data() + offset + sizeof event;
        name = std::string_view(text, ::strnlen(text, event.len));
      }
      offset += static_cast<ssize_t>(sizeof event + event.len);
      if (event.mask & IN_Q_OVERFLOW) {
        seen = Poll::Changed;
        continue;
      }
      // The directory itself went away or moved: its resolver files are no longer watched.
      if (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) return Poll::Stopped;
      for (const auto& w : watched_) {
        if (w.descriptor != event.wd) continue;
        if (std::find(w.names.begin(), w.names.end(), name) != w.names.end()) seen = Poll::Changed;
      }
    }
  }
}

}  // namespace platform::network_watch
