// The launcher on the fixed administration port 127.0.0.1:58443 (this executable's own network
// namespace): its client against listeners that are not the host (socat, and a responder of the
// test), its pauses, and the real executable without a subcommand and with `setup-link`, whose
// browser is a recording stand-in for xdg-open.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/blake3.h"
#include "common/hex.h"
#include "common/unique_fd.h"
#include "ostrevane_host/launcher.h"
#include "ostrevane_host/launcher_client.h"
#include "ostrevane_host/launcher_mode.h"
#include "ostrevane_host/loopback_http.h"
#include "support/child_process.h"
#include "support/home_host_process.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace ostrevane_host_port_launcher_run_test {

namespace fs = std::filesystem;
namespace launcher = ostrevane_host::launcher;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kPort = 58443;
const launcher::SocketAddress kAddress{"127.0.0.1", kPort};
// The tests compare this text whole, so a change of the launcher's wording has to be made here as
// well. The executable test also expects it as the tail of a longer message.
const std::string kForeign =
    "127.0.0.1:58443 is used by something that is not this account's Ostrevane host, so Ostrevane did not open or "
    "reveal anything there. Ostrevane running for another account on this computer (fast user switching) or another "
    "program may hold this port: quit it there, or sign in to the account that runs Ostrevane";
// The host's line that a test waits for before it runs a launcher against that host, so that the
// launcher finds the port answering.
const std::string kReady = "Ostrevane administration ready. Press Ctrl+C to stop.";

// Leaves the file at mode 0600, because the launcher refuses administration files that other
// accounts can read. The mode is set after the bytes are written, so call this before the code
// under test can look at the file.
void write_private(const fs::path& path, std::string_view bytes) {
  support::write_file(path, bytes);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// A completed TCP handshake counts as an answer: no bytes are sent, and the connection closes when
// `fd` goes out of scope. A listener therefore sees one connection without a request for each
// successful probe.
bool port_answers(std::uint16_t port) {
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
}

// The condition is tested before the clock, so one that already holds returns true without
// sleeping, and `done` runs at least once even with a zero limit. The limit does not interrupt a
// call of `done` that blocks.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// socat on the administration port, answering every connection with the bytes of `answer` once
// it has read the request's head (so that its close never meets unread bytes and resets).
struct Socat {
  support::TempDir dir;
  std::optional<support::ChildProcess> process;
  explicit Socat(std::string_view answer) {
    support::write_file(dir.path() / "answer", answer);
    // `read` strips the newline but keeps the carriage return, so the blank line that ends an HTTP
    // head arrives as a lone "\r" and stops the loop, while "Host: x\r" does not. If the client
    // closes early, `read` fails and the loop ends too.
    support::write_file(dir.path() / "answer.sh",
                        "while IFS= read -r line; do [ \"$line\" = \"$(printf '\\r')\" ] && break; done\ncat '" +
                            (dir.path() / "answer").string() + "'\n");
    // `fork` keeps socat listening after a connection, which the probe in this constructor needs,
    // as it uses one up before the client comes. `reuseaddr` lets the next instance bind the port
    // although connections of the last one may linger. The port is spelled out here and must equal
    // `kPort`.
    process.emplace("/usr/bin/socat",
                    std::vector<std::string>{"TCP-LISTEN:58443,bind=127.0.0.1,reuseaddr,fork",
                                             "EXEC:/bin/sh " + (dir.path() / "answer.sh").string()},
                    support::child_environment({}));
    // Without this wait the client could run before socat has bound the port and meet a refused
    // connection instead of the prepared answer.
    EXPECT_TRUE(wait_until([] { return port_answers(kPort); })) << "socat did not listen";
  }
  // Ends socat first, then waits for the port to fall silent, since the next listener, often in
  // the next round of a loop, binds the same port.
  ~Socat() {
    process.reset();
    wait_until([] { return !port_answers(kPort); });
  }
};

// A listener of the test on the administration port: it answers each request with the proof of
// `directory`'s launcher key written by `form`, or, with `mute`, keeps the connection and says
// nothing. It notes when each connection came.
class Responder {
 public:
  // The socket listens before the thread starts, so a client may connect as soon as the
  // constructor returns. The thread is started in the body, when the other members that `serve`
  // uses have been built.
  Responder(fs::path directory, std::function<std::string(std::string)> form, bool mute = false)
      : directory_(std::move(directory)), form_(std::move(form)), mute_(mute) {
    std::uint16_t port = kPort;
    listener_ = ostrevane_host_test::listen_on(port);
    EXPECT_TRUE(listener_) << "the administration port is taken";
    thread_ = std::thread([this] { serve(); });
  }
  ~Responder() {
    // The order matters: the flag is set, the shutdown wakes a thread blocked in accept4, and then
    // it is joined. The listener is shut down rather than closed, so its descriptor number stays
    // taken until the thread has ended.
    stopping_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::vector<Clock::time_point> arrivals() {
    std::lock_guard hold(mutex_);
    return arrivals_;
  }

 private:
  void serve() {
    // Owns the muted connections until the thread ends. If they were dropped at the end of a
    // round, the client would see a close instead of silence and would not reach its own request
    // timeout.
    std::vector<common::UniqueFd> held;
    while (!stopping_) {
      common::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) break;
      {
        // When the connection came by the kernel's clock (its last received data, the request
        // just after the handshake, to the tick), not when this thread got round to accepting
        // it: on a busy machine that can be long after.
        auto came = Clock::now();
        tcp_info info{};
        socklen_t size = sizeof info;
        // `tcpi_last_data_recv` is in milliseconds before now. A connection accepted at 250 ms
        // whose data came 240 ms earlier is noted at 10 ms. If the call fails, the time of
        // accepting stands.
        if (::getsockopt(connection.get(), IPPROTO_TCP, TCP_INFO, &info, &size) == 0)
          came -= std::chrono::milliseconds(info.tcpi_last_data_recv);
        std::lock_guard hold(mutex_);
        arrivals_.push_back(came);
      }
      if (mute_) {
        held.push_back(std::move(connection));
        continue;
      }
      std::string request;
      char buffer[1024];
      // The head may come in several pieces, so reading goes on until the blank line that ends it.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(connection.get(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      const auto from = request.find("nonce=") + 6;
      // 43 characters are 32 bytes in base64 without padding: 256 bits at 6 bits a character,
      // rounded up. The hash below is taken over the decoded bytes, not over this text.
      const auto nonce = common::base64::decode(request.substr(from, 43), common::base64::kUrlSafeNoPad).value();
      const auto key = launcher::read_launcher_key(directory_).value().value();
      // The hash is keyed with what `proof_key` derives from the launcher key, not with the file's
      // bytes directly. Its 32 bytes become 64 hex digits, which `form_` may then change in case
      // or length.
      const auto proof = common::Blake3::keyed_hash(launcher::proof_key(key), nonce);
      const std::string body = R"({"proof":")" + form_(common::hex::encode(proof)) + "\"}";
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)::send(connection.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
    }
  }
  fs::path directory_;
  std::function<std::string(std::string)> form_;
  bool mute_;
  common::UniqueFd listener_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<Clock::time_point> arrivals_;
  std::thread thread_;
};

// The cast to unsigned char is needed because `toupper` is undefined for negative values, which a
// plain char can hold.
std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// An administration directory with a launcher key, as a host leaves it.
struct LauncherClient : ::testing::Test {
  support::TempDir dir;
  // Built from `dir`, so it has to be declared after it: members are initialised in the order of
  // their declaration.
  fs::path admin = dir.path() / "administration";
  void SetUp() override {
    fs::create_directories(admin);
    // 32 bytes is the length the launcher accepts; a test below shortens the key to 31 and gets
    // the damaged key error.
    write_private(admin / "launcher-key", std::string(32, 'k'));
  }
  // Folds both results into one string, the page's address or the error's text, so that a test
  // compares either with a single expectation. The deadline is counted from this call.
  std::string outcome(Clock::duration wait = 10s, launcher::ClientTimings timings = {}) {
    auto page = launcher::launcher_client(kAddress, admin, Clock::now() + wait, timings);
    return page ? *page : page.error().text();
  }
};

TEST(LauncherBackoff, PausesDoubleToTwoSecondsAndNeverPassTheDeadline) {
  const auto start = Clock::now();
  launcher::Backoff backoff{100ms, 2s};
  std::vector<std::chrono::milliseconds> pauses;
  for (int i = 0; i < 8; ++i) {
    // The same `start` is passed as the current time in each round and the deadline is far off, so
    // growth and cap alone shape the pauses: doubling 1600 ms would give 3200 ms, which the cap
    // cuts to 2 s.
    pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(*backoff.after_retry(start, start + 60s)));
  }
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{100ms, 200ms, 400ms, 800ms, 1600ms, 2s, 2s, 2s}));
  launcher::Backoff late{800ms, 2s};
  // The 800 ms pause meets 300 ms of remaining time and is cut to that. The next two lines keep a
  // zero pause apart from no value: the first allows a last try, the second ends the retries.
  EXPECT_EQ(late.after_retry(start, start + 300ms), Clock::duration(300ms)) << "cut at the deadline";
  EXPECT_EQ(late.after_retry(start + 300ms, start + 300ms), Clock::duration(0)) << "at the deadline: one more try";
  EXPECT_FALSE(late.after_retry(start + 301ms, start + 300ms)) << "past it: no answer";
}

TEST_F(LauncherClient, AnythingButTheProofIsForeignAtOnce) {
  // It has the right shape, 64 hex digits in valid JSON, so it can be refused only by comparing
  // its value with the expected proof.
  const std::string wrong_proof = R"({"proof":")" + std::string(64, 'a') + "\"}";
  // The oversized body is well-formed JSON that matches its Content-Length: 10 bytes up to the
  // opening quote, 245 letters and 2 closing bytes make 257.
  const struct {
    std::string what, answer;
  } cases[] = {
      {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
      {"a wrong proof", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(wrong_proof.size()) + "\r\n\r\n" + wrong_proof},
      {"a redirection", "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:58443/api/launcher\r\nContent-Length: 0\r\n\r\n"},
      {"257 bytes", "HTTP/1.1 200 OK\r\nContent-Length: 257\r\n\r\n{\"proof\":\"" + std::string(245, 'a') + "\"}"},
      {"not JSON", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nproof"},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each case; its destructor frees the port before the next round binds it.
    Socat listener(c.answer);
    const auto started = Clock::now();
    EXPECT_EQ(outcome(), kForeign);
    // `outcome` allows 10 s by default, so ending within 3 s shows that the answer itself settled
    // the matter, not the deadline.
    EXPECT_LT(Clock::now() - started, 3s) << "no second attempt";
  }
}

TEST_F(LauncherClient, TheHostsProofInEitherCaseOpensThePageWithTheSetupLinkItFinds) {
  const std::string token = common::base64::encode(std::vector<std::uint8_t>(32, 7), common::base64::kUrlSafeNoPad);
  {
    // The uppercase proof shows that the digits are compared without regard to case. The enclosing
    // block ends this responder before the loop below binds the same port.
    Responder host(admin, upper);
    EXPECT_EQ(outcome(), "http://127.0.0.1:58443/");
    write_private(admin / "setup-token", token);
    EXPECT_EQ(outcome(), "http://127.0.0.1:58443/#setup=" + token);
    // A token file that another account can read, or a link, is not this host's: nothing opens.
    fs::permissions(admin / "setup-token", fs::perms(0644));
    EXPECT_EQ(outcome(), "Ostrevane cannot read its first-run setup link (administration files must be private regular "
                         "files without links); repair Ostrevane");
    fs::remove(admin / "setup-token");
    // The link's target is itself private and holds a valid token, so the refusal can come only
    // from the link.
    write_private(dir.path() / "elsewhere", token);
    fs::create_symlink(dir.path() / "elsewhere", admin / "setup-token");
    EXPECT_TRUE(outcome().starts_with("Ostrevane cannot read its first-run setup link (")) << outcome();
    fs::remove(admin / "setup-token");
  }
  // The first form drops a digit of the right proof and the second adds one, so a comparison of
  // just the common part would wrongly accept them.
  for (auto form : {std::function<std::string(std::string)>([](std::string p) { return p.substr(1); }),
                    std::function<std::string(std::string)>([](std::string p) { return p + "0"; })}) {
    Responder host(admin, form);
    EXPECT_EQ(outcome(), kForeign) << "63 or 65 digits";
  }
  // The responders are gone by now and nothing listens on the port, yet the error names the key: a
  // damaged key is reported without any answer from a host.
  write_private(admin / "launcher-key", std::string(31, 'k'));
  EXPECT_EQ(outcome(), "Ostrevane cannot read the key that proves its host is genuine (the Ostrevane launcher key is "
                       "damaged). When Ostrevane was installed for everyone by another account, open it from that "
                       "account; otherwise repair Ostrevane");
}

TEST_F(LauncherClient, AMuteListenerIsAskedAgainWithGrowingPausesThenNamedWithTheLog) {
  Responder mute(admin, upper, true);
  launcher::ClientTimings quick;
  // Shortens the wait for a single answer only; the other timings keep their defaults, from which
  // the pauses checked below come.
  quick.request = 300ms;
  const auto started = Clock::now();
  EXPECT_EQ(outcome(2s, quick), "the Ostrevane host did not answer on 127.0.0.1:58443 before its startup deadline");
  EXPECT_GE(Clock::now() - started, 2s);
  const auto arrivals = mute.arrivals();
  // Four arrivals give the three gaps checked below. The least gaps add up to 400 + 500 + 700 =
  // 1600 ms, so the fourth request fits within the 2 s deadline.
  ASSERT_GE(arrivals.size(), 4u);
  // Each request gives up after its 300 ms, then waits 100, 200, 400 ms before the next.
  const std::chrono::milliseconds least[] = {400ms, 500ms, 700ms};
  for (std::size_t i = 0; i < 3; ++i) {
    // The 20 ms of slack allows for arrival times that are exact only to the kernel's tick.
    EXPECT_GE(arrivals[i + 1] - arrivals[i], least[i] - 20ms) << i;
  }

  // The launcher's whole text, for a per-user host whose log is beside its configuration. Some
  // listener is there, so nothing is started.
  launcher::LauncherOptions options;
  options.startup = 500ms;
  options.timings = quick;
  // Placed in the directory that holds `administration`, so that the launcher finds the fixture's
  // key beside this configuration. The file itself is not created.
  const fs::path config = dir.path() / "ostrevane-host.toml";
  auto url = launcher::administration_url(config, options);
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().full_text(),
            "Ostrevane could not start for your account; its log is " + (dir.path() / "logs" / "ostrevane-host.log").string() +
                ". Another account's Ostrevane host may hold its port; otherwise reinstall Ostrevane: the Ostrevane "
                "host did not answer on 127.0.0.1:58443 before its startup deadline");
}

TEST_F(LauncherClient, TheOpenerHandsOnOnlyItsOwnAddressesAsOneArgument) {
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  // Records the number of arguments on the first line and then each argument on its own line, so
  // an address split in two would show as a count of 2.
  support::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > " + (dir.path() / "record").string() + "\n");
  fs::permissions(bin / "xdg-open", fs::perms(0755));
  // Copied into a string before PATH is changed, because setenv may invalidate the pointer that
  // getenv returned.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  // Two of these begin with the page's real address and go on with a newline and an option, or
  // with a space, so a check of the prefix alone would let them through.
  for (const char* refused : {"javascript:alert(1)", "http://127.0.0.1:58443/\n--help", "http://127.0.0.1:58443/ x",
                              "-h", "data:text/html,x"}) {
    SCOPED_TRACE(refused);
    auto opened = launcher::open_in_browser(refused);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().full_text(), "cannot open the default browser: Ostrevane opens only the addresses of its own page");
    EXPECT_FALSE(fs::exists(dir.path() / "record")) << "nothing started";
  }
  ASSERT_TRUE(launcher::open_in_browser("file:///run/user/1000/ostrevane-launcher/setup-link.html"));
  // The record can be read at once because the opener's end is awaited, as the reported exit code
  // below also shows.
  EXPECT_EQ(support::read_text(dir.path() / "record"), "1\nfile:///run/user/1000/ostrevane-launcher/setup-link.html\n");
  support::write_file(bin / "xdg-open", "#!/bin/sh\nexit 4\n");
  auto failed = launcher::open_in_browser("http://127.0.0.1:58443/");
  ::setenv("PATH", path.c_str(), 1);
  // Checked after PATH is put back, since a failed ASSERT leaves the test at once.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full_text(), "the default browser did not open Ostrevane administration: exit code: 4");
}

// ---- The real executable ----------------------------------------------------------------------

// Every process's command line, read again and again while a run goes on.
class CommandLineWatch {
 public:
  // The thread starts in the initialiser list and uses the flag, the mutex and the map at once.
  // `thread_` must therefore stay the last member, so that those are built before it.
  CommandLineWatch() : thread_([this] { watch(); }) {}
  ~CommandLineWatch() { stop(); }
  // May be called more than once: the exchange lets only the first call join. Tests stop the watch
  // before they read it, and the destructor then calls this again.
  void stop() {
    if (stopping_.exchange(true)) return;
    thread_.join();
  }
  std::map<pid_t, std::vector<std::string>> seen() {
    std::lock_guard hold(mutex_);
    return seen_;
  }

 private:
  void watch() {
    while (!stopping_) {
      DIR* proc = ::opendir("/proc");
      if (proc == nullptr) return;
      while (dirent* entry = ::readdir(proc)) {
        // `atoi` gives 0 for names such as "self" or "meminfo", so the check below keeps only the
        // process directories.
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        // Read with plain calls: a process that ends meanwhile is a failed read, not an exception.
        common::UniqueFd fd(::open((fs::path("/proc") / entry->d_name / "cmdline").c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) continue;
        std::string bytes;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
        // Kernel threads and processes that have ended but were not yet reaped have an empty
        // command line.
        if (bytes.empty()) continue;
        std::vector<std::string> words;
        // Each argument ends with a NUL, so "exe\0--config\0p\0run\0" gives four words: after the
        // last one `at` equals the size and the loop ends without an empty fifth. `started_hosts`
        // relies on this count.
        for (std::size_t at = 0; at < bytes.size();) {
          const auto end = bytes.find('\0', at);
          words.push_back(bytes.substr(at, end == std::string::npos ? std::string::npos : end - at));
          if (end == std::string::npos) break;
          at = end + 1;
        }
        std::lock_guard hold(mutex_);
        // The latest reading replaces an earlier one, so a process seen between fork and exec ends
        // up under its own command line. Entries of processes that have ended stay in the map.
        seen_.insert_or_assign(pid, std::move(words));
      }
      ::closedir(proc);
      std::this_thread::sleep_for(2ms);
    }
  }
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::map<pid_t, std::vector<std::string>> seen_;
  std::thread thread_;
};

// A user's files, a runtime directory and a recording xdg-open first in PATH.
struct LauncherExecutable : ::testing::Test {
  support::TempDir dir;
  fs::path config = dir.path() / "ostrevane-host.toml";
  fs::path runtime = dir.path() / "runtime";
  fs::path record = dir.path() / "opened";
  // A host outlives the launcher that started it, so a test must put its pid here for TearDown to
  // end it.
  std::vector<pid_t> hosts;  // hosts started by the launchers of this test

  void SetUp() override {
    fs::create_directories(dir.path() / "bin");
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    support::write_file(dir.path() / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> " + record.string() + "\n");
    fs::permissions(dir.path() / "bin" / "xdg-open", fs::perms(0755));
  }
  void TearDown() override {
    for (pid_t pid : hosts) ::kill(pid, SIGKILL);
    // Waits for the port because the next test binds it again, and the kill returns before the
    // host has necessarily gone.
    wait_until([] { return !port_answers(kPort); });
  }
  std::vector<std::string> environment() {
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    return support::user_environment(dir.path(), {"PATH=" + (dir.path() / "bin").string() + ":" + path,
                                                  "XDG_RUNTIME_DIR=" + runtime.string()});
  }
  // Runs the launcher to its end and returns its exit status. With no arguments the command line
  // is just `--config <config>`; a subcommand goes after it. Either text pointer may be null.
  int launch(std::vector<std::string> arguments, std::string* output = nullptr, std::string* errors = nullptr) {
    std::vector<std::string> all{"--config", config.string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    support::ChildProcess process(support::host_executable(), all, environment());
    const int status = process.wait(120s);
    if (output) *output = process.output();
    if (errors) *errors = process.errors();
    return status;
  }
  // The hosts whose command line is `<exe> --config <config> run`, as the watch saw them.
  std::vector<pid_t> started_hosts(const std::map<pid_t, std::vector<std::string>>& seen) {
    std::vector<pid_t> found;
    for (const auto& [pid, words] : seen) {
      // The count and the last word keep the launchers themselves out: without a subcommand they
      // have three words, and with `setup-link` the fourth differs.
      if (words.size() == 4 && words[1] == "--config" && words[2] == config.string() && words[3] == "run") {
        found.push_back(pid);
      }
    }
    return found;
  }
};

TEST_F(LauncherExecutable, ANewcomerGetsAHostAndThePageThroughAPrivateRedirectWithNoTokenOnAnyCommandLine) {
  CommandLineWatch watch;
  std::string errors;
  ASSERT_EQ(launch({}, nullptr, &errors), 0) << errors;
  watch.stop();
  const auto seen = watch.seen();
  // Stored before the count is asserted, so that TearDown ends the hosts found even when there are
  // too many.
  hosts = started_hosts(seen);
  ASSERT_EQ(hosts.size(), 1u) << "one host started, with --config P run";
  EXPECT_EQ(seen.at(hosts[0])[0], fs::canonical(support::host_executable()).string());

  // The browser was handed the redirect page, one argument; the page leads to the setup link.
  const fs::path page = runtime / "ostrevane-launcher" / "setup-link.html";
  EXPECT_EQ(support::read_text(record), "1\nfile://" + page.string() + "\n");
  // The page carries the setup token, so both its directory and the file must be closed to other
  // accounts.
  struct stat st {};
  ASSERT_EQ(::stat(page.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(page.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string token = support::read_text(dir.path() / "administration" / "setup-token");
  ASSERT_EQ(token.size(), 43u);
  const std::string html = support::read_text(page);
  EXPECT_NE(html.find("<meta http-equiv=\"refresh\" content=\"0;url=http://127.0.0.1:58443/#setup=" + token + "\">"),
            std::string::npos)
      << html;
  for (const auto& [pid, words] : seen) {
    for (const auto& word : words) EXPECT_EQ(word.find(token), std::string::npos) << "process " << pid << ": " << word;
  }

  // The host answers now: nothing more is started, the leftover page goes and a new one comes.
  fs::remove(record);
  CommandLineWatch again;
  const auto before = Clock::now();
  ASSERT_EQ(launch({}, nullptr, &errors), 0) << errors;
  again.stop();
  EXPECT_LT(Clock::now() - before, 10s);
  // The first host is still running and the new watch sees it too, so the expected result is the
  // same single pid, not an empty list.
  EXPECT_EQ(started_hosts(again.seen()), hosts) << "no second host";
  EXPECT_EQ(support::read_text(record), "1\nfile://" + page.string() + "\n");

  // setup-link prints the same link on standard output.
  std::string output;
  ASSERT_EQ(launch({"setup-link"}, &output, &errors), 0) << errors;
  EXPECT_EQ(output, "http://127.0.0.1:58443/#setup=" + token + "\n");
}

TEST_F(LauncherExecutable, AfterSetupThePageHasNoLinkAndSetupLinkSaysSo) {
  fs::create_directories(dir.path() / "administration");
  fs::permissions(dir.path() / "administration", fs::perms::owner_all);
  // With this file in place before the first start, the host counts as set up: it makes no setup
  // token, and there is no link to hand out.
  write_private(dir.path() / "administration" / "admin.toml", "port = 58443\nlocal_without_password = true\n");
  // Started by the test itself and held by this object, so it does not go into `hosts`.
  support::ChildProcess host(support::host_executable(), {"--config", config.string(), "run"}, environment());
  ASSERT_TRUE(host.wait_for_line(kReady, 60s)) << host.errors();
  std::string output, errors;
  // Standard output stays empty on this failure, so a caller that captures the link does not take
  // the error's text for one.
  EXPECT_EQ(launch({"setup-link"}, &output, &errors), 1);
  EXPECT_EQ(output, "");
  EXPECT_NE(errors.find("Ostrevane could not complete this action: this Ostrevane host already has an administration "
                        "password; sign in with it"),
            std::string::npos)
      << errors;
  EXPECT_EQ(launch({}, nullptr, &errors), 0) << errors;
  // Without a token there is nothing to keep off the command line, so the browser is given the
  // page's address directly.
  EXPECT_EQ(support::read_text(record), "1\nhttp://127.0.0.1:58443/\n") << "no redirect page without a link";
  EXPECT_FALSE(fs::exists(dir.path() / "administration" / "setup-token"));
}

TEST_F(LauncherExecutable, AForeignListenerStartsAndOpensNothing) {
  // The key an earlier run of this host left: the answer, not a missing key, decides.
  fs::create_directories(dir.path() / "administration");
  // With a readable key the launcher gets as far as asking the listener, whose 404 then decides.
  write_private(dir.path() / "administration" / "launcher-key", std::string(32, 'k'));
  // And the redirect page an earlier opening left: it goes at this launch, whatever comes after.
  fs::create_directories(runtime / "ostrevane-launcher");
  write_private(runtime / "ostrevane-launcher" / "setup-link.html", "<meta http-equiv=\"refresh\" content=\"0;url=x\">");
  Socat listener("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  CommandLineWatch watch;
  std::string errors;
  const auto started = Clock::now();
  EXPECT_EQ(launch({}, nullptr, &errors), 1);
  watch.stop();
  EXPECT_LT(Clock::now() - started, 10s) << "at once, not at the startup deadline";
  EXPECT_TRUE(started_hosts(watch.seen()).empty());
  EXPECT_FALSE(fs::exists(record));
  EXPECT_FALSE(fs::exists(runtime / "ostrevane-launcher" / "setup-link.html"));
  EXPECT_NE(errors.find("Ostrevane could not complete this action: Ostrevane could not start for your account; its log "
                        "is " + (dir.path() / "logs" / "ostrevane-host.log").string() +
                        ". Another account's Ostrevane host may hold its port; otherwise reinstall Ostrevane: " + kForeign),
            std::string::npos)
      << errors;
}

}  // namespace ostrevane_host_port_launcher_run_test
