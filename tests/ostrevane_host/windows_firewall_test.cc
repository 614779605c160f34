// The LAN administration rule against the real stand-in in a platform root of the test's own, on
// the host side of a home network whose firewall blocks the administration port by default: the
// kernel's ruleset (nft -j list ruleset) and the stand-in's persistent store show what each change
// did, the LAN side shows whether the port is reachable, record mode what ran.
#include "ostrevane_host/windows_firewall.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrevane_host/run_host.h"
#include "ostrevane_host/windows_system.h"
#include "ostrevane_winshim/firewall.h"
#include "platform/key_store.h"
#include "common/unique_fd.h"
#include "support/home_lan.h"
#include "support/paths.h"
#include "support/temp_dir.h"
#include "support/windows_sysroot.h"

namespace ostrevane_host_windows_firewall_test {

namespace fs = std::filesystem;
namespace fw = ostrevane_host::windows_firewall;
namespace ks = platform::key_store;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Every rule comment built here starts with this name and continues with
// |group|program|profile|Block. owned_rules() matches on the name alone, so a foreign or doubled
// rule that borrows it is found as well.
constexpr std::string_view kName = "Ostrevane-Host-Administration-LAN";

// Turns a coroutine into a plain call: a private event loop is driven until the coroutine has
// finished and no handler is left, and only then is the result read. Nothing else shares the loop,
// so calls made one after another cannot affect each other through it.
template <typename T>
T run(boost::asio::awaitable<T> work) {
  boost::asio::io_context runtime(1);
  std::optional<T> done;
  boost::asio::co_spawn(runtime, std::move(work), [&done](std::exception_ptr, T value) { done.emplace(std::move(value)); });
  runtime.run();
  return std::move(*done);
}

// Whole seconds, the unit of the approval deadlines. The fraction is cut off, so a time read later
// in the same second compares equal to this one.
std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The scope shared by the permission changes, status reads and scripts: the host's own address and
// its /24. The workers are given the same values as separate arguments.
fw::Scope home_scope() {
  return {boost::asio::ip::make_address_v4("192.168.77.1"), {boost::asio::ip::make_address("192.168.77.0"), 24}};
}

// A change made in this process as root records this test program as the rule's owner, so expected
// comments and the argument lists handed to pkexec are built from this path rather than from a
// fixed one.
std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

// Processes still running a tool of the platform root.
std::vector<std::string> tools_running(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ec;
    // The error_code overload is needed because /proc also lists entries without an exe link, and
    // a process can end between the listing and this read. Such entries are skipped instead of
    // throwing.
    const fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
    if (!ec && exe.string().starts_with(root.string())) found.push_back(entry.path().filename().string());
  }
  return found;
}

// Member order matters here: members are destroyed in reverse, so inside_ goes before the platform
// root, and the home network it was entered from goes last.
class LanFirewall : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the bodies can dereference the
    // optionals filled below without checking them.
    if (::geteuid() != 0) GTEST_SKIP() << "nftables and the key store need root";
    auto created = support::HomeLan::create();
    if (!created) GTEST_SKIP() << created.error();
    lan_ = std::move(*created);
    ASSERT_TRUE(lan_->block_administration_port());
    sysroot_.emplace();
    sysroot_->install_winshim();
    // The change is allowed on a Private network, so this is the starting point of each test; the
    // public-interface test overwrites the same value.
    category("home0", "Private");
    inside_.emplace(lan_->host_ns());
    // Must hold before a test changes anything: the in-process changes act on the namespace the
    // test is in, and a failed entry would aim them at the ruleset of the machine running the
    // tests.
    ASSERT_TRUE(inside_->entered());
  }

  void category(const std::string& interface, const std::string& value) const {
    // A failed assertion here returns from this helper only; the calling test is marked as failed
    // but carries on.
    ASSERT_TRUE(ks::write_value(ks::state_root(), "HKLM", std::string(ostrevane_winshim::firewall::kCategoryKey) + "/" + interface,
                                "Category", value));
  }
  // Record mode with the given tables (file name to content); calls() counts the tool's starts.
  void record_mode(const std::vector<std::pair<std::string, std::string>>& tables = {}) {
    record_ = sysroot_->record_mode(tables);
  }
  int calls() const { return sysroot_->recorded_calls(); }
  // Names the namespace itself, so the listing is of the home network's host side wherever the
  // calling code runs.
  std::string ruleset() const { return support::run_command("ip netns exec " + lan_->host_ns() + " nft -j list ruleset"); }
  std::vector<json> owned_rules() const {
    std::vector<json> found;
    // Each entry of the listing's array is an object with one key for its kind, such as table,
    // chain or rule. Only rules are looked at, and one without a comment reads as an empty text
    // that cannot match. A listing that is not JSON throws and fails the test.
    const json listed = json::parse(ruleset());
    for (const auto& object : listed["nftables"]) {
      if (object.contains("rule") && object["rule"].value("comment", "").starts_with(kName)) found.push_back(object["rule"]);
    }
    return found;
  }
  json persistent() const {
    const auto file = ostrevane_winshim::firewall::persistent_store(sysroot_->root());
    // A store that does not exist reads as an empty list, so a comparison with an empty array
    // accepts both a missing file and a file holding [].
    return fs::exists(file) ? json::parse(support::read_text(file)) : json::array();
  }
  // A rule at the head of the firewall's chain, as JSON (the nft command line would cut a comment
  // that holds a long program path).
  void plant(const std::string& local, const std::string& protocol, const std::string& comment) const {
    // One equality test on a packet field in nft's JSON form, for example ip daddr ==
    // 192.168.77.1.
    auto match = [](const std::string& p, const std::string& f, json right) {
      return json{{"match", {{"op", "=="}, {"left", {{"payload", {{"protocol", p}, {"field", f}}}}}, {"right", std::move(right)}}}};
    };
    // Source network, port and verdict are fixed; only the local address, the protocol and the
    // comment vary. A case can thus differ from the owned rule in one property, as the UDP case
    // does with an otherwise exact comment.
    const json rule = {{"family", "inet"}, {"table", "ostrevane"}, {"chain", "input"}, {"comment", comment},
                       {"expr", json::array({match("ip", "daddr", local),
                                             match("ip", "saddr", {{"prefix", {{"addr", "192.168.77.0"}, {"len", 24}}}}),
                                             match(protocol, "dport", 58443), {{"accept", nullptr}}})}};
    const auto file = sysroot_->scratch() / "plant.json";
    // insert, unlike add, places the rule at the head, ahead of the drop already in the chain.
    support::write_file(file, json{{"nftables", json::array({{{"insert", {{"rule", rule}}}}})}}.dump());
    ASSERT_EQ(lan_->run_in_host("nft -j -f " + file.string()), 0) << rule.dump();
  }
  // Whether the LAN side completes a TCP handshake with 192.168.77.1:58443.
  bool lan_connects() const {
    // Bash opens the connection through its /dev/tcp path. A dropped packet gets no answer, so the
    // timeout ends the attempt after 3 s with a non-zero status. A port without a listener also
    // counts as not connected, which is why tests that expect true bind one first.
    return lan_->run_in_lan("timeout 3 bash -c '</dev/tcp/192.168.77.1/58443' 2>/dev/null") == 0;
  }
  // Precondition: the single permit is free, since the result of try_acquire is dereferenced
  // unchecked. Changes in a row meet it because each hands its permit on and it is back once the
  // change is over.
  common::rt::Semaphore::Permit permit() { return std::move(*lock_.try_acquire()); }
  common::Result<fw::Status, fw::ChangeRefused> change(fw::Action action) {
    return run(fw::change_lan_permission(permit(), home_scope(), action));
  }

  std::unique_ptr<support::HomeLan> lan_;
  std::optional<support::WindowsSysroot> sysroot_;
  std::optional<support::InNamespace> inside_;
  fs::path record_;
  common::rt::Semaphore lock_{1};
};

TEST_F(LanFirewall, AllowOpensThePortWithOneOwnedRuleAndRemoveEmptiesBothStores) {
  // Created after SetUp entered the host's namespace, so it listens on the home network's address.
  // With a listener in place, a failed connection below is down to the firewall and not to a
  // closed port.
  common::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(58443);
  ::inet_pton(AF_INET, "192.168.77.1", &at.sin_addr);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  EXPECT_FALSE(lan_connects()) << "the default inbound block holds before the rule";

  auto allowed = change(fw::Action::Apply);
  ASSERT_TRUE(allowed);
  EXPECT_EQ(*allowed, (fw::Status{true, true, true}));
  // Acquiring succeeds only if the change gave its permit back. The permit taken here is a
  // temporary released at the end of the statement, so the next change() finds it free.
  EXPECT_TRUE(lock_.try_acquire()) << "the permit went with the change";
  const auto rules = owned_rules();
  ASSERT_EQ(rules.size(), 1u) << ruleset();
  // The whole comment is compared, since group, program and profile together decide whether a rule
  // counts as the host's own.
  EXPECT_EQ(rules[0]["comment"], std::string(kName) + "|Ostrevane Host Administration|" + self_exe() + "|Private|Block");
  EXPECT_EQ(persistent().size(), 1u);
  EXPECT_TRUE(lan_connects());

  // Already exact: the status read alone runs.
  record_mode();
  EXPECT_EQ(*change(fw::Action::Apply), (fw::Status{true, true, true}));
  EXPECT_EQ(calls(), 1);
  // The record folder goes before the real removal, so that the later count of one is about the
  // repeated removal alone.
  fs::remove_all(record_);

  auto removed = change(fw::Action::Remove);
  ASSERT_TRUE(removed);
  // The rule is gone, but the last flag stays true: it describes the network's profile, which the
  // removal does not touch.
  EXPECT_EQ(*removed, (fw::Status{false, false, true}));
  EXPECT_TRUE(owned_rules().empty()) << ruleset();
  EXPECT_EQ(persistent(), json::array());
  EXPECT_FALSE(lan_connects());

  // Nothing to remove: no change script runs.
  record_mode();
  EXPECT_EQ(*change(fw::Action::Remove), (fw::Status{false, false, true}));
  EXPECT_EQ(calls(), 1);
}

// A rule of the owned name that is not exactly ours, or two of them: refused before any change,
// by the permission change (its one 503) and by the worker run directly (the script's text).
TEST_F(LanFirewall, ForeignAndDoubledRulesAreRefusedWithTheRulesetUntouched) {
  const std::string exe = self_exe();
  // The planted comments share the owned name and differ in one part, so a refusal shows that this
  // part was compared.
  auto comment = [](const std::string& group, const std::string& program, const std::string& profile) {
    return std::string(kName) + "|" + group + "|" + program + "|" + profile + "|Block";
  };
  // The exact comment of an owned rule. The UDP case uses it to show that a right comment does not
  // make up for a wrong protocol; the doubled case uses it twice, so that only the number of rules
  // is at issue.
  const std::string owned = comment("Ostrevane Host Administration", exe, "Private");
  const std::string foreign = "Windows refused the firewall operation: The existing rule does not belong exclusively to "
                              "this Ostrevane installation. No rules were changed.";
  const std::string doubled = "Windows refused the firewall operation: The Ostrevane firewall rule name is not unique. No "
                              "rules were changed.";
  struct Planted {
    std::string local, protocol, comment;
  };
  struct Case {
    const char* what;
    std::vector<Planted> rules;
    std::string text;
  } cases[] = {
      {"another group", {{"192.168.77.1", "tcp", comment("Other", exe, "Private")}}, foreign},
      {"another program", {{"192.168.77.1", "tcp", comment("Ostrevane Host Administration", "/usr/bin/other", "Private")}}, foreign},
      {"UDP", {{"192.168.77.1", "udp", owned}}, foreign},
      {"the Public profile", {{"192.168.77.1", "tcp", comment("Ostrevane Host Administration", exe, "Public")}}, foreign},
      {"two of the owned name", {{"192.168.77.3", "tcp", owned}, {"192.168.77.4", "tcp", owned}}, doubled},
  };
  // One reading of the clock serves the deadlines and the workers' own idea of now, so slow cases
  // cannot run into an expired approval: 60 s ahead stays 60 s ahead.
  const auto now = unix_now();
  const fw::FirewallWorkerAction apply = ostrevane_host::command_line::WindowsFirewallApply{
      boost::asio::ip::make_address_v4("192.168.77.1"), boost::asio::ip::make_network_v4("192.168.77.0/24"), now + 60};
  const fw::FirewallWorkerAction remove = ostrevane_host::command_line::WindowsFirewallRemove{now + 60};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& rule : c.rules) plant(rule.local, rule.protocol, rule.comment);
    const std::string before = ruleset();
    // Removal is tried as well as apply: a rule that is not the host's own must be neither
    // replaced nor deleted.
    for (auto action : {fw::Action::Apply, fw::Action::Remove}) {
      auto changed = change(action);
      ASSERT_FALSE(changed);
      EXPECT_EQ(changed.error().status, 503u);
      EXPECT_EQ(changed.error().message, fw::kNotConfirmed);
    }
    // The permission change hides the cause behind one message, so the worker is called directly
    // to see which of the two refusals was reached.
    for (const auto& worker : {apply, remove}) {
      auto ran = fw::run_worker(worker, now);
      ASSERT_FALSE(ran);
      EXPECT_EQ(ran.error().full_text(), c.text);
    }
    // The listing is compared as text, so an added, lost, altered or reordered rule would show.
    EXPECT_EQ(ruleset(), before);
    EXPECT_EQ(persistent(), json::array());
    // Flushing the chain removes the planted rules but also the default block, so the block is
    // added again. Without this the next case would start with leftover rules or an open port.
    ASSERT_EQ(lan_->run_in_host("nft flush chain inet ostrevane input && nft add rule inet ostrevane input iifname != lo tcp dport 58443 drop"), 0);
  }
}

TEST_F(LanFirewall, APublicInterfaceIsRefusedBeforeAnyChangeAndTheApplyBodyNamesWhy) {
  // Replaces the Private value written by SetUp; the address and the network stay right, so the
  // profile is the only reason left for a refusal.
  category("home0", "Public");
  const std::string before = ruleset();
  record_mode();
  auto changed = change(fw::Action::Apply);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().status, 503u);
  EXPECT_EQ(calls(), 1) << "the status read alone";
  // Calling the worker directly gives the detailed reason, which the 503 above does not carry.
  auto worker = fw::run_worker(ostrevane_host::command_line::WindowsFirewallApply{
      boost::asio::ip::make_address_v4("192.168.77.1"), boost::asio::ip::make_network_v4("192.168.77.0/24"), unix_now()});
  ASSERT_FALSE(worker);
  EXPECT_EQ(worker.error().full_text(),
            "Windows refused the firewall operation: This address must belong to a Private Windows network with Windows "
            "Firewall enabled and local rules permitted. Ostrevane will not change your network profile or enable the "
            "firewall.");
  EXPECT_EQ(ruleset(), before);
}

// A reboot: the kernel's ruleset flushed and the default block back. The stand-in's boot step puts
// the saved rule back ahead of the block, and a second run adds no other; a store it cannot trust
// applies nothing at all.
TEST_F(LanFirewall, TheBootStepPutsTheSavedRuleBackOnceAndRefusesAStoreItCannotTrust) {
  // As in the first test, the listener makes lan_connects() depend on the firewall alone.
  common::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(58443);
  ::inet_pton(AF_INET, "192.168.77.1", &at.sin_addr);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  ASSERT_TRUE(change(fw::Action::Apply));
  const auto store = ostrevane_winshim::firewall::persistent_store(sysroot_->root());
  // Taken from a real apply, so each tampered store below differs from a good one only in what its
  // case changes.
  const std::string saved = support::read_text(store);
  const std::string comment = owned_rules().at(0)["comment"];
  // The flush comes first, because it would wipe the block too if the order were turned round. The
  // persistent store is left alone, as a file outlives a restart.
  auto reboot = [&] {
    ASSERT_EQ(lan_->run_in_host("nft flush ruleset"), 0);
    ASSERT_TRUE(lan_->block_administration_port());
  };
  // Starts the copy installed in the platform root, with SystemRoot naming that root. Each run
  // overwrites boot.out, so the text read afterwards belongs to the latest run.
  auto boot = [&] {
    return lan_->run_in_host("SystemRoot=" + sysroot_->root().string() + " " + sysroot_->powershell().string() +
                             " --firewall-boot >" + (sysroot_->scratch() / "boot.out").string() + " 2>&1");
  };
  reboot();
  EXPECT_FALSE(lan_connects());
  EXPECT_EQ(boot(), 0) << support::read_text(sysroot_->scratch() / "boot.out");
  EXPECT_EQ(boot(), 0) << support::read_text(sysroot_->scratch() / "boot.out");
  auto rules = owned_rules();
  // Still one rule after two boots: the second run recognized the rule the first had put back.
  ASSERT_EQ(rules.size(), 1u) << ruleset();
  EXPECT_EQ(rules[0]["comment"], comment);
  EXPECT_TRUE(lan_connects()) << "the rule stands ahead of the block";
  // The status read goes through the host's own check, so the restored rule counts as exact and
  // not merely as present.
  EXPECT_EQ(*run(fw::read_status(home_scope())), (fw::Status{true, true, true}));

  // Only the platform root's own program boots the firewall.
  EXPECT_NE(lan_->run_in_host("SystemRoot=" + sysroot_->root().string() + " " + support::winshim_executable() +
                              " --firewall-boot >/dev/null 2>&1"), 0);

  const std::string refused = "Windows firewall persistent store is not trusted: ";
  const auto elsewhere = sysroot_->scratch() / "elsewhere.json";
  // Each case rewrites the store and names the reason expected for it. The two-rules case joins
  // pieces of the saved text: with [R] saved, the first piece is R and the second is R], which
  // gives [R,R], valid JSON of the right kind but one entry too long.
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string reason;
  } cases[] = {
      {"a link to a saved rule", [&] { support::write_file(elsewhere, saved); fs::remove(store); fs::create_symlink(elsewhere, store); },
       "it is not a regular file"},
      {"another account's file", [&] { support::write_file(store, saved); ASSERT_EQ(::chown(store.c_str(), 65534, 65534), 0); },
       "it is not the system's own"},
      {"writable by others", [&] { support::write_file(store, saved); fs::permissions(store, fs::perms(0666)); },
       "it is not the system's own"},
      {"a folder another account owns",
       [&] { support::write_file(store, saved); ASSERT_EQ(::chown(store.parent_path().c_str(), 65534, 65534), 0); },
       "its folder is not the system's own"},
      {"not JSON", [&] { support::write_file(store, saved.substr(0, saved.size() / 2)); }, "it is not a list of at most one rule"},
      {"two rules", [&] { support::write_file(store, "[" + saved.substr(1, saved.size() - 2) + "," + saved.substr(1)); },
       "it is not a list of at most one rule"},
      {"a drop in its expressions",
       [&] {
         auto rule = json::parse(saved);
         // The last expression is the verdict, so this store would block what the saved rule let
         // through, while its comment still looks owned.
         rule[0]["expr"].back() = {{"drop", nullptr}};
         support::write_file(store, rule.dump());
       },
       "its rule is not the owned rule"},
      {"an extra expression",
       [&] {
         auto rule = json::parse(saved);
         // A counter changes nothing about which packets match, yet the rule is refused: the
         // expressions must be the expected ones and not just have the same effect.
         rule[0]["expr"].insert(rule[0]["expr"].begin(), json{{"counter", nullptr}});
         support::write_file(store, rule.dump());
       },
       "its rule is not the owned rule"},
      {"a foreign comment",
       [&] {
         auto rule = json::parse(saved);
         // Keeps the owned name but changes group and program, so the name by itself is not
         // enough.
         rule[0]["comment"] = std::string(kName) + "|Other|/usr/bin/other|Private|Block";
         support::write_file(store, rule.dump());
       },
       "its rule is not the owned rule"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Before the store is altered, the ruleset is brought back to the bare block; otherwise a rule
    // left from an earlier boot could hide that nothing was applied.
    reboot();
    c.make();
    const std::string before = ruleset();
    EXPECT_EQ(boot(), 1);
    const std::string said = support::read_text(sysroot_->scratch() / "boot.out");
    // The reason is checked right behind the common prefix, so a store refused for a different
    // reason than the case intends fails the test.
    EXPECT_TRUE(said.starts_with(refused + c.reason)) << said;
    EXPECT_NE(said.find("nothing was applied"), std::string::npos) << said;
    EXPECT_EQ(ruleset(), before);
    // The next case has to start clean: writing over a leftover link would follow it, and an
    // existing file would keep its foreign owner or wide permissions. Removing a link leaves its
    // target alone.
    fs::remove(store);
    // Without this the cases after the foreign folder would be refused for the folder and never
    // reach their own reason.
    ASSERT_EQ(::chown(store.parent_path().c_str(), 0, 0), 0);
  }
}

// The worker re-checks what an unprivileged caller gave it before any firewall call.
TEST_F(LanFirewall, TheWorkerChecksItsDeadlineAndScopeBeforeAnyScript) {
  // The same now is passed to each worker call, so the limits are exact however long the test
  // runs.
  const auto now = unix_now();
  auto apply = [](const char* address, const char* network, std::uint64_t deadline) {
    return fw::FirewallWorkerAction{ostrevane_host::command_line::WindowsFirewallApply{
        boost::asio::ip::make_address_v4(address), boost::asio::ip::make_network_v4(network), deadline}};
  };
  const std::string invalid = "the administrator approval deadline is invalid";
  const std::string expired = "the administrator approval expired; start again from Ostrevane administration";
  const std::string scope = "LAN access requires this host's private IPv4 address inside a private subnet";
  struct Case {
    const char* what;
    fw::FirewallWorkerAction action;
    std::string text;
  } cases[] = {
      {"91 s ahead", apply("192.168.77.1", "192.168.77.0/24", now + 91), invalid},
      {"one second late", apply("192.168.77.1", "192.168.77.0/24", now - 1), expired},
      {"remove 91 s ahead", ostrevane_host::command_line::WindowsFirewallRemove{now + 91}, invalid},
      {"outside the network", apply("10.0.0.5", "192.168.77.0/24", now + 10), scope},
      {"the network address", apply("192.168.77.0", "192.168.77.0/24", now + 10), scope},
      {"a /31", apply("192.168.77.1", "192.168.77.0/31", now + 10), scope},
      {"10.0.0.5 in 10.0.0.0/7", apply("10.0.0.5", "10.0.0.0/7", now + 10), scope},
      {"172.32.0.5", apply("172.32.0.5", "172.32.0.0/24", now + 10), scope},
  };
  // Needed for the count of zero below, which shows that the refusals came before any tool was
  // started.
  record_mode();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ran = fw::run_worker(c.action, now);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().full_text(), c.text);
  }
  EXPECT_EQ(calls(), 0);
  EXPECT_TRUE(owned_rules().empty());

  // Exactly 90 s ahead and exactly now pass; host bits set in the network are cleared.
  ASSERT_TRUE(fw::run_worker(apply("192.168.77.1", "192.168.77.1/24", now + 90), now));
  auto rules = owned_rules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_NE(rules[0].dump().find(R"({"prefix":{"addr":"192.168.77.0","len":24}})"), std::string::npos) << rules[0].dump();
  // A deadline equal to now is still accepted; one second earlier was refused as expired above.
  ASSERT_TRUE(fw::run_worker(ostrevane_host::command_line::WindowsFirewallRemove{now}, now));
  EXPECT_TRUE(owned_rules().empty());
}

// The real executable's worker mode: its exit status and its error line.
TEST_F(LanFirewall, TheWindowsFirewallModeAppliesAndRefusesWithExitStatusOne) {
  const std::vector<std::string> env = {"ProgramData=" + sysroot_->scratch().string()};
  // The executable is a separate process, so it is started inside the host's namespace explicitly.
  const std::string wrapper = "ip netns exec " + lan_->host_ns();
  const auto now = unix_now();
  // Here the executable reads the clock itself, so the distances leave room for a slow start: 120
  // s ahead is still beyond the 90 s limit many seconds later, and the 60 s used below stays
  // within it.
  auto late = ostrevane_host_test::run_host({"windows-firewall", "apply", "--address", "192.168.77.1", "--allowed-network",
                                             "192.168.77.0/24", "--approval-deadline", std::to_string(now + 120)},
                                            env, {}, wrapper);
  EXPECT_EQ(late.status, 1);
  EXPECT_NE(late.err.find("Ostrevane could not complete this action: the administrator approval deadline is invalid"),
            std::string::npos)
      << late.err;
  auto applied = ostrevane_host_test::run_host({"windows-firewall", "apply", "--address", "192.168.77.1", "--allowed-network",
                                                "192.168.77.9/24", "--approval-deadline", std::to_string(now + 60)},
                                               env, {}, wrapper);
  ASSERT_EQ(applied.status, 0) << applied.err;
  auto rules = owned_rules();
  ASSERT_EQ(rules.size(), 1u);
  // The rule names the program that made the change, here the host executable and not this test
  // program.
  EXPECT_NE(rules[0].dump().find(support::host_executable()), std::string::npos) << rules[0].dump();
  EXPECT_NE(rules[0].dump().find(R"("addr":"192.168.77.0","len":24)"), std::string::npos) << rules[0].dump();
  auto removed = ostrevane_host_test::run_host({"windows-firewall", "remove", "--approval-deadline", std::to_string(now + 60)},
                                               env, {}, wrapper);
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_TRUE(owned_rules().empty());
}

// What a script answers that the host must not believe, and a script that never ends.
TEST_F(LanFirewall, UntrustworthyAnswersFailAndLeaveNoProcessBehind) {
  const std::string invalid = "Windows returned invalid firewall status";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> tables;
    std::string prefix;
  } cases[] = {
      {"a repeated key", {{"output", R"(powershell.exe {"exists":true,"exists":false,"matches":true,"private_profile_active":true})"}}, invalid},
      {"text after the object", {{"output", R"(powershell.exe {"exists":true,"matches":true,"private_profile_active":true} x)"}}, invalid},
      {"a missing key", {{"output", R"(powershell.exe {"exists":true,"matches":true})"}}, invalid},
      {"a flood", {{"flood", "powershell.exe 16385"}}, "Windows firewall response exceeds its safety limit"},
      {"output not UTF-8", {{"output", "powershell.exe \xff"}}, "Windows firewall response is not UTF-8"},
      {"a thrown text", {{"code", "powershell.exe 1"}, {"errors", "powershell.exe  boom \\n"}}, "Windows refused the firewall operation: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    record_mode(c.tables);
    auto status = run(fw::read_status(home_scope()));
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().full_text().starts_with(c.prefix)) << status.error().full_text();
    // Checked after each failure, since an answer rejected early, such as the flood, must not
    // leave the tool running behind the error.
    EXPECT_EQ(tools_running(sysroot_->root()), std::vector<std::string>{});
  }
  // An extra key is read over.
  record_mode({{"output", R"(powershell.exe {"exists":false,"extra":1,"matches":false,"private_profile_active":true})"}});
  EXPECT_EQ(*run(fw::read_status(home_scope())), (fw::Status{false, false, true}));

  // The tool would sleep for 30 s while the call below allows 1 s, so the deadline is what ends
  // it.
  record_mode({{"sleep", "powershell.exe 30"}});
  auto script = fw::build_rule_script(home_scope(), fw::Body::Status);
  ASSERT_TRUE(script);
  auto slow = run(fw::run_firewall_script(*script, 1s));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().full_text(), "Windows firewall operation exceeded its deadline; check its status");
  // This runs long before the 30 s are over, so a tool that had merely been given up on, and not
  // stopped, would still be listed.
  EXPECT_EQ(tools_running(sysroot_->root()), std::vector<std::string>{});
}

// The stand-in carries out only the host's own texts: a body changed by one byte, or a scope that
// is not the host's form, runs nothing.
TEST_F(LanFirewall, AScriptThatIsNotExactlyTheHostsRunsNothing) {
  auto script = fw::build_rule_script(home_scope(), fw::Body::Apply);
  ASSERT_TRUE(script);
  std::string spoofed_scope = *script;
  // The quoted scope is 28 characters long: 12 for the address, 1 for the slash, 13 for the mask
  // and 2 quotes. Its replacement widens the mask from /24 to /16. If the text were not in the
  // script, replace would throw and the test would fail instead of passing on an unchanged script.
  spoofed_scope.replace(spoofed_scope.find("'192.168.77.0/255.255.255.0'"), 28, "'192.168.77.0/255.255.0.0'");
  const std::string before = ruleset();
  // One text adds a command after a good script, the other keeps the body and alters only the
  // scope. Both must get the same refusal.
  for (const auto& text : {*script + "\nRemove-Item C:\\", spoofed_scope}) {
    auto ran = run(fw::run_firewall_script(text, 30s));
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().full_text(), "Windows refused the firewall operation: this script is not one the Windows tool stand-in knows");
  }
  EXPECT_EQ(ruleset(), before);
}

// Elevation without root: the stand-in's pkexec records what it was given.
class Elevation : public ::testing::Test {
 protected:
  static constexpr uid_t kNobody = 65534;
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to another account needs root";
    sysroot_.emplace();
    sysroot_->install_winshim();
    // Opens each folder from the tool up to and including the scratch folder, so that nobody can
    // reach the tool. The walk relies on the tool lying below the scratch folder; that is what
    // makes it end.
    for (fs::path p = sysroot_->powershell().parent_path(); p != sysroot_->scratch().parent_path(); p = p.parent_path()) {
      fs::permissions(p, fs::perms(0755));
    }
    record_ = sysroot_->record_mode();
  }
  void pkexec_exits(int code) const {
    // Quoting "$@" writes each argument on a line of its own, with spaces inside an argument kept.
    // The file is overwritten at each start, so it shows the latest request only.
    support::write_file(record_ / "pkexec", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + (record_ / "argv").string() +
                                                "\nexit " + std::to_string(code) + "\n");
    fs::permissions(record_ / "pkexec", fs::perms(0755));
    ASSERT_EQ(::chown(record_.c_str(), kNobody, kNobody), 0);
  }
  // The elevated apply run by this program as nobody; its error text ("" on success).
  std::string apply_as_nobody() const {
    return as_nobody([] {
      auto changed = run(fw::elevated_firewall_change(fw::Action::Apply, home_scope()));
      return changed ? std::string() : changed.error().full_text();
    });
  }
  // The permission change run as nobody: the state answered, or the refusal's status and text.
  std::string change_as_nobody(fw::Action action) const {
    return as_nobody([action] {
      // A fresh lock in the child, so its permit is free at each call and nothing is shared with
      // the test process.
      common::rt::Semaphore lock(1);
      auto changed = run(fw::change_lan_permission(std::move(*lock.try_acquire()), home_scope(), action));
      if (!changed) return std::to_string(changed.error().status) + " " + std::string(changed.error().message);
      return fmt::format("{} {} {}", changed->exists, changed->matches, changed->private_profile_active);
    });
  }
  // `work` in a child of this program that runs as nobody; what it said.
  std::string as_nobody(const std::function<std::string()>& work) const {
    int pipe[2];
    EXPECT_EQ(::pipe(pipe), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe[0]);
      // Sent if the account switch fails, so that the expected text does not match and the test
      // fails instead of running the work as root.
      std::string said = "cannot become nobody";
      // The group must change first: once the user is nobody, the right to change groups is gone.
      // Real, effective and saved ids are all set, which leaves no way back to root.
      if (::setresgid(kNobody, kNobody, kNobody) == 0 && ::setresuid(kNobody, kNobody, kNobody) == 0) {
        ::prctl(PR_SET_DUMPABLE, 1);  // so that /proc/self/exe names this program
        said = work();
      }
      (void)!::write(pipe[1], said.data(), said.size());
      ::_exit(0);
    }
    ::close(pipe[1]);
    std::string said;
    char buffer[4096];
    // Reads until the end of the pipe, which is seen only because the parent has closed its own
    // write end. Reading comes before waiting, so a long answer cannot block the child on a full
    // pipe while the parent waits for it.
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return said;
  }
  std::optional<support::WindowsSysroot> sysroot_;
  fs::path record_;
};

TEST_F(Elevation, WithoutRootTheWorkerGoesThroughPkexecWithItsDeadlineWithinTheWindow) {
  pkexec_exits(0);
  // Taken before the child starts, which makes it a lower bound for the time at which the deadline
  // was composed.
  const auto before = unix_now();
  EXPECT_EQ(apply_as_nobody(), "");
  const auto argv = support::read_text(record_ / "argv");
  const std::string head = self_exe() +
                           "\nwindows-firewall\napply\n--address\n192.168.77.1\n--allowed-network\n192.168.77.0/24\n"
                           "--approval-deadline\n";
  ASSERT_TRUE(argv.starts_with(head)) << argv;
  // What follows the fixed head is the deadline and a line break; the conversion stops at the
  // break.
  const auto deadline = std::stoull(argv.substr(head.size()));
  // With before at 1000 and the deadline composed at 1001, it is 1091: at least 1090 here, and for
  // a clock now at 1002 it is 89 s away, within the limit of 90 below.
  EXPECT_GE(deadline, before + 90);
  EXPECT_LE(deadline - unix_now(), 90u);
}

// Without root the kernel's ruleset cannot be read at all: a change does not stop at that read
// but asks for approval at once, and answers what the approved worker confirmed; a refused prompt
// is the one 503.
TEST_F(Elevation, WithoutRootAChangeAsksForApprovalAtOnceAndAnswersWhatTheWorkerConfirmed) {
  pkexec_exits(0);
  EXPECT_EQ(change_as_nobody(fw::Action::Apply), "true true true");
  const std::string argv = support::read_text(record_ / "argv");
  EXPECT_TRUE(argv.starts_with(self_exe() + "\nwindows-firewall\napply\n--address\n192.168.77.1\n--allowed-network\n"
                                            "192.168.77.0/24\n--approval-deadline\n"))
      << argv;
  // All three flags are false, unlike the removal as root, where the profile flag stayed true: an
  // exit status confirms the removal but says nothing about the profile.
  EXPECT_EQ(change_as_nobody(fw::Action::Remove), "false false false");
  EXPECT_TRUE(support::read_text(record_ / "argv").starts_with(self_exe() + "\nwindows-firewall\nremove\n--approval-deadline\n"));
  // Only the exit code differs from the approved runs, so the refusal follows from that alone.
  pkexec_exits(126);
  EXPECT_EQ(change_as_nobody(fw::Action::Apply), "503 " + std::string(fw::kNotConfirmed));
}

TEST_F(Elevation, ARefusedPromptIsTheCanceledOrFailedText) {
  pkexec_exits(126);
  // The error keeps its layers, outermost first: the elevation step, the refused operation, then
  // the script's own text. The same exit code shrinks to one 503 when it passes through the
  // permission change.
  EXPECT_EQ(apply_as_nobody(),
            "administrator approval was canceled or the firewall change failed: Windows refused the firewall operation: "
            "Ostrevane could not apply the firewall change. Review its current status before trying again.");
}

// The relaunch as composed reaches pkexec with an apostrophe in the path and the argument text
// whole (the stand-in's RunAs does not look at the caller's rights).
TEST_F(Elevation, AnExecutablePathWithAnApostropheReachesPkexecIntact) {
  pkexec_exits(0);
  // This test runs the script as root itself, so the folder pkexec_exits() gave to nobody goes
  // back to root.
  ASSERT_EQ(::chown(record_.c_str(), 0, 0), 0);
  // The path holds a plain apostrophe, a space and the typographic apostrophe U+2019, which
  // PowerShell also accepts as a single quote. Each could end or split a quoted path that was not
  // escaped.
  const std::string program = "/opt/it's \xE2\x80\x99here/ostrevane-host";
  auto ran = run(fw::run_firewall_script(fw::run_as_script(program, "windows-firewall remove --approval-deadline 7"), 30s));
  ASSERT_TRUE(ran) << ran.error().full_text();
  // The path arrives as one argument despite its space, while the argument text, passed as a
  // single string, arrives split into its words.
  EXPECT_EQ(support::read_text(record_ / "argv"), program + "\nwindows-firewall\nremove\n--approval-deadline\n7\n");
}

}  // namespace ostrevane_host_windows_firewall_test
