/*
 * Runs the tools of the recorded system directory under fixed limits and builds the permission
 * changes on top of them. A command starts in `protected_tool_paths`, which finds the tool and
 * composes its environment; `encoded_powershell_command` adds a script, and
 * `run_protected_command` starts the process, collects both streams against a deadline and reduces
 * the wait status to an exit code. `run_protected_action` is the form that returns text, and the
 * directory permissions use the SID obtained through it. The calls block their caller and keep no
 * state between them: the system directory is looked up again for each command.
 */
#include "ostrevane_host/windows_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "common/base64.h"
#include "common/io_error.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "mesh_vpn/kernel_gateway/windows/powershell.h"
#include "mesh_vpn/kernel_gateway/windows/process.h"
#include "ostrevane_host/admin_storage.h"
#include "ostrevane_host/host_files.h"
#include "platform/contained_process.h"
#include "platform/key_store.h"

namespace ostrevane_host::windows_system {
namespace {

namespace fs = std::filesystem;
namespace process = mesh_vpn::kernel_gateway::windows::process;
namespace contained = platform::contained_process;

constexpr std::string_view kPowerShellPath = "System32/WindowsPowerShell/v1.0/powershell.exe";
constexpr std::size_t kSystemRootLimit = 32'767;

common::Error os_cause(std::string message, const common::IoError& io) {
  return common::Error(std::move(message)).caused_by(common::Error(io.text()));
}

// The recorded installation directory, trailing NULs dropped; <state root>/sysroot when unset.
common::Result<std::string, common::Error> system_root() {
  const fs::path root = platform::key_store::state_root();
  auto value = platform::key_store::read_value(root, "HKLM", "SOFTWARE/Microsoft/Windows NT/CurrentVersion",
                                               "SystemRoot", kSystemRootLimit);
  if (!value) {
    // Only a failure of kind `Value` blames the directory entry itself; the other kinds are
    // reported as unreadable settings.
    const bool key = value.error().kind != platform::key_store::Failure::Kind::Value;
    return std::unexpected(
        common::Error(key ? "cannot read the protected Windows installation settings"
                          : "the protected Windows system directory is unavailable")
            .caused_by(common::Error(value.error().text())));
  }
  // Two layers: the result says whether the read worked, the optional inside it whether the value
  // exists. An unset value is not an error and selects the fallback.
  if (!*value) return (root / "sysroot").string();
  // A NUL left at the end would stay inside the `std::string` and cut short a C string built from
  // a longer path, such as the one given to `stat`. Only trailing NULs go: "/w\0\0" becomes "/w".
  std::string text = std::move(**value);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

struct Pipe {
  common::UniqueFd read, write;
};
// `pipe2` sets close-on-exec in the same step that creates the pipe, so a process started by
// another thread in between cannot inherit an end. An inherited write end would hold back end of
// file for the reader.
common::Result<Pipe, common::IoError> cloexec_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(common::IoError::last());
  return Pipe{common::UniqueFd(fds[0]), common::UniqueFd(fds[1])};
}

// Follows the shell convention for signals: a normal exit with 3 gives 3, and an end by signal 9
// gives 128 + 9 = 137. A status of neither kind gives a nonzero value, so callers that test for 0
// treat it as a failure.
std::uint32_t exit_code_of(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return static_cast<std::uint32_t>(128 + WTERMSIG(status));
  return 0xFFFFFFFFu;
}

common::Error collection_error(const process::Failure& failure) {
  using Kind = process::Failure::Kind;
  switch (failure.kind) {
    case Kind::NoOutputStream:
      return common::Error("Windows action output is unavailable");
    case Kind::NoErrorStream:
      return common::Error("Windows action errors are unavailable");
    case Kind::TimedOut:
      return common::Error("the protected Windows action exceeded its deadline");
    case Kind::OverLimit:
      return common::Error("the protected Windows action returned oversized output");
    case Kind::Read:
      // Read and wait failures can come without an operating system error, so `io` is tested
      // before it is used.
      return failure.io ? common::Error(failure.io->text()) : common::Error("cannot read the protected Windows action");
    case Kind::Wait:
      return failure.io ? os_cause("cannot wait for the protected Windows action", *failure.io)
                        : common::Error("cannot wait for the protected Windows action");
  }
  return common::Error("cannot wait for the protected Windows action");
}

}  // namespace

// Codes with the top bit set are shown in hexadecimal: 0xC0000005 gives "exit code: 0xc0000005",
// while 5 gives "exit code: 5".
std::string exit_status_text(std::uint32_t code) {
  if ((code & 0x8000'0000u) != 0) return fmt::format("exit code: 0x{:x}", code);
  return fmt::format("exit code: {}", code);
}

common::Result<ProtectedCommand, common::Error> protected_tool_paths(ProtectedTool tool) {
  auto root_text = system_root();
  if (!root_text) return std::unexpected(root_text.error());
  const fs::path root(*root_text);
  // A relative root would resolve against the current directory and could name a different tool
  // from one start to the next.
  if (!root.is_absolute()) return std::unexpected(common::Error("the protected Windows system directory must be absolute"));
  // Needed whichever tool is chosen, because the environment below is built from the PowerShell
  // directory too.
  const fs::path powershell = root / fs::path(kPowerShellPath);
  fs::path selected;
  switch (tool) {
    case ProtectedTool::PowerShell:
      selected = powershell;
      break;
    case ProtectedTool::Icacls:
      selected = root / "System32" / "icacls.exe";
      break;
    case ProtectedTool::Rundll32:
      selected = root / "System32" / "rundll32.exe";
      break;
  }
  struct stat st {};
  // `stat` follows links, so a link to a regular file passes and a directory does not. A `tool`
  // value without a case leaves `selected` empty, which fails here as well.
  if (::stat(selected.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(common::Error("the required Windows tool is unavailable in the protected system directory"));
  }
  if (!powershell.has_parent_path() || powershell.parent_path() == powershell) {
    return std::unexpected(common::Error("Windows PowerShell directory is unavailable"));
  }
  const fs::path powershell_directory = powershell.parent_path();
  ProtectedCommand command;
  command.program = selected;
  // Composed from the root alone, with nothing copied from this process's own environment. For the
  // root "/w" the search path is "/w/System32;/w/System32/WindowsPowerShell/v1.0".
  command.environment = {"SystemRoot=" + root.string(), "windir=" + root.string(),
                         "PATH=" + (root / "System32").string() + ";" + powershell_directory.string(),
                         "PSModulePath=" + (powershell_directory / "Modules").string()};
  return command;
}

common::Result<ProtectedCommand, common::Error> encoded_powershell_command(std::string_view script) {
  auto command = protected_tool_paths(ProtectedTool::PowerShell);
  if (!command) return std::unexpected(command.error());
  // `-EncodedCommand` expects Base64 over UTF-16LE, which spares the script any command line
  // quoting. The script "A" becomes the bytes 41 00 and then "QQA=".
  const auto units = mesh_vpn::kernel_gateway::windows::powershell::utf16le(script);
  // `-NoProfile` keeps profile scripts from running before this one, and `-NonInteractive` makes a
  // prompt fail instead of waiting for input until the deadline.
  command->arguments = {"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand",
                        common::base64::encode(units, common::base64::kStandard)};
  return command;
}

// Doubling the quote is the only escape a single-quoted PowerShell string needs, since nothing is
// expanded inside it: it's becomes 'it''s'. The text is walked by UTF-8 step, so a multi-byte
// quote is doubled as a whole character and bytes that form no scalar are copied as they are.
std::string powershell_literal(std::string_view text) {
  std::string out = "'";
  for (std::size_t pos = 0; pos < text.size();) {
    const auto step = common::utf8::step(text, pos);
    const std::string_view character = text.substr(pos, step.length);
    pos += step.length;
    // PowerShell accepts the typographic single quotes U+2018 to U+201B as string delimiters as
    // well, so left single they would end the literal early.
    const bool quote = step.kind == common::utf8::StepKind::Scalar &&
                       (step.scalar == U'\'' || (step.scalar >= 0x2018 && step.scalar <= 0x201B));
    out += character;
    if (quote) out += character;
  }
  out += "'";
  return out;
}

// A nonzero exit code is still a success of this function: the caller gets it with both streams
// and decides. Errors mean that the tool could not be started, or not collected within its limits.
common::Result<CommandOutput, common::Error> run_protected_command(const ProtectedCommand& command,
                                                                  std::chrono::steady_clock::duration deadline) {
  auto output = cloexec_pipe();
  if (!output) return std::unexpected(os_cause("cannot run the protected Windows action", output.error()));
  auto errors = cloexec_pipe();
  if (!errors) return std::unexpected(os_cause("cannot run the protected Windows action", errors.error()));
  // Contained: a failed run ends the tool and whatever it started (also a child that left its
  // session), and collects them, before this call returns.
  auto started = contained::start({
      .program = command.program,
      .arguments = command.arguments,
      .standard_output = output->write.get(),
      .containment = contained::for_this_process(),
      .standard_input = -1,
      .standard_error = errors->write.get(),
      .environment = command.environment,
  });
  if (!started) return std::unexpected(os_cause("cannot run the protected Windows action", started.error()));
  // This process must drop its write ends once the child has its own; otherwise the read ends
  // would not reach end of file when the tool exits.
  output->write.reset();
  errors->write.reset();
  process::Child child(std::move(*started), true, common::UniqueFd(), std::move(output->read), std::move(errors->read));

  // A private single-threaded loop turns the collecting coroutine into a blocking call. `run`
  // returns once the coroutine has finished, so its references to `child` and `collected` stay
  // valid throughout.
  boost::asio::io_context runtime(1);
  std::optional<common::Result<process::Collection, process::Failure>> collected;
  boost::asio::co_spawn(runtime, process::collect(child, {.output = kOutputLimit, .deadline = deadline}),
                        [&collected](std::exception_ptr failure, common::Result<process::Collection, process::Failure> r) {
                          // An exception leaves `collected` empty, which the check after `run`
                          // reports as a failed wait.
                          if (!failure) collected.emplace(std::move(r));
                        });
  runtime.run();
  if (!collected) {
    (void)child.end();
    return std::unexpected(common::Error("cannot wait for the protected Windows action"));
  }
  // Covers a deadline, oversized output and stream errors. As in the branch above, the child is
  // ended before the error is returned.
  if (!*collected) {
    (void)child.end();
    return std::unexpected(collection_error(collected->error()));
  }
  return CommandOutput{exit_code_of((*collected)->status), std::move((*collected)->output), std::move((*collected)->errors)};
}

common::Result<std::string, common::Error> run_protected_action(std::string_view script,
                                                               std::chrono::steady_clock::duration deadline) {
  auto command = encoded_powershell_command(script);
  if (!command) return std::unexpected(command.error());
  auto ran = run_protected_command(*command, deadline);
  if (!ran) return std::unexpected(ran.error());
  // The error stream matters only on this path, and undecodable bytes in it are replaced because
  // it merely fills a message. The output of a successful run is data, so invalid UTF-8 there is
  // refused below.
  if (ran->exit_code != 0) {
    return std::unexpected(common::Error("the protected Windows action failed: " +
                                         std::string(common::utf8::trim_white_space(common::utf8::lossy(ran->errors)))));
  }
  if (!common::utf8::is_valid(ran->output)) {
    return std::unexpected(common::Error("the protected Windows action output is not valid text")
                               .caused_by(common::Error("stream did not contain valid UTF-8")));
  }
  return std::move(ran->output);
}

common::Result<std::string, common::Error> current_user_sid() {
  auto output = run_protected_action(
      "$ErrorActionPreference='Stop'; [Security.Principal.WindowsIdentity]::GetCurrent().User.Value", kToolDeadline);
  if (!output) return std::unexpected(output.error());
  // A view into `output`, which is why the return below makes a string of its own.
  const std::string_view sid = common::utf8::trim_white_space(*output);
  bool ascii = true;
  for (char c : sid) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  // The text is later placed behind the `*` that makes icacls read a SID instead of an account
  // name, so an answer without the SID prefix or with non-ASCII bytes is refused.
  if (sid.size() < 2 || !sid.starts_with("S-") || !ascii) {
    return std::unexpected(common::Error("Windows returned an invalid user security identifier"));
  }
  return std::string(sid);
}

common::Result<void, common::Error> apply_acl_command(const ProtectedCommand& command) {
  auto ran = run_protected_command(command, kToolDeadline);
  if (!ran) return std::unexpected(ran.error());
  if (ran->exit_code != 0) {
    return std::unexpected(common::Error("Windows could not apply the local host permissions: " + exit_status_text(ran->exit_code)));
  }
  return {};
}

common::Result<void, common::Error> restrict_directory_acl(const fs::path& directory) {
  // The path and link checks come before any tool is started, so a refused directory keeps its
  // permissions unchanged.
  if (auto ok = host_files::storage_absolute_path(directory); !ok) return std::unexpected(ok.error());
  if (auto ok = host_files::ensure_host_file_not_link(directory); !ok) return std::unexpected(ok.error());
  auto sid = current_user_sid();
  if (!sid) return std::unexpected(sid.error());
  auto command = protected_tool_paths(ProtectedTool::Icacls);
  if (!command) return std::unexpected(command.error());
  // `/inheritance:r` drops the inherited entries, so the current user, the local system account
  // (S-1-5-18) and the administrators group (S-1-5-32-544) must get theirs in the same command.
  // `/grant:r` replaces earlier explicit grants of these three, and `(OI)(CI)F` passes full
  // control on to files and subdirectories.
  command->arguments = {directory.string(), "/inheritance:r", "/grant:r", "*" + *sid + ":(OI)(CI)F",
                        "*S-1-5-18:(OI)(CI)F", "*S-1-5-32-544:(OI)(CI)F", "/Q"};
  return apply_acl_command(*command);
}

common::Result<void, common::Error> grant_with_icacls(const Storage& storage, std::string_view file_name,
                                                     std::string_view contents) {
  const fs::path path = storage.directory / fs::path(file_name);
  // The file has to exist before icacls can change it. If the grant fails afterwards, the error is
  // returned and the new contents stay on disk.
  if (auto written = admin_storage::write_file(storage.directory, file_name, contents); !written) {
    return std::unexpected(written.error());
  }
  // Without a recorded user there is nobody to grant, and the written file is the whole result.
  if (!storage.user_sid) return {};
  auto command = protected_tool_paths(ProtectedTool::Icacls);
  if (!command) return std::unexpected(command.error());
  // Plain `/grant` adds read access to the entries the file already has, where the `:r` form used
  // for directories would replace the user's earlier grants.
  command->arguments = {path.string(), "/grant", "*" + *storage.user_sid + ":(R)", "/Q"};
  return apply_acl_command(*command);
}

}  // namespace ostrevane_host::windows_system
