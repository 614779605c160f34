// The tray's menu state, its action channel, its lock file and its actions, and the `tray` mode of
// the real executable in a mount namespace where the host's unit file exists or not.
#include "ostrevane_host/tray.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/paths.h"
#include "support/temp_dir.h"
#include "support/tray_socket.h"

namespace ostrevane_host::tray {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = common::Result<void, common::Error>;

// Logs each switch of the menu into a list it does not own, so the list must outlive the icon.
// Handler declares `changes` before `state`, which destroys the state and its icon first.
class RecordingIcon final : public TrayIcon {
 public:
  explicit RecordingIcon(std::vector<bool>* changes) : changes_(changes) {}
  void set_enabled(bool enabled) override { changes_->push_back(enabled); }

 private:
  std::vector<bool>* changes_;
};

// The menu side without a desktop. The channel has one place, so a second action cannot queue
// behind the first. The build function is stored and runs when an event asks for the icon; it and
// show_error capture `this`, so a Handler must stay where it was constructed. `state` is declared
// last because its construction needs `token` and `channel`.
struct Handler {
  Handler() : channel(common::rt::bounded_channel<TrayAction>(1)), state(channel.first, token, [this] {
    return common::Result<std::unique_ptr<TrayIcon>, common::Error>(std::make_unique<RecordingIcon>(&changes));
  }) {
    state.show_error = [this](const std::string& text) -> Outcome {
      shown.push_back(text);
      return {};
    };
  }
  std::vector<TrayAction> drain() {
    std::vector<TrayAction> got;
    while (auto a = channel.second.try_receive()) got.push_back(*a);
    return got;
  }
  common::rt::CancellationToken token;
  std::pair<common::rt::BoundedSender<TrayAction>, common::rt::Receiver<TrayAction>> channel;
  std::vector<bool> changes;
  std::vector<std::string> shown;
  HandlerState state;
};

TEST(TrayMenu, EachItemSendsItsActionOnceAndTheMenuComesBackWithTheFailureShown) {
  struct Case {
    std::string item;
    std::optional<TrayAction> action;
  };
  for (const auto& c : std::vector<Case>{{"open", TrayAction::Open}, {"stop", TrayAction::Stop},
                                         {"quit", TrayAction::Quit}, {"Open", std::nullopt}, {"", std::nullopt}}) {
    SCOPED_TRACE(c.item);
    Handler h;
    EXPECT_EQ(handle_menu_event(TrayEvent{}, h.state), ControlFlow::Wait);
    ASSERT_TRUE(h.state.tray);
    handle_menu_event(TrayEvent::menu(c.item), h.state);
    auto sent = h.drain();
    if (!c.action) {
      EXPECT_TRUE(sent.empty());
      EXPECT_FALSE(h.state.busy);
      EXPECT_TRUE(h.changes.empty());
      continue;
    }
    EXPECT_EQ(sent, std::vector<TrayAction>{*c.action});
    EXPECT_TRUE(h.state.busy);
    handle_menu_event(TrayEvent::finished(common::Error("cannot stop").caused_by(common::Error("refused"))), h.state);
    EXPECT_FALSE(h.state.busy);
    // One cycle is off at the accepted click and on again at the finish, even when the action
    // failed. The text shown next joins the error and its cause with a colon.
    EXPECT_EQ(h.changes, (std::vector<bool>{false, true}));
    EXPECT_EQ(h.shown, std::vector<std::string>{"cannot stop: refused"});
    EXPECT_EQ(handle_menu_event(TrayEvent::exit(), h.state), ControlFlow::Exit);
  }
}

TEST(TrayMenu, ABurstOfAThousandClicksStartsOneActionAndQueuesNothing) {
  Handler h;
  handle_menu_event(TrayEvent{}, h.state);
  // i = 0 is even, so the first click is "quit"; it takes the place and disables the menu, and the
  // other 999 change neither the channel nor the icon.
  for (int i = 0; i < 1000; ++i) handle_menu_event(TrayEvent::menu(i % 2 ? "open" : "quit"), h.state);
  EXPECT_EQ(h.drain(), std::vector<TrayAction>{TrayAction::Quit});
  EXPECT_EQ(h.changes, std::vector<bool>{false});
  // The place is free again but the menu is busy: still nothing until the action has finished.
  handle_menu_event(TrayEvent::menu("open"), h.state);
  EXPECT_TRUE(h.drain().empty());
  handle_menu_event(TrayEvent::finished(std::nullopt), h.state);
  EXPECT_TRUE(h.shown.empty());
  handle_menu_event(TrayEvent::menu("open"), h.state);
  EXPECT_EQ(h.drain(), std::vector<TrayAction>{TrayAction::Open});
}

TEST(TrayMenu, ARefusedSendOrACancelledTokenChangesNothing) {
  Handler h;
  handle_menu_event(TrayEvent{}, h.state);
  ASSERT_TRUE(h.channel.first.try_send(TrayAction::Stop));  // the one place taken
  // The full channel refuses this send. Had the menu become busy anyway, no finished event for the
  // click would ever arrive to enable it again.
  handle_menu_event(TrayEvent::menu("open"), h.state);
  EXPECT_FALSE(h.state.busy);
  EXPECT_EQ(h.drain(), std::vector<TrayAction>{TrayAction::Stop});
  h.token.cancel();
  handle_menu_event(TrayEvent::menu("open"), h.state);
  EXPECT_TRUE(h.drain().empty());
  EXPECT_TRUE(h.changes.empty());
}

TEST(TrayMenu, ATrayThatCannotBeBuiltIsKeptAsTheFailureAndCancelsTheToken) {
  Handler h;
  // Replaced before the first event, while the build has not run yet. handle_menu_event returns
  // only whether to wait or exit, so the reason has to be kept in `tray_failure`.
  h.state.build = [] { return tray_menu(false); };
  handle_menu_event(TrayEvent{}, h.state);
  EXPECT_FALSE(h.state.tray);
  ASSERT_TRUE(h.state.tray_failure);
  EXPECT_EQ(h.state.tray_failure->full_text(), "no desktop tray is available");
  EXPECT_TRUE(h.token.is_cancelled());
}

TEST(TrayLoop, PostsArriveInOrderAfterTheLoopStartAndAPostAfterTheEndIsDropped) {
  std::vector<TrayEvent::Kind> seen;
  EventProxy proxy;
  {
    // The inner scope destroys the loop while `proxy` lives on, so the post after it goes to a
    // loop that is gone. The poster may run before the loop does; LoopStart must still be seen
    // first.
    EventLoop loop;
    proxy = loop.proxy();
    std::thread poster([proxy] {
      for (int i = 0; i < 3; ++i) proxy.post(TrayEvent::menu("open"));
      proxy.post(TrayEvent::exit());
    });
    loop.run([&](TrayEvent e) {
      seen.push_back(e.kind);
      return e.kind == TrayEvent::Kind::Exit ? ControlFlow::Exit : ControlFlow::Wait;
    });
    poster.join();
  }
  proxy.post(TrayEvent::exit());
  using K = TrayEvent::Kind;
  EXPECT_EQ(seen, (std::vector<K>{K::LoopStart, K::Menu, K::Menu, K::Menu, K::Exit}));
}

// Runs `task` on an io_context of its own thread; the loop of the test thread records the events
// posted meanwhile until the task has ended.
struct Worker {
  template <typename Make>
  Outcome run(Make make) {
    EventLoop loop;
    std::optional<Outcome> result;
    // The exit event is posted after io.run() has returned, so what the task itself posted is
    // already in the queue before it. `result` is written on this thread and read after the join,
    // which orders the two; if the completion never ran, run() returns "no result".
    std::thread t([&, proxy = loop.proxy()] {
      asio::io_context io;
      asio::co_spawn(io, make(proxy), [&](std::exception_ptr, Outcome r) { result = std::move(r); });
      io.run();
      proxy.post(TrayEvent::exit());
    });
    loop.run([&](TrayEvent e) {
      if (e.kind == TrayEvent::Kind::ActionFinished) finished.push_back(e.failure ? e.failure->full_text() : "");
      return e.kind == TrayEvent::Kind::Exit ? ControlFlow::Exit : ControlFlow::Wait;
    });
    t.join();
    return result ? *result : Outcome(std::unexpected(common::Error("no result")));
  }
  std::vector<std::string> finished;
};

// An opener that waits until the test lets it go, however long that is.
struct HungOpener {
  std::shared_ptr<std::promise<void>> release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  std::shared_ptr<std::atomic<int>> entered = std::make_shared<std::atomic<int>>(0);
  PageOpener opener() const {
    // The lambda holds its own copies of the future and the counter's pointer, because the blocked
    // call goes on after open_administration has returned and must not depend on objects on the
    // test's stack.
    return [released = released, entered = entered](const fs::path&) -> Outcome {
      ++*entered;
      released.wait();
      return {};
    };
  }
};

TEST(TrayActions, AHungPageOpenerGivesTheMenuBackAfterTheDeadlineAndTheTraysEndLeavesItBehind) {
  auto pool = make_tray_pool();
  ASSERT_TRUE(pool);
  HungOpener hung;
  Worker w;
  auto ended = w.run([&](EventProxy proxy) -> asio::awaitable<Outcome> {
    // The 300 ms deadline ends the wait, not the opener: its thread stays blocked in
    // released.wait(), and the menu gets an error. The call after it has 30 s, so its "no browser"
    // comes from the opener and not from a deadline.
    auto opened = co_await open_administration(**pool, "/nowhere/ostrevane-host.toml", 300ms, hung.opener());
    proxy.post(TrayEvent::finished(opened ? std::nullopt : std::optional(opened.error())));
    // The pool's second thread still takes the next action while the first opener hangs.
    auto next = co_await open_administration(**pool, "/nowhere/ostrevane-host.toml", 30s,
                                             [](const fs::path&) -> Outcome { return std::unexpected(common::Error("no browser")); });
    proxy.post(TrayEvent::finished(next ? std::nullopt : std::optional(next.error())));
    co_return Outcome{};
  });
  EXPECT_TRUE(ended);
  EXPECT_EQ(w.finished, (std::vector<std::string>{"the browser launcher task failed: the page opening did not end in time",
                                                  "no browser"}));
  EXPECT_EQ(hung.entered->load(), 1);
  // The tray's end: the hung thread is left behind within the grace, never waited for.
  const auto start = std::chrono::steady_clock::now();
  // false says that a thread had not ended within the 200 ms. The 10 s limit below leaves room for
  // a slow machine and still fails if shutdown waits much longer for the hung opener.
  EXPECT_FALSE((*pool)->shutdown(200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  hung.release->set_value();  // it ends by itself afterwards
}

TEST(TrayActions, AnOpenerOrStopperThatThrowsIsTheTasksFailure) {
  auto pool = make_tray_pool();
  ASSERT_TRUE(pool);
  Worker w;
  auto opened = w.run([&](EventProxy proxy) -> asio::awaitable<Outcome> {
    auto r = co_await open_administration(**pool, "/x/c.toml", 30s, [](const fs::path&) -> Outcome { throw std::runtime_error("opener bug"); });
    proxy.post(TrayEvent::finished(r ? std::nullopt : std::optional(r.error())));
    co_return Outcome{};
  });
  EXPECT_TRUE(opened);
  EXPECT_EQ(w.finished, std::vector<std::string>{"the browser launcher task failed: opener bug"});

  // A stop that throws ends the service tray, the action unanswered.
  auto [tx, rx] = common::rt::bounded_channel<TrayAction>(1);
  common::rt::CancellationToken token;
  // Queued before the tasks start, so the action is there for their first receive. The throw ends
  // the tasks with an error and the menu gets no finished event, in contrast to a stopper that
  // returns an error for a Quit, after which the tray goes on.
  ASSERT_TRUE(tx.try_send(TrayAction::Stop));
  Worker s;
  auto ended = s.run([&](EventProxy proxy) {
    return service_tray_tasks("/x/c.toml", rx, token, proxy, **pool, []() -> Outcome { throw std::runtime_error("stopper bug"); });
  });
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().full_text(), "the Windows service control task failed: stopper bug");
  EXPECT_TRUE(s.finished.empty());
  EXPECT_TRUE((*pool)->shutdown(5s)) << "nothing left running";
}

TEST(TrayActions, TheServiceTrayAnswersOpenStopAndAFailedQuitAndEndsOnAGoodQuitWithNoEvent) {
  auto [tx, rx] = common::rt::bounded_channel<TrayAction>(5);
  common::rt::CancellationToken token;
  int calls = 0;
  // Call 1 is the Stop and succeeds, call 2 the first Quit and is refused, call 3 the second Quit
  // and succeeds. A final count of 3 thus also shows that the Stop queued last was not carried
  // out.
  auto stopper = [&]() -> Outcome {
    ++calls;
    if (calls == 2) return std::unexpected(common::Error("cannot stop the Ostrevane Windows service"));
    return {};
  };
  ASSERT_TRUE(tx.try_send(TrayAction::Open));  // the page opening fails: the tray stays
  ASSERT_TRUE(tx.try_send(TrayAction::Stop));
  ASSERT_TRUE(tx.try_send(TrayAction::Quit));  // refused: the tray stays
  ASSERT_TRUE(tx.try_send(TrayAction::Quit));  // stopped: the tray ends
  ASSERT_TRUE(tx.try_send(TrayAction::Stop));  // never reached
  auto pool = make_tray_pool();
  ASSERT_TRUE(pool);
  Worker w;
  std::vector<fs::path> opened;
  auto opener = [&](const fs::path& p) -> Outcome {
    opened.push_back(p);
    return std::unexpected(common::Error("cannot open the default browser"));
  };
  auto ended =
      w.run([&](EventProxy proxy) { return service_tray_tasks("/x/c.toml", rx, token, proxy, **pool, stopper, opener); });
  EXPECT_TRUE(ended);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(opened, std::vector<fs::path>{"/x/c.toml"});
  // In order: the failed Open, the good Stop as an empty string, the refused Quit. The good Quit
  // ends the tasks and posts no finish.
  EXPECT_EQ(w.finished,
            (std::vector<std::string>{"cannot open the default browser", "", "cannot stop the Ostrevane Windows service"}));
}

TEST(TrayActions, TheServiceTrayEndsOnCancellationAndWhenTheMenuIsGone) {
  // The two ends are a cancelled token and a closed channel. Assigning a new sender to `tx` drops
  // the one that belongs to `rx`, which is how the tasks learn that the menu is gone.
  for (bool cancel : {true, false}) {
    auto [tx, rx] = common::rt::bounded_channel<TrayAction>(1);
    common::rt::CancellationToken token;
    Worker w;
    std::thread stopper([&] {
      std::this_thread::sleep_for(20ms);  // either end may come before or during the wait
      if (cancel) token.cancel();
      else tx = common::rt::bounded_channel<TrayAction>(1).first;
    });
    auto pool = make_tray_pool();
    ASSERT_TRUE(pool);
    auto ended = w.run([&](EventProxy proxy) {
      return service_tray_tasks("/x/c.toml", rx, token, proxy, **pool, [] { return Outcome{}; });
    });
    stopper.join();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(w.finished.empty());
  }
}

class TrayLock : public ::testing::Test {
 protected:
  support::TempDir dir_;
};

TEST_F(TrayLock, OneHolderAtATimeAndTheLockGoesWithItsDescriptor) {
  // lock_tray has three outcomes: an error, a descriptor that holds the lock, or an empty optional
  // when another holder has it. Hence the double test before `**first` is used, and hence `second`
  // is a success without a descriptor.
  auto first = lock_tray(dir_.path());
  ASSERT_TRUE(first && *first);
  auto second = lock_tray(dir_.path());  // another open file description: refused, not waited for
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  ::close(**first);
  auto third = lock_tray(dir_.path());
  ASSERT_TRUE(third && *third);
  ::close(**third);
}

TEST_F(TrayLock, ALinkOrAFifoInItsPlaceIsRefusedNeverFollowed) {
  auto path = dir_.path() / std::string(kLockFile);
  for (int kind = 0; kind < 2; ++kind) {
    SCOPED_TRACE(kind);
    fs::remove(path);
    // The link points at a name that does not exist. An open that followed it with O_CREAT would
    // make `elsewhere`, which the check after the loop looks for.
    if (kind == 0) fs::create_symlink(dir_.path() / "elsewhere", path);
    else ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto locked = lock_tray(dir_.path());
    ASSERT_FALSE(locked);
    EXPECT_TRUE(locked.error().full_text().starts_with("cannot lock the Ostrevane service tray: ")) << locked.error().full_text();
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere"));
}

TEST_F(TrayLock, AnotherUsersHolderKeepsUsOutWithoutWaiting) {
  auto path = dir_.path() / std::string(kLockFile);
  // The child runs under another user id, so the file must be writable and the directory
  // searchable for others. The fchmod is needed because the umask may cut the 0666 down at
  // creation.
  int made = ::open(path.c_str(), O_RDWR | O_CREAT, 0666);
  ASSERT_GE(made, 0);
  ::fchmod(made, 0666);
  ::close(made);
  ::chmod(dir_.path().c_str(), 0755);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed first, since after giving up its user id the process may no longer
    // change it. Both calls need privilege; if either fails, the child exits with 2 and the
    // parent's read returns 0 instead of 1.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::open(path.c_str(), O_RDWR);
    // The zeroed fields mean offset 0 from the start and length 0, which covers the whole file;
    // l_pid must be 0 for open file description locks.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &whole) != 0) ::_exit(3);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  // Waits until the child holds the lock. The parent has closed its own writing end, so a child
  // that dies early gives end of file here and not a hang.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  auto start = std::chrono::steady_clock::now();
  auto locked = lock_tray(dir_.path());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(locked);
  EXPECT_FALSE(*locked);
}

// The `tray` mode of the executable in a mount namespace of its own, where /etc/systemd/system
// is an empty tmpfs, with the host's unit file or without.
class TrayExecutable : public ::testing::Test {
 protected:
  support::ChildProcess start_tray(bool unit_installed, std::vector<std::string> extra = {}) {
    // With `sh -c`, the arguments after the script become $0 and $1: here the executable and the
    // configuration path. The private propagation keeps the tmpfs out of the machine's own mounts,
    // status 97 tells a failed mount from a failure of the tray, and `exec` makes the tray the
    // process whose exit status the test gets.
    std::string script = "mount -t tmpfs tray-test /etc/systemd/system || exit 97; ";
    if (unit_installed) script += "touch /etc/systemd/system/ostrevane-host.service; ";
    script += "exec \"$0\" --config \"$1\" tray";
    return support::ChildProcess("/usr/bin/unshare", {"-m", "--propagation", "private", "sh", "-c", script,
                                                      support::host_executable(), config().string()},
                                 support::child_environment(extra));
  }
  int run_tray(bool unit_installed, std::string& errors) {
    auto tray = start_tray(unit_installed);
    int status = tray.wait(60s);
    errors = tray.errors();
    return status;
  }
  fs::path config() const { return dir_.path() / "home" / "ostrevane-host.toml"; }
  support::TempDir dir_;
  std::error_code ignored_;
};

TEST_F(TrayExecutable, WithoutTheServiceItFailsBeforeTheLockAndWithoutADesktopItSaysSoAndLeavesTheLockFree) {
  std::string errors;
  EXPECT_EQ(run_tray(false, errors), 1);
  EXPECT_NE(errors.find("the Ostrevane Windows service is not installed"), std::string::npos) << errors;
  EXPECT_FALSE(fs::exists(dir_.path() / "home" / std::string(kLockFile)));

  EXPECT_EQ(run_tray(true, errors), 1);
  EXPECT_NE(errors.find("cannot keep Ostrevane accessible in the tray: no desktop tray is available"), std::string::npos)
      << errors;
  // The run without a desktop had already come past the lock, so taking it here shows that the
  // ended process let it go.
  auto locked = lock_tray(dir_.path() / "home");
  ASSERT_TRUE(locked && *locked);

  // Our lock held: a second tray of this configuration ends at once with success.
  EXPECT_EQ(run_tray(true, errors), 0) << errors;
  ::close(**locked);
}

TEST_F(TrayExecutable, AConfigurationDirectoryThatIsALinkIsRefusedBeforeTheLockIsMade) {
  fs::create_directories(dir_.path() / "elsewhere");
  fs::create_directory_symlink(dir_.path() / "elsewhere", dir_.path() / "home");
  std::string errors;
  EXPECT_EQ(run_tray(true, errors), 1);
  EXPECT_NE(errors.find("host files must not be symbolic links"), std::string::npos) << errors;
  EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere" / std::string(kLockFile), ignored_));
}

// The `tray` mode without a desktop in a test build: the tray socket selects the stand-in, whose
// Stop and Quit stop the service through a recording systemctl; an overlong line is no choice.
TEST_F(TrayExecutable, TheTestSocketDrivesTheStandInsStopAndQuitWithoutADesktop) {
  support::TempDir bin;
  const auto calls = bin.path() / "systemctl-calls";
  const auto stopped = bin.path() / "stopped";  // after a stop, until the next show
  // The scripted systemctl notes each call. A `stop` leaves the marker, the next `show` reports
  // inactive and removes it, and later ones report active again, as if the service had been
  // started anew; so the Quit that follows the Stop finds a running service to stop.
  support::write_file(bin.path() / "systemctl",
                      "#!/bin/sh\necho \"$*\" >> '" + calls.string() + "'\n"
                      "if [ \"$1\" = show ]; then\n  state=active; [ -e '" + stopped.string() + "' ] && state=inactive\n"
                      "  rm -f '" + stopped.string() + "'\n"
                      "  printf 'LoadState=loaded\\nActiveState=%s\\nExecMainStatus=0\\n' $state\nfi\n"
                      "[ \"$1\" = stop ] && touch '" + stopped.string() + "'\nexit 0\n");
  ASSERT_EQ(::chmod((bin.path() / "systemctl").c_str(), 0755), 0);
  support::TraySocket socket(bin.path() / "tray.sock");
  ASSERT_TRUE(socket.listening());
  auto tray = start_tray(true, {"PATH=" + bin.path().string() + ":/usr/bin:/bin", socket.variable()});
  ASSERT_EQ(socket.next_line(60s), "ready") << tray.errors();
  ASSERT_TRUE(socket.send(std::string(100000, 'q') + "\nquit-not\n"));
  ASSERT_TRUE(socket.choose("stop"));
  EXPECT_EQ(socket.next_line(30s), "disabled") << tray.errors();
  EXPECT_EQ(socket.next_line(30s), "enabled") << tray.errors();
  auto stops = [&] {
    auto text = support::read_text(calls);
    std::size_t n = 0;
    for (auto at = text.find("stop "); at != std::string::npos; at = text.find("stop ", at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(stops(), 1u) << support::read_text(calls);
  ASSERT_TRUE(socket.choose("quit"));
  EXPECT_EQ(socket.next_line(30s), "disabled");
  EXPECT_EQ(tray.wait(60s), 0) << tray.errors();
  EXPECT_EQ(socket.next_line(10s), "(closed)") << "no further event after a good Quit";
  EXPECT_EQ(stops(), 2u) << support::read_text(calls);
}

// The `tray` mode on a desktop: a virtual screen and a session bus of its own, with a test
// indicator host (tests/tray/indicator_host.py) that lists the item's menu, draws its picture
// and chooses Quit twice through the menu protocol; systemctl refuses the first stop, and the
// error window is a recording zenity.
TEST_F(TrayExecutable, OnADesktopTheIndicatorShowsItsMenuAndPictureAFailedQuitShowsTheErrorAndAGoodQuitEndsIt) {
  support::TempDir bin;
  auto record = bin.path() / "records";
  fs::create_directories(record);
  auto marker = [&](const char* name) { return "'" + (record / name).string() + "'"; };
  // The first `stop` leaves `refused` and fails with a text on standard error; the second finds
  // that marker and succeeds. Here `show` does not remove `stopped`, as the tray is to end after
  // that stop.
  support::write_file(bin.path() / "systemctl",
                      "#!/bin/sh\necho \"$*\" >> " + marker("systemctl") + "\n"
                      "if [ \"$1\" = show ]; then\n  state=active; [ -e " + marker("stopped") + " ] && state=inactive\n"
                      "  printf 'LoadState=loaded\\nActiveState=%s\\nExecMainStatus=0\\n' $state; exit 0\nfi\n"
                      "if [ \"$1\" = stop ] && [ ! -e " + marker("refused") + " ]; then\n"
                      "  touch " + marker("refused") + "; echo 'the unit is busy' >&2; exit 1\nfi\n"
                      "[ \"$1\" = stop ] && touch " + marker("stopped") + "\nexit 0\n");
  // Writes the arguments one to a line under another name and then renames the file, so a reader
  // waiting for `zenity` finds it complete.
  support::write_file(bin.path() / "zenity", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (record / "zenity.new").string() +
                                                 "'\nmv '" + (record / "zenity.new").string() + "' '" +
                                                 (record / "zenity").string() + "'\n");
  ASSERT_EQ(::chmod((bin.path() / "systemctl").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((bin.path() / "zenity").c_str(), 0755), 0);
  // Three levels above the executable's path: /a/b/c/host gives /a/tray-artifacts.
  auto artifacts = fs::path(support::host_executable()).parent_path().parent_path().parent_path() / "tray-artifacts";
  std::string script =
      "mount -t tmpfs tray-test /etc/systemd/system || exit 97; touch /etc/systemd/system/ostrevane-host.service; "
      "exec \"$0\" --config \"$1\" tray";
  // The commands are nested: dbus-run-session starts the Python host on a fresh bus, and the host
  // is handed the tray's command after the second `--`. The tray thus shares the bus with the host
  // that watches it.
  support::ChildProcess desktop(
      "/usr/bin/dbus-run-session",
      {"--", "python3", (support::source_dir() / "tests" / "tray" / "indicator_host.py").string(), artifacts.string(),
       (record / "zenity").string(), "--", "/usr/bin/unshare", "-m", "--propagation", "private", "sh", "-c", script,
       support::host_executable(), config().string()},
      support::child_environment({"PATH=" + bin.path().string() + ":/usr/bin:/bin"}, {"DISPLAY", "WAYLAND_DISPLAY"}));
  // The rest of the host's line that starts with `key`, once it has come.
  auto line = [&](std::string_view key) -> std::string {
    // The newline put in front lets the very first line match too, and a value counts once its
    // closing newline is there. For the single line `tray-exit 0`, `at` is 0 and `end` is 12, so
    // the result is one character from position 11: "0". A line beginning with `failed` ends the
    // wait before the 120 s are over.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    for (;;) {
      std::string text = "\n" + desktop.output();
      auto at = text.find("\n" + std::string(key) + " ");
      auto end = at == std::string::npos ? at : text.find('\n', at + 1);
      if (end != std::string::npos) return text.substr(at + key.size() + 2, end - at - key.size() - 2);
      if (std::chrono::steady_clock::now() > deadline || text.find("\nfailed ") != std::string::npos) {
        return "(none; output: " + desktop.output() + "; errors: " + desktop.errors() + ")";
      }
      desktop.wait_for_line("\x01", 100ms);  // reads what has come meanwhile
    }
  };
  EXPECT_EQ(line("title"), kTitle);
  EXPECT_EQ(line("items"), R"([["Open Ostrevane", true], ["Stop VPN", true], ["Quit Ostrevane", true]])");
  EXPECT_GT(std::atoi(line("icon-pixels").c_str()), 100);  // the disc of the built-in picture
  EXPECT_EQ(line("after-failed-quit"), R"([["Open Ostrevane", true], ["Stop VPN", true], ["Quit Ostrevane", true]])");
  auto bytes = support::read_file(record / "zenity");
  std::string shown(bytes.begin(), bytes.end());
  EXPECT_NE(shown.find("--error"), std::string::npos) << shown;
  EXPECT_NE(shown.find("the unit is busy"), std::string::npos) << shown;
  EXPECT_EQ(line("tray-exit"), "0");
  EXPECT_EQ(desktop.wait(60s), 0) << desktop.errors();
}

}  // namespace
}  // namespace ostrevane_host::tray
