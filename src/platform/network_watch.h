// A network change watch: tells whether the computer's links, addresses, routes or resolver
// configuration changed since the last look, without waiting. rtnetlink carries the link,
// address and route changes; inotify on the resolver files' directories carries resolver changes
// (a file written in place, created, removed, or replaced by rename).
//
//   auto watch = platform::network_watch::NetworkWatch::open();
//   if (watch && watch->poll() == platform::network_watch::Poll::Changed) look_again();
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace platform::network_watch {

// The host's default routes of both families, one "family interface gateway metric" text each,
// sorted; read from /proc/net/route and /proc/net/ipv6_route. Use and reference counters are
// left out, so the list changes only when a default route comes, goes or moves. Routes that are
// down or lead nowhere (unreachable, on the loopback device) are not listed.
std::vector<std::string> default_routes();
// The same from the two tables' texts.
std::vector<std::string> parse_default_routes(std::string_view ipv4_table, std::string_view ipv6_table);
// The local address the kernel would send from towards `address` (an IPv4 or IPv6 address text)
// now, or none when no route leads there or the text is no address. A UDP socket is connected
// and closed: nothing is sent.
std::optional<std::string> route_source(const std::string& address);

// The resolver configuration files that are watched by default.
std::vector<std::filesystem::path> default_resolver_files();

enum class Poll {
  Nothing,  // nothing happened since the last poll
  Changed,  // something changed (or so much that events were lost)
  Stopped,  // the watch ended; it sees nothing more and must be opened anew
};

class NetworkWatch {
 public:
  // "cannot open the network change watch: <the system's text>" when a socket, the inotify
  // instance or a resolver file's directory cannot be watched.
  static common::Result<NetworkWatch, std::string> open(
      const std::vector<std::filesystem::path>& resolver_files = default_resolver_files());

  // Reads what is queued (never waits).
  Poll poll();

  enum class Wait { Queued, Stop, Failed };
  // Blocks until something is queued on the watch (Queued, read it with poll()) or `stop` (a
  // descriptor, such as an eventfd) is readable; Failed when the wait itself fails. Reads nothing,
  // so another thread may poll() meanwhile.
  Wait wait(int stop) const;

 private:
  struct Watched {
    int descriptor;                 // inotify watch descriptor of the directory
    std::vector<std::string> names;  // the resolver files of that directory
  };
  NetworkWatch(common::UniqueFd netlink, common::UniqueFd inotify, std::vector<Watched> watched)
      : netlink_(std::move(netlink)), inotify_(std::move(inotify)), watched_(std::move(watched)) {}
  Poll poll_netlink();
  Poll poll_inotify();

  common::UniqueFd netlink_;
  common::UniqueFd inotify_;
  std::vector<Watched> watched_;
  bool stopped_ = false;
};

}  // namespace platform::network_watch
