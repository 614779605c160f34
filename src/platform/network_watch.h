// A network change watch: tells whether the computer's links, addresses, routes or resolver
// configuration changed since the last look, without waiting. rtnetlink carries the link,
// address and route changes; inotify on the resolver files' directories carries resolver changes
// (a file written in place, created, removed, or replaced by rename).
//
//   auto watch = platform::network_watch::NetworkWatch::open();
//   if (watch && watch->poll() == platform::network_watch::Poll::Changed) look_again();
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace platform::network_watch {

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
