/*
 * Reports that the network setup changed, without saying what changed. NetworkWatch::open
 * subscribes to rtnetlink groups and puts inotify watches on the resolver files' directories; wait
 * blocks on both descriptors without reading, and poll drains them. Once poll returns Stopped the
 * object stays stopped and a new one has to be opened. The free functions stand apart from the
 * watch: they give comparable snapshots of the default routes and the source address towards a
 * host, so a caller can check whether a reported change matters to it.
 */
#include "platform/network_watch.h"

#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/result.h"
#include "platform/netlink.h"

namespace platform::network_watch {

namespace {

std::string failure(int error) {
  return "cannot open the network change watch: " + std::error_code(error, std::system_category()).message();
}

// IN_CLOSE_WRITE reports a file written in place once its writer closes it, not at each write. The
// move and create events cover replacement by rename, and the two SELF events concern the watched
// directory itself.
constexpr std::uint32_t kDirectoryEvents =
    IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF;

// A file that cannot be opened yields an empty text, so a host without the IPv6 table simply has
// no IPv6 routes.
std::string read_file(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Splits on runs of whitespace, which suits both the tab-separated IPv4 table and the padded
// columns of the IPv6 one.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string w; in >> w;) out.push_back(std::move(w));
  return out;
}

template <typename Each>
void for_each_line(std::string_view text, Each each) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    each(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

constexpr unsigned long kRouteUp = 0x0001;          // RTF_UP
constexpr unsigned long kRouteReject = 0x0200;      // RTF_REJECT

// The whole word must be hexadecimal. "0003" has the up bit and passes; "0201" is up but also has
// the reject bit, so it fails. An empty word parses as 0 and fails for lack of the up bit.
bool flags_usable(const std::string& hex) {
  char* end = nullptr;
  const unsigned long flags = std::strtoul(hex.c_str(), &end, 16);
  return end && *end == '\0' && (flags & kRouteUp) && !(flags & kRouteReject);
}

}  // namespace

// Works on texts alone, so it can be tried without a real /proc. Gateways stay in the kernel's
// hexadecimal spelling, because the entries are meant for comparison.
std::vector<std::string> parse_default_routes(std::string_view ipv4_table, std::string_view ipv6_table) {
  std::vector<std::string> routes;
  // Iface Destination Gateway Flags RefCnt Use Metric Mask ...: a default route has destination
  // and mask 0.
  for_each_line(ipv4_table, [&](std::string_view line) {
    auto w = words(line);
    // The heading line drops out here too, as its second word is not a zero destination. The size
    // check comes first, since the later tests index up to word 7.
    if (w.size() < 8 || w[1] != "00000000" || w[7] != "00000000" || w[0] == "lo" || !flags_usable(w[3])) return;
    // An eth0 line with gateway 0101A8C0 and metric 100 becomes "ipv4 eth0 0101A8C0 100".
    routes.push_back("ipv4 " + w[0] + " " + w[2] + " " + w[6]);
  });
  // Destination, its length, source, its length, next hop, metric, RefCnt, Use, Flags, Iface.
  for_each_line(ipv6_table, [&](std::string_view line) {
    auto w = words(line);
    if (w.size() < 10 || w[0] != std::string(32, '0') || w[1] != "00" || w[9] == "lo" || !flags_usable(w[8])) return;
    routes.push_back("ipv6 " + w[9] + " " + w[4] + " " + w[5]);
  });
  // Sorting makes two snapshots compare equal when the kernel merely lists the same routes in
  // another order.
  std::sort(routes.begin(), routes.end());
  return routes;
}

std::vector<std::string> default_routes() {
  return parse_default_routes(read_file("/proc/net/route"), read_file("/proc/net/ipv6_route"));
}

// Lets the kernel do the route lookup instead of interpreting tables here. inet_pton takes numeric
// addresses without a scope, so a host name or "fe80::1%eth0" gives none.
std::optional<std::string> route_source(const std::string& address) {
  sockaddr_storage remote{};
  socklen_t length = 0;
  // Both pointers view the same storage; the family set below decides which of the two layouts
  // counts.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&remote);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&remote);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(9);
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(9);
    length = sizeof *v6;
  } else {
    return std::nullopt;
  }
  common::UniqueFd socket(::socket(remote.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return std::nullopt;
  // Connecting a datagram socket only chooses its route and local address.
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&remote), length) != 0) return std::nullopt;
  sockaddr_storage local{};
  socklen_t local_length = sizeof local;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &local_length) != 0) return std::nullopt;
  std::array<char, INET6_ADDRSTRLEN> text{};
  const void* bytes = local.ss_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr)
                                                 : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr);
  if (!::inet_ntop(local.ss_family, bytes, text.data(), text.size())) return std::nullopt;
  return std::string(text.data());
}

std::vector<std::filesystem::path> default_resolver_files() {
  std::vector<std::filesystem::path> files{"/etc/resolv.conf"};
  // Often a link into a resolver daemon's run directory, where the file is replaced.
  std::error_code ec;
  auto target = std::filesystem::canonical(files.front(), ec);
  // Both paths are needed: the link in /etc can be repointed, and the file it leads to can be
  // replaced in its own directory. If the path cannot be resolved, only the link is watched.
  if (!ec && target != files.front()) files.push_back(target);
  return files;
}

// Changes queue up from the moment the watches exist. A caller that opens the watch first and
// reads the network state afterwards does not miss a change between the two.
common::Result<NetworkWatch, std::string> NetworkWatch::open(const std::vector<std::filesystem::path>& resolver_files) {
  auto netlink = netlink::subscribe(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                                     RTMGRP_IPV6_ROUTE);
  if (!netlink) return std::unexpected(failure(netlink.error().code()));

  common::UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) return std::unexpected(failure(errno));
  std::vector<Watched> watched;
  for (const auto& file : resolver_files) {
    // Directories are watched, not files, because an inotify watch follows the inode and would
    // stay with the old file after a replacement by rename. /etc/resolv.conf becomes a watch on
    // /etc with the name "resolv.conf".
    auto directory = file.parent_path();
    // A bare file name has no parent path and means the current directory.
    if (directory.empty()) directory = ".";
    int descriptor = ::inotify_add_watch(inotify.get(), directory.c_str(), kDirectoryEvents | IN_ONLYDIR);
    if (descriptor < 0) return std::unexpected(failure(errno));
    // One directory gives one descriptor, however many of its files are watched.
    auto it = std::find_if(watched.begin(), watched.end(), [&](const auto& w) { return w.descriptor == descriptor; });
    if (it == watched.end()) it = watched.insert(watched.end(), Watched{descriptor, {}});
    it->names.push_back(file.filename().string());
  }
  return NetworkWatch(std::move(*netlink), std::move(inotify), std::move(watched));
}

Poll NetworkWatch::poll() {
  if (stopped_) return Poll::Stopped;
  // Both queues are drained before either result is judged. Skipping the second after a change in
  // the first would leave events behind for another wakeup.
  Poll links = poll_netlink();
  Poll resolvers = poll_inotify();
  if (links == Poll::Stopped || resolvers == Poll::Stopped) {
    stopped_ = true;
    return Poll::Stopped;
  }
  return links == Poll::Changed || resolvers == Poll::Changed ? Poll::Changed : Poll::Nothing;
}

NetworkWatch::Wait NetworkWatch::wait(int stop) const {
  for (;;) {
    // poll(2) reports a descriptor for as long as it has unread data, so wait keeps returning
    // Queued until poll() has emptied the queues.
    std::array<pollfd, 3> fds{{{netlink_.get(), POLLIN, 0}, {inotify_.get(), POLLIN, 0}, {stop, POLLIN, 0}}};
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Wait::Failed;
    // Checked first, so a steady stream of network changes cannot delay a stop request.
    if (fds[2].revents != 0) return Wait::Stop;
    // An error condition on the watch's own descriptors is for poll() to read and report.
    if (fds[0].revents != 0 || fds[1].revents != 0) return Wait::Queued;
  }
}

Poll NetworkWatch::poll_netlink() {
  // Any message of the subscribed groups is a change; its content does not matter.
  alignas(nlmsghdr) std::array<char, 8192> buffer;
  Poll seen = Poll::Nothing;
  for (;;) {
    // Reads on until the queue is empty, so a burst of messages becomes one Changed. A message
    // larger than the buffer is cut off, which does no harm as the content is not used.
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
    // Reached on end of data or an unexpected error; the subscription can no longer be relied on
    // to report changes.
    return Poll::Stopped;
  }
}

Poll NetworkWatch::poll_inotify() {
  alignas(inotify_event) std::array<char, 4096> buffer;
  Poll seen = Poll::Nothing;
  for (;;) {
    ssize_t n = ::read(inotify_.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    // The descriptor was opened non-blocking, so an empty queue ends the loop here with whatever
    // was seen so far.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return seen;
    if (n <= 0) return Poll::Stopped;
    for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event event;
      // Copied out, so the header is read correctly wherever the offset falls in the buffer.
      std::memcpy(&event, buffer.data() + offset, sizeof event);
      std::string_view name;
      if (event.len > 0) {
        const char* text = buffer.data() + offset + sizeof event;
        // The length includes NUL padding, so the name ends at the first NUL. "resolv.conf"
        // arrives as 16 name bytes after a 16-byte header, and the next event starts 32 bytes on.
        name = std::string_view(text, ::strnlen(text, event.len));
      }
      offset += static_cast<ssize_t>(sizeof event + event.len);
      // This event belongs to no watch descriptor, so it has to be handled before the lookup
      // below. The lost events may have concerned a resolver file, hence Changed.
      if (event.mask & IN_Q_OVERFLOW) {
        seen = Poll::Changed;
        continue;
      }
      // The directory itself went away or moved: its resolver files are no longer watched.
      if (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) return Poll::Stopped;
      for (const auto& w : watched_) {
        if (w.descriptor != event.wd) continue;
        // Events for other files of the same directory, which are frequent in /etc, are ignored
        // here.
        if (std::find(w.names.begin(), w.names.end(), name) != w.names.end()) seen = Poll::Changed;
      }
    }
  }
}

}  // namespace platform::network_watch
