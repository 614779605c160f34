#include "common/blake3.h"

#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "support/temp_dir.h"

namespace common_blake3_test {

std::vector<std::uint8_t> vector_input(std::size_t len) {
  std::vector<std::uint8_t> in(len);
  for (std::size_t i = 0; i < len; ++i) in[i] = static_cast<std::uint8_t>(i % 251);
  return in;
}

std::string xof_hex(const common::Blake3& h, std::size_t len) {
  std::vector<std::uint8_t> out(len);
  h.finalize_xof(out);
  return common::hex::encode(out);
}

TEST(Blake3, OfficialVectorsAllModesAndExtendedOutputs) {
  std::ifstream in(support::data_file("blake3-test-vectors.json"));
  auto doc = nlohmann::json::parse(in);
  std::string key_text = doc["key"];
  std::array<std::uint8_t, 32> key;
  std::copy(key_text.begin(), key_text.end(), key.begin());
  std::string context = doc["context_string"];
  ASSERT_GT(doc["cases"].size(), 30u);
  for (const auto& c : doc["cases"]) {
    std::size_t len = c["input_len"];
    auto input = vector_input(len);
    std::string hash = c["hash"], keyed = c["keyed_hash"], derive = c["derive_key"];
    SCOPED_TRACE(len);

    common::Blake3 h;
    h.update(input);
    EXPECT_EQ(xof_hex(h, hash.size() / 2), hash);
    EXPECT_EQ(common::hex::encode(h.finalize()), hash.substr(0, 64));

    auto k = common::Blake3::keyed(key);
    k.update(input);
    EXPECT_EQ(xof_hex(k, keyed.size() / 2), keyed);

    auto d = common::Blake3::derive_key(context);
    d.update(input);
    EXPECT_EQ(xof_hex(d, derive.size() / 2), derive);

    // Incremental updates in odd pieces give the same result.
    common::Blake3 pieces;
    std::size_t pos = 0, step = 1;
    while (pos < input.size()) {
      std::size_t take = std::min(step, input.size() - pos);
      pieces.update(std::span(input).subspan(pos, take));
      pos += take;
      step = step * 3 + 7;
    }
    EXPECT_EQ(common::hex::encode(pieces.finalize()), hash.substr(0, 64));
  }
}

// Feeds `input` in pieces of random sizes, small and large, so that updates end inside blocks,
// on chunk edges and across subtrees that the SIMD kernels hash many chunks at a time.
common::Blake3& update_in_pieces(common::Blake3& h, std::span<const std::uint8_t> input, std::mt19937_64& rng) {
  std::size_t pos = 0;
  while (pos < input.size()) {
    std::size_t limit = rng() % 4 == 0 ? 70000 : 1100;
    std::size_t take = std::min<std::size_t>(rng() % limit + 1, input.size() - pos);
    h.update(input.subspan(pos, take));
    pos += take;
  }
  return h;
}

TEST(Blake3, MatchesB3sumOnRandomInputsUpTo3MB) {
  support::TempDir dir;
  std::mt19937_64 rng(42);  // test data only
  std::array<std::uint8_t, 32> key;
  for (auto& b : key) b = static_cast<std::uint8_t>(rng());
  support::write_file(dir.path() / "key", std::string(key.begin(), key.end()));
  const std::string context = "ostrevane test context";

  constexpr std::size_t kMax = 3u << 20;
  // Edges of blocks, chunks and of 16-chunk groups, then lengths drawn at random up to 3 MiB.
  std::vector<std::size_t> lengths = {0, 1, 63, 64, 65, 1023, 1024, 1025, 2049, 16 * 1024, 16 * 1024 + 1,
                                      65536, 1000003, kMax};
  for (int i = 0; i < 6; ++i) lengths.push_back(rng() % (kMax + 1));

  for (std::size_t len : lengths) {
    std::string data(len, '\0');
    for (auto& ch : data) ch = static_cast<char>(rng());
    auto file = dir.path() / "data";
    support::write_file(file, data);
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    SCOPED_TRACE(len);

    auto plain = support::run_command("b3sum --no-names " + file.string()).substr(0, 64);
    EXPECT_EQ(common::hex::encode(common::Blake3::hash(bytes)), plain);
    common::Blake3 pieces;
    EXPECT_EQ(common::hex::encode(update_in_pieces(pieces, bytes, rng).finalize()), plain);

    auto keyed = support::run_command("b3sum --no-names --keyed " + file.string() + " < " + (dir.path() / "key").string());
    EXPECT_EQ(common::hex::encode(common::Blake3::keyed_hash(key, bytes)), keyed.substr(0, 64));
    auto keyed_pieces = common::Blake3::keyed(key);
    EXPECT_EQ(common::hex::encode(update_in_pieces(keyed_pieces, bytes, rng).finalize()), keyed.substr(0, 64));

    auto derived = support::run_command("b3sum --no-names --derive-key '" + context + "' " + file.string());
    EXPECT_EQ(common::hex::encode(common::Blake3::derive(context, bytes)), derived.substr(0, 64));
    auto derive_pieces = common::Blake3::derive_key(context);
    EXPECT_EQ(common::hex::encode(update_in_pieces(derive_pieces, bytes, rng).finalize()), derived.substr(0, 64));
  }
}

// A copy carries the whole state, also the stack of subtree values that a long input builds up,
// and the two hashers go on independently; assigning over a hasher with a deeper stack replaces it.
TEST(Blake3, CopiesContinueIndependently) {
  auto input = vector_input(300 * 1024 + 17);
  auto all = std::span<const std::uint8_t>(input);
  auto prepared = common::Blake3::derive_key("ostrevane copy test");
  prepared.update(all.first(150 * 1024 + 5));  // several subtrees on the stack

  common::Blake3 copy = prepared;
  copy.update(all.subspan(150 * 1024 + 5));
  EXPECT_EQ(copy.finalize(), common::Blake3::derive("ostrevane copy test", all));
  EXPECT_EQ(prepared.finalize(), common::Blake3::derive("ostrevane copy test", all.first(150 * 1024 + 5)));

  common::Blake3 assigned;
  assigned.update(all.first(255 * 1024 + 1));  // eight subtrees: a deeper stack than `prepared` has
  assigned = prepared;
  assigned.update(all.subspan(150 * 1024 + 5));
  EXPECT_EQ(assigned.finalize(), copy.finalize());

  // Finalising leaves the hasher able to take more input.
  common::Blake3 h;
  h.update(all.first(1000));
  (void)h.finalize();
  h.update(all.subspan(1000));
  EXPECT_EQ(h.finalize(), common::Blake3::hash(all));
}

}  // namespace common_blake3_test
