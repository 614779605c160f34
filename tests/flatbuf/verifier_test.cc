/*
 * Feeds small FlatBuffers messages to the verifier and compares the outcome with the exact failure
 * kind, text and trace expected. Static descriptor tables stand in for generated schema code, and
 * the buffers are either laid out by hand or made with FlatBufferBuilder using the same slot
 * numbers, so builder calls and descriptors must change together. Some tests then patch bytes of a
 * finished buffer to reach a fault the builder would not write. The last test sweeps byte changes
 * and truncations over one message that uses each field type of the root schema.
 */
#include "flatbuf/verifier.h"

#include <cstring>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/result.h"

namespace flatbuf::verifier {
namespace flatbuf_verifier_test {

using Buffer = std::vector<std::uint8_t>;

// A small schema of its own: Root { value: u64; child: Leaf; name: string; alias: string;
// leaves: [Leaf]; payload: union { Leaf = 1 } } and Leaf { value: u64; name: string }.
extern const TableDescriptor kLeaf;
// A slot is the byte offset of a field's entry in the vtable. The first is 4 because two u16
// lengths (vtable and table) come before the entries, and each entry takes 2 bytes.
const Field kLeafFields[] = {
    {.name = "value", .slot = 4, .type = FieldType::U64},
    {.name = "name", .slot = 6, .type = FieldType::String},
};
const TableDescriptor kLeaf{kLeafFields};
// The discriminant stored in the buffer (1) selects the table to verify the value as, and the name
// is what failure traces print.
const UnionVariant kVariants[] = {{1, "Payload::Leaf", &kLeaf}};
// A union takes two entries, its discriminant at 14 and its value at 16, so `leaves` at 12 is
// followed by `payload` at 16.
const Field kRootFields[] = {
    {.name = "value", .slot = 4, .type = FieldType::U64},
    {.name = "child", .slot = 6, .type = FieldType::Table, .table = &kLeaf},
    {.name = "name", .slot = 8, .type = FieldType::String},
    {.name = "alias", .slot = 10, .type = FieldType::String},
    {.name = "leaves", .slot = 12, .type = FieldType::TableVector, .table = &kLeaf},
    {.name = "payload", .slot = 16, .type = FieldType::Union, .variants = kVariants, .type_name = "payload_type",
     .type_slot = 14},
};
const TableDescriptor kRoot{kRootFields};
// Uses slot 12 like `leaves` in kRootFields, so one buffer from leaves_buffer can be verified
// against either root.
const Field kRequiredFields[] = {{.name = "leaves", .slot = 12, .type = FieldType::TableVector, .required = true,
                                  .table = &kLeaf}};
const TableDescriptor kRequiringRoot{kRequiredFields};
const Field kPairFields[] = {{.name = "first", .slot = 4, .type = FieldType::String},
                             {.name = "second", .slot = 6, .type = FieldType::String}};
const TableDescriptor kPair{kPairFields};

// Call after Finish: the builder's pointer and size describe a complete message only then. The
// copy lets the test patch bytes and outlive the builder.
Buffer bytes_of(const flatbuffers::FlatBufferBuilder& b) {
  return Buffer(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

// Folds both outcomes into one string, so a single comparison checks success or the whole failure
// text and a mismatch prints the reason.
std::string describe(const common::Result<std::size_t, Failure>& r) {
  return r ? std::string("verified") : r.error().text();
}

// Copies with memcpy because `pos` need not be aligned for the type. The bytes go in host order,
// which matches FlatBuffers on a little-endian machine, and the caller keeps pos + 4 within the
// buffer.
void put_u32(Buffer& b, std::size_t pos, std::uint32_t v) { std::memcpy(b.data() + pos, &v, 4); }
void put_u16(Buffer& b, std::size_t pos, std::uint16_t v) { std::memcpy(b.data() + pos, &v, 2); }

// The first read is the 4-byte root offset, so 3 bytes already fail at [0, 4). With a size prefix
// that read moves to [4, 8), and positions still count from the start of the whole buffer, prefix
// included.
TEST(Verifier, ThreeBytesAreOutOfBounds) {
  Buffer three{1, 2, 3};
  auto r = verify_root(three, kRoot, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FailureKind::RangeOutOfBounds);
  EXPECT_EQ(r.error().text(), "Range [0, 4) is out of bounds.\n\n");
  EXPECT_EQ(fmt::format("{}", r.error()), r.error().text());
  Buffer seven(7, 0);
  EXPECT_EQ(describe(verify_size_prefixed_root(seven, kRoot, {})), "Range [4, 8) is out of bounds.\n\n");
}

TEST(Verifier, UnalignedU64InsideASubTableTracesUpToTheRoot) {
  // Root table at 16 with `child` at 20 pointing at a Leaf at 32 whose u64 sits at 36.
  Buffer b(44, 0);
  // The root offset is relative to position 0, so the root table starts at 16.
  put_u32(b, 0, 16);
  std::memcpy(b.data() + 4, "TEST", 4);
  put_u16(b, 8, 8), put_u16(b, 10, 8), put_u16(b, 12, 0), put_u16(b, 14, 4);  // root vtable, `child` at +4
  // A table starts with a signed distance back to its vtable: 16 - 8 = 8, where the root vtable
  // was just written. Its entry for `value` is 0, meaning absent, so the walk goes straight to
  // `child`.
  put_u32(b, 16, 8);
  // Offsets count from where they are stored: 20 + 12 = 32, the leaf. Its own vtable is at 32 - 8
  // = 24.
  put_u32(b, 20, 12);
  put_u16(b, 24, 6), put_u16(b, 26, 12), put_u16(b, 28, 4);  // leaf vtable, `value` at +4
  put_u32(b, 32, 8);
  auto r = verify_root(b, kRoot, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FailureKind::Unaligned);
  // 36 is not a multiple of 8, while the value's range [36, 44) just fits the 44 bytes, so
  // alignment is the only fault. The trace runs from the innermost field outwards.
  EXPECT_EQ(r.error().text(),
            "Type `u64` at position 36 is unaligned.\n"
            "\twhile verifying table field `value` at position 36\n"
            "\twhile verifying table field `child` at position 20\n\n");
}

// Makes a root whose only field is a vector of `count` leaves, each with just a value, giving
// count + 1 tables. Values start at 1 because the builder leaves out a field equal to its default,
// here 0.
Buffer leaves_buffer(int count) {
  flatbuffers::FlatBufferBuilder b;
  std::vector<flatbuffers::Offset<void>> leaves;
  for (int i = 0; i < count; ++i) {
    auto start = b.StartTable();
    b.AddElement<std::uint64_t>(4, i + 1, 0);
    leaves.push_back(flatbuffers::Offset<void>(b.EndTable(start)));
  }
  // The builder cannot nest objects, so the leaves and then the vector are finished before the
  // root table is started.
  auto vec = b.CreateVector(leaves);
  auto start = b.StartTable();
  b.AddOffset(12, vec);
  b.Finish(flatbuffers::Offset<void>(b.EndTable(start)), "TEST");
  return bytes_of(b);
}

TEST(Verifier, TableCountAtTheLimitPassesAndOnePastFails) {
  Buffer b = leaves_buffer(64);  // 65 tables with the root
  // The limit is inclusive: 65 tables pass with 65 and fail with 64.
  EXPECT_EQ(describe(verify_root(b, kRoot, {.max_tables = 65})), "verified");
  auto r = verify_root(b, kRoot, {.max_tables = 64});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FailureKind::TooManyTables);
  // Limit failures end in one newline and carry no trace, unlike the other kinds, whose text ends
  // with a blank line.
  EXPECT_EQ(r.error().text(), "Too many tables.\n");
  // The root is at depth 1 and its leaves at depth 2, so a limit of 1 stops at the first leaf and
  // 2 is just enough.
  EXPECT_EQ(describe(verify_root(b, kRoot, {.max_depth = 1})), "Nested table depth limit reached.\n");
  EXPECT_EQ(describe(verify_root(b, kRoot, {.max_depth = 2})), "verified");
}

TEST(Verifier, AStringSharedByTwoFieldsCountsTwiceTowardsTheApparentSize) {
  flatbuffers::FlatBufferBuilder b;
  auto s = b.CreateString("hello");
  auto start = b.StartTable();
  // Both entries point at the same string bytes. A small buffer can thus describe much more data
  // than it holds, which is what the apparent size measures.
  b.AddOffset(4, s);
  b.AddOffset(6, s);
  b.Finish(flatbuffers::Offset<void>(b.EndTable(start)), "TEST");
  Buffer buf = bytes_of(b);
  // root offset 4, table offset 4, vtable length 2, vtable 8, then per field: entry 2, offset 4,
  // length 4 and the 5 bytes: 48. Counting the string once would give 39.
  EXPECT_EQ(describe(verify_root(buf, kPair, {.max_apparent_size = 48})), "verified");
  // 39 would pass if the shared string were counted once, and 47 is one below the true sum, so the
  // pair pins both the double count and the exact bound.
  for (std::size_t limit : {std::size_t{39}, std::size_t{47}}) {
    EXPECT_EQ(describe(verify_root(buf, kPair, {.max_apparent_size = limit})), "Apparent size too large.\n") << limit;
  }
}

TEST(Verifier, UnionTypeWithoutValueIsInconsistent) {
  flatbuffers::FlatBufferBuilder b;
  auto start = b.StartTable();
  // Sets the discriminant alone. The vtable then ends after entry 14, so the value's entry at 16
  // lies beyond it and reads as absent.
  b.AddElement<std::uint8_t>(14, 1, 0);
  b.Finish(flatbuffers::Offset<void>(b.EndTable(start)), "TEST");
  Buffer buf = bytes_of(b);
  auto r = verify_root(buf, kRoot, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FailureKind::InconsistentUnion);
  EXPECT_EQ(r.error().text(),
            "Exactly one of union discriminant (`payload_type`) and value (`payload`) are present.\n\n");
}

TEST(Verifier, UnionVariantFailureTracesVariantAndField) {
  flatbuffers::FlatBufferBuilder b;
  // 0xC3 opens a two-byte sequence and the string ends there, so the fault is incomplete and
  // starts at index 1.
  auto name = b.CreateString("x\xC3");
  auto leaf_start = b.StartTable();
  b.AddOffset(6, name);
  auto leaf = b.EndTable(leaf_start);
  auto start = b.StartTable();
  b.AddOffset(16, flatbuffers::Offset<void>(leaf));
  b.AddElement<std::uint8_t>(14, 1, 0);
  b.Finish(flatbuffers::Offset<void>(b.EndTable(start)), "TEST");
  Buffer buf = bytes_of(b);
  auto r = verify_root(buf, kRoot, {});
  ASSERT_FALSE(r);
  const Failure& f = r.error();
  ASSERT_EQ(f.kind, FailureKind::Utf8Error);
  // Must hold before the trace is indexed below. The three entries are the leaf's field, the
  // variant and the union field; the last two share one position because the variant is the
  // union's value.
  ASSERT_EQ(f.trace.size(), 3u);
  EXPECT_EQ(f.text(),
            fmt::format("Utf8 error for string in {}..{}: incomplete utf-8 byte sequence from index 1\n"
                        "\twhile verifying table field `name` at position {}\n"
                        "\t while verifying union variant `Payload::Leaf` at position {}\n"
                        "\twhile verifying table field `payload` at position {}\n\n",
                        f.start, f.start + 2, f.trace[0].position, f.trace[1].position, f.trace[1].position));
}

TEST(Verifier, InvalidUtf8IsReportedBeforeAMissingTerminator) {
  flatbuffers::FlatBufferBuilder b;
  // The literal is split so that the hex escape does not take in the following b as another digit.
  auto s = b.CreateString("a\xFF" "b");
  auto start = b.StartTable();
  b.AddOffset(8, s);
  b.Finish(flatbuffers::Offset<void>(b.EndTable(start)), "TEST");
  Buffer buf = bytes_of(b);
  std::size_t string_start = buf.size() - 4;  // the string is the last thing before the end... found below
  // Finds the string by its first two bytes, as padding makes its place hard to compute. The bound
  // keeps i + 1 inside the buffer.
  for (std::size_t i = 0; i + 3 <= buf.size(); ++i) {
    if (buf[i] == 'a' && buf[i + 1] == 0xFF) string_start = i;
  }
  buf[string_start + 3] = 'x';  // overwrite the terminator as well
  auto r = verify_root(buf, kRoot, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            fmt::format("Utf8 error for string in {}..{}: invalid utf-8 sequence of 1 bytes from index 1\n"
                        "\twhile verifying table field `name` at position {}\n\n",
                        string_start, string_start + 3, r.error().trace.at(0).position));
  // Makes the text valid while the terminator stays overwritten, so the second fault now surfaces.
  // The field has not moved, so the position from the first failure still serves.
  buf[string_start + 1] = 'c';
  EXPECT_EQ(describe(verify_root(buf, kRoot, {})),
            fmt::format("String in range [{}, {}) is missing its null terminator.\n"
                        "\twhile verifying table field `name` at position {}\n\n",
                        string_start, string_start + 3, r.error().trace.at(0).position));
}

TEST(Verifier, Utf8FaultLengthsFollowTheStandardDecoder) {
  struct Case {
    std::string text;
    std::string detail;
  };
  // The reported length covers the bytes that were still a valid beginning. E2 82 is a good start
  // of three bytes, so a following x gives 2; ED does not allow A0 after it, so only ED counts and
  // gives 1.
  const Case cases[] = {
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // a surrogate
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
  };
  for (const Case& c : cases) {
    flatbuffers::FlatBufferBuilder b;
    auto s = b.CreateString(c.text);
    auto start = b.StartTable();
    b.AddOffset(8, s);
    b.Finish(flatbuffers::Offset<void>(b.EndTable(start)), "TEST");
    // The buffer is a temporary that is gone after this line, so the failure must not point into
    // it.
    auto r = verify_root(bytes_of(b), kRoot, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail, c.detail);
  }
}

TEST(Verifier, SizePrefixThatDiffersFromTheLengthStillVerifies) {
  flatbuffers::FlatBufferBuilder b;
  auto start = b.StartTable();
  b.AddElement<std::uint64_t>(4, 7, 0);
  b.FinishSizePrefixed(flatbuffers::Offset<void>(b.EndTable(start)), "TEST");
  Buffer buf = bytes_of(b);
  // 9999 exceeds both the real size and the max_length of 1024 below, and both calls still pass:
  // the bound applies to the bytes received and not to the length they claim.
  put_u32(buf, 0, 9999);
  auto r = verify_size_prefixed_root(buf, kRoot, {});
  ASSERT_TRUE(r) << describe(r);
  // The result is the root table's position in the whole buffer. The root offset is stored at 4
  // and counts from there; its low byte is enough in a buffer this small.
  EXPECT_EQ(*r, 4 + buf[4]);
  FrameFormat format{.identifier = "TEST", .max_length = 1024, .size_prefixed = true};
  EXPECT_TRUE(check_frame(buf, format, kRoot));
}

TEST(Verifier, SignedOffsetMissingFieldAndVectorElementFailures) {
  Buffer b = leaves_buffer(2);
  EXPECT_EQ(describe(verify_root(b, kRequiringRoot, {})), "verified");
  flatbuffers::FlatBufferBuilder empty;
  empty.Finish(flatbuffers::Offset<void>(empty.EndTable(empty.StartTable())), "TEST");
  EXPECT_EQ(describe(verify_root(bytes_of(empty), kRequiringRoot, {})), "Missing required field `leaves`.\n\n");

  // Point the second leaf's vtable offset far outside the buffer.
  Buffer bad = b;
  // Follows the offsets by hand to the second leaf. The root's only field comes right after its
  // 4-byte vtable distance, hence root + 4.
  std::size_t root = bad[0];
  std::size_t vec_field = root + 4;
  std::uint32_t vec_off;
  std::memcpy(&vec_off, bad.data() + vec_field, 4);
  std::size_t vec = vec_field + vec_off;
  // Skips the 4-byte element count and the 4-byte first element.
  std::size_t element1 = vec + 8;
  std::uint32_t leaf_off;
  std::memcpy(&leaf_off, bad.data() + element1, 4);
  std::size_t leaf = element1 + leaf_off;
  // The distance is subtracted from the table's position, so this one lands far before the buffer
  // starts. Element 0 is left intact, which is why the trace names element 1.
  put_u32(bad, leaf, 0x40000000);
  EXPECT_EQ(describe(verify_root(bad, kRoot, {})),
            fmt::format("Signed offset at position {} has value 1073741824 which points out of bounds.\n"
                        "\twhile verifying vector element 1 at position {}\n"
                        "\twhile verifying table field `leaves` at position {}\n\n",
                        leaf, element1, vec_field));
}

TEST(Verifier, CheckFrameOrdersBoundIdentifierAndVerifier) {
  FrameFormat format{.identifier = "TEST", .max_length = 64, .options = {}};
  // These zeros also lack the identifier, so getting Oversized shows that the length is checked
  // first.
  Buffer wrong(65, 0);
  EXPECT_EQ(check_frame(wrong, format, kRoot).error().kind, FrameError::Kind::Oversized);
  // One byte short of a full identifier, with a root offset of 8 that is out of range too; the
  // identifier is reported first.
  Buffer seven{8, 0, 0, 0, 'T', 'E', 'S'};
  EXPECT_EQ(check_frame(seven, format, kRoot).error().kind, FrameError::Kind::WrongIdentifier);
  Buffer garbage{200, 0, 0, 0, 'T', 'E', 'S', 'T'};
  auto r = check_frame(garbage, format, kRoot);
  ASSERT_EQ(r.error().kind, FrameError::Kind::Malformed);
  EXPECT_EQ(r.error().failure->text(), "Range [200, 204) is out of bounds.\n\n");
  EXPECT_TRUE(has_identifier(garbage, "TEST"));
  EXPECT_FALSE(has_identifier(seven, "TES"));
}

// Every buffer an attacker can make from a valid one by changing one byte or cutting it short is
// verified within its bounds (the sanitizers see every read) and either passes or fails with its
// text; under each kind of limit the same. The fixture holds every kind of field: nested
// tables, strings, a vector of tables, a byte-sized union with its variant.
Buffer every_kind_buffer() {
  flatbuffers::FlatBufferBuilder b;
  std::vector<flatbuffers::Offset<void>> leaves;
  for (int i = 0; i < 3; ++i) {
    auto name = b.CreateString(std::string("leaf-") + char('a' + i));
    auto start = b.StartTable();
    b.AddElement<std::uint64_t>(4, 100 + i, 0);
    b.AddOffset(6, name);
    leaves.push_back(flatbuffers::Offset<void>(b.EndTable(start)));
  }
  auto vec = b.CreateVector(leaves);
  auto variant_name = b.CreateString("variant");
  auto variant_start = b.StartTable();
  b.AddOffset(6, variant_name);
  auto variant = b.EndTable(variant_start);
  // The name ends in a valid two-byte character, so the sweep also breaks multi-byte text.
  auto name = b.CreateString("root \xC3\xA9");
  auto start = b.StartTable();
  b.AddElement<std::uint64_t>(4, 7, 0);
  b.AddOffset(6, leaves[1]);  // the child shares a leaf with the vector
  b.AddOffset(8, name);
  b.AddOffset(10, name);
  b.AddOffset(12, vec);
  b.AddElement<std::uint8_t>(14, 1, 0);
  b.AddOffset(16, flatbuffers::Offset<void>(variant));
  b.Finish(flatbuffers::Offset<void>(b.EndTable(start)), "TEST");
  return bytes_of(b);
}

TEST(Verifier, EveryOneByteChangeAndEveryCutOfAValidBufferIsVerifiedWithinItsBounds) {
  const Buffer valid = every_kind_buffer();
  // Depth 2 is just what the valid buffer needs. Four tables are too few for it, as it holds a
  // root, three leaves and a variant, so that limit cuts the walk short.
  const Options limits[] = {{}, {.max_depth = 2}, {.max_tables = 4}, {.max_apparent_size = valid.size()},
                            {.ignore_missing_null_terminator = true}};
  ASSERT_EQ(describe(verify_root(valid, kRoot, {})), "verified");
  std::size_t passed = 0, failed = 0;
  // Success must return a root position inside the buffer, and failure a text ending in a newline.
  // The ASSERT leaves only this lambda, so the sweep goes on.
  auto record = [&](const common::Result<std::size_t, Failure>& r, std::size_t size) {
    if (r) {
      ++passed;
      EXPECT_LT(*r, size) << "a root table outside the buffer";
    } else {
      ++failed;
      const std::string text = r.error().text();
      ASSERT_FALSE(text.empty());
      EXPECT_EQ(text.back(), '\n');
    }
  };
  for (const Options& options : limits) {
    for (std::size_t at = 0; at < valid.size(); ++at) {
      // Adding 4 moves an offset by one aligned step, and the cast wraps it past 255. A value can
      // equal the byte already there, which simply verifies the valid buffer again.
      for (const std::uint8_t value : {std::uint8_t{0}, std::uint8_t{0xFF}, std::uint8_t(valid[at] ^ 1),
                                       std::uint8_t(valid[at] ^ 0x80), std::uint8_t(valid[at] + 4)}) {
        // Each as a buffer of its own exact length: a read past it is a sanitizer's report.
        std::vector<std::uint8_t> changed(valid);
        changed[at] = value;
        record(verify_root(std::span<const std::uint8_t>(changed), kRoot, options), changed.size());
      }
    }
    // Starts at the empty buffer and stops one byte short of the full one.
    for (std::size_t length = 0; length < valid.size(); ++length) {
      std::vector<std::uint8_t> cut(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(length));
      record(verify_root(std::span<const std::uint8_t>(cut), kRoot, options), cut.size());
    }
  }
  // A sweep with only one kind of outcome would prove little, so both must occur.
  EXPECT_GT(passed, 0u);
  EXPECT_GT(failed, 0u);
}

}  // namespace flatbuf_verifier_test
}  // namespace flatbuf::verifier
