#include "relay_lib/schema/in_place_builder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

namespace ipb = relay_lib::schema::in_place_builder;
using Bytes = std::vector<std::uint8_t>;

// A buffer of strings and byte vectors of the given sizes, with a root table over them, so that
// the builder's front scratch (the vtable) and its back (the data) are both in use when it grows.
void write(flatbuffers::FlatBufferBuilder& fbb, const std::vector<std::size_t>& sizes) {
  std::vector<flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>>> parts;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const Bytes data(sizes[i], static_cast<std::uint8_t>(i + 1));
    parts.push_back(fbb.CreateVector(data));
  }
  auto name = fbb.CreateString(std::string(37, 'n'));
  const auto start = fbb.StartTable();
  for (std::size_t i = 0; i < parts.size(); ++i) fbb.AddOffset(static_cast<flatbuffers::voffset_t>(4 + 2 * i), parts[i]);
  fbb.AddOffset(static_cast<flatbuffers::voffset_t>(4 + 2 * parts.size()), name);
  fbb.Finish(flatbuffers::Offset<void>(fbb.EndTable(start)));
}

Bytes copied(std::size_t initial, const std::vector<std::size_t>& sizes) {
  flatbuffers::FlatBufferBuilder fbb(initial);
  write(fbb, sizes);
  return Bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

// The bytes built in place are the plain builder's, whether the first buffer was big enough or
// the builder had to grow it (once or many times) with parts on both ends.
TEST(InPlaceBuilder, GivesThePlainBuildersBytesWithAndWithoutGrowth) {
  const struct {
    const char* name;
    std::size_t initial;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {"fits", 4096, {64, 32}},
      {"grows once", 64, {100}},
      {"grows many times", 1, {3, 500, 7, 2000, 1}},
      {"empty parts", 16, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = ipb::build(c.initial, [&](flatbuffers::FlatBufferBuilder& fbb) { write(fbb, c.sizes); });
    EXPECT_EQ(built, copied(c.initial, c.sizes));
  }
}

TEST(InPlaceBuilder, NothingWrittenIsNoBytes) {
  EXPECT_TRUE(ipb::build(64, [](flatbuffers::FlatBufferBuilder&) {}).empty());
}

}  // namespace
