/*
 * Tells what a queue still owes and folds one queue into another. The fields are listed by hand in
 * two predicates and in merge, so a new field must join all three, or it could be owed without
 * being noticed or vanish in a merge.
 */
#include "quic/core/control_frame_queue.h"

namespace quic::core {
namespace {

template <typename List>
void append(List& target, List& other) {
  target.insert(target.end(), std::make_move_iterator(other.begin()), std::make_move_iterator(other.end()));
}

}  // namespace

bool ControlFrameQueue::holds_more_than_stream_credit() const {
  return !reset_stream.empty() || !stop_sending.empty() || max_data || max_streams[0] || max_streams[1] ||
         handshake_done || ack_frequency || !crypto.empty() || !new_cids.empty() || !retire_cids.empty() ||
         !new_tokens.empty();
}

bool ControlFrameQueue::holds_only_stream_limits() const {
  return (max_streams[0] || max_streams[1]) && reset_stream.empty() && stop_sending.empty() && !max_data &&
         max_stream_data.empty() && !handshake_done && !ack_frequency && crypto.empty() && new_cids.empty() &&
         retire_cids.empty() && new_tokens.empty();
}

bool ControlFrameQueue::is_empty() const { return !holds_more_than_stream_credit() && max_stream_data.empty(); }

void ControlFrameQueue::merge(ControlFrameQueue&& other) {
  max_data |= other.max_data;
  max_streams[0] |= other.max_streams[0];
  max_streams[1] |= other.max_streams[1];
  handshake_done |= other.handshake_done;
  ack_frequency |= other.ack_frequency;
  append(reset_stream, other.reset_stream);
  append(stop_sending, other.stop_sending);
  append(new_cids, other.new_cids);
  append(retire_cids, other.retire_cids);
  append(new_tokens, other.new_tokens);
  // Joining sets drops duplicates, while the appended lists keep repeated entries.
  for (StreamId id : other.max_stream_data.ids()) max_stream_data.insert(id);
  // With {C} pending and {A, B} in `other`, the result is {A, B, C}.
  crypto.insert(crypto.begin(), std::make_move_iterator(other.crypto.begin()),
                std::make_move_iterator(other.crypto.end()));
  // Moving leaves `other` with hollow elements and its flags still set; the reset makes it owe
  // nothing.
  other = ControlFrameQueue{};
}

}  // namespace quic::core
