#include "vantor_client_lib/file_transfer/lanes/queue.h"

#include <algorithm>

namespace vantor_client_lib::file_transfer::lanes {

std::string_view name(ControlKind kind) {
  switch (kind) {
    case ControlKind::Offer: return "Offer";
    case ControlKind::OfferReceived: return "OfferReceived";
    case ControlKind::Accept: return "Accept";
    case ControlKind::Refuse: return "Refuse";
    case ControlKind::Ack: return "Ack";
    case ControlKind::Finish: return "Finish";
    case ControlKind::Verdict: return "Verdict";
    case ControlKind::Stop: return "Stop";
  }
  return "?";
}

std::string_view name(FrameOrigin origin) { return origin == FrameOrigin::Transfer ? "Transfer" : "Unsolicited"; }

std::size_t ControlKeyHash::operator()(const ControlKey& k) const {
  std::array<std::uint8_t, 17> bytes{};
  std::copy(k.transfer.begin(), k.transfer.end(), bytes.begin());
  bytes[16] = static_cast<std::uint8_t>(k.kind);
  return static_cast<std::size_t>(common::siphash::hash13(key, bytes));
}

namespace {
std::uint64_t less_one(std::uint64_t n) { return n == 0 ? 0 : n - 1; }
}  // namespace

bool LaneQueue::push_control(const TransferId& transfer, ControlKind kind, FrameOrigin origin,
                             std::vector<std::uint8_t> bytes) {
  const ControlKey key{transfer, kind};
  if (QueuedControl* waiting = control_.find(key)) {
    waiting->bytes = std::move(bytes);  // keeps its place and its flag
    return true;
  }
  const bool unsolicited = origin == FrameOrigin::Unsolicited;
  if (unsolicited && unsolicited_ >= kUnsolicitedLimit) return false;
  if (control_.insert(key, QueuedControl{std::move(bytes), unsolicited})) return false;
  if (unsolicited) ++unsolicited_;
  return true;
}

bool LaneQueue::push_chunk(const TransferId& transfer, std::uint32_t chunk, std::vector<std::uint8_t> bytes) {
  if (chunks_ >= kChunkLimit) return false;
  QueuedChunk queued{std::move(bytes), transfer, chunk};
  if (auto* list = chunk_lists_.find(transfer)) {
    list->push_back(std::move(queued));
  } else {
    std::deque<QueuedChunk> fresh;
    fresh.push_back(std::move(queued));
    if (chunk_lists_.insert(transfer, std::move(fresh))) return false;
  }
  ++chunks_;
  return true;
}

std::optional<Popped> LaneQueue::pop(bool stopping) {
  if (const ControlKey* head = control_.head_key()) {
    auto entry = control_.remove(ControlKey(*head));
    if (entry->unsolicited) unsolicited_ = less_one(unsolicited_);
    return Popped{.is_chunk = false, .bytes = std::move(entry->bytes), .transfer = {}, .chunk = 0};
  }
  if (stopping) {
    chunk_lists_.clear();
    chunks_ = 0;
    return std::nullopt;
  }
  while (const TransferId* head = chunk_lists_.head_key()) {
    auto* list = chunk_lists_.head_value();
    if (list->empty()) {
      chunk_lists_.remove(TransferId(*head));
      continue;
    }
    QueuedChunk chunk = std::move(list->front());
    list->pop_front();
    if (list->empty()) chunk_lists_.remove(TransferId(*head));
    else chunk_lists_.move_head_to_tail();
    chunks_ = less_one(chunks_);
    return Popped{.is_chunk = true, .bytes = std::move(chunk.bytes), .transfer = chunk.transfer, .chunk = chunk.chunk};
  }
  return std::nullopt;
}

void LaneQueue::remove_transfer(const TransferId& transfer, std::initializer_list<ControlKind> drop) {
  if (auto list = chunk_lists_.remove(transfer)) chunks_ = list->size() > chunks_ ? 0 : chunks_ - list->size();
  for (ControlKind kind : drop)
    if (auto entry = control_.remove(ControlKey{transfer, kind}); entry && entry->unsolicited)
      unsolicited_ = less_one(unsolicited_);
}

}  // namespace vantor_client_lib::file_transfer::lanes
