// Small helpers over the FlatBuffers builder for views: an empty view may carry no pointer, and
// the builder must never be handed a null source. Include from .cc files only.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <flatbuffers/flatbuffers.h>

namespace flatbuf::builder {

inline flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> bytes(flatbuffers::FlatBufferBuilder& fbb,
                                                                    std::span<const std::uint8_t> b) {
  static const std::uint8_t empty = 0;
  return fbb.CreateVector(b.empty() ? &empty : b.data(), b.size());
}

inline flatbuffers::Offset<flatbuffers::String> string(flatbuffers::FlatBufferBuilder& fbb, std::string_view s) {
  return fbb.CreateString(s.empty() ? "" : s.data(), s.size());
}

inline std::vector<std::uint8_t> finished(const flatbuffers::FlatBufferBuilder& fbb) {
  return std::vector<std::uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

}  // namespace flatbuf::builder
