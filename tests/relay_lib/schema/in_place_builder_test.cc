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

// Built with holes, the bytes are still the plain builder's: the vectors given to the holes (every
// other one here, the rest copied in as usual) are laid out as CreateVector lays them out and
// filled from their sources, in their places, also beyond the holes' count, when empty, after a
// build larger than the room a thread keeps, into a vector that held a longer result, and for a
// build made inside another's `write`.
TEST(InPlaceBuilder, ABuildWithHolesGivesThePlainBuildersBytes) {
  const auto sources = [](const std::vector<std::size_t>& sizes) {
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      Bytes data(sizes[i]);
      for (std::size_t j = 0; j < data.size(); ++j) data[j] = static_cast<std::uint8_t>(i * 41 + j * 7);
      out.push_back(std::move(data));
    }
    return out;
  };
  // Parts in order, the even ones through `holes` when given, then a root table over them.
  const auto write_parts = [](flatbuffers::FlatBufferBuilder& fbb, ipb::Holes* holes, const std::vector<Bytes>& parts) {
    std::vector<flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>>> offsets;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      offsets.push_back(holes && i % 2 == 0 ? holes->bytes(parts[i]) : fbb.CreateVector(parts[i]));
      (void)fbb.CreateString(std::string(i + 1, 's'));  // odd lengths between the vectors
    }
    const auto start = fbb.StartTable();
    for (std::size_t i = 0; i < offsets.size(); ++i) fbb.AddOffset(static_cast<flatbuffers::voffset_t>(4 + 2 * i), offsets[i]);
    fbb.Finish(flatbuffers::Offset<void>(fbb.EndTable(start)));
  };
  const auto plain = [&](const std::vector<Bytes>& parts) {
    flatbuffers::FlatBufferBuilder fbb;
    write_parts(fbb, nullptr, parts);
    return Bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
  };
  const struct {
    const char* name;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {"one hole", {44'000}},
      {"holes between copied vectors", {1'500, 3, 20'001, 17, 1}},
      {"more holes than it keeps", {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110}},
      {"empty holes", {0, 5, 0}},
      {"larger than a thread's kept room", {300'000, 1, 70'000}},
      {"small after large", {33, 2}},
  };
  Bytes out(500'000, 0xee);  // a result longer than any below: nothing of it may stay
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parts = sources(c.sizes);
    ipb::build_with_holes(out, [&](flatbuffers::FlatBufferBuilder& fbb, ipb::Holes& holes) { write_parts(fbb, &holes, parts); });
    EXPECT_EQ(out, plain(parts));
  }
  // A build inside another's write (an encoder that encodes a part first) gets a builder of its
  // own: neither result is disturbed.
  const auto inner_parts = sources({700, 9});
  const auto outer_parts = sources({2'000, 40, 6});
  Bytes inner, outer;
  ipb::build_with_holes(outer, [&](flatbuffers::FlatBufferBuilder& fbb, ipb::Holes& holes) {
    ipb::build_with_holes(inner, [&](flatbuffers::FlatBufferBuilder& f, ipb::Holes& h) { write_parts(f, &h, inner_parts); });
    write_parts(fbb, &holes, outer_parts);
  });
  EXPECT_EQ(inner, plain(inner_parts));
  EXPECT_EQ(outer, plain(outer_parts));
}

TEST(InPlaceBuilder, NothingWrittenIsNoBytes) {
  EXPECT_TRUE(ipb::build(64, [](flatbuffers::FlatBufferBuilder&) {}).empty());
}

}  // namespace
