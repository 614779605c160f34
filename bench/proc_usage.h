// What another process (or this one) has spent so far, read from /proc for the benchmarks that
// measure the running host: CPU time and thread switches summed over its threads. The CPU time
// is the scheduler's own account in nanoseconds (/proc/<pid>/task/*/schedstat, first field); the
// ticks of /proc/<pid>/stat count 10 ms each, as coarse as a whole second of an idle host's
// target. Only live threads are counted: a thread that ended takes its time with it, so measure
// processes whose threads live as long as they do (the host's workers, the rig's loops).
//
//   const double before = bench::cpu_ms(pid);
//   run();
//   std::printf("%.1f ms\n", bench::cpu_ms(pid) - before);
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

namespace bench {

// Runs a shell command of the benchmark's own making; its standard output (empty when it cannot
// start). The status is the caller's to judge from the output.
inline std::string capture(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

// The CPU time a thread has run so far, in milliseconds, from its schedstat; 0 when it is gone.
inline double task_cpu_ms(const std::filesystem::path& task) {
  std::ifstream in(task / "schedstat");
  double nanoseconds = 0;
  if (!(in >> nanoseconds)) return 0;
  return nanoseconds / 1e6;
}

// The CPU time the threads of the process `pid` have run so far, in milliseconds.
inline double cpu_ms(pid_t pid) {
  double total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
    total += task_cpu_ms(task.path());
  return total;
}

// The same split into the threads named `name` (their comm) and all others.
inline std::pair<double, double> thread_cpu_ms(pid_t pid, std::string_view name) {
  std::pair<double, double> split{0, 0};
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string thread_name;
    std::getline(comm, thread_name);
    (thread_name == name ? split.first : split.second) += task_cpu_ms(task.path());
  }
  return split;
}

// The CPU time of the ended children that the process `pid` has waited for, in milliseconds
// (cutime and cstime of /proc/<pid>/stat, in scheduler ticks): the only account of a forking
// server's per-connection children once they are gone.
inline double ended_children_cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto end = stat.rfind(')');
  if (end == std::string::npos || end + 2 > stat.size()) return 0;
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field && i <= 17; ++i) {
    if (i == 16 || i == 17) ticks += std::atof(field.c_str());
  }
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The context switches (voluntary and not) of all threads of the process `pid` so far.
inline double context_switches(pid_t pid) {
  double total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("ctxt_switches:") != std::string::npos) total += std::atof(line.c_str() + line.find(':') + 1);
    }
  }
  return total;
}

}  // namespace bench
