// A FlatBuffers builder whose buffer is the result vector itself: the finished bytes are moved to
// the front of the builder's own memory and handed out, so an encode costs one allocation (the
// builder's buffer) instead of two (the buffer, then a copy of its finished part). The per-packet
// encoders use it. Include from .cc files only.
//
//   auto bytes = in_place_builder::build(size_hint, [&](flatbuffers::FlatBufferBuilder& fbb) {
//     fbb.Finish(gen::CreateOnionLayer(fbb, ...));
//   });
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <flatbuffers/flatbuffers.h>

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

}  // namespace relay_lib::schema::in_place_builder
