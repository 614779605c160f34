/*
 * Checks the host's command line at two levels. The first tests call parse in-process and inspect
 * the Arguments or the ParseExit it returns; the HostExecutable tests start the program through
 * run_host and compare exit status, standard output and standard error. Status 2 stands for a
 * command line that was refused, status 1 for a mode that was reached and failed. The help tests
 * also scan the printed listing, so its layout of indentation and gaps matters to them.
 */
#include "ostrevane_host/command_line.h"

#include <gtest/gtest.h>

#include "common/version.h"
#include "run_host.h"

namespace ostrevane_host::command_line {
namespace ostrevane_host_command_line_test {

using ostrevane_host_test::run_host;

// Puts a program name in front, because parse takes its input as main does, with the first element
// not an argument. The list is taken by value, so the insertion leaves the caller's copy alone;
// the refusal table still prints its own args[0] afterwards.
std::variant<Arguments, ParseExit> parse_args(std::vector<const char*> args) {
  args.insert(args.begin(), "ostrevane-host");
  return parse(static_cast<int>(args.size()), args.data());
}

// Unwraps a command line that should parse. ASSERT cannot be used in a function that returns a
// value, so a refusal is recorded with EXPECT and default Arguments are returned, where std::get
// would throw.
Arguments parsed(std::vector<const char*> args) {
  auto result = parse_args(std::move(args));
  EXPECT_TRUE(std::holds_alternative<Arguments>(result));
  return std::holds_alternative<Arguments>(result) ? std::get<Arguments>(result) : Arguments{};
}

TEST(CommandLine, ProgramNameAloneHasNoFieldsAndNoSubcommand) {
  auto args = parsed({});
  EXPECT_FALSE(args.config);
  EXPECT_TRUE(args.dns_server.empty());
  EXPECT_FALSE(args.home_interface);
  EXPECT_FALSE(args.self_test);
  EXPECT_FALSE(args.command);
}

TEST(CommandLine, GlobalOptionsReachTheTopFromAnyDepth) {
  // Both options belong to the top level but are typed after the subcommand. A repeated
  // --dns-server adds to the list in the order typed.
  auto args = parsed({"run", "--dns-server", "192.168.1.1", "--dns-server", "2001:db8::1", "--config", "c.toml"});
  ASSERT_EQ(args.dns_server.size(), 2u);
  EXPECT_EQ(args.dns_server[0].to_string(), "192.168.1.1");
  EXPECT_EQ(args.dns_server[1].to_string(), "2001:db8::1");
  EXPECT_EQ(args.config, "c.toml");
  // command is an optional around a variant, so its presence is tested before the variant is
  // looked at.
  EXPECT_TRUE(args.command && std::holds_alternative<command::Run>(*args.command));

  // One global option stands before the subcommand and another after its nested action; both must
  // end up in the same Arguments.
  auto nested = parsed({"--dns-server", "10.0.0.1", "service-control", "start", "--home-interface", "eth0"});
  EXPECT_EQ(nested.home_interface, "eth0");
  ASSERT_EQ(nested.dns_server.size(), 1u);
  ASSERT_TRUE(nested.command && std::holds_alternative<command::ServiceControl>(*nested.command));
  EXPECT_EQ(std::get<command::ServiceControl>(*nested.command).action, ServiceControlAction::Start);
}

TEST(CommandLine, FirewallActionsCarryTheirValuesAsTyped) {
  auto apply = parsed({"windows-firewall", "apply", "--address", "192.168.1.20", "--allowed-network",
                       "192.168.1.7/24", "--approval-deadline", "18446744073709551615"});
  ASSERT_TRUE(apply.command);
  // This is a copy, so the reference taken next points into this local and not into apply.
  auto action = std::get<command::WindowsFirewall>(*apply.command).action;
  auto& a = std::get<WindowsFirewallApply>(action);
  EXPECT_EQ(a.address.to_string(), "192.168.1.20");
  EXPECT_EQ(a.allowed_network.address().to_string(), "192.168.1.7");
  EXPECT_EQ(a.allowed_network.prefix_length(), 24);
  EXPECT_EQ(a.approval_deadline, 18446744073709551615ull);

  auto remove = parsed({"windows-firewall", "remove", "--approval-deadline", "7"});
  ASSERT_TRUE(remove.command);
  EXPECT_EQ(std::get<WindowsFirewallRemove>(std::get<command::WindowsFirewall>(*remove.command).action).approval_deadline,
            7u);
}

TEST(CommandLine, FlagsAreTrueExactlyWhenTyped) {
  // One of the three forwarding flags is typed, and the other two must stay false.
  auto install = parsed({"install", "--kernel-forwarding", "--unattended"});
  auto& i = std::get<command::Install>(*install.command);
  EXPECT_TRUE(i.forwarding.kernel_forwarding);
  EXPECT_FALSE(i.forwarding.userspace_forwarding);
  EXPECT_FALSE(i.forwarding.allow_firewall_forwarding);
  EXPECT_TRUE(i.unattended);
  // The temporary Arguments lives until the end of the full expression, so the reference from
  // std::get is still valid when create is read.
  EXPECT_TRUE(std::get<command::Identity>(*parsed({"identity", "--create"}).command).create);
  EXPECT_FALSE(std::get<command::Uninstall>(*parsed({"uninstall"}).command).purge);
  // --self-test is accepted in front of a subcommand; the refusal table below shows that it is not
  // taken after one.
  auto self_test = parsed({"--self-test", "run"});
  EXPECT_TRUE(self_test.self_test);
}

TEST(CommandLine, FirewallNetworkPrefixIsOneOrTwoDigits) {
  // Everything except the network is fixed and valid, so the answer depends on the network text
  // alone.
  auto allowed = [](const char* network) {
    return std::holds_alternative<Arguments>(
        parse_args({"windows-firewall", "apply", "--address", "10.0.0.1", "--allowed-network", network,
                    "--approval-deadline", "1"}));
  };
  EXPECT_TRUE(allowed("10.0.0.0/08"));  // a leading zero is taken here (the LAN settings file refuses it)
  EXPECT_TRUE(allowed("10.0.0.0/0"));
  // Refused in turn for a third prefix digit, for a sign, for a leading zero in an octet, which is
  // not allowed there although the prefix may have one, and for being IPv6.
  EXPECT_FALSE(allowed("10.0.0.0/008"));
  EXPECT_FALSE(allowed("10.0.0.0/+8"));
  EXPECT_FALSE(allowed("010.0.0.0/8"));
  EXPECT_FALSE(allowed("::/8"));
}

TEST(CommandLine, RefusalsEndWithStatusTwo) {
  // Several rows sit just past a limit: prefix 33 is one above 32, and 18446744073709551616 is one
  // above the largest unsigned 64-bit value. Others leave out something required, such as the
  // address, the deadline, the action of service-control or the flag of configure-admin, or give
  // twice what may be given once. 0x10 fails because the deadline is read as decimal.
  const std::vector<std::vector<const char*>> refused = {
      {"--dns-server", "example.org", "run"},
      {"windows-firewall", "apply", "--address", "::1", "--allowed-network", "10.0.0.0/8", "--approval-deadline", "1"},
      {"windows-firewall", "apply", "--address", "10.0.0.1", "--allowed-network", "10.0.0.0", "--approval-deadline", "1"},
      {"windows-firewall", "apply", "--address", "10.0.0.1", "--allowed-network", "10.0.0.0/33", "--approval-deadline", "1"},
      {"windows-firewall", "apply", "--allowed-network", "10.0.0.0/8", "--approval-deadline", "1"},
      {"windows-firewall", "remove", "--approval-deadline", "0x10"},
      {"windows-firewall", "remove", "--approval-deadline", "18446744073709551616"},
      {"windows-firewall", "remove"},
      {"service-control"},
      {"service-control", "restart"},
      {"configure-admin"},
      {"--config", "a", "--config", "b", "init"},
      {"--self-test", "--config", "x"},
      {"run", "--self-test"},
      {"identity", "--create", "--create"},
      {"init", "run"},
      {"--unknown"},
      {"frobnicate"},
  };
  for (const auto& args : refused) {
    auto result = parse_args(args);
    // Stops at the first row that parses, since the std::get below would throw on it.
    ASSERT_TRUE(std::holds_alternative<ParseExit>(result)) << args.size() << " " << args[0];
    EXPECT_EQ(std::get<ParseExit>(result).status, 2) << args[0];
  }
}

TEST(HostExecutable, ExitStatusesOfTheParser) {
  // These rows repeat refusals from the table above, now to see that the parser's status becomes
  // the exit status of the process and that the reason goes to standard error.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--dns-server", "example.org", "run"},
           {"windows-firewall", "apply", "--address", "::1", "--allowed-network", "10.0.0.0/8", "--approval-deadline", "1"},
           {"--config", "a", "--config", "b", "init"},
           {"--self-test", "--config", "x"}}) {
    auto run = run_host(args);
    EXPECT_EQ(run.status, 2) << args[0];
    EXPECT_FALSE(run.err.empty());
  }
  // A group typed without its action is refused, but the message names the actions to choose from.
  auto bare = run_host({"service-control"});
  EXPECT_EQ(bare.status, 2);
  EXPECT_NE(bare.err.find("start"), std::string::npos) << bare.err;
  EXPECT_NE(bare.err.find("stop"), std::string::npos) << bare.err;
  EXPECT_TRUE(bare.out.empty());
}

TEST(HostExecutable, HelpListsOnlyTheVisibleSubcommandsAndOptions) {
  auto help = run_host({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* shown : {"setup-link", "configure-admin", "install", "uninstall", "init", "identity", "run",
                            "--config", "--dns-server", "--home-interface", "Ostrevane Home Host"}) {
    EXPECT_NE(help.out.find(shown), std::string::npos) << shown;
  }
  // Hidden does not mean disabled: service-control and windows-firewall parse in the tests above
  // and are merely left out of the listing.
  for (const char* hidden : {"tray", "service-control", "windows-firewall", "remove-service", "self-test"}) {
    EXPECT_EQ(help.out.find(hidden), std::string::npos) << hidden;
  }
  // Matched together with the line break, because the bare word could also occur inside a
  // description.
  EXPECT_EQ(help.out.find("service\n"), std::string::npos);
  auto version = run_host({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_NE(version.out.find(common::version::release()), std::string::npos);
}

// The entries of a help listing: "  name   description", or a long name alone with its description
// on the next, deeper indented line. Returns the entries that have no description.
std::vector<std::string> entries_without_description(const std::string& help) {
  std::vector<std::string> lines;
  // Splits at line breaks. A last line without one is kept, because the end then falls back to the
  // size of the text.
  for (std::size_t start = 0; start < help.size();) {
    auto end = help.find('\n', start);
    if (end == std::string::npos) end = help.size();
    lines.push_back(help.substr(start, end - start));
    start = end + 1;
  }
  std::vector<std::string> bare;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    // An entry is indented by exactly two spaces; a third space marks a continuation line. The
    // size test has to come before line[2] is read.
    if (!line.starts_with("  ") || line.size() < 3 || line[2] == ' ') continue;
    // The search starts after the indentation and looks for two spaces in a row, so the single
    // space in a name such as --config CONFIG is no gap. In "  run   Run it" the gap is at 5 and
    // text follows at 8, so the entry counts as described.
    auto gap = line.find("  ", 2);
    bool described = gap != std::string::npos && line.find_first_not_of(' ', gap) != std::string::npos;
    // A long name fills its own line, so its description is looked for on the next one, indented
    // by at least six spaces. Without this step such entries would be reported as bare.
    if (!described && i + 1 < lines.size()) {
      const auto& next = lines[i + 1];
      described = next.starts_with("      ") && next.find_first_not_of(' ') != std::string::npos;
    }
    if (!described) bare.push_back(line);
  }
  return bare;
}

TEST(HostExecutable, EveryModeAndOptionOfEachHelpIsDescribed) {
  struct Case {
    std::vector<std::string> mode;
    std::vector<std::string> listed;  // entries the help must show
    bool unavailable;                 // the mode answers "not available in this build" here
  };
  // The empty mode stands for the launcher's own help. An empty list of entries still leaves the
  // other checks in force for that mode.
  const Case cases[] = {
      {{}, {"--config CONFIG", "--dns-server IP", "--home-interface INTERFACE", "setup-link", "run"}, false},
      {{"tray"}, {}, true},
      {{"service-control"}, {"start", "stop"}, false},
      {{"service-control", "start"}, {}, false},
      {{"service-control", "stop"}, {}, false},
      {{"windows-firewall"}, {"apply", "remove"}, false},
      {{"windows-firewall", "apply"}, {"--address", "--allowed-network", "--approval-deadline"}, false},
      {{"windows-firewall", "remove"}, {"--approval-deadline"}, false},
      {{"service"}, {}, false},
      {{"setup-link"}, {}, false},
      {{"configure-admin"}, {"--no-password"}, false},
      {{"install"}, {"--userspace-forwarding", "--kernel-forwarding", "--allow-firewall-forwarding"}, true},
      {{"uninstall"}, {"--purge"}, false},
      {{"remove-service"}, {}, false},
      {{"init"}, {}, false},
      {{"identity"}, {"--create"}, false},
      {{"run"}, {}, false},
  };
  for (const auto& c : cases) {
    // Copied because --help is appended, while c.mode is needed unchanged further down.
    auto args = c.mode;
    args.push_back("--help");
    SCOPED_TRACE(testing::PrintToString(args));
    auto help = run_host(args);
    ASSERT_EQ(help.status, 0) << help.err;
    EXPECT_EQ(entries_without_description(help.out), std::vector<std::string>{}) << help.out;
    // The two spaces in front tie the match to the indented start of an entry, so a mention within
    // a sentence does not count.
    for (const auto& entry : c.listed) EXPECT_NE(help.out.find("  " + entry), std::string::npos) << entry;
    // A mode's own help opens with its description; the launcher's is the about line and a footer.
    const auto first_line = help.out.substr(0, help.out.find('\n'));
    if (!c.mode.empty()) {
      // A first line that starts with Usage would mean that the mode has no description.
      EXPECT_FALSE(first_line.starts_with("Usage")) << first_line;
    }
    const auto said = c.mode.empty() ? help.out.substr(help.out.rfind("Without a subcommand")) : first_line;
    // Comparing two booleans checks both directions: the phrase must appear for tray and install
    // and must be absent for the others.
    EXPECT_EQ(said.find("not available in this build") != std::string::npos, c.unavailable) << said;
    // Only the launcher's own help carries the launcher's footer.
    EXPECT_EQ(help.out.find("Without a subcommand") != std::string::npos, c.mode.empty());
  }
}

TEST(HostExecutable, InstallAlwaysPointsToTheServiceUnit) {
  auto run = run_host({"install", "--kernel-forwarding"});
  // The command line itself is valid, so the status is 1 and not the parser's 2.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "Ostrevane could not complete this action: this build does not install the host: install "
            "ostrevane-host.service in /etc/systemd/system as the README says, then start it with `systemctl "
            "enable --now ostrevane-host.service`\n");
}

TEST(HostExecutable, SelfTestRunsAloneAndLogsNothing) {
  // run is typed as well, but the self-test answers in its place: the whole error text is
  // compared, so output from a started run would show.
  auto run = run_host({"--self-test", "run"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Ostrevane could not complete its update self-test: VPN update self-test is unsupported on this platform\n");
  EXPECT_TRUE(run.out.empty());
}

TEST(HostExecutable, AnInvalidLogDirectiveIsNamedAndTheModeStillReports) {
  // The mode runs and reports its own failure (no configuration here) with the default filter.
  auto run = run_host({"--config", "/nonexistent/ostrevane-host.toml", "identity"}, {"OSTREVANE_LOG=inof"});
  EXPECT_EQ(run.status, 1);
  // Just the beginning is compared; what follows is the mode's own reason for failing without a
  // configuration.
  EXPECT_TRUE(run.err.starts_with("OSTREVANE_LOG: ignoring the invalid directive `inof` (a directive is a level or "
                                  "module=level); the default filter applies\nOstrevane could not complete this "
                                  "action: "))
      << run.err;
}

TEST(HostExecutable, AnArgumentInTheParsersAnswerIsShownEscaped) {
  // The literal is split after \xff because a hex escape takes in all the hex digits that follow
  // it, and b is one.
  auto run = run_host({"fr\x1b]0;owned\x07o\xff" "b"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("fr\\u{1b}]0;owned\\u{7}o\\x{ff}b"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
  EXPECT_TRUE(run.err.ends_with("\n")) << run.err;
}

}  // namespace ostrevane_host_command_line_test
}  // namespace ostrevane_host::command_line
