#include "vantor_client_lib/network/dedup_ledger.h"

#include <algorithm>
#include <optional>

#include "common/blake3.h"
#include "common/once_cell.h"
#include "common/random.h"

namespace vantor_client_lib::network {
namespace dedup {
namespace {

common::OnceCell<DedupKey>& process_key_cell() {
  static common::OnceCell<DedupKey> cell;
  return cell;
}

}  // namespace

const DedupKey& process_key() {
  return process_key_cell().get_or_init([] { return common::random::bytes<32>(); });
}

std::pair<DedupKey, DedupKey> keys_of(const DedupKey& key, std::span<const std::uint8_t> sender,
                                      std::span<const std::uint8_t> message_id) {
  auto h = common::Blake3::keyed(key);
  std::array<std::uint8_t, 8> length{};
  std::uint64_t n = sender.size();
  for (std::size_t i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(n >> (8 * i));
  h.update(length).update(sender);
  DedupKey sender_key = h.finalize();
  h.update(message_id);
  return {sender_key, h.finalize()};
}

}  // namespace dedup

using common::Instant;

struct DedupLedger::State {
  struct Completed {
    DedupKey sender;
    std::uint8_t kind;
    DedupKey digest;
    Instant at;
  };
  struct InFlight {
    DedupKey sender;
    std::uint8_t kind;
    DedupKey digest;
  };
  struct Sender {
    std::uint64_t in_flight = 0;
    std::deque<std::pair<DedupKey, Instant>> completed;
  };
  template <typename V>
  using Table = std::unordered_map<DedupKey, V, common::siphash::Hasher, std::equal_to<>>;

  State(DedupKey k, common::MonotonicClock c) : key(k), clock(std::move(c)) {}

  const DedupKey key;
  common::MonotonicClock clock;
  std::mutex mutex;
  Table<Completed> completed;
  Table<InFlight> in_flight;
  Table<Sender> senders;
  std::deque<std::pair<DedupKey, Instant>> completion_order;

  std::size_t total() const { return completed.size() + in_flight.size(); }

  bool stale(const std::pair<DedupKey, Instant>& element) const {
    auto it = completed.find(element.first);
    return it == completed.end() || it->second.at != element.second;
  }

  // Evicts the oldest live completed entry when it is at least `age` old; true when it did.
  bool evict_oldest(Instant now, common::Duration age) {
    while (!completion_order.empty()) {
      const auto front = completion_order.front();
      if (stale(front)) {
        completion_order.pop_front();
        continue;
      }
      if (now.saturating_duration_since(front.second) < age) return false;
      completion_order.pop_front();
      const DedupKey sender_key = completed.at(front.first).sender;
      auto s = senders.find(sender_key);
      if (s == senders.end() || s->second.completed.empty()) return false;
      const DedupKey oldest = s->second.completed.front().first;
      s->second.completed.pop_front();
      completed.erase(oldest);
      if (s->second.in_flight == 0 && s->second.completed.empty()) senders.erase(s);
      return true;
    }
    return false;
  }

  void compact() {
    std::deque<std::pair<DedupKey, Instant>> kept;
    for (const auto& e : completion_order)
      if (!stale(e)) kept.push_back(e);
    completion_order.swap(kept);
  }

  // The sender's oldest completed entry, when at least 120 s old, goes; false when it has none.
  bool evict_own(Sender& s, Instant now) {
    if (s.completed.empty() || now.saturating_duration_since(s.completed.front().second) < dedup::kEvictableAge)
      return false;
    completed.erase(s.completed.front().first);
    s.completed.pop_front();
    return true;
  }

  DedupOutcome reserve(const std::shared_ptr<State>& self, const DedupKey& sender_key, const DedupKey& message_key,
                       std::uint8_t kind, const DedupKey& digest) {
    std::lock_guard lock(mutex);
    const Instant now = clock();
    if (auto it = completed.find(message_key);
        it != completed.end() && now.saturating_duration_since(it->second.at) < dedup::kSeenWindow) {
      if (it->second.kind == kind && it->second.digest == digest) return DedupAlreadyCompleted{};
      return DedupConflict{};
    }
    if (auto it = in_flight.find(message_key); it != in_flight.end()) {
      if (it->second.kind == kind && it->second.digest == digest) return DedupInFlight{};
      return DedupConflict{};
    }
    while (evict_oldest(now, dedup::kSeenWindow)) {
    }
    if (completion_order.size() > dedup::kCompactionLength) compact();

    auto sender = senders.find(sender_key);
    const std::uint64_t count = sender == senders.end() ? 0 : sender->second.in_flight + sender->second.completed.size();
    bool at_limit = count >= dedup::kSenderCeiling;
    if (total() > dedup::kShareThreshold) {
      const std::size_t records = std::max<std::size_t>(senders.size(), 1);
      const std::uint64_t share = records > dedup::kCapacity ? 0 : dedup::kCapacity / records;
      at_limit = at_limit || count >= share;
    }
    if (at_limit && (sender == senders.end() || !evict_own(sender->second, now))) return DedupSaturated{};
    while (total() >= dedup::kCapacity) {
      if (!evict_oldest(now, dedup::kEvictableAge)) return DedupSaturated{};
    }
    in_flight.emplace(message_key, InFlight{sender_key, kind, digest});
    ++senders[sender_key].in_flight;
    return DedupReservation(self, message_key);
  }

  void complete(const DedupKey& message_key) {
    std::lock_guard lock(mutex);
    auto it = in_flight.find(message_key);
    if (it == in_flight.end()) return;
    const InFlight record = it->second;
    in_flight.erase(it);
    const Instant now = clock();
    Sender& s = senders[record.sender];
    if (s.in_flight > 0) --s.in_flight;
    s.completed.emplace_back(message_key, now);
    completed.insert_or_assign(message_key, Completed{record.sender, record.kind, record.digest, now});
    completion_order.emplace_back(message_key, now);
  }

  void release(const DedupKey& message_key) {
    std::lock_guard lock(mutex);
    auto it = in_flight.find(message_key);
    if (it == in_flight.end()) return;
    const DedupKey sender_key = it->second.sender;
    in_flight.erase(it);
    auto s = senders.find(sender_key);
    if (s == senders.end()) return;
    if (s->second.in_flight > 0) --s->second.in_flight;
    if (s->second.in_flight == 0 && s->second.completed.empty()) senders.erase(s);
  }
};

std::shared_ptr<DedupLedger> DedupLedger::create(common::MonotonicClock clock, std::optional<DedupKey> key) {
  return std::shared_ptr<DedupLedger>(
      new DedupLedger(std::make_shared<State>(key ? *key : dedup::process_key(), std::move(clock))));
}

DedupOutcome DedupLedger::reserve(std::span<const std::uint8_t> sender, std::span<const std::uint8_t> message_id,
                                  std::uint8_t kind, std::span<const std::uint8_t> content) {
  // Hashing happens before the lock.
  const auto [sender_key, message_key] = dedup::keys_of(state_->key, sender, message_id);
  const DedupKey digest = common::Blake3::hash(content);
  return state_->reserve(state_, sender_key, message_key, kind, digest);
}

DedupOutcome DedupLedger::reserve(std::string_view sender, std::string_view message_id, std::uint8_t kind,
                                  std::string_view content) {
  auto bytes = [](std::string_view s) { return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  return reserve(bytes(sender), bytes(message_id), kind, bytes(content));
}

std::size_t DedupLedger::entries() const {
  std::lock_guard lock(state_->mutex);
  return state_->total();
}

std::size_t DedupLedger::senders() const {
  std::lock_guard lock(state_->mutex);
  return state_->senders.size();
}

std::size_t DedupLedger::completion_order_length() const {
  std::lock_guard lock(state_->mutex);
  return state_->completion_order.size();
}

DedupReservation::DedupReservation(DedupReservation&& other) noexcept
    : state_(std::move(other.state_)), message_key_(other.message_key_) {}

DedupReservation::~DedupReservation() {
  if (state_) state_->release(message_key_);
}

void DedupReservation::complete() {
  if (!state_) return;
  auto state = std::move(state_);
  state->complete(message_key_);
}

}  // namespace vantor_client_lib::network
