// The native network scripts: their composed texts, and what the real stand-in does with them
// through the runner, each run in a network namespace of its own with a real TUN link, real
// addresses and routes, real nftables rules and the real key store.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/unique_fd.h"
#include "mesh_vpn/kernel_gateway/windows/libraries.h"
#include "mesh_vpn/kernel_gateway/windows/powershell.h"
#include "mesh_vpn/kernel_gateway/windows/process.h"
#include "mesh_vpn/kernel_gateway/windows/scripts.h"
#include "mesh_vpn/kernel_gateway/windows/stale_lease.h"
#include "platform/key_store.h"
#include "support/child_process.h"
#include "support/paths.h"
#include "support/windows_sysroot.h"

namespace kernel_gateway_network_scripts_test {

namespace fs = std::filesystem;
namespace windows = mesh_vpn::kernel_gateway::windows;
namespace powershell = windows::powershell;
namespace scripts = windows::scripts;
namespace ks = platform::key_store;
using nlohmann::json;
using mesh_vpn::VpnError;

// Other constants follow from this identifier: the link name below and the upper-case device path
// that the journal test expects. They have to change together.
constexpr std::string_view kId = "3f2a9c4e-1b7d-4e8a-9c0f-5d6e7a8b9c01";
constexpr std::string_view kTunnel = "home";
// Relative to the HKLM hive. The key store keeps keys as directories, so the same text serves as a
// key name and as a path.
constexpr std::string_view kJournal = "SOFTWARE/Ostrevane/NativeForwarding";
const std::string kAdapterName = std::string(kTunnel) + "-" + std::string(kId);
// "vtl" and the first 12 hex digits of kId without the hyphen: 3f2a9c4e and 1b7d. That is 3 + 12 =
// 15 characters, the longest name Linux allows for a link (IFNAMSIZ is 16 with the final NUL).
const std::string kIfname = "vtl3f2a9c4e1b7d";

template <typename T>
T run_to_end(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  // The future carries the result or the exception out of the coroutine. It is ready when run()
  // returns, so the get() below does not block.
  auto done = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  io.run();
  return done.get();
}

// "ok", or the script's failure line.
std::string outcome(const common::Result<std::string, VpnError>& r) {
  // The script's output is dropped: these tests judge a run by its failure line and by what it
  // changed in the system.
  if (r) return "ok";
  const auto* windows_error = r.error().kernel_forwarding_error();
  return windows_error ? windows_error->detail : "other: " + r.error().text();
}

// A script that could not be composed is reported under its own prefix and nothing is started. An
// input that is present but empty still goes through run_with_input, which differs from no input
// at all.
std::string run(const common::Result<std::string, VpnError>& script, std::optional<std::string> input = std::nullopt) {
  if (!script) return "compose: " + script.error().text();
  windows::process::NetworkScriptRunner runner;
  return outcome(input ? run_to_end(runner.run_with_input(*script, *input)) : run_to_end(runner.run(*script)));
}

// The shell's standard output (the command runs in the calling thread's namespace).
std::string shell(const std::string& command) {
  // The exit status is dropped and the error stream is not captured, so a failed command looks
  // like an empty answer. Callers that need the status echo it or use std::system.
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    ::pclose(pipe);
  }
  return out;
}

// The 1-based line of the first line of `script` that contains `needle`.
int line_of(const std::string& script, std::string_view needle) {
  const std::size_t at = script.find(needle);
  return at == std::string::npos ? -1 : 1 + static_cast<int>(std::count(script.begin(), script.begin() + static_cast<long>(at), '\n'));
}

// The failure line the guard writes.
std::string failure(std::string_view label, std::string_view message, std::string_view function, int line,
                    std::string_view type = "System.Management.Automation.RuntimeException") {
  return std::string(label) + ": " + std::string(message) + " [" + std::string(function) + " line " + std::to_string(line) + " " +
         std::string(type) + "]";
}

// Runs `work` on a thread of its own in a new network namespace (its children start there too).
void in_namespace(const std::function<void()>& work) {
  // unshare moves the calling thread alone into the new namespace, so a thread of its own leaves
  // the test's main thread where it was. Processes started from `work` inherit the namespace. An
  // ASSERT inside `work` ends just `work`; the test goes on after the join.
  std::thread thread([&] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "a network namespace";
    // In a new namespace the loopback link exists but is down.
    shell("ip link set lo up");
    work();
  });
  thread.join();
}

// The owned adapter as the owned tunnel creates it: a TUN link named "vtl" and 12 hex digits of
// the identifier, the adapter name as its alias, up, held open.
struct Tunnel {
  // Owns the link's life: a TUN link that was not made persistent disappears when its last
  // descriptor closes. Tests reset it when the link has to be gone.
  common::UniqueFd fd;
  std::uint32_t index = 0;
};
Tunnel make_tunnel(const std::string& alias = kAdapterName) {
  Tunnel t;
  // Close-on-exec keeps the scripts' processes from holding the link open beyond this struct.
  t.fd = common::UniqueFd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  // The structure is zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays
  // NUL-terminated even at its full 15 characters.
  std::strncpy(request.ifr_name, kIfname.c_str(), IFNAMSIZ - 1);
  EXPECT_EQ(::ioctl(t.fd.get(), TUNSETIFF, &request), 0);
  // The alias is put between single quotes for the shell, so it must not contain one itself.
  shell("ip link set dev " + kIfname + " alias '" + alias + "' up");
  // Gives 0 if the link could not be made.
  t.index = ::if_nametoindex(kIfname.c_str());
  return t;
}

class NativeScripts : public ::testing::Test {
 protected:
  std::optional<support::WindowsSysroot> sysroot;
  struct sigaction old_pipe {};

  void SetUp() override {
    // The skip returns before sysroot is set; the path helpers below dereference it and are meant
    // for test bodies, which do not run then.
    if (::geteuid() != 0) GTEST_SKIP() << "the key store and network namespaces need root";
    sysroot.emplace();
    sysroot->install_winshim();
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old_pipe);
  }
  void TearDown() override {
    // SIGPIPE is put back just where SetUp got far enough to replace it.
    if (sysroot) ::sigaction(SIGPIPE, &old_pipe, nullptr);
  }

  fs::path state_root() const { return ks::state_root(); }
  fs::path journal_dir() const { return state_root() / "registry/HKLM" / kJournal; }
  fs::path lease_dir(std::string_view id = kId) const { return journal_dir() / std::string(id); }
  fs::path task_file(std::string_view id = kId) const { return sysroot->system() / "Tasks" / ("Ostrevane-" + std::string(id)); }

  // The stored text is the type, a line break and the data, as in "REG_SZ\nActive". A missing
  // value and a failed read both give nullopt.
  std::optional<std::string> value(std::string_view name) const {
    auto v = ks::read_value(state_root(), "HKLM", std::string(kJournal) + "/" + std::string(kId), name, 65'536);
    return v ? *v : std::nullopt;
  }
  void write_value(std::string_view id, std::string_view name, std::string_view type, std::string_view text) const {
    ASSERT_TRUE(ks::write_value(state_root(), "HKLM", std::string(kJournal) + "/" + std::string(id), name,
                                std::string(type) + "\n" + std::string(text)));
  }
  // A journal entry as Acquire writes it (13 values; 11 for the legacy form, 12 with `skip`).
  void write_lease(std::string_view id, std::uint32_t owner, std::string_view state, bool legacy = false,
                   std::string_view skip = "") const {
    const std::string i(id);
    // Written straight into the key store, without the lock, the boot task or the system changes
    // of a real Acquire. That lets a test set up an entry whose owner, state or shape Acquire
    // itself would not leave.
    std::vector<std::array<std::string, 3>> values = {
        {"AdapterName", "REG_SZ", std::string(kTunnel) + "-" + i}, {"AdapterGuid", "REG_SZ", i},
        {"AdapterPnp", "REG_SZ", ""}, {"NatName", "REG_SZ", "Ostrevane-NativeForwarding-" + i},
        {"Prefix", "REG_SZ", "10.77.0.0/24"}, {"OwnerCreatedTicks", "REG_SZ", "638000000000000000"},
        {"OwnerPid", "REG_DWORD", std::to_string(owner)}, {"InterfaceIndex", "REG_DWORD", "0"},
        {"ForwardingBefore", "REG_DWORD", "0"}, {"State", "REG_SZ", std::string(state)},
        {"TaskArguments", "REG_SZ", "-NoLogo -NoProfile -NonInteractive -EncodedCommand QUJD"}};
    // An entry without these two values is the legacy form (13 - 2 = 11), which recovery takes for
    // one with a NAT object to remove.
    if (!legacy) {
      values.push_back({"Backend", "REG_SZ", "AdapterOnly"});
      values.push_back({"AdapterLuid", "REG_SZ", ""});
    }
    for (const auto& [name, type, text] : values) {
      // Leaving out one named value gives a partial entry, 13 - 1 = 12.
      if (name != skip) write_value(id, name, type, text);
    }
  }

  // The cleanup command that Acquire takes on its input: the lease's encoded owner-checked
  // Release script, the boot task's command.
  std::string cleanup_command(std::string_view id = kId) const {
    // `true` asks for the variant with the owner check. Composing and encoding are repeatable, so
    // the result can be compared with the journal's task arguments character by character.
    auto release = scripts::release(std::string(id), true);
    return *powershell::encoded_command(*release);
  }
  std::string acquire(std::uint32_t owner) const {
    return run(scripts::acquire(kTunnel, std::string(kId), owner, kAdapterName), cleanup_command());
  }
  // A process that runs until `end`: the owner of a lease that is to outlive it.
  struct Owner {
    // The fork happens in the member's initialiser, so the constructor body runs in both
    // processes. The child waits there and leaves through _exit, without running the test
    // program's destructors or exit handlers.
    pid_t pid = ::fork();
    Owner() {
      if (pid == 0) {
        ::pause();
        ::_exit(0);
      }
    }
    void end() {
      // Makes end() repeatable, which the destructor needs after an explicit call. It also keeps a
      // failed fork's -1 away from kill, where -1 addresses every process the caller may signal.
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      // Collecting the child matters: until then it would remain as a zombie and its pid would
      // still exist for an owner check.
      int status = 0;
      ::waitpid(pid, &status, 0);
      // Marks the process as ended, so the destructor neither signals nor waits for a pid that may
      // belong to another process by then.
      pid = -1;
    }
    ~Owner() { end(); }
  };
  // The pid of a process that has exited (and been collected).
  static std::uint32_t exited_pid() {
    // The child is collected before its pid is returned, so the number belongs to no process left
    // over from here.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return static_cast<std::uint32_t>(child);
  }
};

// Replaces the Base64 of each trusted path in a composed script with its name.
std::string with_named_paths(std::string script, const support::WindowsSysroot& sysroot) {
  // The scripts carry resolved paths, so the directory is resolved here before its Base64 is
  // compared.
  const fs::path system = fs::canonical(sysroot.system());
  const std::pair<std::string, std::string> paths[] = {
      {fs::read_symlink("/proc/self/exe").string(), "<host executable>"},
      {(system / "WindowsPowerShell/v1.0/powershell.exe").string(), "<powershell.exe>"},
      {(system / "pnputil.exe").string(), "<pnputil.exe>"},
      {(system.parent_path() / "OstrevaneNative").string(), "<native runtime>"},
      {(system / "WindowsPowerShell/v1.0/Modules").string(), "<modules>"},
      {system.string(), "<system directory>"},
  };
  for (const auto& [path, name] : paths) {
    // The whole expression is searched, with its fixed head and tail. The system directory
    // therefore does not match inside the longer paths that begin with it, and the order of the
    // pairs does not matter.
    const std::string expression = powershell::utf8_text_argument(path);
    // Ends because a replacement holds no Base64 expression, so each round leaves one match fewer.
    for (std::size_t at; (at = script.find(expression)) != std::string::npos;) script.replace(at, expression.size(), name);
  }
  return script;
}

// With OSTREVANE_UPDATE_GOLDEN set the files are written anew (review the difference).
TEST_F(NativeScripts, GoldenTextsOfPreflightAcquireAndRelease) {
  // The scripts are composed and not run. That is why a fixed owner pid will do, and it keeps the
  // acquire text the same from run to run.
  const std::pair<const char*, common::Result<std::string, VpnError>> cases[] = {
      {"preflight", scripts::preflight(kTunnel)},
      {"acquire", scripts::acquire(kTunnel, std::string(kId), 4242, kAdapterName)},
      {"release_owner_check", scripts::release(std::string(kId), true)},
      {"release", scripts::release(std::string(kId), false)},
  };
  for (const auto& [name, script] : cases) {
    ASSERT_TRUE(script) << name << ": " << script.error().text();
    const fs::path golden = fs::path(support::source_dir()) / "tests/data/native_scripts" / (std::string(name) + ".ps1");
    // Paths differ from machine to machine and with each test root; named placeholders keep the
    // golden files comparable.
    const std::string actual = with_named_paths(*script, *sysroot);
    if (std::getenv("OSTREVANE_UPDATE_GOLDEN") != nullptr) {
      // The temporary stream is closed at the end of this statement, so the read below sees the
      // complete new file. In this mode the comparison passes as a matter of course.
      std::ofstream(golden, std::ios::binary) << actual;
    }
    std::ifstream in(golden, std::ios::binary);
    // An absent golden file reads as empty and fails the comparison.
    const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(actual, expected) << name;
  }
}

TEST_F(NativeScripts, OutsideTextAppearsOnlyAsBase64) {
  // Each text would do harm or break the script if pasted as code: quotes, a command substitution,
  // line breaks, characters beyond ASCII.
  const std::string hostile[] = {"it's \"quoted\"", "$(Remove-Item -Recurse C:\\)", "line one\nline two\r\n", "Heimnetz-Büro-家"};
  for (const auto& text : hostile) {
    auto script = scripts::preflight(text);
    ASSERT_TRUE(script);
    const std::string expression = powershell::utf8_text_argument(text);
    EXPECT_NE(script->find("Assert-Available (" + expression + ")"), std::string::npos) << text;
    EXPECT_EQ(script->find(text), std::string::npos) << text;
    // The unsigned type matters: where char is signed, a byte from 0x80 up would be negative and
    // pass the comparison.
    for (unsigned char c : *script) EXPECT_LT(c, 0x80) << text;  // no byte of the non-ASCII text
    // Cuts the fixed head and tail off the expression, which leaves the Base64 alone to be decoded
    // and compared with the text.
    auto decoded = common::base64::decode(
        expression.substr(windows::libraries::kTextHead.size(),
                          expression.size() - windows::libraries::kTextHead.size() - windows::libraries::kTextTail.size()),
        common::base64::kStandard);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), text);
  }
}

TEST_F(NativeScripts, AScriptOneByteOffTheFixedTextsRunsNothing) {
  in_namespace([&] {
    auto script = scripts::stale_recovery();
    ASSERT_TRUE(script);
    // An entry whose owner has exited is what this script would clear away if it ran, so its
    // survival shows that nothing did.
    write_lease(kId, exited_pid(), "Prepared");
    std::string changed = *script;
    // Six characters replace six, "Native" by "Naxive", so the length stays the same and one byte
    // differs. If the sentence ever leaves the script, find gives npos and replace throws, so the
    // test cannot pass by changing nothing.
    changed.replace(changed.find("Native forwarding registry has more than one owner."), 6, "Naxive");
    EXPECT_EQ(run(changed), "Windows management bootstrap failed: this script is not one the Windows management stand-in knows");
    EXPECT_TRUE(fs::exists(lease_dir())) << "nothing ran";
  });
}

TEST_F(NativeScripts, AcquireCaptureActivateThenReleaseLeavesTheMachineAsBefore) {
  in_namespace([&] {
    // Taken before the tunnel exists, since the release has to lead back to the state without the
    // link.
    const std::string ruleset_before = shell("nft -j list ruleset");
    const std::string addresses_before = shell("ip -j addr");
    const std::string routes_before = shell("ip -j route; ip -j -6 route");
    auto tunnel = make_tunnel();
    ASSERT_GT(tunnel.index, 0u);

    // The steps build on each other: Acquire writes the entry as Prepared, capture takes in the
    // adapter by its index, activate adds addresses and rules and sets Active. The owner is this
    // live process, so the lease is not stale at any point.
    ASSERT_EQ(acquire(static_cast<std::uint32_t>(::getpid())), "ok");
    EXPECT_EQ(value("State"), "REG_SZ\nPrepared");
    ASSERT_EQ(run(scripts::capture(std::string(kId), tunnel.index)), "ok");
    ASSERT_EQ(run(scripts::activate(std::string(kId), tunnel.index)), "ok");

    // Addresses usable at once, with their connected routes; nothing forwarded.
    const json addresses = json::parse(shell("ip -j addr show dev " + kIfname));
    std::set<std::string> found;
    for (const auto& a : addresses[0]["addr_info"]) {
      // The kernel may give the link a link-local IPv6 address by itself; it is not one of the
      // lease's.
      if (a["scope"] == "link") continue;
      found.insert(a["local"].get<std::string>() + "/" + std::to_string(a["prefixlen"].get<int>()));
      // An IPv6 address is tentative until duplicate address detection is over, and cannot be used
      // as a source before that.
      EXPECT_FALSE(a.contains("tentative")) << a.dump();
    }
    EXPECT_EQ(found, (std::set<std::string>{"10.77.0.1/24", "fd77:a7c1:5e3b::1/64"}));
    EXPECT_NE(shell("ip -j route show dev " + kIfname).find("\"dst\":\"10.77.0.0/24\""), std::string::npos);
    EXPECT_NE(shell("ip -j -6 route show dev " + kIfname).find("\"dst\":\"fd77:a7c1:5e3b::/64\""), std::string::npos);
    for (const char* family : {"ipv4", "ipv6"}) {
      std::ifstream in("/proc/sys/net/" + std::string(family) + "/conf/" + kIfname + "/forwarding");
      std::string v;
      in >> v;
      EXPECT_EQ(v, "0") << family;
    }

    // Exactly the three owned rules, in the owned group, scoped to the adapter.
    const json table = json::parse(shell("nft -j list table inet ostrevane_tun"));
    // A multiset, so that a rule added twice shows as four entries and not as three.
    std::multiset<std::string> rules;
    for (const auto& object : table["nftables"]) {
      // The array mixes metadata, tables, chains and rules. The JSON value is const, and its
      // operator[] requires the key to exist, so contains() has to come first.
      if (!object.contains("rule") || !object["rule"].contains("comment")) continue;
      rules.insert(object["rule"]["comment"].get<std::string>());
      EXPECT_EQ(object["rule"]["chain"], "Ostrevane owned TUN host access");
    }
    const std::string prefix = "Ostrevane-TUN-" + std::string(kId);
    EXPECT_EQ(rules, (std::multiset<std::string>{prefix + "-TCP", prefix + "-UDP", prefix + "-ICMPv4"}));

    // The journal: 13 typed values, Active, the task arguments of the boot task.
    std::vector<std::string> names;
    // The store keeps one file for each value, so counting the files also finds a value that the
    // type list below does not name.
    for (const auto& entry : fs::directory_iterator(lease_dir())) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names.size(), 13u);
    const std::pair<const char*, const char*> types[] = {
        {"Backend", "REG_SZ"}, {"AdapterLuid", "REG_SZ"}, {"AdapterName", "REG_SZ"}, {"AdapterGuid", "REG_SZ"},
        {"AdapterPnp", "REG_SZ"}, {"NatName", "REG_SZ"}, {"Prefix", "REG_SZ"}, {"OwnerCreatedTicks", "REG_SZ"},
        {"OwnerPid", "REG_DWORD"}, {"InterfaceIndex", "REG_DWORD"}, {"ForwardingBefore", "REG_DWORD"},
        {"State", "REG_SZ"}, {"TaskArguments", "REG_SZ"}};
    for (const auto& [name, type] : types) {
      auto v = value(name);
      ASSERT_TRUE(v) << name;
      EXPECT_TRUE(v->starts_with(std::string(type) + "\n")) << name << ": " << *v;
    }
    EXPECT_EQ(value("State"), "REG_SZ\nActive");
    // The device path is the lease identifier in upper case and in braces.
    EXPECT_EQ(value("AdapterPnp"), "REG_SZ\nSWD\\WINTUN\\{3F2A9C4E-1B7D-4E8A-9C0F-5D6E7A8B9C01}");
    EXPECT_EQ(value("InterfaceIndex"), "REG_DWORD\n" + std::to_string(tunnel.index));
    // Skips the type line: "REG_SZ" and its line break are 7 characters.
    const std::string arguments = value("TaskArguments")->substr(7);
    EXPECT_LE(powershell::utf16_units(arguments), 32'000u);
    const std::string head = "-NoLogo -NoProfile -NonInteractive -EncodedCommand ";
    ASSERT_TRUE(arguments.starts_with(head));
    EXPECT_EQ(arguments.substr(head.size()).find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    // The journal has to hold exactly the command that was passed in on Acquire's input.
    EXPECT_EQ(arguments.substr(head.size()), cleanup_command());
    struct stat task {};
    // lstat does not follow links, so a link in the task's place would be examined itself.
    ASSERT_EQ(::lstat(task_file().c_str(), &task), 0);
    EXPECT_EQ(task.st_uid, 0u);
    EXPECT_EQ(task.st_mode & 0777, 0600u);

    // The release takes everything off again: the link too, as the device removal does.
    ASSERT_EQ(run(scripts::release(std::string(kId), false)), "ok");
    // Checked while the descriptor is still open: the link went because the script removed it, not
    // because this process let go of it.
    EXPECT_EQ(::if_nametoindex(kIfname.c_str()), 0u);
    tunnel.fd.reset();
    EXPECT_EQ(shell("nft -j list ruleset"), ruleset_before);
    EXPECT_EQ(shell("ip -j addr"), addresses_before);
    EXPECT_EQ(shell("ip -j route; ip -j -6 route"), routes_before);
    EXPECT_FALSE(fs::exists(lease_dir()));
    // The lease's key is gone while the journal key itself stays, empty.
    EXPECT_TRUE(fs::is_empty(journal_dir()));
    EXPECT_FALSE(fs::exists(task_file()));
  });
}

TEST_F(NativeScripts, AReleaseResumesWhereTheAdapterIsAlreadyGone) {
  in_namespace([&] {
    const std::string ruleset_before = shell("nft -j list ruleset");
    auto tunnel = make_tunnel();
    // The owner stays alive for the whole test. The later owner-checked release can therefore
    // succeed solely because of the Releasing state, and not because the owner has gone.
    Owner owner;
    ASSERT_EQ(acquire(static_cast<std::uint32_t>(owner.pid)), "ok");
    ASSERT_EQ(run(scripts::capture(std::string(kId), tunnel.index)), "ok");
    ASSERT_EQ(run(scripts::activate(std::string(kId), tunnel.index)), "ok");
    // A removal that stopped after the device went: the rules, the task and the entry are left.
    (void)shell("ip link del " + kIfname);
    ASSERT_EQ(::if_nametoindex(kIfname.c_str()), 0u);
    // Sets by hand the state that an interrupted release leaves behind.
    write_value(kId, "State", "REG_SZ", "Releasing");
    ASSERT_EQ(run(scripts::release(std::string(kId), true)), "ok") << "a Releasing lease passes the owner check at once";
    EXPECT_EQ(shell("nft -j list ruleset"), ruleset_before);
    EXPECT_FALSE(fs::exists(lease_dir()));
    EXPECT_FALSE(fs::exists(task_file()));
  });
}

TEST_F(NativeScripts, RefusalsOfThePreflight) {
  const std::string collision =
      "reserved TUN subnet collision check: Another adapter overlaps a reserved Ostrevane tunnel subnet. Choose userspace mode or "
      "resolve the address conflict without changing other networks automatically.";
  const std::string route =
      "reserved TUN subnet collision check: Another route overlaps a reserved Ostrevane tunnel subnet. Choose userspace mode or "
      "resolve the route conflict without changing other networks automatically.";
  struct Row {
    const char* name;
    std::string setup;        // shell commands in the namespace
    // These two flags choose the journal before the run: two entries of exited owners, or one real
    // lease whose owner is this process.
    bool two_owners = false;  // a journal with two entries
    bool live_owner = false;  // an entry owned by this running process
    std::string expected;     // "label: message", or "ok"
    std::string function = {};
  };
  const Row rows[] = {
      {"foreign 10.77.5.1/16", "ip tuntap add dev f0 mode tun && ip link set f0 up && ip addr add 10.77.5.1/16 dev f0", false, false,
       collision, "Assert-TunnelNetworkAvailable"},
      {"foreign IPv6 in the reserved /64", "ip tuntap add dev f0 mode tun && ip link set f0 up && ip addr add fd77:a7c1:5e3b::9/64 dev f0 nodad",
       false, false, collision, "Assert-TunnelNetworkAvailable"},
      {"route 10.0.0.0/8", "ip tuntap add dev f0 mode tun && ip link set f0 up && ip route add 10.0.0.0/8 dev f0", false, false, route,
       "Assert-TunnelNetworkAvailable"},
      {"default route 0.0.0.0/0", "ip tuntap add dev f0 mode tun && ip link set f0 up && ip route add 0.0.0.0/0 dev f0", false, false, "ok"},
      {"a link named like the tunnel", "ip tuntap add dev home mode tun", false, false,
       "existing Windows adapter name preflight: The configured tunnel name belongs to an existing adapter. Ostrevane will not open or modify it.",
       "Assert-AdapterNameAvailable"},
      {"a link aliased like the tunnel", "ip tuntap add dev f0 mode tun && ip link set dev f0 alias home", false, false,
       "existing Windows adapter name preflight: The configured tunnel name belongs to an existing adapter. Ostrevane will not open or modify it.",
       "Assert-AdapterNameAvailable"},
      {"a drop-policy input chain", "nft add table ip managed && nft 'add chain ip managed input { type filter hook input priority 0; policy drop; }'",
       false, false,
       "Windows host firewall policy preflight: Windows firewall policy prevents scoped TUN host access rules. Ask the policy administrator "
       "to permit this access or choose userspace mode; Ostrevane will not change managed firewall policy.",
       "Assert-TunnelFirewallPolicy"},
      {"a drop rule on the tunnel subnet",
       "nft add table ip managed && nft 'add chain ip managed input { type filter hook input priority 0; }' && nft add rule ip managed input "
       "ip saddr 10.77.0.0/24 drop",
       false, false,
       "Windows host firewall policy preflight: An existing Windows firewall rule explicitly blocks this application. Allow Ostrevane in "
       "your firewall settings or choose userspace mode; existing block rules will not be changed automatically.",
       "Assert-TunnelFirewallPolicy"},
      {"two journal entries", "", true, false, "stale native lease recovery: Native forwarding registry has more than one owner.",
       "Recover-StaleLease"},
      {"a live owner", "", false, true, "native lease owner liveness: Another live Ostrevane process owns native forwarding.",
       "Assert-OwnerExited"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets fresh links, routes and rules. The key store is shared by all rows, so its
    // entries are cleared at the end of each.
    in_namespace([&] {
      if (!row.setup.empty()) {
        ASSERT_EQ(std::system(row.setup.c_str()), 0);
      }
      if (row.two_owners) {
        write_lease(kId, exited_pid(), "Prepared");
        write_lease("00000000-0000-4000-8000-000000000001", exited_pid(), "Prepared");
      }
      if (row.live_owner) {
        ASSERT_EQ(acquire(static_cast<std::uint32_t>(::getpid())), "ok");
      }
      // The modification time is printed as well, so an entry rewritten with the same size would
      // still show. An absent journal gives an empty text both times.
      const std::string journal_before = shell("find " + journal_dir().string() + " -printf '%p %s %T@\\n' 2>/dev/null | sort");
      const std::string ruleset_before = shell("nft -j list ruleset");
      auto script = scripts::preflight(kTunnel);
      ASSERT_TRUE(script);
      const std::string got = run(script);
      if (row.expected == "ok") {
        EXPECT_EQ(got, "ok");
      } else {
        // Splits at the first ": " into the guard's label and its message; the location is added
        // from the script composed here.
        const std::size_t colon = row.expected.find(": ");
        EXPECT_EQ(got, failure(row.expected.substr(0, colon), row.expected.substr(colon + 2), row.function,
                               line_of(*script, "Recover-StaleLease; Assert-Available")));
      }
      EXPECT_EQ(shell("find " + journal_dir().string() + " -printf '%p %s %T@\\n' 2>/dev/null | sort"), journal_before) << "journal unchanged";
      EXPECT_EQ(shell("nft -j list ruleset"), ruleset_before);
      // A real Acquire also registered a boot task, which has to go along with the entry. The
      // hand-written entries have none.
      if (row.live_owner) {
        (void)std::system(("rm -rf " + journal_dir().string() + " " + task_file().string()).c_str());
      } else {
        fs::remove_all(journal_dir());
      }
    });
  }
}

TEST_F(NativeScripts, PartialAndLegacyEntriesAndAnUntrustedJournal) {
  in_namespace([&] {
    auto script = scripts::stale_recovery();
    ASSERT_TRUE(script);
    const int line = line_of(*script, "\nRecover-StaleLease\n") + 1;

    // 12 of 13 values and nothing of it in the system: discarded.
    write_lease(kId, exited_pid(), "Prepared", false, "TaskArguments");
    EXPECT_EQ(run(script), "ok");
    EXPECT_FALSE(fs::exists(lease_dir()));

    // The same while its task exists: refused, kept.
    write_lease(kId, exited_pid(), "Prepared", false, "State");
    // With the task's file present the partial entry no longer stands alone: something in the
    // system belongs to it, and discarding the entry would leave that without a record.
    fs::create_directories(task_file().parent_path());
    support::write_file(task_file(), "Description=planted\n");
    EXPECT_EQ(run(script), failure("stale native lease recovery",
                                   "Partial native forwarding lease has OS resources and cannot be discarded safely.",
                                   "Remove-IncompleteUnmutatedLease", line));
    EXPECT_TRUE(fs::exists(lease_dir()));
    fs::remove(task_file());
    fs::remove_all(journal_dir());

    // A legacy entry (11 values): read as WinNat, its NAT table removed, and the entry.
    write_lease(kId, exited_pid(), "Prepared", true);
    const std::string nat = "Ostrevane-NativeForwarding-" + std::string(kId);
    const json nat_table = {{"nftables",
                             {{{"add", {{"table", {{"family", "ip"}, {"name", nat}}}}}},
                              {{"add", {{"chain", {{"family", "ip"}, {"table", nat}, {"name", "post"}, {"type", "nat"}, {"hook", "postrouting"}, {"prio", 100}}}}}},
                              {{"add", {{"rule", {{"family", "ip"}, {"table", nat}, {"chain", "post"},
                                                  {"expr", {{{"match", {{"op", "=="}, {"left", {{"payload", {{"protocol", "ip"}, {"field", "saddr"}}}}},
                                                                        {"right", {{"prefix", {{"addr", "10.77.0.0"}, {"len", 24}}}}}}}},
                                                           {{"masquerade", nullptr}}}}}}}}}}}};
    support::write_file(sysroot->scratch() / "nat.json", nat_table.dump());
    ASSERT_EQ(std::system(("nft -j -f " + (sysroot->scratch() / "nat.json").string()).c_str()), 0);
    // Makes sure that the table was really there; otherwise its absence after the run would prove
    // nothing.
    ASSERT_NE(shell("nft -j list ruleset").find(nat), std::string::npos);
    EXPECT_EQ(run(script), "ok");
    EXPECT_EQ(shell("nft -j list ruleset").find(nat), std::string::npos);
    EXPECT_FALSE(fs::exists(lease_dir()));

    // A journal owned by an ordinary account.
    write_lease(kId, exited_pid(), "Prepared");
    // From here on the content is valid and the owner of the directory alone is wrong, so the
    // refusal concerns the access check.
    ASSERT_EQ(::chown(journal_dir().c_str(), 1000, 1000), 0);
    EXPECT_EQ(run(script), failure("native journal security descriptor", "Native forwarding registry ownership is not trusted.",
                                   "Assert-LeaseAcl", line));
    EXPECT_TRUE(fs::exists(lease_dir()));
    fs::remove_all(journal_dir());

    // A journal key that is a link to another directory: refused, the target untouched.
    const fs::path elsewhere = sysroot->scratch() / "elsewhere";
    // The target holds a directory named like a lease. A script that followed the link would find
    // it and could remove it.
    fs::create_directories(elsewhere / std::string(kId));
    fs::create_directories(journal_dir().parent_path());
    fs::create_directory_symlink(elsewhere, journal_dir());
    const std::string refused = run(script);
    EXPECT_TRUE(refused.starts_with("protected native journal lookup: ")) << refused;
    EXPECT_TRUE(fs::exists(elsewhere / std::string(kId)));
    // Removes the link itself and leaves its target.
    fs::remove(journal_dir());
  });
}

TEST_F(NativeScripts, AttackerPlantedRuleNameAndHostileTunnelName) {
  in_namespace([&] {
    // A rule of the owned name in a table of someone else's: activation refuses.
    const std::string name = "Ostrevane-TUN-" + std::string(kId) + "-TCP";
    // The inner double quotes have to reach nft as part of the comment, hence the single quotes
    // for the shell around them.
    ASSERT_EQ(std::system(("nft add table inet planted && nft 'add chain inet planted c { type filter hook output priority 0; }' && "
                           "nft add rule inet planted c accept comment '\"" + name + "\"'")
                              .c_str()),
              0);
    auto tunnel = make_tunnel();
    Owner owner;
    ASSERT_EQ(acquire(static_cast<std::uint32_t>(owner.pid)), "ok");
    // Neither capture nor activate needs the owner to be running; the lease outlives it here.
    owner.end();
    ASSERT_EQ(run(scripts::capture(std::string(kId), tunnel.index)), "ok");
    auto activate = scripts::activate(std::string(kId), tunnel.index);
    ASSERT_TRUE(activate);
    EXPECT_EQ(run(activate), failure("owned TUN host firewall access",
                                     "The exact TUN firewall rule name already exists; ownership cannot be established.",
                                     "Add-OwnedTunnelFirewall", line_of(*activate, "Add-OwnedTunnelFirewall $id $lease")));
    // The refusal comes before the first own rule is written. The table may not exist at all, and
    // its error text is dropped for that reason.
    EXPECT_EQ(shell("nft -j list table inet ostrevane_tun 2>/dev/null").find("\"comment\""), std::string::npos);
    EXPECT_NE(shell("nft -j list table inet planted").find(name), std::string::npos) << "the foreign rule is left as it was";
    // Nor does the release touch it: the owned name is not the owner's while it is there.
    EXPECT_TRUE(run(scripts::release(std::string(kId), false))
                    .starts_with("exact owned TUN firewall cleanup: Owned TUN firewall rule identity changed; modification refused."));
    EXPECT_NE(shell("nft -j list table inet planted").find(name), std::string::npos);
    // Once the foreign rule has gone the same release succeeds, so the refused attempt left the
    // lease in a state that can be taken up again.
    ASSERT_EQ(std::system("nft delete table inet planted"), 0);
    ASSERT_EQ(run(scripts::release(std::string(kId), false)), "ok");
    tunnel.fd.reset();

    // A tunnel name that would be a command anywhere it was pasted is only ever data.
    ASSERT_EQ(std::system("nft add table ip canary"), 0);
    EXPECT_EQ(run(scripts::preflight("x'; nft flush ruleset #")), "ok");
    EXPECT_NE(shell("nft -j list ruleset").find("canary"), std::string::npos);
  });
}

TEST_F(NativeScripts, TheTransitionLockIsAdministratorsOnly) {
  in_namespace([&] {
    auto script = scripts::stale_recovery();
    ASSERT_TRUE(script);
    // The first run creates the lock directory and the lock file, which the checks below need.
    ASSERT_EQ(run(script), "ok");  // makes the lock
    const fs::path lock = state_root() / "locks" / "Ostrevane-Native-Forwarding";
    ASSERT_TRUE(fs::exists(lock));

    // An ordinary account can neither create the lock nor hold it.
    const pid_t child = ::fork();
    if (child == 0) {
      // The group goes first: after setuid the process is no longer root and may not change its
      // group. Exit code 2 tells this failure from a wrong result of the opens.
      if (::setgid(1000) != 0 || ::setuid(1000) != 0) ::_exit(2);
      const int created = ::open((state_root() / "locks" / "other").c_str(), O_RDWR | O_CREAT, 0600);
      const int held = ::open(lock.c_str(), O_RDONLY);
      ::_exit(created < 0 && held < 0 && errno == EACCES ? 0 : 1);
    }
    // The child's findings arrive through its exit status alone, as a failed expectation in a
    // forked copy would not reach this process.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // A lock directory that such an account owns is the guard's failure.
    ASSERT_EQ(::chown((state_root() / "locks").c_str(), 1000, 1000), 0);
    // An entry ready for recovery, so that its survival shows the script stopped at the lock.
    write_lease(kId, exited_pid(), "Prepared");
    EXPECT_EQ(run(script), failure("native transition initialization",
                                   "Native forwarding transition lock directory is not administrators-only.", "throw",
                                   line_of(*script, "$mutex.WaitOne")));
    EXPECT_TRUE(fs::exists(lease_dir())) << "nothing ran";
  });
}

TEST_F(NativeScripts, TheWatcherIsReadyAtOnceAndReleasesWhenItsInputEnds) {
  in_namespace([&] {
    auto tunnel = make_tunnel();
    Owner owner;
    ASSERT_EQ(acquire(static_cast<std::uint32_t>(owner.pid)), "ok");
    ASSERT_EQ(run(scripts::capture(std::string(kId), tunnel.index)), "ok");
    ASSERT_EQ(run(scripts::activate(std::string(kId), tunnel.index)), "ok");
    // The variant without the owner check, because the watcher has to release even while the
    // owner's pid still exists.
    auto release = scripts::release(std::string(kId), false);
    ASSERT_TRUE(release);
    // The input is a pipe whose write end this test holds, in the place of the host. Its closing
    // is the signal the watcher waits for.
    auto child = powershell::command(scripts::watcher(*release), true, true);
    ASSERT_TRUE(child) << child.error().text();
    common::UniqueFd output = child->take_output();
    // The line is 23 characters and a CRLF, 25 bytes. The read blocks until the watcher has
    // written it, so no waiting loop is needed.
    std::string ready(25, '\0');
    ASSERT_EQ(::read(output.get(), ready.data(), ready.size()), 25);
    EXPECT_EQ(ready, "Ostrevane watcher ready\r\n");
    // Still held while its input is open, even though the owner is alive: no owner check.
    EXPECT_EQ(value("State"), "REG_SZ\nActive");
    child->close_input();
    // The exit descriptor becomes readable when the process has ended, which allows a wait with a
    // limit of 30 s.
    pollfd exited{child->exit_fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&exited, 1, 30'000), 1) << "the watcher ends once it has released";
    const int status = child->end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(fs::exists(lease_dir()));
    // An empty answer means that the whole table is gone, not just its rules.
    EXPECT_EQ(shell("nft -j list table inet ostrevane_tun 2>/dev/null"), "");
  });
}

TEST_F(NativeScripts, TheRuntimeFileCheckRefusesALinkAnUntrustedOwnerAndOpenWrites) {
  const fs::path file = sysroot->root() / "OstrevaneNative" / "wintun-0.14.1-x64.dll";
  fs::create_directories(file.parent_path());
  struct Row {
    const char* name;
    // Run after the previous row's file was removed. It leaves the path in exactly the state the
    // row names.
    std::function<void()> arrange;
    std::string expected;  // the message, or "ok"
  };
  // One property is wrong in each refusing row: the kind of file, its owner (uid 1000) or its mode
  // (0664 lets the group write). The link points to a file that does not exist, so the answer has
  // to come from the link itself.
  const Row rows[] = {
      {"root-owned 0600", [&] { support::write_file(file, "dll"); fs::permissions(file, fs::perms(0600)); }, "ok"},
      {"a link", [&] { fs::create_symlink(sysroot->scratch() / "elsewhere.dll", file); }, "Native runtime path is a reparse point."},
      {"owned by uid 1000", [&] { support::write_file(file, "dll"); ASSERT_EQ(::chown(file.c_str(), 1000, 1000), 0); },
       "Native runtime owner is not trusted."},
      {"group-writable", [&] { support::write_file(file, "dll"); fs::permissions(file, fs::perms(0664)); },
       "Native runtime permits untrusted writes."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Removes a link and not its target, and does nothing if the path is absent. Without it
    // create_symlink would fail on the file of the row before.
    fs::remove(file);
    row.arrange();
    auto script = scripts::runtime_file_check(file.string());
    ASSERT_TRUE(script);
    const std::string got = run(script);
    if (row.expected == "ok") {
      EXPECT_EQ(got, "ok");
    } else {
      EXPECT_EQ(got, failure("native transition initialization", row.expected, "Assert-NativeRuntimeAcl",
                             line_of(*script, "Assert-NativeRuntimeAcl (")));
    }
  }
}

// Two hosts acquiring at the same moment: the transition lock lets exactly one lease be written.
TEST_F(NativeScripts, TwoAcquiresAtOnceLeaveExactlyOneLease) {
  // Two different identifiers, so the two leases do not collide by name; just the rule of one
  // lease at a time can stop the second.
  const std::string ids[] = {std::string(kId), "00000000-0000-4000-8000-0000000000b2"};
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::string results[2];
    std::thread racers[2];
    for (int i = 0; i < 2; ++i) {
      // `i` is captured by value because the loop variable changes while the threads start. Each
      // thread writes its own element of `results`, and the elements are read after the joins.
      racers[i] = std::thread([&, i] {
        // The namespaces are separate but the key store is common, so the race is about the
        // journal and its lock, not about links or rules.
        in_namespace([&] {
          // Both owners are this live process, so the loser meets a lease that is not stale and
          // may not clear it away. Each side passes the cleanup command of its own identifier,
          // since Acquire refuses another one.
          results[i] = run(scripts::acquire(kTunnel, ids[i], static_cast<std::uint32_t>(::getpid()), std::string(kTunnel) + "-" + ids[i]),
                           cleanup_command(ids[i]));
        });
      });
    }
    for (auto& racer : racers) racer.join();
    // The loser stops before it reads its input: its own failure line is the answer.
    const std::set<std::string> refusals = {
        "native lease owner liveness: Another live Ostrevane process owns native forwarding.",
        "protected native journal lookup: A native forwarding lease already exists."};
    int won = 0;
    for (const auto& result : results) {
      if (result == "ok") {
        ++won;
      } else {
        // Cuts off the location, which begins at " [", and compares the label and message alone.
        EXPECT_TRUE(refusals.contains(result.substr(0, result.find(" ["))));
      }
    }
    EXPECT_EQ(won, 1) << results[0] << " / " << results[1];
    // Counts the entries as well as the answers: a loser that reported a refusal but had already
    // written its key would show up here.
    std::size_t leases = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(journal_dir())) ++leases;
    EXPECT_EQ(leases, 1u);
    // The journal and the tasks are cleared, otherwise the next round would begin with a live
    // lease and nobody could win.
    fs::remove_all(journal_dir());
    fs::remove_all(sysroot->system() / "Tasks");
  }
}

// The boot task runs its command as root: Acquire registers only the lease's own owner-checked
// Release, so a tampered input (or a host fault) cannot register another command.
TEST_F(NativeScripts, AcquireRefusesABootCommandOtherThanTheLeasesOwnRelease) {
  const std::string other_id = "00000000-0000-4000-8000-0000000000b2";
  // The rows come close in different ways: a valid script of the wrong kind, the right release
  // without its owner check, the right form for another lease, and the right command with
  // characters added. Only an exact match may pass, so a comparison by prefix or by form would let
  // one of them through.
  const struct {
    const char* what;
    std::string input;
  } rows[] = {
      {"another script", *powershell::encoded_command(*scripts::stale_recovery())},
      {"the release without the owner check", *powershell::encoded_command(*scripts::release(std::string(kId), false))},
      {"another lease's release", cleanup_command(other_id)},
      {"the release with a command appended", cleanup_command() + "Zm9v"},
      {"not an encoded command", "; rm -rf /"},
      {"empty", ""},
  };
  in_namespace([&] {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.what);
      const std::string refused = run(scripts::acquire(kTunnel, std::string(kId), static_cast<std::uint32_t>(::getpid()), kAdapterName), row.input);
      // The location in brackets is cut off, so the expectation does not depend on the line.
      EXPECT_EQ(refused.substr(0, refused.find(" [")),
                "native cleanup task command: The native cleanup task command is not this lease's release.");
      // With neither an entry nor a task left, the refused Acquire needs no cleanup, and the next
      // row starts from the same state.
      EXPECT_FALSE(fs::exists(lease_dir()));
      EXPECT_FALSE(fs::exists(task_file()));
    }
  });
}

// The service removal after a crash of the host: the real executable, the real scripts.
TEST_F(NativeScripts, RemoveServiceRecoversACrashedLeaseAndRecordsALiveOwnersRefusal) {
  in_namespace([&] {
    const std::string ruleset_before = shell("nft -j list ruleset");
    auto tunnel = make_tunnel();
    // The crashed host: a process that has since been killed owns an Active lease with its rules
    // and addresses.
    Owner owner;
    ASSERT_EQ(acquire(static_cast<std::uint32_t>(owner.pid)), "ok");
    ASSERT_EQ(run(scripts::capture(std::string(kId), tunnel.index)), "ok");
    ASSERT_EQ(run(scripts::activate(std::string(kId), tunnel.index)), "ok");
    // The owner is killed and collected, so its pid is gone. The assertion that follows shows that
    // its death alone released nothing.
    owner.end();
    ASSERT_EQ(value("State"), "REG_SZ\nActive");

    const std::string env = "ProgramData='" + sysroot->scratch().string() + "' ";
    // shell() drops the exit status, so it is echoed into the output. The last "status=" line
    // belongs to remove-service because the redirection does not change $?.
    const std::string removed = shell(env + support::host_executable() + " remove-service 2>&1; echo status=$?");
    EXPECT_NE(removed.find("status=0"), std::string::npos) << removed;
    tunnel.fd.reset();
    EXPECT_EQ(shell("nft -j list ruleset"), ruleset_before);
    // Empty because the link no longer exists: ip then writes just to the error stream, which is
    // dropped.
    EXPECT_EQ(shell("ip -j addr show dev " + kIfname + " 2>/dev/null"), "");
    EXPECT_FALSE(fs::exists(lease_dir()));
    EXPECT_FALSE(fs::exists(task_file()));

    // A live owner: the refusal is recorded, the lease left, the removal goes on and fails.
    ASSERT_EQ(acquire(static_cast<std::uint32_t>(::getpid())), "ok");
    const std::string refused = shell(env + support::host_executable() + " remove-service 2>&1; echo status=$?");
    EXPECT_NE(refused.find("cannot restore the native forwarding network"), std::string::npos) << refused;
    EXPECT_NE(refused.find("Another live Ostrevane process owns native forwarding."), std::string::npos) << refused;
    // The reason must appear in the output and the status must not be 0: a caller that looks at
    // the status alone still learns that a lease was left.
    EXPECT_EQ(refused.find("status=0"), std::string::npos) << refused;
    EXPECT_TRUE(fs::exists(lease_dir()));
  });
}

}  // namespace kernel_gateway_network_scripts_test
