// The helper client over a real Unix socket, against a scripted stand-in of the helper service:
// the answers each request takes, the link's end and the service's end of the Home connection,
// the 90 s answer deadline on a hand-moved clock, the relay exclusions, and the sockets it refuses
// to talk to.
#include "mesh_vpn/home_helper/client.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <semaphore>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "common/log.h"
#include "support/helper_server.h"
#include "support/home_activation.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"

namespace mesh_vpn::home_helper::client {
namespace helper_client_test {

using namespace std::chrono_literals;
namespace frames = support::helper_frames;
using support::HelperPeer;
using support::HelperServer;
using Endpoint = boost::asio::ip::udp::endpoint;

// Whole texts with the prefix of the error kind, so one comparison checks both kind and wording.
const std::string kNotOwned = "security validation failed: The Ostrevane VPN service pipe is not owned by the system service";
const std::string kEnded = "service state error: The Ostrevane VPN service ended the Home connection";
const std::string kLate = "service state error: The Ostrevane VPN service did not answer in time";

// The client on an io_context of its own thread; the service's scripts on the server's.
struct HelperClientLink : ::testing::Test {
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  // Declared after `io` and `work`, as members are built in that order: without the guard in
  // place, run would find nothing to do and return at once.
  std::thread runner{[this] { io.run(); }};
  // Its time moves only through advance. Tests wait for the expected sleeper first, because an
  // advance made before the client has gone to sleep would not count towards that sleep.
  std::shared_ptr<support::TestClock> clock = std::make_shared<support::TestClock>();
  std::shared_ptr<common::log::CaptureSink> capture = std::make_shared<common::log::CaptureSink>();

  HelperClientLink() {
    common::log::install(*common::log::Filter::parse("info"), {});
    common::log::add_sink(capture);
  }
  // stop makes run return even with coroutines still pending. The join has to follow, as
  // destroying a thread that was not joined terminates the process.
  ~HelperClientLink() override {
    work.reset();
    io.stop();
    runner.join();
    common::log::remove_sink(capture);
  }
  // (Not use_future: a result of these tasks has no default value.)
  template <typename T>
  std::future<T> start(boost::asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto done = promise->get_future();
    // Takes the task and the promise as parameters and captures nothing: parameters are moved into
    // the coroutine's frame, while captures would be gone with this lambda as soon as start
    // returns.
    auto body = [](boost::asio::awaitable<T> t, std::shared_ptr<std::promise<T>> p) -> boost::asio::awaitable<void> {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        p->set_value();
      } else {
        p->set_value(co_await std::move(t));
      }
    };
    // detached drops an exception thrown by the task. The promise is then destroyed without a
    // value, and get on the future throws broken_promise.
    boost::asio::co_spawn(io, body(std::move(task), std::move(promise)), boost::asio::detached);
    return done;
  }
  template <typename T>
  T finish(boost::asio::awaitable<T> task) {
    // Blocks the calling thread while the io thread runs the task, so it must not be called on the
    // io thread, which would wait for itself.
    auto f = start(std::move(task));
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    return f.get();
  }
  // For services that should accept the client. The EXPECT does not leave the function, so tests
  // that expect a refusal call HelperClient::connect themselves.
  HelperClient connect(const std::string& path) {
    auto client = finish(HelperClient::connect(path, {.helper_uid = 0, .clock = clock}));
    EXPECT_TRUE(client) << client.error().text();
    return std::move(*client);
  }
  // Drops the client on the io thread, where its task runs.
  void drop(std::optional<HelperClient>& client) {
    // The coroutine uses the lambda's captures. finish waits within the same full expression, so
    // the temporary lambda still exists while the coroutine runs.
    finish([&]() -> boost::asio::awaitable<void> {
      client.reset();
      co_return;
    }());
  }
  std::size_t warnings(std::string_view message) const {
    std::size_t n = 0;
    for (const auto& r : capture->records()) n += r.level == common::log::Level::Warn && r.message == message;
    return n;
  }
  const common::log::CaptureSink::Record* record(std::string_view message) const {
    // The returned pointer points into this copy and holds only until the next call of record on
    // the same thread.
    static thread_local std::vector<common::log::CaptureSink::Record> kept;
    kept = capture->records();
    for (const auto& r : kept)
      if (r.message == message) return &r;
    return nullptr;
  }
};

// Makes one string of either result, so a table can list answers and errors side by side. The
// number is the index of the alternative held: "answer 2" is an acknowledgement.
std::string text_of(const common::Result<HelperAnswer, VpnError>& answer) {
  if (!answer) return answer.error().text();
  return "answer " + std::to_string(answer->index());
}

// Sends ten requests over a single connection. That also shows that a wrong or undecodable answer
// fails just its own request: the case after "not a message" still gets through.
TEST_F(HelperClientLink, EachRequestTakesOnlyItsOwnAnswer) {
  support::HelperBytes too_long(4 + 32768, 0);  // L = 32,768: past the reader, refused by the decoder
  // The first four bytes are the length, low byte first, so 0x80 in the second one means 0x80 *
  // 256 = 32,768 bytes after the prefix.
  too_long[1] = 0x80;
  struct Case {
    const char* name;
    HelperRequest request;
    support::HelperBytes answer;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"prepare", request::Prepare{}, frames::prepared(), "answer 0"},
      {"activate", request::Activate{.activation = {}}, frames::activated(7, "ov0"), "answer 1"},
      {"relays", request::AddRelays{.relays = {}}, frames::acknowledged(), "answer 2"},
      {"release", request::Release{}, frames::acknowledged(), "answer 2"},
      {"status", request::Status{}, frames::status_report(3), "answer 4"},
      {"prepare acknowledged", request::Prepare{}, frames::acknowledged(),
       "VPN protocol error: The Ostrevane VPN service sent an unexpected answer"},
      {"release prepared", request::Release{}, frames::prepared(),
       "VPN protocol error: The Ostrevane VPN service sent an unexpected answer"},
      {"failed", request::Prepare{}, frames::failed(4, ""), "service state error: Too many requests to the Ostrevane VPN service"},
      {"not a message", request::Status{}, support::HelperBytes{4, 0, 0, 0, 1, 2, 3, 4},
       "VPN protocol error: malformed Ostrevane VPN service message"},
      {"the longest frame", request::Status{}, too_long, "VPN protocol error: malformed Ostrevane VPN service message"},
  };
  std::vector<std::string> kinds;
  // Reads a request before it sends each answer, which keeps the service in step with the loop
  // below. The last read holds the connection open until the client drops it.
  HelperServer helper([&](HelperPeer& peer) {
    for (const auto& c : cases) {
      auto request = peer.read_frame();
      if (!request) return;
      kinds.push_back(frames::request_kind(*request));
      peer.send(c.answer);
    }
    (void)peer.read_frame();
  });
  std::optional<HelperClient> client = connect(helper.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An activation is checked before it is sent: it must be a valid one.
    HelperRequest request = c.request;
    if (std::holds_alternative<request::Activate>(request)) {
      std::get<request::Activate>(request).activation = support::valid_home_activation();
    }
    EXPECT_EQ(text_of(finish(client->exchange(std::move(request)))), c.outcome);
  }
  drop(client);
  // The server's thread fills `kinds`, so its script has to be over before the test reads it.
  ASSERT_TRUE(helper.wait_served(1));
  EXPECT_EQ(kinds, (std::vector<std::string>{"Prepare", "Activate", "AddRelays", "Release", "Status", "Prepare",
                                              "Release", "Prepare", "Status", "Status"}));
}

// The directory exists and the socket does not. The second count shows that nothing else was
// logged at info or above.
TEST_F(HelperClientLink, NoSocketIsTheServiceUnavailableWithOneWarning) {
  support::TempDir dir;
  auto client = finish(HelperClient::connect((dir.path() / "vpn-helper.sock").string(), {.helper_uid = 0, .clock = clock}));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text(), text(NativeHomeError::HelperUnavailable));
  EXPECT_EQ(warnings("Ostrevane VPN service is unavailable"), 1u);
  EXPECT_EQ(capture->records().size(), 1u);
}

// A service whose connection queue is full is tried again, for 5 s at most.
TEST_F(HelperClientLink, ABusyServiceIsTriedAgainForFiveSeconds) {
  support::TempDir dir;
  const std::string path = (dir.path() / "vpn-helper.sock").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; the structure was zeroed, so the path stays
  // terminated.
  path.copy(address.sun_path, sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Set explicitly, because the umask decides the mode bind leaves, and the client refuses a
  // socket that others may write.
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  // On Linux a backlog of 0 still lets one connection wait, so the filler alone makes the queue
  // full.
  ASSERT_EQ(::listen(listener, 0), 0);
  // One connection waits unaccepted: the queue is full.
  const int filler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  // Read before the client starts, so its first retry is due at exactly 50 ms after this.
  const auto begun = clock->now();
  auto connecting = start(HelperClient::connect(path, {.helper_uid = 0, .clock = clock}));
  ASSERT_TRUE(clock->wait_for_sleeper(begun + 50ms)) << "tried again after 50 ms";
  // Accepting the filler makes room before the clock moves. The other way round, the retry would
  // wake and find the queue still full.
  const int first = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(first, 0);
  clock->advance(50ms);
  ASSERT_EQ(connecting.wait_for(30s), std::future_status::ready);
  auto client = connecting.get();
  ASSERT_TRUE(client) << client.error().text();
  std::optional<HelperClient> held(std::move(*client));
  drop(held);

  // Busy for good: unavailable once the 5 s are over. (The client's own connection leaves the
  // queue first.)
  const int second = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(second, 0);
  // Takes the one free place again. Being non-blocking, it fails at once if the queue is still
  // full, where a blocking connect would hang the test.
  const int again = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_EQ(::connect(again, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const auto later = clock->now();
  auto busy = start(HelperClient::connect(path, {.helper_uid = 0, .clock = clock}));
  ASSERT_TRUE(clock->wait_for_sleeper(later + kConnectDeadline));
  // The 5 s in steps of 50 ms make 100 passes. Waiting for both sleeps before each step makes sure
  // the client is asleep again, so no step falls between two of its tries.
  for (auto waited = 0ms; waited < kConnectDeadline; waited += 50ms) {
    ASSERT_TRUE(clock->wait_for_sleepers(2)) << "the retry's sleep beside the deadline's";
    clock->advance(50ms);
  }
  ASSERT_EQ(busy.wait_for(30s), std::future_status::ready);
  auto refused = busy.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), text(NativeHomeError::HelperUnavailable));
  for (int fd : {filler, first, second, again, listener}) ::close(fd);
}

// The server listens as uid 1000 while the client expects uid 0. The client closes the connection
// without sending anything, so no request reaches the wrong user.
TEST_F(HelperClientLink, AServiceOfAnotherUserIsRefusedUnread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  support::TempDir dir;
  const std::string path = (dir.path() / "vpn-helper.sock").string();
  support::ForeignHelperServer foreign(path, 1000);
  auto client = finish(HelperClient::connect(path, {.helper_uid = 0, .clock = clock}));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text(), kNotOwned);
  EXPECT_TRUE(foreign.closed_unread());
  // A wrong owner is reported differently from an absent service, so the warning for the latter
  // must not appear.
  EXPECT_EQ(warnings("Ostrevane VPN service is unavailable"), 0u);
}

// Whatever another account could have put in the service's place is refused before it is
// connected to: the server behind it never sees a connection.
TEST_F(HelperClientLink, OnlyASocketTheServiceAlonePlacedIsUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  HelperServer helper([](HelperPeer& peer) { (void)peer.read_frame(); });
  support::TempDir elsewhere;
  // Not writable by others, so the link cases below are not refused because of this parent
  // directory.
  ASSERT_EQ(::chmod(elsewhere.path().c_str(), 0755), 0);
  const std::string dir = helper.directory().string();
  const std::string linked_dir = (elsewhere.path() / "linked").string();
  const std::string user_link = (elsewhere.path() / "user" / "vpn-helper.sock").string();
  struct Case {
    const char* name;
    std::function<std::string()> arrange;  // the path to connect to
    std::function<void()> undo;
  };
  // Each case starts from the layout the client accepts, makes its own change just before the
  // connect and takes it back right after.
  const std::vector<Case> cases = {
      {"a directory of uid 1000", [&] { EXPECT_EQ(::chown(dir.c_str(), 1000, 0), 0); return helper.path(); },
       [&] { EXPECT_EQ(::chown(dir.c_str(), 0, 0), 0); }},
      {"a directory others may write", [&] { EXPECT_EQ(::chmod(dir.c_str(), 0777), 0); return helper.path(); },
       [&] { EXPECT_EQ(::chmod(dir.c_str(), 0700), 0); }},
      {"a socket of uid 1000", [&] { EXPECT_EQ(::lchown(helper.path().c_str(), 1000, 0), 0); return helper.path(); },
       [&] { EXPECT_EQ(::lchown(helper.path().c_str(), 0, 0), 0); }},
      {"a socket others may write", [&] { EXPECT_EQ(::chmod(helper.path().c_str(), 0777), 0); return helper.path(); },
       [&] { EXPECT_EQ(::chmod(helper.path().c_str(), 0755), 0); }},
      {"a directory that is a link", [&] { EXPECT_EQ(::symlink(dir.c_str(), linked_dir.c_str()), 0);
                                           return linked_dir + "/vpn-helper.sock"; },
       [&] { ::unlink(linked_dir.c_str()); }},
      {"a user's link to the socket", [&] {
         const auto user = elsewhere.path() / "user";
         EXPECT_EQ(::mkdir(user.c_str(), 0755), 0);
         EXPECT_EQ(::symlink(helper.path().c_str(), user_link.c_str()), 0);
         // lchown changes the link itself; chown would follow it and change the owner of the
         // helper's socket.
         EXPECT_EQ(::lchown(user_link.c_str(), 1000, 1000), 0);
         EXPECT_EQ(::chown(user.c_str(), 1000, 1000), 0);
         return user_link;
       },
       [&] { ::unlink(user_link.c_str()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = finish(HelperClient::connect(c.arrange(), {.helper_uid = 0, .clock = clock}));
    // Undone before the assertion, because a failing ASSERT leaves the test and would skip it.
    c.undo();
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().text(), kNotOwned);
  }
  // The link inside the checked directory is a link all the same.
  const std::string inner_link = dir + "/linked.sock";
  // The directory's owner and mode are right and root made this link, so being a link is reason
  // enough for the refusal.
  ASSERT_EQ(::symlink(helper.path().c_str(), inner_link.c_str()), 0);
  auto linked = finish(HelperClient::connect(inner_link, {.helper_uid = 0, .clock = clock}));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), kNotOwned);
  EXPECT_EQ(helper.connections(), 0u);
  // And the service's own socket, as it lies, is taken.
  std::optional<HelperClient> client = connect(helper.path());
  // Connecting now also shows that the undo steps restored everything, so the refusals came from
  // the cases' own changes.
  ASSERT_TRUE(client);
  drop(client);
  EXPECT_TRUE(helper.wait_served(1));
}

// A length of 32,768 still passes the reader and fails one request only, as
// EachRequestTakesOnlyItsOwnAnswer shows. One byte more ends the whole link: the waiting request,
// `ended` and later requests give the same text.
TEST_F(HelperClientLink, AFrameOverTheLimitEndsTheLink) {
  HelperServer helper([](HelperPeer& peer) {
    (void)peer.read_frame();
    // Low byte first: 0x01 + 0x80 * 256. Just two bytes follow the prefix, so the client must
    // refuse the frame by its length without waiting for the rest.
    const std::uint8_t over[] = {0x01, 0x80, 0, 0, 'V', 'L'};  // L = 32,769
    peer.send(over);
    (void)peer.read_frame();
  });
  std::optional<HelperClient> client = connect(helper.path());
  EXPECT_EQ(text_of(finish(client->exchange(request::Prepare{}))), kEnded);
  // The cause is found only in the log; the callers are told that the connection ended.
  const auto* failed = record("Ostrevane VPN service connection failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed->field("error"), "VPN protocol error: Ostrevane VPN service frame exceeds its size limit");
  EXPECT_EQ(finish(client->ended()).text(), kEnded);
  EXPECT_EQ(text_of(finish(client->exchange(request::Status{}))), kEnded) << "a later request";
  EXPECT_TRUE(helper.wait_served(1)) << "the client's end of the socket is closed";
}

// One write from the service brings an answer and a report behind it: the answer goes to the
// request, then the report ends the Home connection.
TEST_F(HelperClientLink, TwoFramesInOneWriteAreHandedOnInOrder) {
  HelperServer helper([](HelperPeer& peer) {
    (void)peer.read_frame();
    // Joined into one buffer so that both frames go out in a single send. A reader that threw away
    // what follows the first frame would lose the report, and `ended` would not complete.
    auto both = frames::prepared();
    auto report = frames::failed(9, "routes withdrawn");
    both.insert(both.end(), report.begin(), report.end());
    peer.send(both);
    (void)peer.read_frame();
  });
  std::optional<HelperClient> client = connect(helper.path());
  EXPECT_EQ(text_of(finish(client->exchange(request::Prepare{}))), "answer 0");
  EXPECT_EQ(finish(client->ended()).text(), "route error: routes withdrawn");
  drop(client);
}

// A request that timed out still owes an answer on the stream. Answers are matched by order, so
// the next request has to wait until the late one has been read and dropped, or it would take it
// for its own.
TEST_F(HelperClientLink, ALateAnswerIsDroppedAndTheNextRequestWaitsForIt) {
  std::binary_semaphore answer_late(0);
  // Counted on the server's thread and read by the test, hence atomic.
  std::atomic<int> received{0};
  HelperServer helper([&](HelperPeer& peer) {
    if (!peer.read_frame()) return;
    ++received;
    answer_late.acquire();
    peer.send(frames::prepared());
    if (!peer.read_frame()) return;
    ++received;
    peer.send(frames::acknowledged());
    (void)peer.read_frame();
  });
  std::optional<HelperClient> client = connect(helper.path());
  auto first = start(client->exchange(request::Prepare{}));
  ASSERT_TRUE(clock->wait_for_sleeper(clock->now() + kAnswerDeadline));
  // Stops 1 ms short of the limit, where the request must still be waiting; the next advance
  // reaches the limit exactly.
  clock->advance(kAnswerDeadline - 1ms);
  EXPECT_EQ(first.wait_for(100ms), std::future_status::timeout);
  clock->advance(1ms);
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(text_of(first.get()), kLate);

  // The link waits for the late answer before it writes the next request.
  auto second = start(client->exchange(request::Release{}));
  // Real time, since something that must not happen gives no signal to wait for. 200 ms is enough
  // for a request written too early to show up in `received`.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(received.load(), 1) << "written before the late answer came";
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
  // From here the service sends the late Prepared, reads the Release and acknowledges it, so the
  // second request ends with index 2 and not 0.
  answer_late.release();
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(text_of(second.get()), "answer 2") << "the release's own answer, not the late one";
  EXPECT_EQ(received.load(), 2);
  drop(client);
}

// Bytes that keep coming do not keep a request waiting: its deadline counts from its queueing.
TEST_F(HelperClientLink, AServiceThatDripsBytesStillHasTheRequestEndAt90Seconds) {
  std::atomic<bool> stop{false};
  HelperServer helper([&](HelperPeer& peer) {
    (void)peer.read_frame();
    // 32,000 is within the frame limit, so the client goes on reading instead of refusing the
    // frame. A deadline that started anew with each arrival would not run out while the bytes keep
    // coming.
    support::HelperBytes endless(4 + 32000, 0x7d);
    endless[0] = 0x00, endless[1] = 0x7d, endless[2] = 0, endless[3] = 0;  // L = 32,000
    peer.drip(endless, 10ms, [&] { return stop.load(); });
  });
  std::optional<HelperClient> client = connect(helper.path());
  auto waiting = start(client->exchange(request::Prepare{}));
  ASSERT_TRUE(clock->wait_for_sleeper(clock->now() + kAnswerDeadline));
  // Makes 89 steps of 1 s; the step after the next check is the 90th.
  for (int second = 1; second < 90; ++second) clock->advance(1s);
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  clock->advance(1s);
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(text_of(waiting.get()), kLate);
  // Lets the drip end, so the server's script can return.
  stop = true;
  drop(client);
}

// A report while no request waits ends the Home connection, the link still open; the link's end
// while a request waits then fails it with that report's error.
TEST_F(HelperClientLink, AnUnsolicitedReportEndsTheHomeConnectionAndOutlivesTheLink) {
  // Released once the test has seen the report end the Home connection, so the service answers no
  // request before that.
  std::binary_semaphore reported(0);
  HelperServer helper([&](HelperPeer& peer) {
    peer.send(frames::failed(11, "Home route overlaps the current network"));
    reported.acquire();
    if (!peer.read_frame()) return;
    peer.send(frames::status_report(2));
    (void)peer.read_frame();  // the release, left unanswered
    peer.close();
  });
  std::optional<HelperClient> client = connect(helper.path());
  const auto ended = finish(client->ended());
  EXPECT_EQ(ended.kind(), VpnError::Kind::HomeNetworkPolicyEnded);
  EXPECT_EQ(ended.text(), "Home network policy ended: Home route overlaps the current network");
  reported.release();
  EXPECT_EQ(text_of(finish(client->exchange(request::Status{}))), "answer 4") << "the link stays open";
  // Takes the client by move, so `client` holds a moved-from value afterwards.
  auto released = finish(HelperClient::request(std::move(*client)));
  ASSERT_FALSE(released);
  // The same report reads as an ended policy when it comes from `ended`, and as a state error when
  // it fails a request.
  EXPECT_EQ(released.error().text(), "service state error: Home route overlaps the current network");
  EXPECT_EQ(warnings("Ostrevane VPN service connection failed"), 0u) << "a clean end";
}

// Follows relay addresses through the filter: loopback is left out, ports do not count, and known
// addresses are not sent again. Before the activation the rest is only kept; afterwards the new
// ones go out in one request and are recorded once the service has acknowledged them.
TEST_F(HelperClientLink, RelayExclusionsGoToTheServiceOnlyOnceActiveAndNew) {
  std::mutex mutex;
  // The server's thread appends to this and the test reads it, so both hold `mutex`.
  std::vector<support::HelperBytes> requests;
  HelperServer helper([&](HelperPeer& peer) {
    bool refused = false;
    while (auto request = peer.read_frame()) {
      {
        std::lock_guard lock(mutex);
        requests.push_back(*request);
      }
      // The first AddRelays is refused, the next acknowledged.
      peer.send(refused ? frames::acknowledged() : frames::failed(11, "busy applying"));
      refused = true;
    }
  });
  auto ep = [](const char* address, unsigned short port) { return Endpoint(boost::asio::ip::make_address(address), port); };
  std::optional<HelperClient> client = connect(helper.path());
  auto exclude = [&](std::vector<Endpoint> relays) {
    auto done = finish(client->exclude_relays(std::move(relays)));
    return done ? std::string("ok") : done.error().text();
  };
  auto relays_now = [&] {
    return finish([&]() -> boost::asio::awaitable<std::vector<std::string>> {
      // Read under the relay lock on the io thread, where the client's own tasks run. The strings
      // are copies, so they stay usable after the lock is released.
      auto lock = co_await client->lock_relays();
      std::vector<std::string> out;
      for (const auto& a : lock.state().relays) out.push_back(a.to_string());
      co_return out;
    }());
  };
  auto activate = [&] {
    finish([&]() -> boost::asio::awaitable<void> {
      auto lock = co_await client->lock_relays();
      // Sets the flag directly and sends no Activate, so the server sees AddRelays requests only.
      lock.state().active = true;
    }());
  };

  EXPECT_EQ(exclude({ep("127.0.0.1", 1), ep("127.8.9.10", 2), ep("::1", 3)}), "ok");
  EXPECT_TRUE(relays_now().empty());
  EXPECT_EQ(exclude({ep("10.0.0.2", 443), ep("10.0.0.2", 80), ep("2001:db8::1", 443)}), "ok");
  EXPECT_EQ(relays_now(), (std::vector<std::string>{"10.0.0.2", "2001:db8::1"})) << "kept for the activation";

  activate();
  const std::vector<Endpoint> fresh = {ep("2001:db8::5", 1), ep("192.0.2.9", 1), ep("10.0.0.2", 1), ep("192.0.2.1", 7),
                                       ep("192.0.2.1", 8), ep("2001:db8::3", 1), ep("127.0.0.1", 1)};
  EXPECT_EQ(exclude(fresh), "service state error: busy applying");
  EXPECT_EQ(relays_now().size(), 2u) << "a refused update changes nothing";
  EXPECT_EQ(exclude(fresh), "ok") << "offered again";
  EXPECT_EQ(exclude({ep("127.0.0.1", 9), ep("::1", 9), ep("192.0.2.1", 9)}), "ok") << "nothing new";
  // The two kept before the activation and the four acknowledged now.
  EXPECT_EQ(relays_now().size(), 6u);
  drop(client);
  ASSERT_TRUE(helper.wait_served(1));
  std::lock_guard lock(mutex);
  ASSERT_EQ(requests.size(), 2u) << "only the two updates after the activation";
  const std::vector<std::string> expected = {"192.0.2.1", "192.0.2.9", "2001:db8::3", "2001:db8::5"};
  // The second request repeats the refused one in full, in sorted order with IPv4 before IPv6.
  for (const auto& r : requests) {
    EXPECT_EQ(frames::request_kind(r), "AddRelays");
    EXPECT_EQ(frames::added_relays(r), expected);
  }
}

// The relay hook may outlive the client; the link ends with the client all the same.
TEST_F(HelperClientLink, ARelayHookThatOutlivesItsClientFindsTheLinkEnded) {
  HelperServer helper([](HelperPeer& peer) {
    EXPECT_TRUE(peer.closed_unread()) << "the client's drop closes the socket";
  });
  std::optional<HelperClient> client = connect(helper.path());
  // Taken while the client exists and called after it is gone, so the hook must itself hold
  // whatever it needs.
  auto hook = client->relay_hook();
  finish([&]() -> boost::asio::awaitable<void> {
    auto lock = co_await client->lock_relays();
    // With the flag set the hook has to use the link. Otherwise it would only keep the address,
    // and the ended link would not show.
    lock.state().active = true;
  }());
  drop(client);
  auto sent = finish(hook({Endpoint(boost::asio::ip::make_address("192.0.2.1"), 1)}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), kEnded);
  EXPECT_TRUE(helper.wait_served(1));
}

}  // namespace helper_client_test
}  // namespace mesh_vpn::home_helper::client
