/*
 * Records each call of a tool in a file of its own, then gives a prepared outcome if the tables in
 * the same directory mention the tool. The record comes first, so a call without a table entry is
 * still noted before nullopt is returned. A record that cannot be created does not stop the
 * answer. directory() checks the directory; answer() uses the path it gets without repeating that
 * check.
 */
#include "ostrevane_winshim/record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

namespace ostrevane_winshim::record {
namespace {

namespace fs = std::filesystem;

// The value of `tool` in a table file; nullopt when the file or the line is missing.
std::optional<std::string> lookup(const fs::path& dir, const char* table, const std::string& tool) {
  std::ifstream in(dir / table);
  std::string line;
  while (std::getline(in, line)) {
    // The space must follow the name directly: for tool "ab", the line "ab 5" gives "5" while "abc
    // 5" is passed over. The first match wins.
    if (line.size() > tool.size() && line.compare(0, tool.size(), tool) == 0 && line[tool.size()] == ' ') {
      return line.substr(tool.size() + 1);
    }
  }
  return std::nullopt;
}

std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A lone backslash at the end has no partner and is kept. An unlisted escape gives the
    // character itself, so a doubled backslash becomes one.
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char c = text[++i];
      out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
    } else {
      out += text[i];
    }
  }
  return out;
}

unsigned long number(const std::optional<std::string>& text) { return text ? std::stoul(*text) : 0; }

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take only part of the bytes, so the loop goes on with the rest.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_record(const fs::path& dir, const Invocation& invocation, const char* argv0, char** environment,
                  const std::optional<std::string>& script) {
  std::string record;
  auto entry = [&record](std::string_view key, std::string_view value) {
    // Arguments and environment strings can hold newlines but never a NUL, so NUL marks where each
    // ends.
    record.append(key).append("=").append(value).push_back('\0');
  };
  entry("argv0", argv0 != nullptr ? argv0 : "");
  entry("program", invocation.program.string());
  for (const auto& a : invocation.arguments) entry("arg", a);
  for (char** e = environment; e != nullptr && *e != nullptr; ++e) entry("env", *e);
  if (script) entry("script", *script);
  for (int n = 1; n < 100'000; ++n) {
    const fs::path file = dir / ("call-" + std::to_string(n));
    // O_EXCL claims a number atomically, so calls running at once cannot share a file: with call-1
    // and call-2 present, the next is call-3.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return;
    write_all(fd, record);
    ::close(fd);
    return;
  }
}

}  // namespace

std::optional<fs::path> directory(const fs::path& system_root) {
  const fs::path dir = system_root / "winshim-record";
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to a directory is turned down too.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & 022) != 0) return std::nullopt;
  return dir;
}

std::optional<Outcome> answer(const fs::path& dir, const Invocation& invocation, const char* argv0, char** environment,
                              const std::optional<std::string>& script) {
  write_record(dir, invocation, argv0, environment, script);
  const std::string tool = invocation.program.filename().string();
  const auto code = lookup(dir, "code", tool), output = lookup(dir, "output", tool), errors = lookup(dir, "errors", tool),
             flood = lookup(dir, "flood", tool), orphan = lookup(dir, "orphan", tool), sleep = lookup(dir, "sleep", tool);
  // An entry of "code 0" alone is already an answer: success with no output.
  if (!code && !output && !errors && !flood && !orphan && !sleep) return std::nullopt;
  if (orphan) {
    const unsigned long seconds = number(orphan);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      // The second fork lets the child exit at once while the grandchild sleeps on in the new
      // session, still holding the inherited output descriptors open.
      const pid_t grandchild = ::fork();
      if (grandchild == 0) {
        ::sleep(static_cast<unsigned>(seconds));
        ::_exit(0);
      }
      ::_exit(0);
    }
  }
  Outcome outcome;
  outcome.exit_code = static_cast<int>(number(code));
  if (output) outcome.output = unescape(*output);
  if (errors) outcome.errors = unescape(*errors);
  // Added after the prepared output: "ab" with a flood of 3 gives "abxxx".
  if (flood) outcome.output.append(number(flood), 'x');
  if (sleep) {
    // Written first, so that a reader sees the output while the tool hangs.
    write_all(STDOUT_FILENO, outcome.output);
    write_all(STDERR_FILENO, outcome.errors);
    // These bytes are already written; left in the outcome, they would be handed over twice.
    outcome.output.clear();
    outcome.errors.clear();
    ::sleep(static_cast<unsigned>(number(sleep)));
  }
  return outcome;
}

}  // namespace ostrevane_winshim::record
