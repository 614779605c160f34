#include "ostrevane_host/command_line.h"

#include <gtest/gtest.h>

#include "common/version.h"
#include "run_host.h"

namespace ostrevane_host::command_line {
namespace ostrevane_host_command_line_test {

using ostrevane_host_test::run_host;

std::variant<Arguments, ParseExit> parse_args(std::vector<const char*> args) {
  args.insert(args.begin(), "ostrevane-host");
  return parse(static_cast<int>(args.size()), args.data());
}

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
  auto args = parsed({"run", "--dns-server", "192.168.1.1", "--dns-server", "2001:db8::1", "--config", "c.toml"});
  ASSERT_EQ(args.dns_server.size(), 2u);
  EXPECT_EQ(args.dns_server[0].to_string(), "192.168.1.1");
  EXPECT_EQ(args.dns_server[1].to_string(), "2001:db8::1");
  EXPECT_EQ(args.config, "c.toml");
  EXPECT_TRUE(args.command && std::holds_alternative<command::Run>(*args.command));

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
  auto install = parsed({"install", "--kernel-forwarding", "--unattended"});
  auto& i = std::get<command::Install>(*install.command);
  EXPECT_TRUE(i.forwarding.kernel_forwarding);
  EXPECT_FALSE(i.forwarding.userspace_forwarding);
  EXPECT_FALSE(i.forwarding.allow_firewall_forwarding);
  EXPECT_TRUE(i.unattended);
  EXPECT_TRUE(std::get<command::Identity>(*parsed({"identity", "--create"}).command).create);
  EXPECT_FALSE(std::get<command::Uninstall>(*parsed({"uninstall"}).command).purge);
  auto self_test = parsed({"--self-test", "run"});
  EXPECT_TRUE(self_test.self_test);
}

TEST(CommandLine, FirewallNetworkPrefixIsOneOrTwoDigits) {
  auto allowed = [](const char* network) {
    return std::holds_alternative<Arguments>(
        parse_args({"windows-firewall", "apply", "--address", "10.0.0.1", "--allowed-network", network,
                    "--approval-deadline", "1"}));
  };
  EXPECT_TRUE(allowed("10.0.0.0/08"));  // a leading zero is taken here (the LAN settings file refuses it)
  EXPECT_TRUE(allowed("10.0.0.0/0"));
  EXPECT_FALSE(allowed("10.0.0.0/008"));
  EXPECT_FALSE(allowed("10.0.0.0/+8"));
  EXPECT_FALSE(allowed("010.0.0.0/8"));
  EXPECT_FALSE(allowed("::/8"));
}

TEST(CommandLine, RefusalsEndWithStatusTwo) {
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
    ASSERT_TRUE(std::holds_alternative<ParseExit>(result)) << args.size() << " " << args[0];
    EXPECT_EQ(std::get<ParseExit>(result).status, 2) << args[0];
  }
}

TEST(HostExecutable, ExitStatusesOfTheParser) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--dns-server", "example.org", "run"},
           {"windows-firewall", "apply", "--address", "::1", "--allowed-network", "10.0.0.0/8", "--approval-deadline", "1"},
           {"--config", "a", "--config", "b", "init"},
           {"--self-test", "--config", "x"}}) {
    auto run = run_host(args);
    EXPECT_EQ(run.status, 2) << args[0];
    EXPECT_FALSE(run.err.empty());
  }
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
  for (const char* hidden : {"tray", "service-control", "windows-firewall", "remove-service", "self-test"}) {
    EXPECT_EQ(help.out.find(hidden), std::string::npos) << hidden;
  }
  EXPECT_EQ(help.out.find("service\n"), std::string::npos);
  auto version = run_host({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_NE(version.out.find(common::version::release()), std::string::npos);
}

TEST(HostExecutable, InstallAlwaysPointsToTheInstaller) {
  auto run = run_host({"install", "--kernel-forwarding"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Ostrevane could not complete this action: use the Windows Ostrevane installer\n");
}

TEST(HostExecutable, SelfTestRunsAloneAndLogsNothing) {
  auto run = run_host({"--self-test", "run"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Ostrevane could not complete its update self-test: VPN update self-test is unsupported on this platform\n");
  EXPECT_TRUE(run.out.empty());
}

TEST(HostExecutable, InvalidLogFilterFailsConsoleModes) {
  for (const char* mode : {"install", "identity"}) {
    auto run = run_host({mode}, {"OSTREVANE_LOG=mesh_vpn=loud"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Ostrevane could not complete this action: invalid host logging filter\n");
  }
}

TEST(HostExecutable, AnArgumentInTheParsersAnswerIsShownEscaped) {
  auto run = run_host({"fr\x1b]0;owned\x07o\xff" "b"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("fr\\u{1b}]0;owned\\u{7}o\\x{ff}b"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
  EXPECT_TRUE(run.err.ends_with("\n")) << run.err;
}

}  // namespace ostrevane_host_command_line_test
}  // namespace ostrevane_host::command_line
