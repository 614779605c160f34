// ostrevane-winshim: the stand-in for the Windows management tools (see front_end.h).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ostrevane_winshim/firewall.h"
#include "ostrevane_winshim/front_end.h"
#include "ostrevane_winshim/record.h"

extern char** environ;

namespace {

// A write may take only part of the bytes, as on a pipe, so the part that went is cut off and the
// rest tried again. An error ends the loop.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  ostrevane_winshim::Invocation invocation;
  std::error_code error;
  // The file this process runs, links resolved: the only name of ours that the caller cannot choose.
  invocation.program = std::filesystem::read_symlink("/proc/self/exe", error);
  for (int i = 1; i < argc; ++i) invocation.arguments.emplace_back(argv[i]);
  if (const char* root = std::getenv("SystemRoot"); root != nullptr) {
    // /proc/self/exe has its links resolved, so the root must be resolved too or
    // inside_system_root would compare different spellings. A root that cannot be resolved keeps
    // its given text.
    auto resolved = std::filesystem::canonical(root, error);
    invocation.system_root = error ? std::string(root) : resolved.string();
  }
  // The lambda lets each way of answering return early while output, errors and exit code are
  // still handled in one place below.
  auto outcome = [&] {
    // The firewall's own start at boot (packaging/ostrevane-firewall.service): only for the
    // platform root this program is installed in.
    if (invocation.arguments == std::vector<std::string>{std::string(ostrevane_winshim::firewall::kBootArgument)}) {
      if (!invocation.system_root || !ostrevane_winshim::inside_system_root(invocation.program, *invocation.system_root)) {
        return ostrevane_winshim::refused("the firewall starts only from its own platform root");
      }
      return ostrevane_winshim::firewall::boot(*invocation.system_root);
    }
    if (invocation.system_root && ostrevane_winshim::inside_system_root(invocation.program, *invocation.system_root)) {
      if (auto record = ostrevane_winshim::record::directory(*invocation.system_root)) {
        std::optional<std::string> script;
        const auto& a = invocation.arguments;
        // The size test guards the index. A command that does not decode leaves script empty, and
        // its refusal is left to run.
        if (a.size() == 5 && a[3] == "-EncodedCommand") {
          if (auto decoded = ostrevane_winshim::packed_command(a)) script = std::move(*decoded);
        }
        // The record is asked before run; without an answer from it, the command goes on to the
        // normal path.
        if (auto answered = ostrevane_winshim::record::answer(*record, invocation, argv[0], environ, script)) {
          return std::move(*answered);
        }
      }
    }
    return ostrevane_winshim::run(invocation);
  }();
  write_all(STDOUT_FILENO, outcome.output);
  write_all(STDERR_FILENO, outcome.errors);
  return outcome.exit_code;
}
