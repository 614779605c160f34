/*
 * Turns a configuration path into an opened or printed administration page. `administration_url`
 * is the shared core: `find_host` locates the key directory and starts a host if needed, then
 * `launcher_client` waits for the listener and checks its proof. `open_default_browser` passes the
 * result through `browser_target`, which moves a setup link into a private file, and then to
 * `open_in_browser`; `open_setup_link` prints it instead. `run` adds the tray and the error window
 * around the browser path. The redirect page on disk is the state that one opening leaves for the
 * next.
 */
#include "ostrevane_host/launcher_mode.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "common/io_error.h"
#include "common/unique_fd.h"
#include "mesh_vpn/kernel_gateway/windows/windows.h"
#include "ostrevane_host/console.h"
#include "ostrevane_host/error_window.h"
#include "ostrevane_host/host_files.h"
#include "ostrevane_host/host_start.h"
#include "ostrevane_host/service_control.h"
#include "ostrevane_host/windows_system.h"
#include "platform/private_file.h"
#include "platform/service_manager.h"

// Handed to the spawned processes so that they inherit the launcher's environment.
extern char** environ;

namespace ostrevane_host::launcher {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// `remove_redirect_page` and `browser_target` both build the file's path from these two names, so
// the cleanup finds what an earlier opening wrote.
constexpr std::string_view kRedirectDirectory = "ostrevane-launcher";
constexpr std::string_view kRedirectPage = "setup-link.html";
// Must match the fragment that `launcher_client` appends to the address. Its presence is the sole
// sign here that an address carries a setup token.
constexpr std::string_view kSetupFragment = "#setup=";

common::Error system_error(int code) { return common::Error(common::IoError(code).text()); }

// Starts this executable with `arguments` in a session of its own, its standard streams on the
// null device, and does not wait for it: it outlives the launcher.
Outcome start_detached(const std::vector<std::string>& arguments, std::string_view failure) {
  std::error_code ec;
  // The resolved path serves as `argv[0]`. The spawn itself goes through the `/proc` link, which
  // still leads to the running executable if its file has been replaced meanwhile.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(common::Error("cannot locate Ostrevane").caused_by(common::Error(ec.message())));
  std::vector<std::string> words{self.string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  // These pointers refer to the strings in `words`, which must not be changed or destroyed before
  // the spawn.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t child = -1;
  // `posix_spawn` returns its error code instead of setting `errno`. Success means that the
  // process was started, not that its work succeeded.
  const int spawned = ::posix_spawn(&child, "/proc/self/exe", &actions, &attributes, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return std::unexpected(common::Error(std::string(failure)).caused_by(system_error(spawned)));
  return {};
}

// Whether something accepts connections on the address within `limit`.
bool listener_present(const SocketAddress& address, std::chrono::milliseconds limit) {
  // Non-blocking, so that `connect` returns at once and `poll` can bound the wait.
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(address.port);
  if (::inet_pton(AF_INET, address.address.c_str(), &to.sin_addr) != 1) return false;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.get(), POLLOUT, 0};
  // Both a timeout (0) and a failed or interrupted `poll` (-1) count as nobody listening.
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  int error = 0;
  socklen_t length = sizeof error;
  // A socket also becomes ready when its connection was refused, so readiness alone proves
  // nothing. `SO_ERROR` is 0 only if the connection was made.
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

// Works on bytes, so a space becomes `%20` and a UTF-8 "é" becomes `%C3%A9`. The slash stays as
// the path separator. The result is plain printable ASCII, which `open_in_browser` insists on.
std::string percent_encoded_path(const fs::path& path) {
  std::string out;
  // `unsigned char` matters: a negative `char` would be formatted with a minus sign instead of as
  // two hexadecimal digits.
  for (unsigned char c : path.string()) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    out += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  return out;
}

// Goes through the input once, so the `&` of an inserted entity is not escaped again. The
// apostrophe is left as it is, so the result belongs between double quotes.
std::string html_attribute(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// `<runtime>/ostrevane-launcher`, made 0700 when missing; an existing one must be a directory of
// this account that no one else can enter.
common::Result<fs::path, common::Error> redirect_directory(const fs::path& runtime) {
  const fs::path directory = runtime / kRedirectDirectory;
  // An existing entry is not an error yet; the checks below decide whether it can be used.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(common::Error("cannot create " + directory.string()).caused_by(system_error(errno)));
  }
  // `lstat` does not follow a symbolic link, so a link in this place fails the directory test even
  // if it leads to a proper directory.
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0) {
    return std::unexpected(common::Error("cannot inspect " + directory.string()).caused_by(system_error(errno)));
  }
  // The mask covers every permission of group and others: 0700 leaves 0 and passes, 0750 leaves
  // 050 and is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return std::unexpected(common::Error(directory.string() + " is not a private directory of this account"));
  }
  return directory;
}

// Finds the host (starting the service, or a per-user host when nothing listens on the port):
// its administration directory, and the per-user log file.
Outcome find_host(const fs::path& configuration_path, const LauncherOptions& options, fs::path& directory,
                  std::optional<fs::path>& log_file) {
  // The installed service decides the branch. `log_file` is filled only for a per-user host, and
  // `startup_hint` later chooses its wording by that.
  auto installed = platform::service_manager::inspect_host_service();
  if (!installed) return std::unexpected(installed.error());
  if (*installed) {
    auto program_data = mesh_vpn::kernel_gateway::windows::protected_program_data_dir();
    if (!program_data) return std::unexpected(host_files::from_vpn(program_data.error()));
    directory = *program_data / "Ostrevane" / "host" / "administration";
    platform::service_manager::Systemctl manager;
    // Asks for the start without probing the port first, unlike the per-user branch.
    if (auto started = service_control::relaunch_elevated(command_line::ServiceControlAction::Start, manager);
        !started) {
      return std::unexpected(started.error());
    }
  } else {
    auto absolute = host_start::resolve_configuration_path(configuration_path);
    if (!absolute) return std::unexpected(absolute.error());
    directory = absolute->parent_path() / "administration";
    log_file = absolute->parent_path() / "logs" / "ostrevane-host.log";
    // A listener found here may be anything. The probe only avoids starting a second host; telling
    // ours from a foreign one is left to the proof exchange.
    if (!listener_present(kAdministrationAddress, options.probe)) {
      // The path is passed on as it was given. The child inherits the working directory, so a
      // relative path means the same file to it.
      if (auto started = start_detached({"--config", configuration_path.string(), "run"}, "cannot start the Ostrevane host");
          !started) {
        return std::unexpected(started.error());
      }
    }
  }
  // Success does not mean that the host is ready to answer; `launcher_client` does that waiting.
  return {};
}

}  // namespace

std::string startup_hint(const std::optional<fs::path>& log_file) {
  if (!log_file) {
    return "The Ostrevane service is not running yet. Windows starts it shortly after the computer starts; try again "
           "in a few minutes, and if it still fails restart the Ostrevane Home Host service or repair Ostrevane from "
           "Installed apps";
  }
  return "Ostrevane could not start for your account; its log is " + log_file->string() +
         ". Another account's Ostrevane host may hold its port; otherwise reinstall Ostrevane";
}

common::Result<std::string, common::Error> administration_url(const fs::path& configuration_path,
                                                              const LauncherOptions& options) {
  fs::path directory;
  std::optional<fs::path> log_file;
  if (auto found = find_host(configuration_path, options, directory, log_file); !found) {
    return std::unexpected(found.error());
  }
  // Taken after `find_host`, so time spent starting the service does not use up the wait for an
  // answer.
  const auto deadline = Clock::now() + options.startup;
  auto page = launcher_client(kAdministrationAddress, directory, deadline, options.timings);
  // The hint becomes the outer message and the client's own failure its cause, so both appear in
  // the full text.
  if (!page) return std::unexpected(common::Error(startup_hint(log_file)).caused_by(page.error().error()));
  return std::move(*page);
}

std::optional<fs::path> user_runtime_directory() {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  // An empty value is refused as well, since its first character is the terminator and not a
  // slash.
  if (value == nullptr || *value != '/') return std::nullopt;
  return fs::path(value);
}

// The result of `unlink` is ignored because a missing file is the usual case. The directory
// remains and is accepted again by `redirect_directory`.
void remove_redirect_page(const std::optional<fs::path>& runtime_directory) {
  if (!runtime_directory) return;
  ::unlink((*runtime_directory / kRedirectDirectory / kRedirectPage).c_str());
}

common::Result<std::string, common::Error> browser_target(std::string_view page_address,
                                                          const std::optional<fs::path>& runtime_directory) {
  // An address without a token holds nothing to hide, so it works even for an account without a
  // runtime directory.
  if (page_address.find(kSetupFragment) == std::string_view::npos) return std::string(page_address);
  auto cannot = [](common::Error cause) { return std::unexpected(common::Error("cannot open the default browser").caused_by(std::move(cause))); };
  if (!runtime_directory) {
    return cannot(common::Error("this account has no private runtime directory (XDG_RUNTIME_DIR) for the setup link"));
  }
  auto directory = redirect_directory(*runtime_directory);
  if (!directory) return cannot(directory.error());
  const std::string address = html_attribute(page_address);
  // The zero-second refresh leads straight on to the page, and the link remains for a browser that
  // does not follow it. Both attributes use the escaped address.
  const std::string page = "<!doctype html>\n<meta charset=\"utf-8\">\n<meta name=\"referrer\" content=\"no-referrer\">\n"
                           "<meta http-equiv=\"refresh\" content=\"0;url=" + address + "\">\n<title>Ostrevane</title>\n"
                           "<p><a href=\"" + address + "\">Open Ostrevane</a></p>\n";
  const fs::path file = *directory / kRedirectPage;
  if (auto written = platform::private_file::replace(file, page); !written) {
    return cannot(common::Error("cannot write " + file.string()).caused_by(common::Error(written.error().error.text())));
  }
  return "file://" + percent_encoded_path(file);
}

Outcome open_in_browser(std::string_view target) {
  // Requiring one of these beginnings also means that the argument cannot start with a dash and be
  // taken for an option.
  const bool known = target.starts_with("http://") || target.starts_with("file://");
  bool plain = true;
  // Accepts 0x21 to 0x7e, which shuts out space, control characters, DEL and every non-ASCII byte.
  for (unsigned char c : target) plain = plain && c > 0x20 && c < 0x7f;
  if (!known || !plain) {
    return std::unexpected(common::Error("cannot open the default browser")
                               .caused_by(common::Error("Ostrevane opens only the addresses of its own page")));
  }
  // `argv` needs writable character pointers, hence the local copies. No shell is involved, so
  // characters such as `&` in the address have no special meaning at this step.
  std::string program = "xdg-open";
  std::string argument(target);
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t child = -1;
  if (const int spawned = ::posix_spawnp(&child, "xdg-open", nullptr, nullptr, argv, environ); spawned != 0) {
    return std::unexpected(common::Error("cannot open the default browser").caused_by(system_error(spawned)));
  }
  int status = 0;
  // A signal can interrupt the wait while the child is still running, so `EINTR` means wait again.
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      return std::unexpected(common::Error("cannot open the default browser").caused_by(system_error(errno)));
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  // Death by a signal is reported in the shell's manner as 128 plus its number: signal 9 gives
  // 137.
  const std::uint32_t code = WIFEXITED(status) ? static_cast<std::uint32_t>(WEXITSTATUS(status))
                                               : static_cast<std::uint32_t>(128 + WTERMSIG(status));
  return std::unexpected(common::Error("the default browser did not open Ostrevane administration: " +
                                       windows_system::exit_status_text(code)));
}

Outcome open_default_browser(const fs::path& configuration_path, const LauncherOptions& options) {
  // The page of an earlier opening has served its purpose (its token is spent or stale).
  const auto runtime = user_runtime_directory();
  // Done before any step that can fail, so an old page does not outlast an opening that goes
  // wrong. The same `runtime` value is used later for writing the new one.
  remove_redirect_page(runtime);
  auto page = administration_url(configuration_path, options);
  if (!page) return std::unexpected(page.error());
  auto target = browser_target(*page, runtime);
  if (!target) return std::unexpected(target.error());
  return open_in_browser(*target);
}

Outcome run(const fs::path& configuration_path, const LauncherOptions& options) {
  auto installed = platform::service_manager::inspect_host_service();
  if (!installed) return std::unexpected(installed.error());
  if (*installed) {
    // A tray that already runs makes this one end by itself.
    if (auto tray = start_detached({"--config", configuration_path.string(), "tray"}, "cannot start the Ostrevane service tray");
        !tray) {
      // A tray that cannot be started ends the launcher here, before the page is tried and without
      // the error window.
      return tray;
    }
  }
  auto opened = open_default_browser(configuration_path, options);
  if (opened) return opened;
  // If the window cannot be shown either, the console gets that second failure. The caller still
  // receives the original one.
  if (auto shown = error_window::show_error_window(opened.error().full_text()); !shown) {
    console::print_error("Ostrevane could not show its error window: " + shown.error().full_text() + "\n");
  }
  return opened;
}

Outcome open_setup_link(const fs::path& configuration_path, const LauncherOptions& options) {
  auto page = administration_url(configuration_path, options);
  if (!page) return std::unexpected(page.error());
  // `launcher_client` leaves the fragment out when there is no setup token to read, and then there
  // is no link to print.
  if (page->find(kSetupFragment) == std::string::npos) {
    return std::unexpected(common::Error("this Ostrevane host already has an administration password; sign in with it"));
  }
  return console::print(*page + "\n");
}

}  // namespace ostrevane_host::launcher
