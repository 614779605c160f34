// Relay identities that exchange files with their own file-transfer engines: each TransferPeer is
// a test device's identity with an engine, a temporary download folder and a recording event
// sink; a TransferRoad carries the frames of its peers' lanes to the engine they are addressed
// to, as the managed send and the receive path do, with seeded faults per (sender, receiver)
// pair: loss, duplicates, reordering within 8 frames and one flipped byte of one chunk.
//
//   support::TransferRoad road(*runtime);
//   support::TransferPeer a(road), b(road);
//   a.trust(b), b.trust(a);                                    // each in the other's peer set
//   road.faults(a, b, {.drop = 0.1, .duplicate = 0.05, .reorder = 0.1, .seed = 7});
//   b.accept_all(); b.commit_all();
//   auto id = a.send_file(b, a.write("f", content));
//   ASSERT_TRUE(a.wait_status(id, TransferStatus::Completed));
//
// Frames reach the engine through its bounded incoming queue of 128, a full queue drops them as
// the receive path does. Every wait is bounded (60 s).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <thread>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <flatbuffers/flatbuffers.h>

#include "common/hex.h"
#include "common/rt/runtime.h"
#include "relay_lib/schema/file_transfer.h"
#include "support/temp_dir.h"
#include "support/test_device.h"
#include "vantor_client_lib/file_transfer/engine.h"
#include "vantor_client_lib/file_transfer/lanes/lanes.h"
#include "vantor_client_lib/network/network_manager.h"

namespace support {

namespace file_transfer = vantor_client_lib::file_transfer;

// What the road does to the frames from one identity to another. The probabilities are per frame;
// `flip` flips one byte of one chunk's data, the first time that chunk travels.
struct TransferFaults {
  double drop = 0;
  double duplicate = 0;
  double reorder = 0;  // held back until up to 8 later frames passed it (or 20 ms)
  struct Flip {
    std::uint32_t chunk = 0;
    std::size_t byte = 0;
  };
  std::optional<Flip> flip;
  std::uint64_t seed = 1;
};

class TransferPeer;

class TransferRoad {
 public:
  // One frame as it left a lane: from whom, to whom, when on the road's clock, what it is.
  struct Carried {
    std::string from, to;
    std::chrono::steady_clock::time_point at;
    std::vector<std::uint8_t> bytes;
    std::optional<relay_lib::schema::file_transfer::Message> message;  // none when it did not decode
  };

  explicit TransferRoad(common::rt::Runtime& runtime,
                        std::shared_ptr<common::rt::Clock> clock = common::rt::Clock::steady())
      : runtime_(runtime), clock_(std::move(clock)) {}
  // Waits for the timers of frames still held back (each at most 20 ms).
  ~TransferRoad() {
    for (int i = 0; i < 500 && pending_timers_.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  TransferRoad(const TransferRoad&) = delete;
  TransferRoad& operator=(const TransferRoad&) = delete;

  common::rt::Runtime& runtime() { return runtime_; }
  const std::shared_ptr<common::rt::Clock>& clock() const { return clock_; }

  // Where frames for `identity` go (a peer's incoming queue).
  void connect(const std::string& identity, common::rt::BoundedSender<file_transfer::InboundFrame> inbound) {
    std::lock_guard lock(mutex_);
    inbound_.insert_or_assign(identity, std::move(inbound));
  }
  void disconnect(const std::string& identity) {
    std::lock_guard lock(mutex_);
    inbound_.erase(identity);
  }
  void faults(const std::string& from, const std::string& to, TransferFaults faults) {
    std::lock_guard lock(mutex_);
    pairs_.insert_or_assign({from, to}, Pair{.faults = faults, .random = std::mt19937_64(faults.seed), .frames = 0, .flipped = {}});
  }
  void faults(const TransferPeer& from, const TransferPeer& to, TransferFaults f);

  // A frame handed in from outside any engine (a hand-built one), as if `from` had sent it.
  void inject(const std::string& from, const std::string& to, std::vector<std::uint8_t> bytes) {
    carry(from, to, std::move(bytes));
  }

  // The send of one peer's lanes.
  std::shared_ptr<file_transfer::lanes::FrameSender> sender_for(const std::string& identity);

  std::vector<Carried> carried() const {
    std::lock_guard lock(mutex_);
    return carried_;
  }
  // The frames from `from` whose payload is P, in order.
  template <typename P>
  std::vector<Carried> carried_of(const std::string& from) const {
    std::vector<Carried> out;
    for (auto& c : carried())
      if (c.from == from && c.message && std::holds_alternative<P>(c.message->payload)) out.push_back(c);
    return out;
  }
  // How often the chunk most often sent left its sender.
  std::size_t most_sends_of_one_chunk() const {
    std::lock_guard lock(mutex_);
    std::size_t most = 0;
    for (auto& [key, n] : chunk_sends_) most = std::max(most, n);
    return most;
  }
  // Looks again at every change the road or an engine announces (and every 20 ms besides): a
  // change made while `done` was being looked at is not missed, so a wait ends at once.
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    for (;;) {
      const std::uint64_t seen = changes_;
      if (done_locked(done)) return true;
      const auto now = std::chrono::steady_clock::now();
      if (now >= end) return false;
      changed_.wait_until(lock, std::min(end, now + std::chrono::milliseconds(20)), [&] { return changes_ != seen; });
    }
  }
  void notify() {
    {
      std::lock_guard lock(mutex_);
      ++changes_;
    }
    changed_.notify_all();
  }

 private:
  struct Pair {
    TransferFaults faults;
    std::mt19937_64 random;
    std::uint64_t frames = 0;
    std::set<std::uint32_t> flipped;
  };
  struct Held {
    std::string to;
    std::vector<std::uint8_t> bytes;
    std::uint64_t release_after = 0;
    std::shared_ptr<bool> delivered;
  };
  class Sender;

  bool done_locked(const std::function<bool()>& done) const {
    mutex_.unlock();
    const bool result = done();
    mutex_.lock();
    return result;
  }

  void deliver(const std::string& from, const std::string& to, std::vector<std::uint8_t> bytes) {
    std::optional<common::rt::BoundedSender<file_transfer::InboundFrame>> inbound;
    {
      std::lock_guard lock(mutex_);
      if (auto found = inbound_.find(to); found != inbound_.end()) inbound = found->second;
    }
    if (inbound) (void)inbound->try_send(file_transfer::InboundFrame{.sender = from, .bytes = std::move(bytes)});
  }

  void carry(const std::string& from, const std::string& to, std::vector<std::uint8_t> bytes) {
    namespace schema = relay_lib::schema::file_transfer;
    auto message = schema::read(bytes);
    std::vector<std::vector<std::uint8_t>> now_out;
    std::vector<Held> released;
    {
      std::lock_guard lock(mutex_);
      carried_.push_back({from, to, clock_->now(), bytes, message ? std::optional(*message) : std::nullopt});
      if (message)
        if (auto* chunk = std::get_if<schema::Chunk>(&message->payload))
          ++chunk_sends_[{from, common::hex::encode(message->transfer_id), chunk->index}];
      auto pair = pairs_.find({from, to});
      if (pair == pairs_.end()) {
        now_out.push_back(std::move(bytes));
      } else {
        Pair& p = pair->second;
        ++p.frames;
        std::uniform_real_distribution<double> coin(0, 1);
        if (p.faults.flip && message)
          if (auto* chunk = std::get_if<schema::Chunk>(&message->payload);
              chunk && chunk->index == p.faults.flip->chunk && p.flipped.insert(chunk->index).second) {
            auto changed = *message;
            auto& data = std::get<schema::Chunk>(changed.payload).data;
            data[p.faults.flip->byte % data.size()] ^= 0x01;
            flatbuffers::FlatBufferBuilder fbb(schema::kMaxFrame);
            if (auto encoded = schema::encode(fbb, changed)) bytes = std::move(*encoded);
          }
        // Frames held back earlier that this one has now passed enough.
        for (auto it = held_.begin(); it != held_.end();)
          if (it->release_after <= p.frames && it->to == to) {
            released.push_back(std::move(*it));
            it = held_.erase(it);
          } else {
            ++it;
          }
        if (coin(p.random) < p.faults.drop) {
          // lost
        } else if (coin(p.random) < p.faults.reorder) {
          auto delivered = std::make_shared<bool>(false);
          held_.push_back({to, bytes, p.frames + 1 + p.random() % 8, delivered});
          schedule_release(from, held_.back());
        } else {
          now_out.push_back(bytes);
          if (coin(p.random) < p.faults.duplicate) now_out.push_back(std::move(bytes));
        }
      }
    }
    for (auto& b : now_out) deliver(from, to, std::move(b));
    for (auto& h : released)
      if (!std::exchange(*h.delivered, true)) deliver(from, to, std::move(h.bytes));
    notify();
  }

  // A held frame goes after 20 ms at the latest, so that the last frames of a burst still arrive.
  void schedule_release(const std::string& from, const Held& held) {
    auto timer = std::make_shared<boost::asio::steady_timer>(runtime_.executor(), std::chrono::milliseconds(20));
    ++pending_timers_;
    timer->async_wait([this, timer, from, to = held.to, bytes = held.bytes, delivered = held.delivered](auto) {
      struct Done {
        std::atomic<int>& count;
        ~Done() { --count; }
      } done{pending_timers_};
      bool go;
      {
        std::lock_guard lock(mutex_);
        go = !std::exchange(*delivered, true);
        std::erase_if(held_, [&](const Held& h) { return h.delivered == delivered; });
      }
      if (go) deliver(from, to, bytes);
    });
  }

  common::rt::Runtime& runtime_;
  std::shared_ptr<common::rt::Clock> clock_;
  std::atomic<int> pending_timers_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint64_t changes_ = 0;  // counts notify(): a waiter sees whether one came while it looked
  std::map<std::string, common::rt::BoundedSender<file_transfer::InboundFrame>> inbound_;
  std::map<std::pair<std::string, std::string>, Pair> pairs_;
  std::vector<Held> held_;
  std::vector<Carried> carried_;
  std::map<std::tuple<std::string, std::string, std::uint32_t>, std::size_t> chunk_sends_;
};

class TransferRoad::Sender final : public file_transfer::lanes::FrameSender {
 public:
  Sender(TransferRoad& road, std::string from) : road_(road), from_(std::move(from)) {}
  boost::asio::awaitable<common::Result<void, common::Error>> send(const std::string& peer,
                                                                 std::vector<std::uint8_t> frame) override {
    road_.carry(from_, peer, std::move(frame));
    co_return common::Result<void, common::Error>{};
  }

 private:
  TransferRoad& road_;
  std::string from_;
};

inline std::shared_ptr<file_transfer::lanes::FrameSender> TransferRoad::sender_for(const std::string& identity) {
  return std::make_shared<Sender>(*this, identity);
}

// What an engine told its owner, with optional answers given from the engine's task.
class RecordingEvents final : public file_transfer::FileTransferEvents {
 public:
  struct Offer {
    std::string peer, name;
    std::optional<std::string> media_type;
    file_transfer::TransferId id{};
    std::uint64_t size = 0;
  };
  std::function<void(const Offer&)> on_offer;
  std::function<void(const file_transfer::TransferId&)> on_verified;
  std::function<void()> on_changed;  // after every change the engine reports (set before it starts)

  void offer_arrived(const std::string& peer, const std::string& name, const std::optional<std::string>& media_type,
                     const file_transfer::TransferId& id, std::uint64_t size) override {
    Offer offer{peer, name, media_type, id, size};
    {
      std::lock_guard lock(mutex_);
      offers_.push_back(offer);
    }
    if (on_offer) on_offer(offer);
  }
  void download_verified(const file_transfer::TransferId& id) override {
    {
      std::lock_guard lock(mutex_);
      verified_.push_back(id);
    }
    if (on_verified) on_verified(id);
  }
  void changed() override {
    {
      std::lock_guard lock(mutex_);
      ++changes_;
    }
    if (on_changed) on_changed();
  }
  std::vector<Offer> offers() const {
    std::lock_guard lock(mutex_);
    return offers_;
  }
  std::vector<file_transfer::TransferId> verified() const {
    std::lock_guard lock(mutex_);
    return verified_;
  }
  std::uint64_t changes() const {
    std::lock_guard lock(mutex_);
    return changes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Offer> offers_;
  std::vector<file_transfer::TransferId> verified_;
  std::uint64_t changes_ = 0;
};

class TransferPeer {
 public:
  explicit TransferPeer(TransferRoad& road,
                        file_transfer::TransferTimings timings = file_transfer::TransferTimings::sharing_link(),
                        std::optional<std::uint64_t> upload_rate = std::nullopt)
      : road_(road) {
    events->on_changed = [&road] { road.notify(); };
    auto [tx, rx] = common::rt::bounded_channel<file_transfer::InboundFrame>(128);
    road.connect(identity(), tx);
    inbound_ = std::move(tx);
    file_transfer::EngineRoad engine_road{.runtime = &road.runtime(),
                                          .runtime_holder = nullptr,
                                          .sender = road.sender_for(identity()),
                                          .upload_rate = [upload_rate] { return upload_rate; },
                                          .clock = road.clock()};
    auto started = file_transfer::engine::start(std::move(engine_road), identity(), std::move(rx), events,
                                                file_transfer::make_peer_set({}), timings);
    if (!started) throw std::runtime_error("engine start failed: " + started.error().text());
    engine.emplace(std::move(*started));
  }
  // `identity`, registered in `manager`, with its engine on the manager's managed send.
  TransferPeer(TransferRoad& road, std::shared_ptr<vantor_client_lib::network::NetworkManager> manager, std::string identity,
               file_transfer::TransferTimings timings = file_transfer::TransferTimings::sharing_link())
      : road_(road), runtime_(&manager->blocking_runtime()), identity_(std::move(identity)) {
    events->on_changed = [&road] { road.notify(); };
    auto [tx, rx] = common::rt::bounded_channel<file_transfer::InboundFrame>(128);
    road.connect(this->identity(), tx);
    inbound_ = std::move(tx);
    auto started = file_transfer::engine::start(std::move(manager), this->identity(), std::move(rx), events,
                                                file_transfer::make_peer_set({}), timings);
    if (!started) throw std::runtime_error("engine start failed: " + started.error().text());
    engine.emplace(std::move(*started));
  }
  ~TransferPeer() {
    road_.disconnect(identity());
    stop(file_transfer::StopReason::None);
  }
  TransferPeer(const TransferPeer&) = delete;
  TransferPeer& operator=(const TransferPeer&) = delete;

  std::string identity() const { return identity_ ? *identity_ : device_.identity(); }
  const std::filesystem::path& folder() const { return folder_.path(); }

  // Adds `other` to this engine's peer set.
  void trust(const TransferPeer& other) {
    std::lock_guard lock(mutex_);
    trusted_.insert(other.identity());
    engine->set_peers(std::make_shared<const std::set<std::string, std::less<>>>(trusted_.begin(), trusted_.end()),
                      file_transfer::StopReason::PeerLeft);
  }
  void set_peers(std::initializer_list<std::string> peers, file_transfer::StopReason reason) {
    std::lock_guard lock(mutex_);
    trusted_ = {peers.begin(), peers.end()};
    engine->set_peers(std::make_shared<const std::set<std::string, std::less<>>>(trusted_.begin(), trusted_.end()),
                      reason);
  }

  // Every offer accepted into a file of the download folder named after its id.
  void accept_all() {
    events->on_offer = [this](const RecordingEvents::Offer& offer) {
      const auto code = engine->accept(offer.peer, offer.id, open_sink(offer.id));
      std::lock_guard lock(mutex_);
      accept_codes_.push_back(code);
    };
  }
  // Every verified download committed (or reported failed).
  void commit_all(bool committed = true) {
    events->on_verified = [this, committed](const file_transfer::TransferId& id) {
      for (auto& t : engine->transfers())
        if (t.id == id) (void)engine->commit(t.peer, id, committed);
    };
  }
  common::UniqueFd open_sink(const file_transfer::TransferId& id) const {
    return common::UniqueFd(::open(sink_path(id).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  }
  std::filesystem::path sink_path(const file_transfer::TransferId& id) const {
    std::string name = common::hex::encode(id);
    name.insert(0, 1, '.');
    return folder() / (name + ".ostrevane-part");
  }
  std::vector<std::uint8_t> accept_codes() const {
    std::lock_guard lock(mutex_);
    return accept_codes_;
  }

  // A file of the folder with `content`, open for reading.
  common::UniqueFd write(const std::string& name, std::string_view content) const {
    write_file(folder() / name, content);
    return common::UniqueFd(::open((folder() / name).c_str(), O_RDONLY | O_CLOEXEC));
  }
  common::Result<file_transfer::TransferId, file_transfer::FileTransferError> send_file(const TransferPeer& to,
                                                                                      common::UniqueFd fd,
                                                                                      const std::string& name = "file.bin") {
    return engine->send(to.identity(), name, std::nullopt, std::move(fd));
  }

  std::optional<file_transfer::TransferSnapshot> record(const file_transfer::TransferId& id) const {
    for (auto& t : engine->transfers())
      if (t.id == id) return t;
    return std::nullopt;
  }
  bool wait_status(const file_transfer::TransferId& id, file_transfer::TransferStatus status,
                   std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    return road_.wait_for([&] {
      auto r = record(id);
      return r && r->status == status;
    }, limit);
  }
  bool wait_gone(const file_transfer::TransferId& id, std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    return road_.wait_for([&] { return !record(id); }, limit);
  }

  // Ends the engine (at most once).
  void stop(file_transfer::StopReason reason) {
    if (!engine || stopped_) return;
    auto done = boost::asio::co_spawn((runtime_ ? *runtime_ : road_.runtime()).executor(), std::move(*engine).shutdown(reason),
                                      boost::asio::use_future);
    done.wait_for(std::chrono::seconds(30));
    stopped_ = true;
  }
  bool stopped() const { return stopped_; }
  common::rt::BoundedSender<file_transfer::InboundFrame>& inbound() { return inbound_; }

  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::optional<file_transfer::FileTransferEngine> engine;

 private:
  TransferRoad& road_;
  common::rt::Runtime* runtime_ = nullptr;  // the engine's, when it is not the road's
  std::optional<std::string> identity_;     // a relay client's identity, in place of the device's
  TestDevice device_;
  TempDir folder_;
  common::rt::BoundedSender<file_transfer::InboundFrame> inbound_ = common::rt::bounded_channel<file_transfer::InboundFrame>(1).first;
  mutable std::mutex mutex_;
  std::set<std::string> trusted_;
  std::vector<std::uint8_t> accept_codes_;
  bool stopped_ = false;
};

inline void TransferRoad::faults(const TransferPeer& from, const TransferPeer& to, TransferFaults f) {
  faults(from.identity(), to.identity(), f);
}

}  // namespace support
