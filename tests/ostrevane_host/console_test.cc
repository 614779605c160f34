// The console modes' standard streams, run as a user runs the executable: a reader that went
// away, a closed stream, a pipe or a terminal, a log filter variable that is not text.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "run_host.h"
#include "support/temp_dir.h"

namespace ostrevane_host_console_test {

namespace fs = std::filesystem;
using ostrevane_host_test::host_command;
using ostrevane_host_test::run_host;
using ostrevane_host_test::run_shell;
using ostrevane_host_test::shell_quote;

// A configuration whose key file exists, so that `identity` gets as far as printing it.
struct Configured {
  support::TempDir dir;
  fs::path config = dir.path() / "ostrevane-host.toml";
  Configured() {
    support::write_file(config, fmt::format("mode = \"gateway\"\nidentity_path = \"{}\"\ninterface_name = \"vantorlink\"\n"
                                            "mtu = 1500\nroutes = []\n",
                                            (dir.path() / "ostrevane-host.key").string()));
    auto created = run_host({"--config", config.string(), "identity", "--create"});
    EXPECT_EQ(created.status, 0) << created.err;
  }
  std::string identity() const { return host_command({"--config", config.string(), "identity"}); }
};

TEST(ConsoleModes, AStandardOutputThatCannotTakeTheResultFailsWithTheErrorLine) {
  Configured host;
  const auto status_file = host.dir.path() / "status";
  struct Case {
    const char* name;
    std::string command;
    std::string cause;
  };
  const Case cases[] = {
      {"reader gone", "(sleep 0.3; " + host.identity() + "; echo $? > " + shell_quote(status_file.string()) + ") | true",
       "Broken pipe (os error 32)"},
      {"closed", host.identity() + " >&-; echo $? > " + shell_quote(status_file.string()), "Bad file descriptor (os error 9)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(status_file);
    auto r = run_shell(c.command);
    EXPECT_EQ(support::read_text(status_file), "1\n") << "never ended by SIGPIPE";
    EXPECT_EQ(r.err, "Ostrevane could not complete this action: cannot write to standard output: " + c.cause + "\n");
  }
}

TEST(ConsoleModes, ColouredOnlyOnATerminal) {
  // A key file that others may read: `identity` makes it private and logs a warning on the console.
  Configured host;
  const auto key = host.dir.path() / "ostrevane-host.key";
  const std::vector<std::string> warning = {"--config", host.config.string(), "identity"};
  const std::string logged = "the identity key file was readable by other accounts";
  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  auto piped = run_host(warning);
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_NE(piped.out.find(logged), std::string::npos) << piped.out;
  EXPECT_EQ(piped.out.find('\x1b'), std::string::npos) << piped.out;

  for (const char* no_color : {"NO_COLOR=", "NO_COLOR=1"}) {
    SCOPED_TRACE(no_color);
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    // `script` runs the host on a pseudo-terminal and copies what it shows.
    auto on_terminal = run_shell("script -q -e -c " + shell_quote(host_command(warning, {no_color})) + " /dev/null");
    EXPECT_EQ(on_terminal.status, 0) << on_terminal.err;
    EXPECT_NE(on_terminal.out.find(logged), std::string::npos) << on_terminal.out;
    EXPECT_EQ(on_terminal.out.find("\x1b[") != std::string::npos, std::string_view(no_color) == "NO_COLOR=")
        << on_terminal.out;
  }
}

TEST(ConsoleModes, ALogFilterVariableThatIsNotTextMeansTheDefaultFilter) {
  Configured host;
  auto r = run_host({"--config", host.config.string(), "identity"}, {"OSTREVANE_LOG=debug\xff"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.size(), 44u) << r.out;
}

}  // namespace ostrevane_host_console_test
