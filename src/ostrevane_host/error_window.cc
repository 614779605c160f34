#include "ostrevane_host/error_window.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/io_error.h"
#include "common/result.h"

extern char** environ;

namespace ostrevane_host::error_window {
namespace {

bool desktop_present() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace

common::Result<void, common::Error> show_error_window(const std::string& text) {
  if (!desktop_present()) return {};
  std::string text_arg = "--text=" + text;
  std::vector<const char*> argv = {"zenity", "--error", "--title=Ostrevane", "--no-markup", text_arg.c_str(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, "zenity", nullptr, nullptr, const_cast<char* const*>(argv.data()), environ);
  if (rc != 0) {
    return std::unexpected(
        common::Error("cannot show the Ostrevane error window").caused_by(common::Error(common::IoError(rc).text())));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return std::unexpected(common::Error("cannot show the Ostrevane error window")
                                 .caused_by(common::Error(common::IoError::last().text())));
    }
  }
  // zenity ends with 1 when the box is closed without its button, which is still a shown box.
  if (WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1)) return {};
  return std::unexpected(common::Error("Windows did not show the Ostrevane error window: zenity ended with status " +
                                       std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1)));
}

}  // namespace ostrevane_host::error_window
