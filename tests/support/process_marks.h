// Marked processes of a test, found through /proc: a shell program the test starts gives itself
// and everything it starts an environment entry of the test's own, so that afterwards the test
// sees which of them are still alive, whatever process group, session or PID namespace they
// moved to (a process number recorded from inside a PID namespace means nothing outside it).
//
//   const auto mark = support::process_mark();
//   auto program = "#!/bin/sh\n" + support::mark_prologue(mark) + "setsid sleep 600 &\nsleep 600\n";
//   ... start it, end it ...
//   EXPECT_EQ(support::marked_processes(mark), std::vector<int>{});
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace support {

// "OSTREVANE_TEST_MARK=<random hex>", new for each call.
inline std::string process_mark() {
  std::random_device source;
  std::ostringstream text;
  text << "OSTREVANE_TEST_MARK=" << std::hex << source() << source() << source();
  return text.str();
}

// Shell lines that run the rest of the script again with the mark in its environment, so that
// the shell itself carries it as well as everything it starts.
inline std::string mark_prologue(const std::string& mark) {
  return "[ -n \"$OSTREVANE_TEST_MARK\" ] || { export '" + mark + "'; exec \"$0\" \"$@\"; }\n";
}

// The live (not zombie) processes whose environment holds `mark`.
inline std::vector<int> marked_processes(const std::string& mark) {
  std::vector<int> found;
  const std::string entry = mark + '\0';
  for (const auto& dir : std::filesystem::directory_iterator("/proc")) {
    const auto name = dir.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream environ_file(dir.path() / "environ", std::ios::binary);
    std::string environment((std::istreambuf_iterator<char>(environ_file)), std::istreambuf_iterator<char>());
    if (('\0' + environment).find('\0' + entry) == std::string::npos) continue;
    std::ifstream stat(dir.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // gone meanwhile
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') continue;
    found.push_back(std::stoi(name));
  }
  return found;
}

}  // namespace support
