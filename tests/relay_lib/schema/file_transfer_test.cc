#include "relay_lib/schema/file_transfer.h"

#include <gtest/gtest.h>

#include "common/result.h"
#include "file_transfer_generated.h"
#include "relay_lib/schema/fixtures.h"

namespace schema_file_transfer_test {
namespace ft = relay_lib::schema::file_transfer;
using namespace fixtures;
using E = ft::FrameError;

const std::array<std::uint8_t, 16> kId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

common::Result<Bytes, E> encode(ft::Payload p) {
  flatbuffers::FlatBufferBuilder fbb;
  return ft::encode(fbb, {.transfer_id = kId, .payload = std::move(p)});
}

std::uint32_t chunks_for(std::uint64_t size) { return static_cast<std::uint32_t>((size + 49'151) / 49'152); }

TEST(FileTransferMessage, EveryVariantRoundTrips) {
  std::array<std::uint8_t, 32> digest{};
  digest[0] = 0xab;
  std::vector<ft::Payload> payloads = {
      ft::Offer{.name = "photo.jpg", .media_type = "image/jpeg", .size = 100'000, .chunk_count = 3},
      ft::Offer{.name = "notes", .media_type = std::nullopt, .size = 0, .chunk_count = 0},
      ft::OfferReceived{},
      ft::Accept{.window = 64},
      ft::Refuse{.reason = 0},
      ft::Chunk{.index = 7, .data = Bytes(49'152, 5)},
      ft::Ack{.next_index = 9, .received_after = {1, 0, 1}, .window = 1},
      ft::Ack{.next_index = 9, .received_after = {}, .window = 3},
      ft::Finish{.content_blake3 = digest},
      ft::Verdict{.reason = std::nullopt},
      ft::Verdict{.reason = 8},
      ft::Stop{.reason = 8},
  };
  for (const auto& p : payloads) {
    SCOPED_TRACE(p.index());
    auto frame = encode(p);
    ASSERT_TRUE(frame) << ft::text(frame.error());
    EXPECT_TRUE(ft::has_identifier(*frame));
    auto back = ft::read(*frame);
    ASSERT_TRUE(back) << ft::text(back.error());
    EXPECT_EQ(*back, (ft::Message{.transfer_id = kId, .payload = p}));
  }
  auto offer = encode(payloads[0]).value();
  EXPECT_EQ(ft::offer_transfer_id(offer), kId);
  EXPECT_FALSE(ft::offer_transfer_id(encode(payloads[5]).value()));
  // Reasons travel as position + 1; a committed verdict writes no stop.
  auto stop_frame = encode(ft::Stop{.reason = 0}).value();
  auto* stop = flatbuffers::GetRoot<gen::FileTransferMessage>(stop_frame.data());
  EXPECT_EQ(stop->payload_as_Stop()->reason(), 1);
}

TEST(FileTransferMessage, OfferRules) {
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::string> media;
    std::uint64_t size;
    std::uint32_t count;
    std::optional<E> error;
  } cases[] = {
      {"empty file, no chunks", "a", std::nullopt, 0, 0, std::nullopt},
      {"empty file, one chunk", "a", std::nullopt, 0, 1, E::InconsistentOffer},
      {"one full chunk", "a", std::nullopt, 49'152, 1, std::nullopt},
      {"one byte more", "a", std::nullopt, 49'153, 1, E::InconsistentOffer},
      {"one byte more, two chunks", "a", std::nullopt, 49'153, 2, std::nullopt},
      {"4 GiB", "a", std::nullopt, 4'294'967'296, chunks_for(4'294'967'296), std::nullopt},
      {"4 GiB and a byte", "a", std::nullopt, 4'294'967'297, chunks_for(4'294'967'297), E::OfferTooLarge},
      {"name of 255 bytes", std::string(255, 'n'), std::nullopt, 1, 1, std::nullopt},
      {"name of 256 bytes", std::string(256, 'n'), std::nullopt, 1, 1, E::InvalidOfferName},
      {"empty name", "", std::nullopt, 1, 1, E::InvalidOfferName},
      {"zero width space", "a\u200Bb", std::nullopt, 1, 1, E::InvalidOfferName},
      {"byte order mark", "\uFEFFa", std::nullopt, 1, 1, E::InvalidOfferName},
      {"tag character", "a\U000E0041", std::nullopt, 1, 1, E::InvalidOfferName},
      {"zero width joiner", "a\u200Db", std::nullopt, 1, 1, std::nullopt},
      {"C1 control", "a\u0085", std::nullopt, 1, 1, E::InvalidOfferName},
      {"tab", "a\tb", std::nullopt, 1, 1, E::InvalidOfferName},
      {"dot", ".", std::nullopt, 1, 1, std::nullopt},
      {"dot dot", "..", std::nullopt, 1, 1, std::nullopt},
      {"slash", "a/b", std::nullopt, 1, 1, std::nullopt},
      {"media with suffix", "a", "application/vnd.example+json", 1, 1, std::nullopt},
      {"media without slash", "a", "text", 1, 1, E::MalformedFrame},
      {"media empty type", "a", "/plain", 1, 1, E::MalformedFrame},
      {"media empty subtype", "a", "text/", 1, 1, E::MalformedFrame},
      {"media second slash", "a", "text/plain/x", 1, 1, E::MalformedFrame},
      {"media with space", "a", "text/pl ain", 1, 1, E::MalformedFrame},
      {"media of 128 bytes", "a", "a/" + std::string(126, 'b'), 1, 1, E::MalformedFrame},
      {"media of 127 bytes", "a", "a/" + std::string(125, 'b'), 1, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    ft::Offer offer{.name = c.file, .media_type = c.media, .size = c.size, .chunk_count = c.count};
    auto frame = encode(offer);
    if (!c.error) {
      ASSERT_TRUE(frame) << c.name << ": " << ft::text(frame.error());
      EXPECT_TRUE(ft::read(*frame)) << c.name;
    } else {
      EXPECT_EQ(frame.error(), *c.error) << c.name;
    }
    std::optional<std::string_view> media;
    if (c.media) media = *c.media;
    auto valid = ft::validate_offer(c.file, media, c.size, c.count);
    EXPECT_EQ(valid ? std::nullopt : std::optional(valid.error()), c.error) << c.name;
  }
}

// Frames the encoder would not write, built by hand.
Bytes frame_with(gen::TransferPayload type, flatbuffers::Offset<void> (*payload)(flatbuffers::FlatBufferBuilder&),
                 std::uint16_t version = 1, Bytes id = Bytes(16, 1)) {
  flatbuffers::FlatBufferBuilder fbb;
  auto p = payload(fbb);
  auto i = fbb.CreateVector(id);
  fbb.Finish(gen::CreateFileTransferMessage(fbb, version, i, type, p), "VLFT");
  return finished(fbb);
}

TEST(FileTransferMessage, ReaderRefusals) {
  using T = gen::TransferPayload;
  auto offer = [](flatbuffers::FlatBufferBuilder& b) { return gen::CreateOffer(b, b.CreateString("a"), 0, 1, 4'096, 1).Union(); };
  auto verdict_3 = [](flatbuffers::FlatBufferBuilder& b) { return gen::CreateVerdict(b, true, 3).Union(); };
  auto verdict_none = [](flatbuffers::FlatBufferBuilder& b) { return gen::CreateVerdict(b, false, 0).Union(); };
  auto ack_9 = [](flatbuffers::FlatBufferBuilder& b) { return gen::CreateAck(b, 0, b.CreateVector(Bytes(9, 0)), 1).Union(); };
  auto ack_window_0 = [](flatbuffers::FlatBufferBuilder& b) { return gen::CreateAck(b, 0, 0, 0).Union(); };
  auto accept_65 = [](flatbuffers::FlatBufferBuilder& b) { return gen::CreateAccept(b, 65).Union(); };
  auto stop_10 = [](flatbuffers::FlatBufferBuilder& b) { return gen::CreateStop(b, 10).Union(); };
  auto refuse_0 = [](flatbuffers::FlatBufferBuilder& b) { return gen::CreateRefuse(b, 0).Union(); };
  auto empty_chunk = [](flatbuffers::FlatBufferBuilder& b) { return gen::CreateChunk(b, 0, b.CreateVector(Bytes{})).Union(); };
  auto short_digest = [](flatbuffers::FlatBufferBuilder& b) { return gen::CreateTransferFinish(b, b.CreateVector(Bytes(31, 0))).Union(); };
  auto empty = [](flatbuffers::FlatBufferBuilder& b) { return gen::CreateOfferReceived(b).Union(); };
  struct Case {
    const char* name;
    Bytes frame;
    E error;
  } cases[] = {
      {"chunk_bytes 4096", frame_with(T::Offer, offer), E::InconsistentOffer},
      {"verdict committed with stop 3", frame_with(T::Verdict, verdict_3), E::MalformedFrame},
      {"verdict not committed without stop", frame_with(T::Verdict, verdict_none), E::MalformedFrame},
      {"ack with 9 bytes", frame_with(T::Ack, ack_9), E::MalformedFrame},
      {"ack window 0", frame_with(T::Ack, ack_window_0), E::MalformedFrame},
      {"accept window 65", frame_with(T::Accept, accept_65), E::MalformedFrame},
      {"stop reason 10", frame_with(T::Stop, stop_10), E::MalformedFrame},
      {"refuse reason 0", frame_with(T::Refuse, refuse_0), E::MalformedFrame},
      {"empty chunk", frame_with(T::Chunk, empty_chunk), E::MalformedFrame},
      {"31-byte digest", frame_with(T::Finish, short_digest), E::MalformedFrame},
      {"payload type 10", frame_with(static_cast<T>(10), empty), E::MalformedFrame},
      {"version 2", frame_with(T::OfferReceived, empty, 2), E::UnsupportedVersion},
      {"version absent", frame_with(T::OfferReceived, empty, 0), E::UnsupportedVersion},
      {"15-byte transfer id", frame_with(T::OfferReceived, empty, 1, Bytes(15, 1)), E::MalformedFrame},
      {"wrong identifier", [] { auto f = frame_with(T::OfferReceived, [](flatbuffers::FlatBufferBuilder& b) { return gen::CreateOfferReceived(b).Union(); }); f[4] = 'X'; return f; }(), E::NotFileTransferFrame},
      {"seven bytes", Bytes{8, 0, 0, 0, 'V', 'L', 'F'}, E::NotFileTransferFrame},
      {"garbage after the identifier", Bytes{0xff, 0xff, 0, 0, 'V', 'L', 'F', 'T'}, E::MalformedFrame},
  };
  for (const auto& c : cases) EXPECT_EQ(ft::read(c.frame).error(), c.error) << c.name;
  EXPECT_TRUE(ft::read(frame_with(T::OfferReceived, empty)));
}

TEST(FileTransferMessage, FrameSizeAndEncoderLimits) {
  auto frame = encode(ft::OfferReceived{}).value();
  frame.resize(50'176);
  EXPECT_TRUE(ft::decode(frame));
  frame.push_back(0);
  frame[4] = 'X';
  EXPECT_EQ(ft::decode(frame).error(), E::FrameTooLarge);
  EXPECT_EQ(encode(ft::Accept{.window = 65}).error(), E::MalformedFrame);
  EXPECT_TRUE(encode(ft::Accept{.window = 0}));  // written; the reader refuses it
  EXPECT_EQ(ft::read(encode(ft::Accept{.window = 0}).value()).error(), E::MalformedFrame);
  EXPECT_EQ(encode(ft::Chunk{.index = 0, .data = {}}).error(), E::MalformedFrame);
  EXPECT_EQ(encode(ft::Chunk{.index = 0, .data = Bytes(49'153, 1)}).error(), E::MalformedFrame);
  EXPECT_EQ(encode(ft::Ack{.next_index = 0, .received_after = Bytes(9, 1), .window = 1}).error(), E::MalformedFrame);
  EXPECT_EQ(encode(ft::Stop{.reason = 9}).error(), E::MalformedFrame);
  // The encoder reuses the caller's builder from scratch.
  flatbuffers::FlatBufferBuilder fbb;
  auto first = ft::encode(fbb, {.transfer_id = kId, .payload = ft::Chunk{.index = 1, .data = Bytes(1'000, 1)}}).value();
  auto second = ft::encode(fbb, {.transfer_id = kId, .payload = ft::OfferReceived{}}).value();
  EXPECT_EQ(second, encode(ft::OfferReceived{}).value());
  EXPECT_EQ(ft::text(E::OfferTooLarge), "offered file exceeds the transfer size limit");
  EXPECT_EQ(ft::text(E::NotFileTransferFrame), "frame is not a file transfer frame");
}

TEST(FileTransferNames, RestrictedNamesAndFormatCharacters) {
  EXPECT_TRUE(ft::is_restricted_name("vnd.ms-excel"));
  EXPECT_TRUE(ft::is_restricted_name("0abc!#$&-^_.+"));
  EXPECT_FALSE(ft::is_restricted_name(""));
  EXPECT_FALSE(ft::is_restricted_name("-abc"));
  EXPECT_FALSE(ft::is_restricted_name("a b"));
  EXPECT_FALSE(ft::is_restricted_name("caf\xc3\xa9"));
  for (char32_t c : {0x00AD, 0x0600, 0x0605, 0x061C, 0x200B, 0x200E, 0x202E, 0x2064, 0x206F, 0xFEFF, 0xFFFB, 0x110BD,
                     0x1343F, 0x1BCA3, 0x1D17A, 0xE0001, 0xE007F})
    EXPECT_TRUE(ft::is_format_char(c)) << std::hex << static_cast<std::uint32_t>(c);
  for (char32_t c : {0x0000, 0x0041, 0x00AC, 0x0606, 0x200C, 0x200D, 0x2065, 0xFFFC, 0x1D17B, 0xE0000, 0xE0080, 0x10FFFF})
    EXPECT_FALSE(ft::is_format_char(c)) << std::hex << static_cast<std::uint32_t>(c);
}

}  // namespace schema_file_transfer_test
