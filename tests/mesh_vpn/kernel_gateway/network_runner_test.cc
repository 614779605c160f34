// The network-command runner against a test platform root: a scripted fake PowerShell where the
// test needs a child of a given behaviour, the real stand-in program where the script's own
// handling matters.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/base64.h"
#include "mesh_vpn/kernel_gateway/windows/powershell.h"
#include "mesh_vpn/kernel_gateway/windows/process.h"
#include "support/child_process.h"
#include "support/process_marks.h"
#include "support/temp_dir.h"
#include "support/windows_sysroot.h"

namespace kernel_gateway_network_runner_test {

namespace fs = std::filesystem;
namespace powershell = mesh_vpn::kernel_gateway::windows::powershell;
namespace process = mesh_vpn::kernel_gateway::windows::process;
using mesh_vpn::VpnError;
using namespace std::chrono_literals;

// The launcher's two parts as the host's scripts must carry them, byte for byte.
constexpr std::string_view kHead =
    "$ErrorActionPreference='Stop'; try { $memory=[IO.MemoryStream]::new([Convert]::FromBase64String('";
// The tail opens by closing the string literal that kHead leaves open, so just the Base64 between
// them varies from script to script. Its catch block writes one 'Windows management bootstrap
// failed: ' line to the error stream and exits with 1, which is the form the StandIn tests expect.
// An empty script ends in the same block through the explicit throw.
constexpr std::string_view kTail =
    "')); $gzip=[IO.Compression.GZipStream]::new($memory,[IO.Compression.CompressionMode]::Decompress); $reader=[IO.StreamReader]::new($gzip,[Text.Encoding]::UTF8); try { $code=$reader.ReadToEnd() } finally { $reader.Dispose(); $gzip.Dispose(); $memory.Dispose() }; if ([string]::IsNullOrEmpty($code)) { throw 'Windows management source is empty.' }; & ([ScriptBlock]::Create($code)) } catch { [Console]::Error.WriteLine(('Windows management bootstrap failed: '+$_.Exception.Message)); exit 1 }";

// Drives one coroutine to its end on an io_context of its own, so no handler or timer survives
// into the next call.
template <typename T>
T run_to_end(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  io.run();
  // The order matters: run() returns once the coroutine has finished and filled the future. Taken
  // before run(), get() would wait for work that nobody drives. An exception thrown in the
  // coroutine comes out here.
  return done.get();
}

// "ok: <answer>", or the Windows failure's message.
std::string outcome(const common::Result<std::string, VpnError>& r) {
  // The "ok: " prefix keeps a successful empty answer ("ok: ") apart from a failure whose detail
  // is empty (""), and the exit-code and signal tests rely on that difference.
  if (r) return "ok: " + *r;
  const auto* windows = r.error().kernel_forwarding_error();
  return windows && windows->kind == mesh_vpn::KernelForwardingError::Kind::Windows
             ? windows->detail
             : "other: " + r.error().text();
}

// The Base64 part of a packed command. The text must begin with kHead and end with kTail: the
// sizes are unsigned, so a shorter text would wrap the count instead of giving an empty middle.
std::string middle_of(const std::string& packed) {
  return packed.substr(kHead.size(), packed.size() - kHead.size() - kTail.size());
}

// A script whose packed command has exactly `units` code units (a prefix of one random text:
// its packed length grows with the prefix by steps of four).
std::string script_packing_to(std::size_t units) {
  // Fixed seed, so each run searches the same text. The alphabet has 64 characters, thus 6 bits of
  // information in each 8-bit character: gzip can bring it down to about 3/4, and Base64 brings
  // that back up by 4/3. The packed length therefore follows the prefix length closely, and 60,000
  // characters reach past the largest size asked for.
  static const std::string text = [] {
    std::mt19937 random(116);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";
    std::string t(60'000, ' ');
    for (auto& c : t) c = alphabet[random() % alphabet.size()];
    return t;
  }();
  // Bytes may stand for UTF-16 code units here because the packed command is plain ASCII.
  auto size_of = [](std::size_t n) { return powershell::packed_script(text.substr(0, n))->size(); };
  std::size_t low = 0, high = text.size();
  while (low < high) {
    const std::size_t mid = (low + high) / 2;
    // Lower-bound search: it ends at a prefix that packs to at least `units`. Since deflate's
    // output need not grow evenly with each added character, the result is a starting point and
    // not yet the answer.
    if (size_of(mid) < units) low = mid + 1; else high = mid;
  }
  // Base64 adds four characters at a time, so sizes such as 31,998 and 32,002 are neighbours and
  // nothing lies between them. Several prefixes share one size, and a short walk forward from the
  // lower bound is enough to meet the exact one.
  for (std::size_t n = low; n < low + 64; ++n) {
    if (size_of(n) == units) return text.substr(0, n);
  }
  // Reports the failure without stopping. The empty script returned then makes the row that asked
  // for the size fail as well.
  ADD_FAILURE() << "no prefix packs to " << units;
  return {};
}

// The processes (in any PID namespace) that run with `argument` among their arguments.
std::vector<int> processes_with_argument(const std::string& argument) {
  std::vector<int> found;
  for (const auto& dir : fs::directory_iterator("/proc")) {
    const auto name = dir.path().filename().string();
    // Processes are the entries of /proc with all-digit names; the others ("self", "meminfo")
    // would also break the stoi below.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(dir.path() / "cmdline", std::ios::binary);
    // A process that ends between the listing and this read yields an empty text, which matches
    // nothing.
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The NUL on both sides demands a whole argument and not a part of one. The first argument has
    // no NUL before it, so a program's own name is not found this way.
    if (cmdline.find('\0' + argument + '\0') != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// Splits the contents of /proc files such as environ and cmdline. The NUL that ends the last item
// adds no empty one: "a\0b\0" gives {"a", "b"}, while "a\0\0" gives "a" and an empty argument.
std::vector<std::string> nul_separated(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> items;
  std::string item;
  while (std::getline(in, item, '\0')) items.push_back(item);
  return items;
}

TEST(NetworkScriptPacking, TheMiddleIsTheScriptInGzipAndTheFixedPartsAreVerbatim) {
  support::TempDir dir;
  // Holds what could upset quoting or encoding: both kinds of quote, a backslash, text of two,
  // three and four UTF-8 bytes per character, a CRLF, and a long run that compresses well.
  const std::string script = "$name = 'It''s \"quoted\" \\ back'; Write-Output 'Ünïcödé ✓ 😀'\r\n# " + std::string(3000, 'x');
  auto packed = powershell::packed_script(script);
  ASSERT_TRUE(packed) << packed.error().text();
  ASSERT_TRUE(packed->starts_with(kHead));
  ASSERT_TRUE(packed->ends_with(kTail));
  // On a Windows command line a double quote, and a backslash in front of one, change how the
  // arguments are split. A packed command with neither needs no escaping.
  EXPECT_EQ(packed->find('"'), std::string::npos);
  EXPECT_EQ(packed->find('\\'), std::string::npos);
  const std::string middle = middle_of(*packed);
  // gzip of level 9: its header's extra flags say "maximum compression".
  auto bytes = common::base64::decode(middle, common::base64::kStandard);
  ASSERT_TRUE(bytes);
  // The fixed gzip header is 10 bytes long, so this makes the three indexed reads below valid.
  ASSERT_GT(bytes->size(), 10u);
  EXPECT_EQ((*bytes)[0], 0x1f);
  EXPECT_EQ((*bytes)[1], 0x8b);
  EXPECT_EQ((*bytes)[8], 2) << "XFL";

  auto encoded = powershell::encoded_command(script);
  ASSERT_TRUE(encoded);
  support::write_file(dir.path() / "middle", middle);
  support::write_file(dir.path() / "packed", *packed);
  support::write_file(dir.path() / "encoded", *encoded);
  support::write_file(dir.path() / "script", script);
  // Python's own readers: the middle gives the script back, the encoded command the packed one.
  const std::string check =
      "import base64,gzip,sys; d=sys.argv[1]; r=lambda n: open(d+'/'+n,'rb').read(); "
      "s=gzip.decompress(base64.b64decode(r('middle'),validate=True)); "
      "e=base64.b64decode(r('encoded'),validate=True).decode('utf-16-le'); "
      "print(s==r('script'), e==r('packed').decode('ascii'))";
  // The check text uses single quotes alone and neither $ nor a backtick, so it passes through the
  // shell's double quotes unchanged. Python prints the two comparisons with a space between them.
  EXPECT_EQ(support::run_command("python3 -c \"" + check + "\" " + dir.path().string()), "True True\n");
}

TEST(NetworkScriptPacking, AnArgumentReachesTheCommandLineOnlyAsBase64) {
  const std::string script = "Remove-NetRoute -InterfaceAlias 'x''; rm -rf /; $(reboot)`n' -Confirm:$false";
  auto packed = powershell::packed_script(script);
  ASSERT_TRUE(packed);
  const std::string middle = middle_of(*packed);
  // The alphabet has no single quote, so nothing in a script can close the literal that kHead
  // opened.
  EXPECT_EQ(middle.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="), std::string::npos);
  EXPECT_EQ(packed->find("rm -rf"), std::string::npos);
}

TEST(NetworkScriptPacking, TheArgumentLimitCountsUtf16CodeUnits) {
  const std::string astral = "\xF0\x9F\x98\x80";  // U+1F600: two units
  // The limit is 32,000 units, and the rows separate units from bytes and from code points. 31,998
  // + 2 units is exactly 32,000 and passes although it is 32,002 bytes; 31,999 + 2 is 32,001 and
  // fails although it is 32,000 code points.
  struct Case {
    std::string text;
    bool within;
  } cases[] = {
      {std::string(32'000, 'a'), true},
      {std::string(32'001, 'a'), false},
      {std::string(31'998, 'a') + astral, true},
      {std::string(31'999, 'a') + astral, false},
      {std::string(31'998, 'a') + "\xC3\xA9\xE2\x82\xAC", true},  // é and €: one unit each
  };
  for (const auto& c : cases) {
    EXPECT_EQ(powershell::within_argument_limit(c.text), c.within) << powershell::utf16_units(c.text);
  }
}

// A test platform root under a data folder of the test's own.
struct NetworkRunner : ::testing::Test {
  // Stays empty when SetUp skips. TearDown runs even then, and takes an empty sysroot as the sign
  // that SIGPIPE was not changed.
  std::optional<support::WindowsSysroot> sysroot;
  std::string mark = support::process_mark();
  struct sigaction old_pipe {};

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the key store is administrators-only: needs root";
    sysroot.emplace();
    // As the host does: a write to a child that has gone is an EPIPE, not the end of the process.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old_pipe);
  }
  void TearDown() override {
    if (sysroot) ::sigaction(SIGPIPE, &old_pipe, nullptr);
    // Ends what a failed test left behind, such as the fakes' 600 s sleeps, which would otherwise
    // outlive the test program.
    for (int pid : support::marked_processes(mark)) ::kill(pid, SIGKILL);
  }
  fs::path scratch(std::string_view name) const { return sysroot->scratch() / name; }
  // A fake that gives itself and what it starts the test's mark.
  void fake(const std::string& body) const { sysroot->install_fake_powershell(support::mark_prologue(mark) + body); }
  std::vector<int> left() const { return support::marked_processes(mark); }
  // A fake that runs `lines` and then blocks in the shell itself, opening a FIFO that nobody
  // writes: it starts no process, so the script's arguments are on one process only. (A `sleep`
  // there would be a forked copy of the shell, arguments and all, until its exec.)
  void blocking_fake(const std::string& lines) const {
    // Opening a FIFO for reading blocks until somebody opens it for writing, which holds the shell
    // in the redirection. The name is fixed and mkfifo refuses an existing one, so a test can call
    // this once.
    const fs::path fifo = scratch("never-written");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // No mark prologue is added here, unlike in fake(), so the callers start the child with
    // kill_on_drop set and the handle ends it.
    sysroot->install_fake_powershell(lines + "read never < '" + fifo.string() + "'");
  }
  // The processes that carry `argument` once there are any (at most 20 s).
  static std::vector<int> processes_once_started(const std::string& argument) {
    std::vector<int> pids;
    // The child can be listed before its exec has given it the new arguments, hence the polling.
    // On a timeout the result is empty, and the callers' check for exactly one process reports it.
    for (auto until = std::chrono::steady_clock::now() + 20s; pids.empty() && std::chrono::steady_clock::now() < until;) {
      pids = processes_with_argument(argument);
      if (pids.empty()) std::this_thread::sleep_for(5ms);
    }
    return pids;
  }
};

TEST_F(NetworkRunner, TheChildHasExactlyFourVariablesAndTheFixedSwitches) {
  blocking_fake("");
  ::setenv("OSTREVANE_RUNNER_PROBE", "must not reach the child", 1);
  // The mark sits in a script comment and becomes part of the packed text, so the search through
  // /proc does not meet a process of some other script.
  const std::string script = "Get-NetAdapter # " + support::process_mark();
  // The probe variable is set in this process just around the start, so a child that inherited the
  // environment would show it in the comparison below.
  auto child = powershell::command(script, true, false);
  ::unsetenv("OSTREVANE_RUNNER_PROBE");
  ASSERT_TRUE(child) << child.error().text();
  // Packing the same script twice gives the same text, which is why this can be both the search
  // key and the expected last argument.
  const std::string packed = *powershell::packed_script(script);
  const std::vector<int> pids = processes_once_started(packed);
  ASSERT_EQ(pids.size(), 1u);
  const fs::path root = fs::canonical(sysroot->root());
  const std::set<std::string> environment = {
      "SystemRoot=" + root.string(), "windir=" + root.string(), "PATH=" + (root / "System32").string(),
      "PSModulePath=" + (root / "System32/WindowsPowerShell/v1.0/Modules").string()};
  // The environ file shows the variables as given at exec, so nothing the shell sets for itself
  // afterwards appears in it.
  const auto found = nul_separated(fs::path("/proc") / std::to_string(pids[0]) / "environ");
  EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), environment);
  // The set comparison above would hide a variable passed twice; the count does not.
  EXPECT_EQ(found.size(), 4u);
  // The fake is a shell program: the kernel runs /bin/sh with its path, then the arguments.
  const std::vector<std::string> argv = {"/bin/sh", (root / "System32/WindowsPowerShell/v1.0/powershell.exe").string(),
                                         "-NoLogo", "-NoProfile", "-NonInteractive", "-Command", packed};
  EXPECT_EQ(nul_separated(fs::path("/proc") / std::to_string(pids[0]) / "cmdline"), argv);
}

TEST_F(NetworkRunner, LimitsOfCommandOutputAndInput) {
  // Short deadlines for the rows whose child hangs or does not read, so that they end in a
  // fraction of a second and not after the defaults.
  const process::NetworkScriptRunner quick({.collection = {.deadline = 300ms}, .input_deadline = 300ms});
  struct Case {
    std::string what;
    std::string fake;
    std::string script;
    std::optional<std::size_t> input;  // run with this many bytes of input
    const process::NetworkScriptRunner* runner;
    std::string expected;
    bool starts;  // false: nothing may have started
  };
  const process::NetworkScriptRunner normal;
  // For the child that closes its input and sleeps on: the runner grants it 1 s to end with a
  // reason of its own, and then has to report the input failure.
  const process::NetworkScriptRunner refusing({.refusal_grace = 1s});
  // Each fake creates this file before anything else, so its absence proves that no child ran.
  const std::string started = "touch " + scratch("started").string() + "\n";
  // The limits are tested in pairs, at the last size that passes and the next one up: 31,998 and
  // 32,002 units, 65,536 and 65,537 bytes. In the first row $1 to $4 are the switches and $5 is
  // the packed command, so wc reports its length as the child received it. The oversized output
  // goes to the error stream, which shows that the limit holds there too. A `setsid sleep` leaves
  // the child's session and process group, so ending it takes more than a signal to the group.
  const Case cases[] = {
      {"31,998 units start", started + "printf %s \"$5\" | wc -c", script_packing_to(31'998), std::nullopt, &normal,
       "ok: 31998\n", true},
      {"32,002 units spawn nothing", started, script_packing_to(32'002), std::nullopt, &normal,
       "Windows management command exceeded its argument limit", false},
      {"65,536 output bytes whole", started + "head -c 65536 /dev/zero | tr '\\0' x", "out", std::nullopt, &normal,
       "ok: " + std::string(65'536, 'x'), true},
      {"65,537 output bytes", started + "setsid sleep 600 &\nhead -c 65537 /dev/zero >&2\nsleep 600", "err", std::nullopt,
       &normal, "Windows network management output exceeded its limit", true},
      {"65,536 input bytes delivered", started + "wc -c", "in", 65'536, &normal, "ok: 65536\n", true},
      {"65,537 input bytes", started, "in", 65'537, &normal, "Windows management input exceeded its limit", false},
      {"a child that never reads", started + "setsid sleep 600 &\nsleep 600", "in", 65'536, &quick,
       "Windows management input could not be delivered", true},
      {"a child that closes its input", started + "exec 0<&-\nsleep 600", "in", 65'536, &refusing,
       "Windows management input could not be delivered", true},
      // A script that refuses before it reads: its own line is the answer, not the input's failure.
      {"a child that refuses before reading", started + "exec 0<&-\necho 'owner check: Another live owner.' >&2\nexit 1",
       "in", 65'536, &normal, "owner check: Another live owner.", true},
      {"a child that exits before reading without a reason", started + "exec 0<&-\nexit 1", "in", 65'536, &normal,
       "Windows management input could not be delivered", true},
      {"a child that exits well before reading", started + "exec 0<&-\necho 'a warning' >&2\nexit 0", "in", 65'536,
       &normal, "Windows management input could not be delivered", true},
      {"a hang", started + "setsid sleep 600 &\nsleep 600", "hang", std::nullopt, &quick,
       "Windows network management timed out", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the file of an earlier row would count as a start in the rows that must start
    // nothing.
    fs::remove(scratch("started"));
    fake(c.fake);
    const auto result = c.input ? run_to_end(c.runner->run_with_input(c.script, std::string(*c.input, 'i')))
                                : run_to_end(c.runner->run(c.script));
    EXPECT_EQ(outcome(result), c.expected);
    if (!c.starts) {
      EXPECT_FALSE(fs::exists(scratch("started")));
    }
    // Checked with no waiting: the tree has to be gone by the time the result is delivered, not
    // soon after.
    EXPECT_EQ(left(), std::vector<int>{}) << "the child's tree is gone when the run returns";
  }
}

TEST_F(NetworkRunner, TheExitCodeDecidesAndTheErrorStreamIsTheMessage) {
  // With exit code 0 the standard output is the answer and a warning is dropped. With another code
  // the output is dropped and the trimmed error text is the message, empty if the child wrote
  // none. The byte 0xFF (octal 377) is not valid UTF-8 and comes back as U+FFFD, the three bytes
  // EF BF BD.
  struct Case {
    std::string fake;
    std::string expected;
  } cases[] = {
      {"echo answer\necho 'a warning' >&2\nexit 0", "ok: answer\n"},
      {"exit 3", ""},
      {"echo discarded\nprintf '  Assign addresses: refused [Set-NetIPAddress, line 4, x]\\n\\n' >&2\nexit 1",
       "Assign addresses: refused [Set-NetIPAddress, line 4, x]"},
      {"printf 'bad \\377 byte' >&2\nexit 1", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    sysroot->install_fake_powershell(c.fake);
    EXPECT_EQ(outcome(run_to_end(process::NetworkScriptRunner().run("x"))), c.expected) << c.fake;
  }
}

TEST_F(NetworkRunner, AChildKilledByASignalFails) {
  blocking_fake("echo partial\n");
  const std::string script = "Get-NetRoute # " + support::process_mark();
  auto child = powershell::command(script, true, false);
  ASSERT_TRUE(child) << child.error().text();
  // Waits until the shell really runs with the packed command, so that the signal hits the started
  // program.
  const std::vector<int> pids = processes_once_started(*powershell::packed_script(script));
  ASSERT_EQ(pids.size(), 1u);
  ::kill(pids[0], SIGKILL);
  // What the child printed before its death is not passed off as an answer: a death by signal
  // counts as a failure with an empty message, like a silent non-zero exit.
  EXPECT_EQ(outcome(run_to_end(process::collect_output(*child))), "");
  // The streams were taken: a second collection of the same child has none.
  EXPECT_EQ(outcome(run_to_end(process::collect_output(*child))), "network command has no output stream");
}

TEST_F(NetworkRunner, AGrandchildInItsOwnSessionHoldingBothPipesEndsWithTheChild) {
  // The trailing `:` keeps the inner shell from replacing itself with sleep, so two processes hold
  // the inherited pipes. Neither pipe would reach its end for 600 s if the runner waited for that
  // alone.
  fake("setsid sh -c 'sleep 600; :' &\necho done");
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(run_to_end(process::NetworkScriptRunner().run("x"))), "ok: done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 25s) << "not by the deadline";
  EXPECT_EQ(left(), std::vector<int>{});
}

// The real stand-in in PowerShell's place.
struct StandIn : NetworkRunner {
  void SetUp() override {
    NetworkRunner::SetUp();
    // A skip in the base SetUp returns from that function alone, so control gets here without a
    // sysroot too.
    if (sysroot) sysroot->install_winshim();
  }
  std::string run(const std::string& script) { return outcome(run_to_end(process::NetworkScriptRunner().run(script))); }
  // The stand-in started directly with `arguments`: its exit status and error stream.
  std::pair<int, std::string> exec(const std::vector<std::string>& arguments, const std::string& system_root) {
    support::ChildProcess child(sysroot->powershell().string(), arguments, {"SystemRoot=" + system_root});
    const int status = child.wait(20s);
    return {status, child.errors()};
  }
};

TEST_F(StandIn, RunsOnlyWhatItRecognisesAndReportsAsTheLauncherDoes) {
  const std::string canary = scratch("canary").string();
  // Inside single quotes PowerShell reads two quotes as one, so the message arrives with a single
  // apostrophe.
  EXPECT_EQ(run("throw 'route step failed: it''s held'"), "Windows management bootstrap failed: route step failed: it's held");
  EXPECT_EQ(run(""), "Windows management bootstrap failed: Windows management source is empty.");
  EXPECT_EQ(run("throw 'x''; rm -rf /'"), "Windows management bootstrap failed: x'; rm -rf /");
  // Executing either half would leave a trace or remove one: New-Item would create the canary,
  // whose absence is checked next.
  EXPECT_EQ(run("New-Item -Path '" + canary + "'; '; rm -rf " + canary + "'"),
            "Windows management bootstrap failed: this script is not one the Windows management stand-in knows");
  EXPECT_FALSE(fs::exists(canary));
}

TEST_F(StandIn, TakesTheEncodedFormAndRefusesALauncherOneByteOff) {
  const std::string root = fs::canonical(sysroot->root()).string();
  const std::vector<std::string> switches = {"-NoLogo", "-NoProfile", "-NonInteractive"};
  auto with = [&](std::string form, std::string text) {
    auto arguments = switches;
    arguments.push_back(std::move(form));
    arguments.push_back(std::move(text));
    return arguments;
  };
  // Started directly, the error stream keeps its final newline; the runner in the test above trims
  // it.
  EXPECT_EQ(exec(with("-EncodedCommand", *powershell::encoded_command("throw 'encoded'")), root),
            std::make_pair(1, std::string("Windows management bootstrap failed: encoded\n")));
  std::string packed = *powershell::packed_script("throw 'ran'");
  // The first and last byte of the head and the first and last byte of the tail. Flipping the
  // lowest bit changes each by one: '$' (0x24) becomes '%' (0x25). The Base64 between them stays
  // intact, so the refusal is due to the fixed parts.
  for (std::size_t at : {std::size_t{0}, kHead.size() - 1, packed.size() - kTail.size(), packed.size() - 1}) {
    std::string off = packed;
    off[at] = static_cast<char>(off[at] ^ 1);
    EXPECT_EQ(exec(with("-Command", off), root),
              std::make_pair(1, std::string("Windows management bootstrap failed: the command is not the Windows "
                                            "management launcher\n")))
        << at;
  }
  // Here the launcher is intact and the system root is wrong, so this refusal is a separate check.
  EXPECT_EQ(exec(with("-Command", packed), sysroot->scratch().string()),
            std::make_pair(1, std::string("Windows management bootstrap failed: SystemRoot does not hold this program\n")));
}

// The host's part in the test below: run only when the test starts this executable for it.
TEST(NetworkRunnerHostRole, HoldsAWatcherAndASecondChildUntilKilled) {
  // In an ordinary run of all tests this skip keeps the pause() at the end from blocking for ever.
  if (std::getenv("OSTREVANE_TEST_RUNNER_HOST") == nullptr) GTEST_SKIP() << "the host's part of another test";
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);
  auto watcher = powershell::command("watch", /*kill_on_drop=*/false);
  ASSERT_TRUE(watcher) << watcher.error().text();
  // Started after the watcher on purpose: a child forked now would inherit the write end of the
  // watcher's input pipe if that descriptor were not kept from it.
  auto second = powershell::command("second", /*kill_on_drop=*/true, /*pipe_stdin=*/false);
  ASSERT_TRUE(second) << second.error().text();
  std::printf("ready\n");
  // Standard output is a pipe here and therefore fully buffered. Since pause() does not return,
  // the line would never leave without the flush.
  std::fflush(stdout);
  ::pause();
}

TEST_F(NetworkRunner, AWatchersInputEndsWhenItsHostDiesBesideASecondRunnerChild) {
  const std::string eof = scratch("watcher-eof").string(), second = scratch("second").string();
  // The watcher (its input a pipe) waits for the end of its input; the second child just lives.
  fake("if [ -p /dev/stdin ]; then cat >/dev/null; echo eof > " + eof + "; else touch " + second + "; sleep 600; fi");
  // Starts this same test program again, filtered down to the host role. The variable lifts that
  // test's skip, and ProgramData hands it this fixture's scratch folder.
  support::ChildProcess host(
      "/proc/self/exe", {"--gtest_filter=NetworkRunnerHostRole.*"},
      support::child_environment({"OSTREVANE_TEST_RUNNER_HOST=1", "ProgramData=" + sysroot->scratch().string()}));
  ASSERT_TRUE(host.wait_for_line("ready", 30s)) << host.errors();
  // "ready" just says that both children were launched. The file proves that the second one is
  // already running its script, so it is alive when the host dies.
  for (auto until = std::chrono::steady_clock::now() + 20s; !fs::exists(second) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(fs::exists(second));
  // While the host lives the watcher must still be waiting; an early end of input would make the
  // later check meaningless.
  EXPECT_FALSE(fs::exists(eof));
  // SIGKILL runs no destructor and no handler, so the watcher's input can end solely by the kernel
  // closing the host's descriptors.
  host.signal(SIGKILL);
  EXPECT_NE(host.wait(20s), 0);
  for (auto until = std::chrono::steady_clock::now() + 20s; !fs::exists(eof) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(fs::exists(eof)) << "the watcher's input is held open by another process";
  // The test proves something just while this child lives, since a dead one could hold nothing
  // open. TearDown ends it by its mark.
  EXPECT_FALSE(left().empty()) << "the second child still runs (it is what could have held the input)";
}

}  // namespace kernel_gateway_network_runner_test
