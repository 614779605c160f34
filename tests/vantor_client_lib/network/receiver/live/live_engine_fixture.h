// The live receive engine under test: identities of a network manager with live sinks that can be
// held, session packets of one owner opened into live frames, a download pacing that answers as
// scripted, and a staging state driven by the test itself (the test plays the staging actor) over
// an executor whose threads start when the test says so.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "application_payload_generated.h"
#include "common/log.h"
#include "vantor_client_lib/application.h"
#include "vantor_client_lib/network/receiver/live/staging.h"
#include "vantor_client_lib/network/receiver/live_fixture.h"

namespace live_engine_fixture {

using namespace live_fixture;
namespace staging = live::staging;
namespace rt = common::rt;
namespace log = common::log;
using vantor_client_lib::DownloadAdmission;
using vantor_client_lib::ReceivedPayload;

// Every record of the live receive targets from WARN up while it lives.
struct Capture {
  std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
  Capture() { log::install(*log::Filter::parse("off,vantor_client_lib::network::receiver::live=warn"), {sink}); }
  ~Capture() { log::install(*log::Filter::parse("off"), {}); }
  std::size_t count(std::string_view message, std::string_view error = {}) const {
    std::size_t n = 0;
    for (const auto& r : sink->records()) {
      if (r.message != message) continue;
      const std::string* field = r.field("error");
      if (error.empty() || (field && *field == error)) ++n;
    }
    return n;
  }
  // Every record, one a line, for a failure's message.
  std::string dump() const {
    std::string out;
    for (const auto& r : sink->records()) {
      out += r.message;
      if (const std::string* e = r.field("error")) out += ": " + *e;
      out += "\n";
    }
    return out;
  }
  // Waits (10 s at most) until `n` such records were written.
  bool wait_for(std::string_view message, std::string_view error = {}, std::size_t n = 1) const {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10); std::chrono::steady_clock::now() < until;) {
      if (count(message, error) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return count(message, error) >= n;
  }
};

// Records what it is given; while held, a delivery waits inside the sink (its worker with it).
class RecordingSink final : public vantor_client_lib::LiveReceiveSink {
 public:
  bool deliver(ReceivedPayload item) override {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    items_.push_back(std::move(item));
    changed_.notify_all();
    return true;
  }
  void hold() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  bool wait_for(std::size_t n) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return items_.size() >= n; });
  }
  bool wait_entered(std::size_t n) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= n; });
  }
  std::vector<ReceivedPayload> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool open_ = true;
  std::size_t entered_ = 0;
  std::vector<ReceivedPayload> items_;
};

// A download pacing that answers as told, on the clock it is given.
class ScriptedPacing final : public vantor_client_lib::DownloadPacing {
 public:
  enum class Answer : std::uint8_t { Admit, ExpireAtDeadline, AdmitAtDeadline, Never };
  explicit ScriptedPacing(Answer answer) : answer_(answer) {}
  void apply_assignment(std::uint64_t, std::optional<vantor_client_lib::PacingPolicy>) override {}
  boost::asio::awaitable<common::Result<DownloadAdmission, std::string>> wait_for_admission(
      std::uint64_t bytes, rt::Clock::Instant deadline, rt::Clock& clock) override {
    calls.fetch_add(1);
    last_bytes.store(bytes);
    if (answer_ == Answer::Admit) co_return DownloadAdmission::Admitted;
    const rt::Clock::Instant until = answer_ == Answer::Never ? deadline + std::chrono::hours(1) : deadline;
    auto sleep = clock.sleep_until(until);
    co_await std::move(sleep);
    co_return answer_ == Answer::ExpireAtDeadline ? DownloadAdmission::Expired : DownloadAdmission::Admitted;
  }
  std::atomic<int> calls{0};
  std::atomic<std::uint64_t> last_bytes{0};

 private:
  Answer answer_;
};

// An executor whose threads start with `start`: what is spawned before runs only then. Its
// threads end once nothing is left to run.
struct Pool {
  boost::asio::io_context context;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard{context.get_executor()};
  std::vector<std::thread> threads;
  void start(int count = 4) {
    for (int i = 0; i < count; ++i) threads.emplace_back([this] { context.run(); });
  }
  void finish() {
    guard.reset();
    if (threads.empty()) context.run();
    for (auto& t : threads) t.join();
    threads.clear();
  }
  ~Pool() { finish(); }
};

// Registered identities with live sinks, an owner with a session to each, and a staging state the
// test drives: `turn` is one pass of the actor over what has happened.
struct StagingBench {
  ManagerBench bench{{}, nullptr, nullptr, clock_at_now()};
  Pool pool;
  std::shared_ptr<rt::Watch<bool>> shutdown = std::make_shared<rt::Watch<bool>>(false);
  std::shared_ptr<rt::Watch<bool>> closed = std::make_shared<rt::Watch<bool>>(false);
  std::shared_ptr<rt::Notify> wake = std::make_shared<rt::Notify>();
  std::pair<rt::BoundedSender<std::shared_ptr<live::LiveLane>>, rt::Receiver<std::shared_ptr<live::LiveLane>>> readiness =
      rt::bounded_channel<std::shared_ptr<live::LiveLane>>(live::kReadinessCapacity);
  std::unique_ptr<staging::LiveStagingState> state;
  Owner owner;
  struct Identity {
    std::string text;
    std::shared_ptr<RecordingSink> sink;
    std::shared_ptr<sa::LiveSession> session;
  };
  std::vector<Identity> identities;
  std::vector<std::string> notices;  // the identities of the readiness notices taken, in order

  explicit StagingBench(std::size_t count, bool with_sinks = true) {
    for (std::size_t i = 0; i < count; ++i) {
      Identity id{.text = bench.manager->register_identity(new_identity(), std::make_shared<RecordingHandler>()),
                  .sink = with_sinks ? std::make_shared<RecordingSink>() : nullptr,
                  .session = nullptr};
      if (id.sink) bench.manager->set_live_sink(id.text, id.sink, nullptr);
      id.session = establish(bench, owner, id.text);
      identities.push_back(std::move(id));
    }
    state = std::make_unique<staging::LiveStagingState>(staging::StagingOptions{
        .manager = bench.manager,
        .shutdown = live::WatchSignal::subscribe(shutdown, true),
        .connection_closed = live::WatchSignal::subscribe(closed),
        .ready = {.queue = readiness.first, .actor_wake = wake},
        .readiness = nullptr,  // `turn` takes the notices and keeps their identities
        .clock = bench.clock,
        .executor = pool.context.get_executor(),
        .actor_wake = wake});
  }
  ~StagingBench() {
    for (auto& id : identities)
      if (id.sink) id.sink->release();
    state.reset();
    pool.finish();
  }

  // A live frame of `identity`'s session carrying `payload`, opened as the connection opens it;
  // `tweak` changes the recipient's registration copy before.
  live::LiveFrame frame(std::size_t identity, Bytes payload, const std::function<void(receiver::Recipient&)>& tweak = {}) {
    const Identity& id = identities.at(identity);
    return frame_of_packet(id.text, make_packet(owner, id.session, id.text, {.payload = std::move(payload)}), tweak);
  }
  live::LiveFrame frame_of_packet(const std::string& recipient, const Bytes& packet,
                                  const std::function<void(receiver::Recipient&)>& tweak = {}) {
    auto decoded = wire_envelope::decode(packet);
    EXPECT_TRUE(decoded && *decoded);
    auto to = receiver::recipient_of(*bench.manager, recipient);
    EXPECT_TRUE(to);
    if (tweak) tweak(*to);
    auto opened = receiver::open_session_packet(*to, **decoded);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    return live::frame_of(std::move(*to), std::move(*opened), packet.size());
  }
  // One packet opened once, and as many frames of it as a connection opening its replays makes.
  struct Opened {
    receiver::Recipient to;
    receiver::OpenedSessionPacket packet;
    std::size_t size = 0;
    live::LiveFrame copy() const { return live::frame_of(to, packet, size); }
  };
  Opened opened(const std::string& recipient, const Bytes& packet) {
    auto decoded = wire_envelope::decode(packet);
    EXPECT_TRUE(decoded && *decoded);
    auto to = receiver::recipient_of(*bench.manager, recipient);
    EXPECT_TRUE(to);
    auto open = receiver::open_session_packet(*to, **decoded);
    EXPECT_TRUE(open) << (open ? "" : open.error());
    return {.to = std::move(*to), .packet = std::move(*open), .size = packet.size()};
  }
  void accept(std::vector<live::LiveFrame> frames) {
    state->accept_batch(live::LiveFrameBatch{.frames = std::move(frames), .owner = nullptr});
  }
  void turn() {
    state->drain_events();
    while (auto notice = readiness.second.try_receive()) {
      auto lane = std::static_pointer_cast<live::LiveLaneState>(*notice);
      notices.push_back(lane->identity);
      state->on_lane_ready(lane);
    }
    state->expire_staged();
    state->pump_dispatch_queue();
  }
  std::size_t notices_of(const std::string& identity) const {
    return static_cast<std::size_t>(std::count(notices.begin(), notices.end(), identity));
  }
  // Turns until `done` holds (10 s at most).
  bool turn_until(const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10); std::chrono::steady_clock::now() < until;) {
      turn();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }
};

// The payload of number `n`, and the number back.
inline Bytes numbered(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}
inline std::uint32_t number_of(const Bytes& b) {
  return b.size() == 4 ? (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3] : ~0u;
}

}  // namespace live_engine_fixture
