// A network namespace of the calling process alone, for tests that add links, addresses and
// routes of their own. Call it in a forked child: the namespace ends with the child.
//
//   if (::fork() == 0) ::_exit(support::enter_network_namespace() ? run_steps() : 77);
#pragma once

#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace support {

// True when the process now has a namespace of its own (with a user namespace mapping the user to
// itself when it is not root).
inline bool enter_network_namespace() {
  auto write_proc = [](const char* path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
  };
  if (::unshare(CLONE_NEWNET) == 0) return true;
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  return ::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0 && write_proc("/proc/self/setgroups", "deny") &&
         write_proc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
         write_proc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

}  // namespace support
