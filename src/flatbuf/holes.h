// Byte vectors whose bytes a FlatBuffers builder leaves out: the builder lays out everything else
// with a hole of each vector's size, and the finished buffer is then written out once, its holes
// filled straight from their sources. For encoders whose bulk is a few large byte vectors (a
// payload, a block, a batch's packets): each of those bytes is copied once, into memory that is
// never zero-filled or moved after. The result is the bytes CreateVector would have given.
// Include from .cc files only.
//
//   flatbuffers::FlatBufferBuilder fbb;
//   flatbuf::Holes<4> holes(fbb);
//   auto data = holes.bytes(payload);            // `payload` unchanged until finish_into
//   fbb.Finish(gen::CreateBlock(fbb, ..., data));
//   holes.finish_into(out);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <flatbuffers/flatbuffers.h>

namespace flatbuf {

// At most `N` holes in one build; vectors beyond them are copied into the builder as usual.
template <std::size_t N>
class Holes {
 public:
  explicit Holes(flatbuffers::FlatBufferBuilder& fbb) : fbb_(fbb) {}

  // A byte vector holding `bytes`, laid out as the builder's CreateVector lays it out.
  flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> bytes(std::span<const std::uint8_t> bytes) {
    if (count_ == N) {
      static const std::uint8_t empty = 0;
      return fbb_.CreateVector(bytes.empty() ? &empty : bytes.data(), bytes.size());
    }
    std::uint8_t* unused = nullptr;
    const flatbuffers::uoffset_t vector = fbb_.CreateUninitializedVector(bytes.size(), 1, &unused);
    holes_[count_++] = Hole{vector, bytes};
    return flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>>(vector);
  }

  // After the builder's Finish: `out` becomes the finished buffer's bytes with each hole filled
  // from its source.
  void finish_into(std::vector<std::uint8_t>& out) const {
    const std::size_t size = fbb_.GetSize();
    const std::uint8_t* built = fbb_.GetCurrentBufferPointer();  // the finished buffer's start
    out.clear();
    out.reserve(size);
    // An offset counts from the buffer's end and a vector's bytes follow its length: a vector made
    // later lies nearer the front.
    std::size_t at = 0;
    for (std::size_t i = count_; i-- > 0;) {
      const std::size_t start = size - holes_[i].vector + sizeof(flatbuffers::uoffset_t);
      out.insert(out.end(), built + at, built + start);
      out.insert(out.end(), holes_[i].bytes.begin(), holes_[i].bytes.end());
      at = start + holes_[i].bytes.size();
    }
    out.insert(out.end(), built + at, built + size);
  }

 private:
  struct Hole {
    flatbuffers::uoffset_t vector = 0;
    std::span<const std::uint8_t> bytes;
  };
  flatbuffers::FlatBufferBuilder& fbb_;
  std::array<Hole, N> holes_{};
  std::size_t count_ = 0;
};

}  // namespace flatbuf
