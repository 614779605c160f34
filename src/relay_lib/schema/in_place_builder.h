// A FlatBuffers builder whose buffer is the result vector itself: the finished bytes are moved to
// the front of the builder's own memory and handed out, so an encode costs one allocation (the
// builder's buffer) instead of two (the buffer, then a copy of its finished part). The per-packet
// encoders use it. Include from .cc files only.
//
//   auto bytes = in_place_builder::build(size_hint, [&](flatbuffers::FlatBufferBuilder& fbb) {
//     fbb.Finish(gen::CreateOnionLayer(fbb, ...));
//   });
//
// An encoder whose bulk is a few large byte vectors (a payload, a block) builds with holes
// instead (flatbuf::Holes) in a builder its thread keeps: each such vector's bytes go straight
// from their source into the result, with nothing zero-filled or moved after.
//
//   in_place_builder::build_with_holes(out, [&](flatbuffers::FlatBufferBuilder& fbb, Holes& holes) {
//     auto data = holes.bytes(payload);
//     fbb.Finish(gen::CreateBlock(fbb, ..., data));
//   });
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "flatbuf/holes.h"

namespace relay_lib::schema::in_place_builder {

// The builder's memory is `out`'s storage; the builder never frees it (the vector does).
class VectorAllocator final : public flatbuffers::Allocator {
 public:
  explicit VectorAllocator(std::vector<std::uint8_t>& out) : out_(out) {}

  std::uint8_t* allocate(std::size_t size) override {
    out_.resize(size);
    return out_.data();
  }
  void deallocate(std::uint8_t*, std::size_t) override {}
  std::uint8_t* reallocate_downward(std::uint8_t* old_p, std::size_t old_size, std::size_t new_size, std::size_t in_use_back,
                                    std::size_t in_use_front) override {
    // `old_p` is `out_`'s storage: the grown buffer is a new vector, the old one freed on swap.
    std::vector<std::uint8_t> bigger(new_size);
    memcpy_downward(old_p, old_size, bigger.data(), new_size, in_use_back, in_use_front);
    out_.swap(bigger);
    return out_.data();
  }

 private:
  std::vector<std::uint8_t>& out_;
};

// `write` fills and finishes the builder in `out`'s storage, which keeps its room: an encode
// into a vector that has room for it allocates nothing. `out` holds the finished bytes.
template <typename Write>
void build_into(std::vector<std::uint8_t>& out, std::size_t initial_size, Write&& write) {
  out.clear();
  std::size_t size = 0;
  {
    VectorAllocator allocator(out);
    flatbuffers::FlatBufferBuilder fbb(initial_size, &allocator, false);
    std::forward<Write>(write)(fbb);
    size = fbb.GetSize();
  }
  // The builder writes downward: its finished bytes are the last `size` bytes of its buffer.
  if (size > out.size()) size = out.size();
  if (size != 0) std::memmove(out.data(), out.data() + (out.size() - size), size);
  out.resize(size);
}

// `write` fills and finishes the builder; the finished buffer's bytes are returned.
template <typename Write>
std::vector<std::uint8_t> build(std::size_t initial_size, Write&& write) {
  std::vector<std::uint8_t> out;
  build_into(out, initial_size, std::forward<Write>(write));
  return out;
}

// The large byte vectors of one build with holes (see flatbuf::Holes).
using Holes = flatbuf::Holes<4>;

namespace detail {

// The builder a thread keeps for builds with holes; its buffer keeps the room of the largest build
// up to kKeptRoom. A build within another (a `write` that encodes) gets a builder of its own.
struct HoledRoom {
  static constexpr std::size_t kKeptRoom = 256 * 1024;
  flatbuffers::FlatBufferBuilder fbb{1024};
  bool busy = false;
};

inline HoledRoom& holed_room() {
  thread_local HoledRoom room;
  return room;
}

}  // namespace detail

// `write` fills and finishes the builder, taking the large byte vectors from `holes`; `out` holds
// the finished bytes, the same as a plain build's. `out` keeps its room: a build into a vector
// that has room for it allocates nothing.
template <typename Write>
void build_with_holes(std::vector<std::uint8_t>& out, Write&& write) {
  detail::HoledRoom& room = detail::holed_room();
  if (room.busy) {
    flatbuffers::FlatBufferBuilder fbb(1024);
    Holes holes(fbb);
    std::forward<Write>(write)(fbb, holes);
    holes.finish_into(out);
    return;
  }
  room.busy = true;
  struct Release {
    detail::HoledRoom& room;
    ~Release() {
      // A rare large build gives its room back rather than keep it for the thread's life.
      if (room.fbb.GetSize() > detail::HoledRoom::kKeptRoom) {
        room.fbb.Reset();
      } else {
        room.fbb.Clear();
      }
      room.busy = false;
    }
  } release{room};
  room.fbb.Clear();
  Holes holes(room.fbb);
  std::forward<Write>(write)(room.fbb, holes);
  holes.finish_into(out);
}

}  // namespace relay_lib::schema::in_place_builder
