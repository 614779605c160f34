// Runs the real ostrevane-host executable for a test and collects its exit status and streams.
//
//   auto r = run_host({"--config", "a", "--config", "b", "init"});
//   EXPECT_EQ(r.status, 2);
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/paths.h"
#include "support/temp_dir.h"

namespace ostrevane_host_test {

struct HostRun {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// The shell command that runs the host with `args`. `env` holds NAME=VALUE settings; the
// variables the host reads are cleared first so that the caller's environment does not leak in.
inline std::string host_command(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::string command = "env -u OSTREVANE_LOG -u NO_COLOR -u LOCALAPPDATA -u DISPLAY -u WAYLAND_DISPLAY";
  for (const auto& e : env) command += " " + shell_quote(e);
  command += " " + shell_quote(support::host_executable());
  for (const auto& a : args) command += " " + shell_quote(a);
  return command;
}

// Runs a shell command line with its standard output and error stream collected.
inline HostRun run_shell(const std::string& command, const std::filesystem::path& cwd = {}) {
  support::TempDir streams;
  std::string line;
  if (!cwd.empty()) line += "cd " + shell_quote(cwd.string()) + " && ";
  line += "{ " + command + " ; } >" + shell_quote((streams.path() / "out").string()) + " 2>" +
          shell_quote((streams.path() / "err").string());
  int raw = std::system(line.c_str());
  HostRun run;
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = support::read_text(streams.path() / "out");
  run.err = support::read_text(streams.path() / "err");
  return run;
}

// `wrapper` is a command that runs the host, such as "ip netns exec NAME".
inline HostRun run_host(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                        const std::filesystem::path& cwd = {}, const std::string& wrapper = {}) {
  return run_shell((wrapper.empty() ? "" : wrapper + " ") + host_command(args, env), cwd);
}

}  // namespace ostrevane_host_test
