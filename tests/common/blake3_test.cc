#include "common/blake3.h"

#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "support/temp_dir.h"

namespace {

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

TEST(Blake3, MatchesB3sumOnRandomFiles) {
  support::TempDir dir;
  std::mt19937_64 rng(42);  // test data only
  std::array<std::uint8_t, 32> key;
  for (auto& b : key) b = static_cast<std::uint8_t>(rng());
  std::string key_raw(key.begin(), key.end());
  support::write_file(dir.path() / "key", key_raw);
  const std::string context = "ostrevane test context";
  for (std::size_t len : {0u, 1u, 1023u, 1024u, 1025u, 65536u, 1000003u}) {
    std::string data(len, '\0');
    for (auto& ch : data) ch = static_cast<char>(rng());
    auto file = dir.path() / "data";
    support::write_file(file, data);
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    SCOPED_TRACE(len);

    auto plain = support::run_command("b3sum --no-names " + file.string());
    EXPECT_EQ(plain.substr(0, 64), common::hex::encode(common::Blake3::hash(bytes)));
    auto keyed = support::run_command("b3sum --no-names --keyed " + file.string() + " < " + (dir.path() / "key").string());
    EXPECT_EQ(keyed.substr(0, 64), common::hex::encode(common::Blake3::keyed_hash(key, bytes)));
    auto derived = support::run_command("b3sum --no-names --derive-key '" + context + "' " + file.string());
    EXPECT_EQ(derived.substr(0, 64), common::hex::encode(common::Blake3::derive(context, bytes)));
  }
}

}  // namespace
