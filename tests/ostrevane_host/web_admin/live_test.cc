// The live stream on a loopback socket, with a Beast client and a hand-moved clock: what it
// sends, when, and how it ends. Time moves only once the stream sleeps on the instant in question.
#include "ostrevane_host/web_admin/live.h"

#include <sys/socket.h>

#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "ostrevane_host/web_admin/admin_state.h"
#include "ostrevane_host/web_admin/supervisor.h"
#include "support/test_clock.h"
#include "support/websocket_client.h"

namespace ostrevane_host::web_admin::live {
namespace web_admin_live_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Runs the live stream handler over real sockets from two threads. The io thread runs the accept
// coroutine and the coroutine of each stream, while the test thread plays the client, edits the
// status document and moves the clock. A stream calls back into the fixture for its document, so
// the fields behind that document are edited under a mutex. Most tests connect, wait until the
// stream sleeps on a known instant, cause one event, then check the frames, the close code and the
// captured log. The last two tests need no fixture: they check the stream permits and the removal
// of the Server line directly.
constexpr std::string_view kOrigin = "http://127.0.0.1:58443";

// One administration state on a hand-moved clock, a listener that turns each connection into a
// live stream (as the server does after its checks), and a status document the test edits.
class LiveStream : public ::testing::Test {
 public:
  // The state is complete and the accept coroutine is queued before the io thread starts. The
  // handler therefore never sees a half-filled state, and run() finds work instead of returning at
  // once.
  void SetUp() override {
    state_->authentication = authentication::new_auth_state({}, clock_);
    state_->changes = std::make_shared<supervisor::StatusChangeNotifier>();
    state_->lan = std::make_shared<network::LanAdministration>();
    state_->lan->state = std::make_shared<network::LanState>();
    state_->port = 58443;
    state_->limits = transport::new_connection_limits();
    auto cookie = authentication::issue_session(*state_->authentication, CookieSecurity::Plain);
    ASSERT_TRUE(cookie);
    // Keeps only the name=value pair in front of the first semicolon, which is what a client sends
    // back; the attributes of Set-Cookie stay out of the Cookie header.
    cookie_ = std::string(cookie->view().substr(0, cookie->view().find(';')));
    common::log::install(*common::log::Filter::parse("warn"), {capture_});
    acceptor_.open(asio::ip::tcp::v4());
    // Port 0 lets the kernel pick a free port; the tests read it back from the acceptor's local
    // endpoint.
    acceptor_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    acceptor_.listen();
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    start_ = clock_->now();
  }
  // Cancelling and closing run on the io thread, because the acceptor is in use there. The close
  // makes the pending accept complete with an error, so accept() returns; the cancel ends the
  // streams still open. Only then does run() run out of work and the join return, after which no
  // stream can touch the fixture or the sink.
  void TearDown() override {
    asio::post(io_, [this] {
      state_->shutdown.cancel();
      boost::system::error_code ignored;
      acceptor_.close(ignored);
    });
    thread_.join();
    common::log::remove_sink(capture_);
  }

  // The status document: the test's state word and the session's token.
  common::Result<Json, unsigned> document(AdminState&, std::string_view csrf) {
    std::lock_guard lock(mutex_);
    // Counted before the failure check, so a failed build counts as well.
    builds_++;
    if (fail_with_) return std::unexpected(*fail_with_);
    // An ordered_json keeps the order of insertion, so "state" comes first in the text. These are
    // three members; the fourth one in the update, "devices", is not made here.
    return Json{{"state", word_}, {"message", padding_}, {"csrf", std::string(csrf)}};
  }
  void set_word(std::string word) {
    std::lock_guard lock(mutex_);
    word_ = std::move(word);
  }

  // Reads one upgrade request at a time, then hands the connection to a detached coroutine so that
  // the loop can accept the next one. A connection whose request cannot be read, or for which no
  // permit is free, is dropped without an answer when its stream goes out of scope.
  asio::awaitable<void> accept() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      // Done before the first write, so that a large update soon fills the kernel's buffer when
      // the client does not read. A test sets the flag before it connects.
      if (small_send_buffer_) {
        int bytes = 4096;
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
      }
      // Taken while the socket is still whole: the next line moves it away, and a moved-from
      // socket has no remote endpoint to ask for.
      auto peer = socket.remote_endpoint().address();
      beast::tcp_stream stream(std::move(socket));
      beast::flat_buffer buffer;
      Request request;
      auto [read_error, n] = co_await beast::http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (read_error) continue;
      auto permit = acquire_stream_permit(*state_->limits, peer);
      if (!permit) continue;
      // The permit moves into the handler together with the stream. The callback holds a bare
      // pointer to the fixture, which is valid because TearDown joins the io thread before the
      // fixture is destroyed.
      asio::co_spawn(io_.get_executor(),
                     live_upgrade_handler(ServerLineFilter(std::move(stream)), std::move(request), {}, std::move(*permit), state_,
                                          CookieSecurity::Plain, peer,
                                          [this](AdminState& s, std::string_view csrf) { return document(s, csrf); }),
                     asio::detached);
    }
  }

  // A client with the session's cookie, upgraded, its first update read.
  std::string open(support::WebSocketClient& client) {
    EXPECT_EQ(client.connect(acceptor_.local_endpoint().port(), {.cookie = cookie_, .origin = std::string(kOrigin)}),
              101u);
    auto first = client.next();
    EXPECT_TRUE(first);
    // A missing update is recorded as a failure and returned as an empty string; ASSERT cannot be
    // used in a function that returns a value.
    return first.value_or("");
  }
  std::vector<common::log::CaptureSink::Record> warnings() const {
    std::vector<common::log::CaptureSink::Record> found;
    for (auto& r : capture_->records()) {
      // Filtered by target alone, so records that other parts of the program log do not disturb
      // the counts.
      if (r.target == "ostrevane_host::web_admin::live") found.push_back(r);
    }
    return found;
  }
  // The one WARN of a stream's end (the client may see the end before the stream logs it).
  void expect_warning(std::string_view status) {
    // Polls in real time for at most 10 s (1000 times 10 ms), since the hand-moved clock says
    // nothing about when the io thread gets to log.
    for (int i = 0; i < 1000 && warnings().empty(); ++i) std::this_thread::sleep_for(10ms);
    auto found = warnings();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].level, common::log::Level::Warn);
    EXPECT_EQ(found[0].message, "administration live stream stopped");
    ASSERT_NE(found[0].field("status"), nullptr);
    EXPECT_EQ(*found[0].field("status"), status);
  }

  std::shared_ptr<support::TestClock> clock_ = std::make_shared<support::TestClock>();
  std::shared_ptr<AdminState> state_ = std::make_shared<AdminState>();
  std::shared_ptr<common::log::CaptureSink> capture_ = std::make_shared<common::log::CaptureSink>();
  std::string cookie_;
  asio::io_context io_{1};
  asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
  // The clock's reading at the end of SetUp. The tests name their instants relative to it, such as
  // start_ + 30s for the first ping.
  common::rt::Clock::Instant start_;
  // Held by document() on the io thread and by the tests while they edit word_, padding_ or
  // fail_with_.
  std::mutex mutex_;
  std::string word_ = "stopped";
  std::string padding_;
  // When set, document() returns this number as its error instead of a status.
  std::optional<unsigned> fail_with_;
  int builds_ = 0;
  bool small_send_buffer_ = false;
};

TEST_F(LiveStream, SendsOneCompactUpdateAtOnceWithTheSessionTokenAndDevicesLast) {
  support::WebSocketClient client;
  const auto text = open(client);
  auto update = Json::parse(text);
  // Parsing and dumping again gives the same text only if the stream wrote no white space, since
  // dump() without an indent writes none and the member order is kept.
  EXPECT_EQ(text, update.dump()) << "compact: no white space between tokens";
  ASSERT_EQ(update.size(), 4u);
  EXPECT_EQ(update.begin().key(), "state");
  EXPECT_EQ((--update.end()).key(), "devices");
  EXPECT_TRUE(update["devices"].is_null()) << "no Home host runtime attached";
  auto csrf = authentication::check_session(*state_->authentication, {cookie_, std::nullopt}, CookieSecurity::Plain,
                                            false);
  ASSERT_TRUE(csrf);
  EXPECT_EQ(update["csrf"], std::string(csrf->view()));
  EXPECT_TRUE(client.quiet_for(200ms)) << "nothing more without a change";
}

TEST_F(LiveStream, ABurstOfSignalsGivesAtMostTwoMessagesAndAnUnchangedTextNone) {
  support::WebSocketClient client;
  open(client);
  // Sleeping until the first ping means the stream has sent its first update and is idle.
  ASSERT_TRUE(clock_->wait_for_sleeper(start_ + 30s));
  clock_->advance(1s);  // the 250 ms after the first message have passed
  for (int i = 1; i <= 10; ++i) {
    set_word(fmt::format("step {}", i));
    state_->changes->notify_waiters();
    std::this_thread::sleep_for(10ms);  // ten signals within about 100 ms
  }
  // The clock now stands at start_ + 1s. The first message may show any step of the burst, such as
  // "step 1"; the later signals then wait for start_ + 1.25s and share one message with "step 10".
  // If a single message already covered the burst, nothing sleeps on that instant and the list
  // keeps one word.
  std::vector<std::string> words;
  auto first = client.next();
  ASSERT_TRUE(first);
  words.push_back(Json::parse(*first)["state"]);
  // A later signal is held back to 250 ms after that message.
  if (clock_->wait_for_sleeper(start_ + 1s + 250ms)) {
    clock_->advance(250ms);
    if (auto second = client.next(2s)) words.push_back(Json::parse(*second)["state"]);
  }
  EXPECT_LE(words.size(), 2u);
  EXPECT_EQ(words.back(), "step 10") << "the message shows the state after the burst";
  EXPECT_TRUE(client.quiet_for(200ms));

  // A signal that leaves the text as it was sends nothing.
  ASSERT_TRUE(clock_->wait_for_sleeper(start_ + 30s));
  // Moves past the 250 ms after the last message, so that the next signal is handled at once and
  // silence cannot be mistaken for a message held back.
  clock_->advance(1s);
  const int before = builds_;
  state_->changes->notify_waiters();
  EXPECT_TRUE(client.quiet_for(300ms));
  std::lock_guard lock(mutex_);
  EXPECT_EQ(builds_, before + 1) << "built, compared, not sent";
}

// On the stream's clock: ping at 30 s, answered at 30 s; next ping at 60 s, not answered; end at
// 70 s, which is 40 s after the pong.
TEST_F(LiveStream, AClientThatAnswersNoPingIsDropped40SecondsAfterItsLastPong) {
  support::WebSocketClient client;
  open(client);
  ASSERT_TRUE(clock_->wait_for_sleeper(start_ + 30s));
  clock_->advance(30s);
  ASSERT_TRUE(clock_->wait_for_sleeper(start_ + 40s)) << "a ping went out, its pong is awaited";
  EXPECT_TRUE(client.quiet_for(300ms));  // reading answers the ping
  ASSERT_TRUE(clock_->wait_for_sleeper(start_ + 60s)) << "the pong moved the next ping 30 s on";
  clock_->advance(30s);
  ASSERT_TRUE(clock_->wait_for_sleeper(start_ + 70s));
  EXPECT_TRUE(warnings().empty());
  clock_->advance(10s);  // this client does not read: its pong never comes
  // Awaited before ended() is called, because reading from the socket could answer the ping.
  expect_warning("408");
  auto end = client.ended();
  ASSERT_TRUE(end.ended);
  EXPECT_FALSE(end.close_frame);
}

TEST_F(LiveStream, AnyClientMessageEndsTheStreamWith400) {
  // An unmasked text frame "hi": a client's frames are masked (RFC 6455 5.1).
  const std::string unmasked = std::string("\x81\x02", 2) + "hi";
  const struct {
    const char* name;
    std::function<void(support::WebSocketClient&)> send;
    std::uint16_t close_code;  // 0: the stream ends without a close frame of ours
  } cases[] = {
      {"a short text", [](auto& client) { client.send_text(std::string(5, 'x')); }, 0},
      // The WebSocket layer refuses these with the close code of the fault.
      {"a text over 4,096 bytes", [](auto& client) { client.send_text(std::string(4097, 'x')); }, 1009},
      {"an unmasked frame", [&](auto& client) { client.send_raw(unmasked); }, 1002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one sink and expect_warning() wants exactly one record, so the record of the
    // case before has to go.
    capture_->clear();
    support::WebSocketClient client;
    open(client);
    c.send(client);
    auto end = client.ended();
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.close_frame, c.close_code != 0) << end.error;
    EXPECT_EQ(end.code, c.close_code);
    expect_warning("400");
  }
}

TEST_F(LiveStream, LostAuthorizationClosesWith4401AndNoLog) {
  const struct {
    const char* name;
    std::function<void(LiveStream&)> act;
  } cases[] = {
      {"the session expires",
       [](LiveStream& t) {
         // Instants are taken from the clock's present reading, not from start_, because this case
         // moves the clock by a whole session lifetime. The session was issued at that same
         // reading, so this sum is its expiry.
         ASSERT_TRUE(t.clock_->wait_for_sleeper(t.clock_->now() + authentication::kSessionLifetime));
         t.clock_->advance(authentication::kSessionLifetime);
       }},
      {"a sign-in elsewhere replaces the session",
       [](LiveStream& t) {
         // The stream is idle before the session changes. The clock then stands still, so it is
         // the signal that leads to the close, with no wait for the 250 ms between messages.
         ASSERT_TRUE(t.clock_->wait_for_sleeper(t.clock_->now() + 30s));
         ASSERT_TRUE(authentication::issue_session(*t.state_->authentication, CookieSecurity::Plain));
         t.state_->changes->notify_waiters();
       }},
      {"sign-out",
       [](LiveStream& t) {
         ASSERT_TRUE(t.clock_->wait_for_sleeper(t.clock_->now() + 30s));
         ASSERT_TRUE(authentication::end_session(*t.state_->authentication, CookieSecurity::Plain));
         t.state_->changes->notify_waiters();
       }},
      {"LAN address in Host while the LAN listener is off",
       [](LiveStream&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a session of its own: the case before it has let its session expire,
    // replaced it or ended it.
    auto cookie = authentication::issue_session(*state_->authentication, CookieSecurity::Plain);
    ASSERT_TRUE(cookie);
    cookie_ = std::string(cookie->view().substr(0, cookie->view().find(';')));
    support::WebSocketClient client;
    // The upgrade itself succeeds and the close follows, so this case does not go through open(),
    // which demands a first update.
    if (std::string_view(c.name).starts_with("LAN")) {
      ASSERT_EQ(client.connect(acceptor_.local_endpoint().port(),
                               {.host = "192.168.1.2:58443", .cookie = cookie_, .origin = "http://192.168.1.2:58443"}),
                101u);
    } else {
      open(client);
      c.act(*this);
    }
    auto end = client.ended();
    ASSERT_TRUE(end.ended);
    EXPECT_TRUE(end.close_frame) << end.error;
    EXPECT_EQ(end.code, kSignInRequiredCode);
    EXPECT_EQ(end.reason, kSignInRequiredReason);
    EXPECT_TRUE(warnings().empty());
  }
}

TEST_F(LiveStream, ShutdownEndsTheStreamWithoutACloseFrameOrALog) {
  support::WebSocketClient client;
  open(client);
  ASSERT_TRUE(clock_->wait_for_sleeper(start_ + 30s));
  asio::post(io_, [this] { state_->shutdown.cancel(); });
  auto end = client.ended();
  ASSERT_TRUE(end.ended);
  EXPECT_FALSE(end.close_frame);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(LiveStream, AStatusThatCannotBeBuiltEndsWith500) {
  {
    // Set before connecting, so the very first build fails. The client still gets its 101, because
    // the document is built after the upgrade.
    std::lock_guard lock(mutex_);
    fail_with_ = 500;
  }
  support::WebSocketClient client;
  ASSERT_EQ(client.connect(acceptor_.local_endpoint().port(), {.cookie = cookie_, .origin = std::string(kOrigin)}),
            101u);
  auto end = client.ended();
  ASSERT_TRUE(end.ended);
  EXPECT_FALSE(end.close_frame);
  expect_warning("500");
}

// A client that reads nothing: once the kernel's buffers are full, the send waits, and its 5 s
// on the stream's clock end the stream. A text over the unsent-data bound is never started.
TEST_F(LiveStream, ASendBoundByItsDeadlineAndTheUnsentDataBound) {
  small_send_buffer_ = true;
  {
    std::lock_guard lock(mutex_);
    padding_ = std::string(250000, 'p');
  }
  support::WebSocketClient stalled;
  ASSERT_EQ(stalled.connect(acceptor_.local_endpoint().port(), {.cookie = cookie_, .origin = std::string(kOrigin)}),
            101u);
  // The clock has not moved since SetUp, so the deadline of the first send lies exactly
  // kSendDeadline after start_.
  ASSERT_TRUE(clock_->wait_for_sleeper(start_ + kSendDeadline)) << "the send waits for the reader";
  clock_->advance(kSendDeadline);
  auto end = stalled.ended();
  ASSERT_TRUE(end.ended);
  expect_warning("408");

  capture_->clear();
  {
    std::lock_guard lock(mutex_);
    // The padding alone reaches the limit, so the other members and the JSON quoting push the text
    // over it. No clock step is needed here, as this end does not wait for a deadline.
    padding_ = std::string(kUnsentLimit, 'p');
  }
  support::WebSocketClient large;
  ASSERT_EQ(large.connect(acceptor_.local_endpoint().port(), {.cookie = cookie_, .origin = std::string(kOrigin)}),
            101u);
  ASSERT_TRUE(large.ended().ended);
  expect_warning("502");
}

TEST(LivePermits, EightPerClassTakenWithoutWaitingLoopbackSparesNetwork) {
  auto limits = transport::new_connection_limits();
  const auto loopback = asio::ip::make_address("127.0.0.9");
  std::vector<common::rt::Semaphore::Permit> held;
  for (int i = 0; i < 8; ++i) {
    auto permit = acquire_stream_permit(*limits, i % 2 ? loopback : asio::ip::make_address("::1"));
    ASSERT_TRUE(permit) << i;
    held.push_back(std::move(*permit));
  }
  EXPECT_FALSE(acquire_stream_permit(*limits, loopback)) << "the ninth loopback stream";
  auto network = acquire_stream_permit(*limits, asio::ip::make_address("::ffff:127.0.0.1"));
  EXPECT_TRUE(network) << "an IPv4-mapped address is of the network class, which is untouched";
  held.pop_back();
  EXPECT_TRUE(acquire_stream_permit(*limits, loopback)) << "a closed stream gives its permit back";
}

TEST(ServerLine, OnlyTheServerHeaderLineLeavesTheHead) {
  // The rows cover a plain match, a name in mixed case without a space after the colon, names that
  // merely begin or end with "Server", a start line that looks like the header and has to stay,
  // and an empty head.
  const struct {
    std::string_view head, expected;
  } rows[] = {
      {"HTTP/1.1 101 Switching Protocols\r\nServer: Boost.Beast/345\r\nUpgrade: websocket\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n"},
      {"HTTP/1.1 400 Bad Request\r\nUpgrade: x\r\nsErVeR:x\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nUpgrade: x\r\nContent-Length: 0\r\n\r\n"},
      {"HTTP/1.1 101 Switching Protocols\r\nServer-Timing: a\r\nX-Server: b\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols\r\nServer-Timing: a\r\nX-Server: b\r\n\r\n"},
      {"Server: start line\r\n\r\n", "Server: start line\r\n\r\n"},
      {"", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(without_server_line(row.head), row.expected) << row.head;
}

}  // namespace web_admin_live_test
}  // namespace ostrevane_host::web_admin::live
