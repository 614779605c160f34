/*
 * Packs several signed envelopes into one frame, reads them back, and checks each refusal along
 * with the order in which the rules apply. The encoder is given spans over the messages; the
 * decoder returns either a batch or the untouched input when the bytes are not a batch frame.
 * Frames the encoder would never write are built by hand, and flatc serves as an independent
 * reader of the format. One test covers the write position that tracks how much of an encoded
 * batch is left.
 */
#include "relay_lib/schema/stream_batch.h"

#include <fstream>

#include <gtest/gtest.h>

#include "relay_lib/pow/pow.h"
#include "relay_lib/schema/envelope.h"
#include "relay_lib/schema/fixtures.h"
#include "relay_lib/schema/wire_envelope.h"
#include "stream_batch_generated.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace schema_stream_batch_test {
namespace sb = relay_lib::schema::stream_batch;
namespace wire = relay_lib::schema::wire_envelope;
using namespace fixtures;
using Kind = sb::StreamBatchError::Kind;

// The spans point into the given vector, so it must stay alive and unchanged while they are in
// use.
std::vector<std::span<const std::uint8_t>> views(const std::vector<Bytes>& messages) {
  return {messages.begin(), messages.end()};
}

std::vector<Bytes> signed_envelopes(std::size_t n) {
  auto id = identity();
  std::vector<Bytes> out;
  std::atomic<bool> abandon{false};
  // A different index makes each block distinct, so messages returned in the wrong order would be
  // noticed.
  for (std::size_t i = 0; i < n; ++i) {
    auto r = record(id.text);
    r.index = i;
    r.difficulty = express(1);
    // Mining fills in the record before it is signed. EXPECT is used because the ASSERT macros
    // can't be used in a function that returns a value.
    EXPECT_TRUE(relay_lib::pow::mine_block(r, abandon));
    out.push_back(relay_lib::schema::envelope::build_signed({.signer = id.key.get(), .record = &r}).value());
  }
  return out;
}

// Nothing means the batch was encoded, so the limits can be tested from both sides with the same
// helper.
std::optional<Kind> encode_error(const std::vector<Bytes>& messages) {
  auto r = sb::encode(views(messages));
  return r ? std::nullopt : std::optional(r.error().kind);
}

std::optional<Kind> decode_error(const Bytes& bytes) {
  auto r = sb::decode(bytes);
  return r ? std::nullopt : std::optional(r.error().kind);
}

// A "VLSB" frame written by hand: version and messages as given (absent when none).
Bytes hand_frame(std::optional<std::uint16_t> version, std::optional<std::vector<std::optional<Bytes>>> messages) {
  flatbuffers::FlatBufferBuilder fbb;
  flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<gen::StreamMessage>>> vector;
  if (messages) {
    std::vector<flatbuffers::Offset<gen::StreamMessage>> tables;
    for (const auto& m : *messages) {
      // The payload is created before its table is started, since FlatBuffers doesn't allow a
      // vector to be built inside an open table.
      auto payload = m ? fbb.CreateVector(*m) : 0;
      auto start = fbb.StartTable();
      // An absent payload leaves the field out, while an empty one is written with length zero.
      // The decoder answers the first with Malformed and the second with EmptyMessage.
      if (m) fbb.AddOffset(gen::StreamMessage::VT_PAYLOAD, payload);
      tables.push_back(flatbuffers::Offset<gen::StreamMessage>(fbb.EndTable(start)));
    }
    vector = fbb.CreateVector(tables);
  }
  auto start = fbb.StartTable();
  // AddElement skips a value equal to its default, so 0xffff is given as the default to make sure
  // that a version of 0 is really written.
  if (version) fbb.AddElement<std::uint16_t>(gen::StreamBatch::VT_VERSION, *version, 0xffff);
  if (messages) fbb.AddOffset(gen::StreamBatch::VT_MESSAGES, vector);
  fbb.Finish(flatbuffers::Offset<gen::StreamBatch>(fbb.EndTable(start)), "VLSB");
  return finished(fbb);
}

TEST(StreamBatch, ThirtyTwoEnvelopesRoundTripByteIdentical) {
  auto messages = signed_envelopes(32);
  auto frame = sb::encode(views(messages));
  ASSERT_TRUE(frame) << frame.error().text();
  // The identifier follows the four-byte root offset, so it takes up bytes 4 to 7.
  EXPECT_EQ(std::string(frame->begin() + 4, frame->begin() + 8), "VLSB");
  auto decoded = sb::decode(*frame);
  ASSERT_TRUE(decoded) << decoded.error().text();
  auto& batch = std::get<sb::Batch>(*decoded);
  ASSERT_EQ(batch.size(), 32u);
  for (std::size_t i = 0; i < 32; ++i) {
    EXPECT_TRUE(std::ranges::equal(batch.message(i), messages[i])) << i;
    EXPECT_TRUE(wire::decode_block(batch.message(i))) << i;
  }
  // A single message travels unbatched and reads back as itself.
  auto single = sb::decode(messages[0]);
  ASSERT_TRUE(single);
  // Comparing the pointers shows that the decoder hands back a view of the input and not a copy.
  EXPECT_EQ(std::get<sb::NotBatch>(*single).bytes.data(), messages[0].data());
}

TEST(StreamBatch, EncodeRefusals) {
  // A batch holds 2 to 32 messages; both ends are accepted below, and 1 and 33 are refused.
  EXPECT_EQ(encode_error({Bytes{1}}), Kind::InvalidMessageCount);
  EXPECT_EQ(encode_error(std::vector<Bytes>(33, Bytes{1})), Kind::InvalidMessageCount);
  EXPECT_EQ(encode_error(std::vector<Bytes>(2, Bytes{1})), std::nullopt);
  EXPECT_EQ(encode_error(std::vector<Bytes>(32, Bytes{1})), std::nullopt);
  EXPECT_EQ(encode_error({Bytes{1}, Bytes{}}), Kind::EmptyMessage);
  // The first failing message decides, even when a later one would exceed the limit.
  EXPECT_EQ(encode_error({Bytes{1}, Bytes{2}, Bytes{}, Bytes(1'049'088, 0)}), Kind::EmptyMessage);
  // The first message fills the limit of 1,049,088 on its own, and the second takes the sum one
  // byte over.
  EXPECT_EQ(encode_error({Bytes(1'049'088, 0), Bytes{1}}), Kind::PayloadTooLarge);
  // Payloads of exactly the limit pass the payload check; the frame around them does not.
  EXPECT_EQ(encode_error({Bytes(1'049'000, 0), Bytes(88, 0)}), Kind::PayloadTooLarge);
}

TEST(StreamBatch, DecodeOutcomesInRuleOrder) {
  // One byte short of a full identifier, so this is taken as a plain message and not as a broken
  // batch.
  Bytes seven = {1, 2, 3, 4, 'V', 'L', 'S'};
  EXPECT_TRUE(std::holds_alternative<sb::NotBatch>(sb::decode(seven).value()));
  Bytes other = {1, 2, 3, 4, 'V', 'L', 'C', 'H'};
  EXPECT_TRUE(std::holds_alternative<sb::NotBatch>(sb::decode(other).value()));
  // These zeros carry no batch identifier, yet they are refused for size, so the size check comes
  // first.
  EXPECT_EQ(decode_error(Bytes(1'049'089, 0)), Kind::PayloadTooLarge);

  std::vector<std::optional<Bytes>> two = {Bytes{1}, Bytes{2}};
  // Shows that the hand-built frame is valid as such, so the refusals after it come from the one
  // thing each changes.
  EXPECT_EQ(decode_error(hand_frame(1, two)), std::nullopt);
  EXPECT_EQ(decode_error(hand_frame(std::nullopt, two)), Kind::UnsupportedVersion);
  EXPECT_EQ(decode_error(hand_frame(0, two)), Kind::UnsupportedVersion);
  EXPECT_EQ(decode_error(hand_frame(2, two)), Kind::UnsupportedVersion);
  // The version comes before the count.
  EXPECT_EQ(decode_error(hand_frame(2, std::vector<std::optional<Bytes>>{Bytes{1}})), Kind::UnsupportedVersion);
  EXPECT_EQ(decode_error(hand_frame(1, std::vector<std::optional<Bytes>>{Bytes{1}})), Kind::InvalidMessageCount);
  EXPECT_EQ(decode_error(hand_frame(1, std::vector<std::optional<Bytes>>(33, Bytes{1}))), Kind::InvalidMessageCount);
  EXPECT_EQ(decode_error(hand_frame(1, std::vector<std::optional<Bytes>>{Bytes{1}, Bytes{2}, Bytes{}})), Kind::EmptyMessage);

  // A missing messages vector fails verification, unlike a vector with too few entries, which is a
  // wrong count.
  auto no_messages = sb::decode(hand_frame(1, std::nullopt));
  ASSERT_FALSE(no_messages);
  EXPECT_EQ(no_messages.error().text(), "stream batch is malformed: Missing required field `messages`.\n\n");
  EXPECT_TRUE(no_messages.error().debug().starts_with("Malformed(Missing required field"));
  EXPECT_EQ(decode_error(hand_frame(1, std::vector<std::optional<Bytes>>{Bytes{1}, std::nullopt})), Kind::Malformed);
  // The identifier matches, so this is treated as a batch, but the root offset reads as 65,535 and
  // points far outside the 8 bytes.
  Bytes bad_root = {0xff, 0xff, 0, 0, 'V', 'L', 'S', 'B'};
  EXPECT_EQ(decode_error(bad_root), Kind::Malformed);

  EXPECT_EQ(sb::StreamBatchError{.kind = Kind::PayloadTooLarge}.text(), "stream batch exceeds maximum receive size");
  EXPECT_EQ(sb::StreamBatchError{.kind = Kind::InvalidMessageCount}.text(), "stream batch has an invalid message count");
  EXPECT_EQ(sb::StreamBatchError{.kind = Kind::EmptyMessage}.text(), "stream batch contains an empty message");
  EXPECT_EQ(sb::StreamBatchError{.kind = Kind::UnsupportedVersion}.text(), "stream batch has an unsupported version");
}

TEST(StreamBatch, FlatcReadsABatchTheProjectWrote) {
  // The temporary messages last until the end of this statement, which is enough because the frame
  // has its own bytes.
  auto frame = sb::encode(views({Bytes{1, 2, 3}, Bytes{250}})).value();
  support::TempDir dir;
  auto bin = dir.path() / "batch.bin";
  support::write_file(bin, std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
  std::string schema = (support::source_dir() / "schemas" / "stream_batch.fbs").string();
  // Needs flatc to be found by the shell. It names its output after the input, so batch.bin
  // becomes batch.json in the temporary directory.
  support::run_command("flatc --json --raw-binary --strict-json -o " + dir.path().string() + " " + schema + " -- " +
                       bin.string());
  std::string json = support::read_text(dir.path() / "batch.json");
  std::string compact;
  // Spaces and newlines are dropped so that flatc's indentation doesn't matter; no value in this
  // batch contains either.
  for (char c : json)
    if (c != ' ' && c != '\n') compact += c;
  EXPECT_EQ(compact, R"({"version":1,"messages":[{"payload":[1,2,3]},{"payload":[250]}]})");
}

TEST(StreamBatch, EncodedBatchWritePosition) {
  sb::EncodedBatch batch(Bytes{1, 2, 3});
  batch.advance(2);
  EXPECT_EQ(batch.remaining().size(), 1u);
  // One byte is left here, so advancing by 5 goes past the end; the position stops there and
  // nothing remains.
  batch.advance(5);
  EXPECT_TRUE(batch.remaining().empty());
}

}  // namespace schema_stream_batch_test
