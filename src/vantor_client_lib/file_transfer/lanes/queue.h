// The queue of one peer's lane: the encoded control frames and chunks waiting to leave, in the
// order they leave (control frames first, oldest first; then chunks, one transfer after another),
// bounded so that nothing a peer or the engine does can grow it past 128 control frames (32 of
// them unsolicited) and 128 chunks.
//
//   lanes::LaneQueue queue;
//   queue.push_control(id, lanes::ControlKind::Ack, lanes::FrameOrigin::Transfer, std::move(ack));  // replaces a waiting Ack
//   if (!queue.push_chunk(id, 7, std::move(chunk))) treat_as_sent();
//   while (auto next = queue.pop(stopping)) send(next->bytes);
//
// Not synchronised: the lane's mutex guards it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <string_view>
#include <utility>
#include <vector>

#include "common/siphash.h"

namespace vantor_client_lib::file_transfer::lanes {

using TransferId = std::array<std::uint8_t, 16>;

// The kinds of control frame, in frame order (a chunk is not one).
enum class ControlKind : std::uint8_t { Offer, OfferReceived, Accept, Refuse, Ack, Finish, Verdict, Stop };
// A transfer's own frame, or a refusal the engine sends for something no transfer of ours owns.
enum class FrameOrigin : std::uint8_t { Transfer, Unsolicited };

inline constexpr std::size_t kLaneSlots = 128;
inline constexpr std::size_t kUnsolicitedLimit = 32;
inline constexpr std::size_t kChunkLimit = 128;

std::string_view name(ControlKind kind);
std::string_view name(FrameOrigin origin);

namespace queue {

// An insertion-ordered map of at most 128 entries: a key inserted again keeps its place and takes
// the new value. The slots are an arena with a free-slot stack, linked from the oldest (head) to
// the newest (tail); a hash index finds a key's slot.
template <typename Key, typename Value, typename Hash>
class KeyedFifo {
 public:
  static constexpr std::uint16_t kNil = 0xFFFF;

  explicit KeyedFifo(Hash hash = Hash{}) : index_(kLaneSlots, std::move(hash)) {
    free_.reserve(kLaneSlots);
    for (std::size_t i = kLaneSlots; i-- > 0;) free_.push_back(static_cast<std::uint16_t>(i));
  }

  // The value comes back unqueued when the key is new and every slot is in use.
  std::optional<Value> insert(const Key& key, Value value) {
    if (auto found = index_.find(key); found != index_.end()) {
      slots_[found->second].value = std::move(value);
      return std::nullopt;
    }
    if (free_.empty()) return value;
    const std::uint16_t slot = free_.back();
    free_.pop_back();
    slots_[slot] = Slot{.key = key, .value = std::move(value), .prev = tail_, .next = kNil};
    if (tail_ != kNil) slots_[tail_].next = slot;
    else head_ = slot;
    tail_ = slot;
    index_.emplace(key, slot);
    return std::nullopt;
  }

  Value* find(const Key& key) {
    auto found = index_.find(key);
    return found == index_.end() ? nullptr : &slots_[found->second].value;
  }

  std::optional<Value> remove(const Key& key) {
    auto found = index_.find(key);
    if (found == index_.end()) return std::nullopt;
    const std::uint16_t slot = found->second;
    index_.erase(found);
    unlink(slot);
    free_.push_back(slot);
    return std::move(slots_[slot].value);
  }

  // The oldest entry, or none.
  const Key* head_key() const { return head_ == kNil ? nullptr : &slots_[head_].key; }
  Value* head_value() { return head_ == kNil ? nullptr : &slots_[head_].value; }

  void move_head_to_tail() {
    if (head_ == kNil || head_ == tail_) return;
    const std::uint16_t slot = head_;
    unlink(slot);
    slots_[slot].prev = tail_;
    slots_[slot].next = kNil;
    slots_[tail_].next = slot;
    tail_ = slot;
  }

  void clear() {
    for (std::uint16_t s = head_; s != kNil;) {
      const std::uint16_t next = slots_[s].next;
      slots_[s].value = Value{};
      free_.push_back(s);
      s = next;
    }
    index_.clear();
    head_ = tail_ = kNil;
  }

  // Every key, oldest first (for the removals that look at all of one transfer's entries).
  template <typename F>
  void for_each_key(F&& f) const {
    for (std::uint16_t s = head_; s != kNil; s = slots_[s].next) f(slots_[s].key);
  }

  bool empty() const { return head_ == kNil; }
  std::size_t size() const { return index_.size(); }

 private:
  struct Slot {
    Key key{};
    Value value{};
    std::uint16_t prev = kNil, next = kNil;
  };

  void unlink(std::uint16_t slot) {
    Slot& s = slots_[slot];
    if (s.prev != kNil) slots_[s.prev].next = s.next;
    else head_ = s.next;
    if (s.next != kNil) slots_[s.next].prev = s.prev;
    else tail_ = s.prev;
    s.prev = s.next = kNil;
  }

  std::array<Slot, kLaneSlots> slots_{};
  std::vector<std::uint16_t> free_;
  std::unordered_map<Key, std::uint16_t, Hash> index_;
  std::uint16_t head_ = kNil, tail_ = kNil;
};

}  // namespace queue

struct ControlKey {
  TransferId transfer{};
  ControlKind kind = ControlKind::Offer;
  friend bool operator==(const ControlKey&, const ControlKey&) = default;
};

// Keyed hashes under a key drawn for each queue, since peers choose the transfer identifiers.
struct ControlKeyHash {
  common::siphash::Key key = common::siphash::Key::random();
  std::size_t operator()(const ControlKey& k) const;
};

struct QueuedControl {
  std::vector<std::uint8_t> bytes;
  bool unsolicited = false;
};
struct QueuedChunk {
  std::vector<std::uint8_t> bytes;
  TransferId transfer{};
  std::uint32_t chunk = 0;
};

// What a pop gives: a control frame's bytes, or one chunk.
struct Popped {
  bool is_chunk = false;
  std::vector<std::uint8_t> bytes;
  TransferId transfer{};
  std::uint32_t chunk = 0;
};

class LaneQueue {
 public:
  // False when refused: a new unsolicited frame while 32 wait, or a new key while 128 wait. A
  // waiting frame of the same (transfer, kind) takes the new bytes in its place.
  bool push_control(const TransferId& transfer, ControlKind kind, FrameOrigin origin, std::vector<std::uint8_t> bytes);
  // False when 128 chunks wait (or 128 transfers have chunks waiting).
  bool push_chunk(const TransferId& transfer, std::uint32_t chunk, std::vector<std::uint8_t> bytes);
  // The oldest control frame; else (unless `stopping`, which discards every chunk) the next chunk
  // in round robin between the transfers.
  std::optional<Popped> pop(bool stopping);
  // A transfer's chunks, and its control frames of the kinds `drop` lists.
  void remove_transfer(const TransferId& transfer, std::initializer_list<ControlKind> drop);

  std::size_t controls() const { return control_.size(); }
  std::uint64_t unsolicited() const { return unsolicited_; }
  std::uint64_t chunks() const { return chunks_; }
  bool empty() const { return control_.empty() && chunks_ == 0; }

 private:
  queue::KeyedFifo<ControlKey, QueuedControl, ControlKeyHash> control_;
  queue::KeyedFifo<TransferId, std::deque<QueuedChunk>, common::siphash::Hasher> chunk_lists_;
  std::uint64_t unsolicited_ = 0;
  std::uint64_t chunks_ = 0;
};

}  // namespace vantor_client_lib::file_transfer::lanes
