/*
 * Runs the chunk decryption against ciphertexts sealed by a separate Python program, then against
 * damaged copies of them, and checks that new pending records are unfinished and distinct. A
 * ciphertext is an 8-byte prefix followed by framed chunks, each a 4-byte length, a 12-byte nonce
 * and the sealed data with its 16-byte tag. The total size decides whether the bytes are read as
 * one chunk or walked as a sequence, so many cases here depend on exact byte counts.
 */
#include "relay_lib/transport/peer_authentication/flights.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace peer_authentication_flights_test {

namespace flights = relay_lib::transport::peer_authentication::flights;
using Bytes = std::vector<std::uint8_t>;

// Constructing one runs the Python script, which leaves the key, the ciphertexts and their
// plaintexts in a directory of this object's own. file() reads from that directory, so the object
// has to stay alive while files are still wanted.
struct PythonChunks {
  support::TempDir dir;
  flights::ChunkKey key{};
  PythonChunks() {
    support::run_command("/usr/bin/python3 " + support::data_file("flight_chunks.py").string() + " " + dir.path().string());
    auto bytes = support::read_file(dir.path() / "key");
    std::copy_n(bytes.begin(), 32, key.begin());
  }
  Bytes file(const char* name) const { return support::read_file(dir.path() / name); }
};

// Writes the length big-endian, as the chunk header has it: 100 becomes 00 00 00 64. The four
// bytes from `at` on must already exist, because nothing is resized.
void set_length(Bytes& bytes, std::size_t at, std::uint32_t length) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
}

// Chunks written by python3-cryptography's AESGCM open here; the single-chunk threshold sits
// between 1,048,612 and 1,048,613 bytes, and the nonces of a sequence are not checked.
TEST(FlightChunks, OpenWhatAnIndependentWriterSealed) {
  const PythonChunks python;
  const auto one = python.file("one.bin");
  ASSERT_EQ(one.size(), 1'048'612u);
  auto opened = flights::decrypt_chunked(python.key, one);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, python.file("one.plain"));

  const auto seq = python.file("seq.bin");
  ASSERT_EQ(seq.size(), 1'048'613u);
  auto joined = flights::decrypt_chunked(python.key, seq);
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(*joined, python.file("seq.plain")) << "two chunks under one reused nonce";

  auto empty = flights::decrypt_chunked(python.key, python.file("empty.bin"));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty()) << "L = 16 is a tag and no data";

  // The same 1,048,612 bytes read as a sequence would be a single chunk of the remainder: one
  // byte more turns the reading into a chunk walk, whose trailing byte is a cut-off header.
  auto longer = one;
  // Now 1,048,613 bytes, so the walk applies: it takes the first chunk whole and then finds 1 byte
  // where a 16-byte header should be.
  longer.push_back(0);
  EXPECT_EQ(flights::decrypt_chunked(python.key, longer).error(), "Truncated chunk header");

  flights::ChunkKey other = python.key;
  // One flipped key bit is enough: the framing still parses, and the failure comes from the tag
  // check.
  other[0] ^= 1;
  auto wrong_key = flights::decrypt_chunked(other, seq);
  ASSERT_FALSE(wrong_key);
  EXPECT_TRUE(wrong_key.error().starts_with("Decryption failed: ")) << wrong_key.error();
}

TEST(FlightChunks, MalformedCiphertextsGiveTheirTexts) {
  const PythonChunks python;
  const auto seq = python.file("seq.bin");
  const auto empty = python.file("empty.bin");  // prefix, L = 16, nonce, tag: 40 bytes
  // Offset of the second chunk's length field: prefix, length, nonce, then 1,000,000 bytes of data
  // with a 16-byte tag, which makes 1,000,040.
  const std::size_t second_chunk = 8 + 4 + 12 + 1'000'016;
  struct Case {
    const char* name;
    Bytes ciphertext;
    const char* text;  // a prefix for "Decryption failed: "
  };
  // Takes the ciphertext by value, so each case damages its own copy and `seq` and `empty` stay
  // intact for the next one.
  auto edited = [](Bytes b, auto&& f) {
    f(b);
    return b;
  };
  // The framing is checked before decryption. With L = 15 and one byte removed, length and size
  // agree, so the case gets past the framing and fails in decryption, being shorter than a tag.
  // Sixteen added zero bytes form a complete header with length 0, while fifteen are only part of
  // one.
  const Case cases[] = {
      {"7 bytes", Bytes(7, 0), "Ciphertext too short"},
      {"8 bytes: an empty chunk", Bytes(8, 0), "Ciphertext too short"},
      {"24 bytes: a chunk of 16", Bytes(24, 0), "Ciphertext too short"},
      {"single chunk, length one too large", edited(empty, [](Bytes& b) { set_length(b, 8, 17); }),
       "Framed chunk length mismatch"},
      {"single chunk, length 0", edited(empty, [](Bytes& b) { set_length(b, 8, 0); }), "Framed chunk length mismatch"},
      {"single chunk, L = 15", edited(empty, [](Bytes& b) { set_length(b, 8, 15), b.pop_back(); }), "Decryption failed: "},
      {"single chunk, tag changed", edited(empty, [](Bytes& b) { b.back() ^= 0x80; }), "Decryption failed: "},
      {"sequence, a zero length after the last chunk", edited(seq, [](Bytes& b) { b.resize(b.size() + 16, 0); }),
       "Invalid ciphertext length"},
      {"sequence, cut inside the last header", edited(seq, [](Bytes& b) { b.resize(b.size() + 15, 0); }),
       "Truncated chunk header"},
      {"sequence, cut inside the last chunk's data",
       edited(seq, [](Bytes& b) {
         // Adds a 16-byte header and 50 bytes of data. The header starts 66 bytes before the new
         // end and claims 100 bytes, so 50 are lacking.
         b.resize(b.size() + 16 + 50, 0);
         set_length(b, b.size() - 66, 100);
       }),
       "Truncated chunk data"},
      {"below the threshold a cut sequence is one chunk of the wrong length",
       edited(seq, [](Bytes& b) { b.erase(b.end() - 5, b.end()); }), "Framed chunk length mismatch"},
      {"sequence, second chunk's tag changed", edited(seq, [](Bytes& b) { b.back() ^= 1; }), "Decryption failed: "},
      {"sequence, a length that points past the end",
       edited(seq, [&](Bytes& b) { set_length(b, second_chunk, 0xFFFFFFFF); }), "Truncated chunk data"},
  };
  for (const auto& c : cases) {
    auto r = flights::decrypt_chunked(python.key, c.ciphertext);
    ASSERT_FALSE(r) << c.name;
    // The rest of this message is left open, but there must be some: the size check rejects the
    // bare prefix.
    if (std::string_view(c.text) == "Decryption failed: ") {
      EXPECT_TRUE(r.error().starts_with(c.text) && r.error().size() > std::string_view(c.text).size())
          << c.name << ": " << r.error();
    } else {
      EXPECT_EQ(r.error(), c.text) << c.name;
    }
  }
  // One framed chunk on its own, with the same checks.
  EXPECT_EQ(flights::decrypt_chunk(python.key, Bytes(16, 0)).error(), "Ciphertext too short");
  // Skipping the 8-byte prefix leaves the bare framed chunk, which is what decrypt_chunk takes.
  EXPECT_EQ(flights::decrypt_chunk(python.key, std::span(empty).subspan(8)).value(), Bytes{});
}

TEST(FlightChunks, NewPendingRecordsStartEmptyWithTheirOwnRequestIds) {
  // A set drops duplicates, so 64 entries at the end mean that no two request ids were equal.
  std::set<std::array<std::uint8_t, 32>> ids;
  for (int i = 0; i < 64; ++i) {
    auto pending = flights::new_pending();
    EXPECT_FALSE(pending->outcome().snapshot().first.finished());
    EXPECT_FALSE(pending->completed());
    ids.insert(pending->request_id());
  }
  EXPECT_EQ(ids.size(), 64u);
}

}  // namespace peer_authentication_flights_test
