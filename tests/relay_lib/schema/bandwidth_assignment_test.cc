/*
 * Checks which combinations of rate fields a bandwidth assignment may carry and what they are read
 * as. read() turns a Rates into a finished table, verifies its structure and hands it to the
 * library's reader; split() keeps only the three resulting rates, so a table of cases can compare
 * them or expect a refusal. A second test sends whole assignments through encode and decode and
 * wants equal values back.
 */
#include "relay_lib/schema/bandwidth_assignment.h"

#include <limits>

#include <gtest/gtest.h>

#include "channel_handshake_generated.h"
#include "channel_handshake_tables.h"
#include "flatbuf/verifier.h"

namespace schema_bandwidth_assignment_test {
namespace ba = relay_lib::schema::bandwidth_assignment;
namespace gen = relay_lib::schema::generated;
using Bytes = std::vector<std::uint8_t>;

// The rate fields of a table; everything else is a valid express assignment.
struct Rates {
  // In the case names below this is A, while total, upload and download are T, U and D.
  std::uint64_t assigned = 0;
  bool cooperative = false;
  // Left empty, these are absent from the table, which the reader treats differently from a rate
  // of 0.
  std::optional<std::uint64_t> total{}, upload{}, download{};
  std::uint8_t note = 0;
  std::optional<std::uint16_t> custom{};
  // A raw byte and not a bool, so that a case can store 2.
  std::uint8_t express = 1;
};

// The structural check is expected to pass for each case, so an empty result comes from the
// reading rules and not from a malformed buffer.
std::optional<ba::Assignment> read(const Rates& r) {
  flatbuffers::FlatBufferBuilder fbb;
  auto opt = [](auto v) { return v ? flatbuffers::Optional(*v) : flatbuffers::nullopt; };
  // The arguments are positional. The final assertions of the first test show where the constants
  // land: generation 3, valid for 30'000 ms, a work quantum of 65'536 bytes, 8 bits and a hash
  // length of 32.
  fbb.Finish(gen::CreateBandwidthAssignment(fbb, r.assigned, 3, 30'000, 65'536, 0, 0, 0, 8, 32, 0, 0, r.cooperative,
                                            opt(r.total), opt(r.upload), opt(r.download), r.note, r.express,
                                            opt(r.custom)));
  Bytes bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
  auto root = flatbuf::verifier::verify_root(bytes, gen::tables::BandwidthAssignment::kDescriptor, {});
  EXPECT_TRUE(root);
  return ba::read(flatbuf::table_reader::Table(bytes, *root));
}

struct Split {
  std::uint64_t total, upload, download;
  friend bool operator==(const Split&, const Split&) = default;
};
// A refused assignment stays an empty optional, so it cannot be mistaken for one whose rates are
// 0.
std::optional<Split> split(const Rates& r) {
  auto a = read(r);
  if (!a) return std::nullopt;
  return Split{a->total_bytes_per_second, a->upload_bytes_per_second, a->download_bytes_per_second};
}

TEST(BandwidthAssignment, ReadingRulesOfTheRates) {
  // In the overflow cases A equals min(U, D) = 1, so only the sum can refuse them. kMax + 1 wraps
  // to 0, which would match T = 0 in a plain addition; a sum clamped at the top would match T =
  // kMax.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* what;
    Rates rates;
    std::optional<Split> result;
  };
  // Halving the odd rate 1'001 gives upload 500, and download takes the byte left over, so the
  // parts still add up to the total. T, U and D are accepted only together and with cooperative
  // pacing. A custom rate goes with note 5 alone and must not be 0.
  const Case cases[] = {
      {"A split with cooperative pacing", {.assigned = 1'001, .cooperative = true}, Split{1'001, 500, 501}},
      {"A for both without it", {.assigned = 1'001}, Split{1'001, 1'001, 1'001}},
      {"T = U + D, A = min(U, D)", {.assigned = 4, .cooperative = true, .total = 10, .upload = 4, .download = 6}, Split{10, 4, 6}},
      {"A not the smaller rate", {.assigned = 6, .cooperative = true, .total = 10, .upload = 4, .download = 6}, std::nullopt},
      {"T without cooperative pacing", {.assigned = 4, .total = 10, .upload = 4, .download = 6}, std::nullopt},
      {"T without D", {.assigned = 4, .cooperative = true, .total = 4, .upload = 4}, std::nullopt},
      {"U + D other than T", {.assigned = 4, .cooperative = true, .total = 11, .upload = 4, .download = 6}, std::nullopt},
      {"U and D without T", {.assigned = 4, .cooperative = true, .upload = 4, .download = 6}, std::nullopt},
      {"U alone", {.assigned = 4, .upload = 4}, std::nullopt},
      {"U + D overflows", {.assigned = 1, .cooperative = true, .total = 0, .upload = kMax, .download = 1}, std::nullopt},
      {"U + D overflows to T", {.assigned = 1, .cooperative = true, .total = kMax, .upload = kMax, .download = 1}, std::nullopt},
      {"note 5 with its rate", {.assigned = 1, .note = 5, .custom = 100}, Split{1, 1, 1}},
      {"note 5 without a rate", {.assigned = 1, .note = 5}, std::nullopt},
      {"note 4 with a rate", {.assigned = 1, .note = 4, .custom = 100}, std::nullopt},
      {"note 5 with rate 0", {.assigned = 1, .note = 5, .custom = 0}, std::nullopt},
      {"note 6", {.assigned = 1, .note = 6}, std::nullopt},
      {"express 2", {.assigned = 1, .express = 2}, std::nullopt},
      {"express 0", {.assigned = 1, .express = 0}, Split{1, 1, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.rates), c.result) << c.what;

  // Fills the optional fields together, to show that the note, its rate and the pacing flag are
  // carried through along with the fixed fields.
  auto full = read({.assigned = 4, .cooperative = true, .total = 10, .upload = 4, .download = 6, .note = 5, .custom = 250}).value();
  EXPECT_EQ(full.note, 5);
  EXPECT_EQ(full.custom_mbps, 250);
  EXPECT_TRUE(full.cooperative_pacing);
  EXPECT_EQ(full.generation, 3u);
  EXPECT_EQ(full.valid_for_milliseconds, 30'000u);
  EXPECT_EQ(full.work_quantum_bytes, 65'536u);
  EXPECT_EQ(full.difficulty, (relay_lib::pow::difficulty::Difficulty{.express = true, .n_bits = 8, .hash_len_chars = 32}));
}

}  // namespace schema_bandwidth_assignment_test

namespace schema_bandwidth_assignment_test {

// The standalone table a relay sends as its own update reads back as written.
TEST(BandwidthAssignment, EncodedAloneDecodesToTheSameAssignment) {
  // These values keep the reading rules tested above: 1'000 + 2'000 = 3'000, and note 5 comes with
  // a rate other than 0.
  ba::Assignment cooperative{.difficulty = {.express = true, .t_cost = 1, .m_cost = 8, .p_cost = 1, .n_bits = 3, .hash_len_chars = 32},
                             .total_bytes_per_second = 3'000,
                             .upload_bytes_per_second = 1'000,
                             .download_bytes_per_second = 2'000,
                             .generation = 9,
                             .valid_for_milliseconds = 30'000,
                             .work_quantum_bytes = 4'096,
                             .note = 5,
                             .custom_mbps = 12,
                             .cooperative_pacing = true};
  EXPECT_EQ(ba::decode(ba::encode(cooperative)).value(), cooperative);
  // Dropping cooperative pacing means the other fields must change with it. Without pacing the
  // reader reports one rate three times, here 3'000, and a custom rate is refused outside note 5,
  // so note 2 goes with 0.
  ba::Assignment plain = cooperative;
  plain.cooperative_pacing = false;
  plain.note = 2;
  plain.custom_mbps = 0;
  plain.upload_bytes_per_second = plain.download_bytes_per_second = plain.total_bytes_per_second;
  EXPECT_EQ(ba::decode(ba::encode(plain)).value(), plain);
}

}  // namespace schema_bandwidth_assignment_test
