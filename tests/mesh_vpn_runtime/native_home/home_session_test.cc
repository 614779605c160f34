// A Home client's run over the test relay, against a scripted Home host: the native Home client
// admitted, its admission renewed 10 s after the acknowledgement, and, once the host no longer
// knows its session, readmitted with a new session. The admission, renewal and readmission
// times are on a hand-moved clock; the relay's are real.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/log.h"
#include "common/rt/runtime.h"
#include "mesh_vpn/native_home/home_session.h"
#include "mesh_vpn/native_home/native_home.h"
#include "mesh_vpn/status.h"
#include "mesh_vpn/storage/identity.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "support/scripted_home_host.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"
#include "support/test_relay.h"
#include "support/test_relay_handshake.h"
#include "support/test_relay_road.h"
#include "support/test_relay_setup.h"

namespace mesh_vpn::native_home {
namespace home_session_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The helper service's end of the pipe: takes every connection and holds it.
class HelperListener {
 public:
  explicit HelperListener(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof(address.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // Writable by its owner alone, whatever the umask: the helper socket the client accepts.
    EXPECT_EQ(::chmod(path_.c_str(), 0755), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this] {
      for (;;) {
        const int connection = ::accept(fd_, nullptr, nullptr);
        if (connection < 0) return;
        std::lock_guard lock(mutex_);
        connections_.push_back(connection);
      }
    });
  }
  ~HelperListener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : connections_) ::close(c);
  }
  std::size_t connections() {
    std::lock_guard lock(mutex_);
    return connections_.size();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> connections_;
};

struct ClientOverRelay : ::testing::Test {
  support::RelayKey relay_key = relay_lib::crypto::asymmetric::generate_signing_key().first;
  std::shared_ptr<support::RelayHandshake> side =
      std::make_shared<support::RelayHandshake>(relay_key, support::cheapest_client_handshake());
  std::shared_ptr<support::RelaySetupSide> setup = std::make_shared<support::RelaySetupSide>(std::vector{relay_key});
  support::TestRelay relay{support::TestRelayOptions{.protocol = "vantorlink-session-v2",
                                                     .stream_window = std::nullopt,
                                                     .setup = setup,
                                                     .relay_keys = {relay_key},
                                                     .handshake = side}};
  support::RelayRoad road{relay, side, setup, relay_key};
  std::unique_ptr<common::rt::Runtime> runtime =
      common::rt::Runtime::create({.name = "home-client-test", .worker_threads = 2, .blocking_threads = 4}).value();
  std::shared_ptr<status::VpnRuntimeState> status = status::VpnRuntimeState::create();
  std::shared_ptr<support::TestClock> clock = std::make_shared<support::TestClock>();
  support::TempDir dir;
  common::rt::CancellationToken token;
  std::shared_ptr<common::log::CaptureSink> capture = std::make_shared<common::log::CaptureSink>();

  ClientOverRelay() {
    common::log::install(*common::log::Filter::parse("info"), {});
    common::log::add_sink(capture);
  }
  ~ClientOverRelay() override {
    token.cancel();
    runtime->shutdown(10s);
    common::log::remove_sink(capture);
  }
  // The client's identity, made before the run so that the host knows whom it answers.
  std::string client_identity() {
    auto identity = storage::identity::load_or_create(dir.path() / "client.key");
    EXPECT_TRUE(identity);
    return relay_lib::crypto::asymmetric::encode_identity((*identity)->identity());
  }
  config::ValidatedConfig client(const std::string& host) {
    auto c = config::AppConfig::default_config();
    c.mode = config::VpnMode::Client;
    c.identity_path = dir.path() / "client.key";
    c.gateway_identity = host;
    c.home_client = config::HomeClientProfile{};
    auto checked = config::ValidatedConfig::check(std::move(c));
    EXPECT_TRUE(checked) << checked.error().text();
    return *checked;
  }
  // `helper_uid`: the user the helper service must run as.
  std::future<common::Result<void, VpnError>> run(const std::string& host, const std::string& helper,
                                                  uid_t helper_uid = ::geteuid()) {
    SessionServices services{.runtime = runtime.get(),
                             .relay_configuration = std::string(support::cheapest_relay_configuration()),
                             .helper_uid = helper_uid,
                             .clock = clock};
    auto session = [services, helper](SessionArguments arguments) {
      arguments.pipe_name = helper;  // the test's helper in place of the system's
      return run_home_session(std::move(arguments), services);
    };
    const std::string seed = "127.0.0.1:" + std::to_string(relay.address().port);
    RunInputs inputs{.config = client(host), .token = token, .status = status, .sharing = std::nullopt, .clock = clock};
    return asio::co_spawn(
        runtime->executor(),
        native_home::run(
            std::move(inputs), [seed]() -> common::Result<std::vector<std::string>, VpnError> { return std::vector{seed}; },
            session),
        asio::use_future);
  }
  // The run's status and log so far, for a failure's message.
  std::string story() const {
    std::string text = "status: " + status->snapshot().message + "\n";
    for (const auto& r : capture->records()) {
      text += r.target + ": " + r.message;
      for (const auto& f : r.fields) text += " " + f.name + "=" + f.value;
      text += "\n";
    }
    return text;
  }
  std::unique_ptr<HelperListener> helper;
  std::future<common::Result<void, VpnError>> ran;
  // The host's answers to renewals wait for the test's leave.
  std::mutex gate_mutex;
  std::condition_variable gate_moved;
  std::size_t answers_let = 0, renewals_answered = 0;
  // Runs the client against `host`: admitted, then two renewals 10 s apart, the host answering
  // each only 1 s after it went (the worker's sleep after the answer is then told from the one it
  // took after its send); `third` is the host's answer to the second renewal.
  void admit_and_renew(support::ScriptedHomeHost& host,
                       std::function<support::ScriptedHomeHost::Answer(const HomeAdmissionRequest&)> third) {
  host.set_script([this, third](const HomeAdmissionRequest& request, std::size_t index) -> support::ScriptedHomeHost::Answer {
    if (request.operation == HomeOperation::Renew) {
      std::unique_lock lock(gate_mutex);
      gate_moved.wait_for(lock, 30s, [&] { return answers_let > renewals_answered; });
      ++renewals_answered;
    }
    if (index == 2) return third(request);
    return support::ScriptedHomeHost::acceptance(request);
  });
  auto let_host_answer = [&] {
    std::lock_guard lock(gate_mutex);
    ++answers_let;
    gate_moved.notify_all();
  };
  helper = std::make_unique<HelperListener>((dir.path() / "helper.sock").string());
  ran = run(host.identity(), helper->path());

  auto first = host.requests(1, 60s);
  ASSERT_EQ(first.size(), 1u) << ::testing::PrintToString(host.troubles()) << ::testing::PrintToString(road.refusals())
                              << story();
  EXPECT_EQ(first[0].operation, HomeOperation::Initial);
  ASSERT_TRUE(eventually([&] { return shown("Connected"); })) << story() << ::testing::PrintToString(host.troubles());
  // The helper's accept may come after the client's connect has returned.
  EXPECT_TRUE(eventually([&] { return helper->connections() == 1u; })) << helper->connections();
  EXPECT_EQ(status->home_internet(), HomeInternetStatus::Available);

  // The renewal goes 10 s after the start of the worker, and again 10 s after its acknowledgement.
  for (std::size_t renewal = 2; renewal <= 3; ++renewal) {
    ASSERT_TRUE(clock->wait_for_sleeper(clock->now() + 10s)) << renewal;
    clock->advance(10s);
    auto requests = host.requests(renewal, 30s);
    ASSERT_EQ(requests.size(), renewal) << ::testing::PrintToString(host.troubles()) << story();
    EXPECT_EQ(requests.back().operation, HomeOperation::Renew);
    EXPECT_EQ(requests.back().session_id, support::ScriptedHomeHost::session());
    EXPECT_NE(requests.back().attempt_id, requests[renewal - 2].attempt_id) << "each renewal under a new attempt";
    ASSERT_TRUE(clock->wait_for_sleeper(clock->now() + 10s)) << "the worker waits after its send";
    clock->advance(1s);
    let_host_answer();
  }

  }
  bool shown(std::string_view message) const { return status->snapshot().message == message; }
  // Waits (real time) until `done` holds.
  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 600; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

TEST_F(ClientOverRelay, TheClientIsAdmittedAndRenewsTenSecondsAfterEachAcknowledgement) {
  const std::string me = client_identity();
  support::ScriptedHomeHost host(*side, road, me);
  admit_and_renew(host, [](const HomeAdmissionRequest& request) -> support::ScriptedHomeHost::Answer {
    return support::ScriptedHomeHost::acceptance(request);
  });
  if (HasFatalFailure()) return;
  token.cancel();
  ASSERT_EQ(ran.wait_for(30s), std::future_status::ready);
  auto ended = ran.get();
  EXPECT_TRUE(ended) << ended.error().text();
}

// Readmission after the host forgot the session: the refused renewal ends the session and the
// next one is admitted over a new peer session (the host answers it over a session of its own set
// up anew, as the client's new engine knows none of the old ones).
TEST_F(ClientOverRelay, AClientWhoseSessionTheHostForgotIsReadmitted) {
  const std::string me = client_identity();
  support::ScriptedHomeHost host(*side, road, me);
  admit_and_renew(host, [](const HomeAdmissionRequest& request) -> support::ScriptedHomeHost::Answer {
    return support::ScriptedHomeHost::refusal(request, {.kind = HomeRefusalReason::Kind::StaleSession},
                                              "The home host no longer knows this session");
  });
  if (HasFatalFailure()) return;
  // The second renewal was refused as a stale session: the session ends and, after 1 s, the next
  // one is admitted.
  ASSERT_TRUE(clock->wait_for_sleeper(clock->now() + 1s));
  clock->advance(1s);
  auto again = host.requests(4, 60s);
  ASSERT_EQ(again.size(), 4u) << ::testing::PrintToString(host.troubles());
  EXPECT_EQ(again[3].operation, HomeOperation::Initial);
  ASSERT_TRUE(eventually([&] { return shown("Connected") && helper->connections() == 2; }))
      << story() << ::testing::PrintToString(host.troubles()) << ::testing::PrintToString(road.refusals());
  auto records = capture->records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& r) {
    return r.message == "Home session ended; readmitting" && *r.field("delay_ms") == "1000";
  }));

  token.cancel();
  ASSERT_EQ(ran.wait_for(30s), std::future_status::ready);
  auto ended = ran.get();
  EXPECT_TRUE(ended) << ended.error().text();
}

// A helper pipe whose server is not the helper service's user (another process listening on its
// name): the admitted session ends on it, its admission revoked before the transport stops, and
// the run with it (a device error is nothing a new admission cures).
TEST_F(ClientOverRelay, AHelperPipeServedByAnotherUserEndsTheAdmittedSession) {
  const std::string me = client_identity();
  support::ScriptedHomeHost host(*side, road, me);
  helper = std::make_unique<HelperListener>((dir.path() / "helper.sock").string());
  ran = run(host.identity(), helper->path(), ::geteuid() + 1);
  ASSERT_EQ(ran.wait_for(60s), std::future_status::ready) << story();
  auto ended = ran.get();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().text().starts_with("TUN device error: Home helper is unavailable: ")) << ended.error().text();
  auto requests = host.requests(1, 0s);
  ASSERT_EQ(requests.size(), 1u) << "admitted once, not readmitted";
  EXPECT_EQ(requests[0].operation, HomeOperation::Initial);
  auto records = capture->records();
  EXPECT_TRUE(std::none_of(records.begin(), records.end(),
                           [](const auto& r) { return r.message == "Home session ended; readmitting"; }));
}

}  // namespace home_session_test
}  // namespace mesh_vpn::native_home
