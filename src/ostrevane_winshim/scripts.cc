#include "ostrevane_winshim/scripts.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ostrevane_host/firewall_scripts.h"
#include "ostrevane_winshim/firewall.h"
#include "ostrevane_winshim/icacls.h"

extern char** environ;

namespace ostrevane_winshim::scripts {
namespace {

constexpr std::string_view kSidScript =
    "$ErrorActionPreference='Stop'; [Security.Principal.WindowsIdentity]::GetCurrent().User.Value";
constexpr std::string_view kAdministratorScript =
    "[Security.Principal.WindowsPrincipal]::new([Security.Principal.WindowsIdentity]::GetCurrent()).IsInRole([Security."
    "Principal.WindowsBuiltInRole]::Administrator)";
constexpr std::string_view kMessageBoxHead =
    "$ErrorActionPreference='Stop'; Add-Type -AssemblyName PresentationFramework; "
    "[void][System.Windows.MessageBox]::Show(";
constexpr std::string_view kMessageBoxTail = ", 'Ostrevane', 'OK', 'Error')";
constexpr std::string_view kRunAsHead = "$ErrorActionPreference='Stop'; $process=Start-Process -FilePath ";
constexpr std::string_view kRunAsMiddle = " -ArgumentList ";
constexpr std::string_view kRunAsTail =
    " -Verb RunAs -WindowStyle Hidden -Wait -PassThru; if ($process.ExitCode -ne 0) { throw '";
// The messages the host's elevated relaunches throw.
constexpr std::string_view kRunAsMessages[] = {
    "Ostrevane service control failed.",
    "Ostrevane could not apply the firewall change. Review its current status before trying again.",
};

// The length of the quote character at `i` (1 for ', 3 for U+2018..U+201B), 0 for another.
std::size_t quote_at(std::string_view text, std::size_t i) {
  if (i < text.size() && text[i] == '\'') return 1;
  if (i + 2 < text.size() && text[i] == '\xE2' && text[i + 1] == '\x80' && text[i + 2] >= '\x98' && text[i + 2] <= '\x9B') {
    return 3;
  }
  return 0;
}

// Runs the program (an absolute path, no search) with the arguments and waits: its exit code,
// 127 when it cannot start.
int run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return 127;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The text of a PowerShell single-quoted string that is the whole of `literal`: '' stands for
// one quote, a lone quote inside ends it early (nullopt).
std::optional<std::string> single_quoted(std::string_view literal) {
  if (literal.size() < 2 || literal.front() != '\'' || literal.back() != '\'') return std::nullopt;
  std::string text;
  for (std::size_t i = 1; i + 1 < literal.size(); ++i) {
    if (literal[i] == '\'') {
      if (i + 2 >= literal.size() || literal[i + 1] != '\'') return std::nullopt;
      ++i;
    }
    text += literal[i];
  }
  return text;
}

Outcome failure(std::string message) { return Outcome{.exit_code = 1, .output = {}, .errors = message + "\n"}; }

std::optional<Outcome> message_box(std::string_view script) {
  if (!script.starts_with(kMessageBoxHead) || !script.ends_with(kMessageBoxTail)) return std::nullopt;
  const std::string_view middle =
      script.substr(kMessageBoxHead.size(), script.size() - kMessageBoxHead.size() - kMessageBoxTail.size());
  auto message = literal_at(middle);
  if (!message || message->second != middle.size()) return std::nullopt;
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) {
    return Outcome{.exit_code = 0, .output = {}, .errors = message->first + "\n"};
  }
  // zenity ends with 1 when the box is closed without its button, which is still a shown box.
  const int code = run_program({"/usr/bin/zenity", "--error", "--no-markup", "--title=Ostrevane", "--text=" + message->first});
  if (code == 0 || code == 1) return Outcome{};
  return failure("the message box could not be shown");
}

std::optional<Outcome> run_as(std::string_view script, const Host& host) {
  if (!script.starts_with(kRunAsHead)) return std::nullopt;
  std::string_view rest = script.substr(kRunAsHead.size());
  auto program = literal_at(rest);
  if (!program) return std::nullopt;
  rest.remove_prefix(program->second);
  if (!rest.starts_with(kRunAsMiddle)) return std::nullopt;
  rest.remove_prefix(kRunAsMiddle.size());
  auto arguments = literal_at(rest);
  if (!arguments) return std::nullopt;
  rest.remove_prefix(arguments->second);
  if (!rest.starts_with(kRunAsTail)) return std::nullopt;
  rest.remove_prefix(kRunAsTail.size());
  std::string_view thrown;
  for (auto message : kRunAsMessages) {
    if (rest == std::string(message) + "' }") thrown = message;
  }
  if (thrown.empty() || !program->first.starts_with('/')) return std::nullopt;
  // The host's argument texts are words separated by single spaces; anything that would need a
  // command-line parser (quotes, other white space, empty words) is not one of them.
  // A test's recording stand-in takes pkexec's place in record mode.
  std::string pkexec = "/usr/bin/pkexec";
  if (host.record_directory) {
    struct stat st {};
    const auto stand_in = *host.record_directory / "pkexec";
    if (::lstat(stand_in.c_str(), &st) == 0 && S_ISREG(st.st_mode)) pkexec = stand_in.string();
  }
  std::vector<std::string> argv = {pkexec, program->first};
  std::string word;
  for (char c : arguments->first + " ") {
    if (c == ' ') {
      if (word.empty()) return std::nullopt;
      argv.push_back(word);
      word.clear();
    } else if (c == '"' || c == '\t' || c == '\n' || c == '\r' || c == '\\') {
      return std::nullopt;
    } else {
      word += c;
    }
  }
  if (run_program(argv) != 0) return failure(std::string(thrown));
  return Outcome{};
}

}  // namespace

std::optional<std::pair<std::string, std::size_t>> literal_at(std::string_view text) {
  std::size_t i = quote_at(text, 0);
  if (i == 0) return std::nullopt;
  std::string value;
  while (i < text.size()) {
    if (const std::size_t q = quote_at(text, i); q > 0) {
      if (const std::size_t next = quote_at(text, i + q); next > 0) {
        value.append(text.substr(i + q, next));
        i += q + next;
        continue;
      }
      return std::pair{value, i + q};
    }
    value += text[i++];
  }
  return std::nullopt;
}

std::optional<Outcome> run(std::string_view script) {
  constexpr std::string_view kThrow = "throw ";
  if (script.starts_with(kThrow)) {
    if (auto message = single_quoted(script.substr(kThrow.size()))) return refused(*message);
  }
  return std::nullopt;
}

std::optional<Outcome> run_host(std::string_view script, const Host& host) {
  namespace fw = ostrevane_host::firewall_scripts;
  // A firewall run: the administrator check, the elevated relaunch or a rule script, wrapped.
  if (script.size() >= fw::kWrapHead.size() + fw::kWrapTail.size() && script.starts_with(fw::kWrapHead) &&
      script.ends_with(fw::kWrapTail)) {
    const std::string_view inner =
        script.substr(fw::kWrapHead.size(), script.size() - fw::kWrapHead.size() - fw::kWrapTail.size());
    if (inner == kAdministratorScript) return run_host(inner, host);
    if (auto outcome = run_as(inner, host)) return outcome;
    return firewall::run(inner, host.system_root);
  }
  if (script == kSidScript) return Outcome{.exit_code = 0, .output = icacls::sid_of_uid(::geteuid()) + "\n", .errors = {}};
  if (script == kAdministratorScript) {
    return Outcome{.exit_code = 0, .output = ::geteuid() == 0 ? "True\n" : "False\n", .errors = {}};
  }
  if (auto outcome = message_box(script)) return outcome;
  return run_as(script, host);
}

}  // namespace ostrevane_winshim::scripts
