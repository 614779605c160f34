// The threads of this process that carry a name, for tests of code that starts named threads.
//
//   EXPECT_EQ(support::threads_named("ostrevane-dns-w"), before + 1);
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace support {

inline int threads_named(std::string_view wanted) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == wanted) ++n;
  }
  return n;
}

}  // namespace support
