// A network namespace of the calling process alone, for tests that add links, addresses and
// routes of their own. Call it in a forked child: the namespace ends with the child.
//
//   int status = support::status_in_own_namespace([&] { return run_steps(); });
//   if (status == 77) GTEST_SKIP() << "no network namespace can be made here";
#pragma once

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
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

// Runs `steps` (returning a status, 0 for success) in a forked child with a namespace of its own
// and gives its exit status: 77 when no namespace can be made here, -1 when the child did not
// exit normally.
template <typename Steps>
int status_in_own_namespace(Steps&& steps) {
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) ::_exit(enter_network_namespace() ? steps() : 77);
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace support
