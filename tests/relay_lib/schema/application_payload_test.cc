/*
 * Checks how application payloads are decoded, encoded and turned into JSON. A PacketSpec says
 * which DataPacket fields exist, packet() writes just those with a FlatBufferBuilder, and
 * decode_data_packet has to return the matching variant or a fixed error text. The message payload
 * test goes the other way, encoding with the library and reading back through verify_ack_table.
 * The chat message test gives the verifier a whole buffer and then a truncated one.
 */
#include "relay_lib/schema/application_payload.h"

#include <gtest/gtest.h>

#include "application_payload_generated.h"
#include "relay_lib/schema/fixtures.h"

namespace schema_application_payload_test {
namespace ap = relay_lib::schema::application_payload;
using namespace fixtures;
using Signal = ap::CallSignal;

// An empty optional leaves its field out of the table, which differs from writing 0, so a case can
// show what the decoder assumes for an absent field.
struct PacketSpec {
  std::optional<std::uint8_t> packet_type{}, media_type{}, signal_type{}, signal_video{};
  std::optional<Bytes> data{};
};

Bytes packet(const PacketSpec& s) {
  using T = gen::DataPacket;
  flatbuffers::FlatBufferBuilder fbb;
  // Built before StartTable, because FlatBufferBuilder cannot create a vector while a table is
  // open. Without data the null offset is only a placeholder and is not added.
  auto data = s.data ? fbb.CreateVector(*s.data) : flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>>();
  auto start = fbb.StartTable();
  if (s.data) fbb.AddOffset(T::VT_DATA, data);
  // This form of AddElement takes no default, so a 0 would be stored too. Raw bytes also let a
  // case carry a number the decoder must refuse.
  if (s.packet_type) fbb.AddElement<std::uint8_t>(T::VT_PACKET_TYPE, *s.packet_type);
  if (s.media_type) fbb.AddElement<std::uint8_t>(T::VT_MEDIA_TYPE, *s.media_type);
  if (s.signal_type) fbb.AddElement<std::uint8_t>(T::VT_SIGNAL_TYPE, *s.signal_type);
  if (s.signal_video) fbb.AddElement<std::uint8_t>(T::VT_SIGNAL_VIDEO, *s.signal_video);
  fbb.Finish(flatbuffers::Offset<T>(fbb.EndTable(start)));
  return finished(fbb);
}

TEST(DataPacket, Variants) {
  Bytes bytes = {1, 2, 3};
  struct Case {
    const char* name;
    PacketSpec spec;
    ap::DataPacket expected;
  } cases[] = {
      {"no fields", {}, ap::Data{}},
      {"data", {.data = bytes}, ap::Data{bytes}},
      {"media without type", {.packet_type = 1, .data = bytes}, ap::Media{.kind = 0, .bytes = bytes}},
      {"media type 1", {.packet_type = 1, .media_type = 1, .data = bytes}, ap::Media{.kind = 1, .bytes = bytes}},
      {"bare signal", {.packet_type = 2}, Signal{.kind = Signal::Kind::Request, .video = false}},
      {"request with video 5", {.packet_type = 2, .signal_video = 5, .data = bytes}, Signal{.kind = Signal::Kind::Request, .video = true}},
      {"accept", {.packet_type = 2, .signal_type = 1}, Signal{.kind = Signal::Kind::Accept}},
      {"end ignores video", {.packet_type = 2, .signal_type = 3, .signal_video = 1}, Signal{.kind = Signal::Kind::End}},
      {"stream", {.packet_type = 3, .data = bytes}, ap::StreamData{bytes}},
  };
  for (const auto& c : cases) {
    auto r = ap::decode_data_packet(packet(c.spec));
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.name;
  }
  // The refused numbers sit just above the highest ones decoded in the table: media type 1, signal
  // type 3 and packet type 3.
  EXPECT_EQ(ap::decode_data_packet(packet({.packet_type = 1, .media_type = 2})).error(), "Unknown media type");
  EXPECT_EQ(ap::decode_data_packet(packet({.packet_type = 2, .signal_type = 4})).error(), "Unknown signal type");
  EXPECT_EQ(ap::decode_data_packet(packet({.packet_type = 4})).error(), "Unknown packet type");
  EXPECT_TRUE(ap::decode_data_packet(Bytes{}).error().starts_with("FlatBuffer DataPacket error: "));
}

TEST(CallSignal, JsonForms) {
  EXPECT_EQ(ap::to_json({.kind = Signal::Kind::Request, .video = true}), R"({"Request":{"video":true}})");
  EXPECT_EQ(ap::to_json({.kind = Signal::Kind::Request, .video = false}), R"({"Request":{"video":false}})");
  EXPECT_EQ(ap::to_json({.kind = Signal::Kind::Accept}), R"("Accept")");
  EXPECT_EQ(ap::to_json({.kind = Signal::Kind::Reject}), R"("Reject")");
  EXPECT_EQ(ap::to_json({.kind = Signal::Kind::End}), R"("End")");
}

TEST(MessagePayload, BothFormsRoundTrip) {
  const std::string token = "0b5c8a3e-9a4d-4f6e-8f1a-2b3c4d5e6f70";
  auto ack = ap::encode_payload_messages(std::nullopt, false, token);
  auto view = ap::verify_ack_table(ack).value();
  EXPECT_FALSE(view.msg);
  EXPECT_FALSE(view.rack);
  EXPECT_EQ(view.ack, token);
  // view.rack reads false whether the field is absent or stored as 0, so the raw table is asked: a
  // false rack must not be written at all.
  EXPECT_FALSE(flatbuffers::GetRoot<flatbuffers::Table>(ack.data())->CheckField(gen::MessagePayload::VT_RACK));
  Bytes chat = {9, 8, 7};
  auto form = ap::encode_payload_messages(chat, true, token);
  auto chat_view = ap::verify_ack_table(form).value();
  EXPECT_EQ(Bytes(chat_view.msg->begin(), chat_view.msg->end()), chat);
  EXPECT_TRUE(chat_view.rack);
  // Two bytes cannot even hold the four-byte root offset.
  EXPECT_FALSE(ap::verify_ack_table(Bytes{1, 2}));
}

TEST(ChatMessage, DescriptorChecksItsFields) {
  flatbuffers::FlatBufferBuilder fbb;
  fbb.Finish(gen::CreateChatMessage(fbb, fbb.CreateString("id"), fbb.CreateString("me"), fbb.CreateString("hi"), -1, true));
  EXPECT_TRUE(flatbuf::verifier::verify_root(finished(fbb), ap::chat_message_descriptor(), {}));
  auto cut = finished(fbb);
  // The builder fills its buffer from the back, so one of the strings lies last. Each takes 8
  // bytes (4 of length, 2 characters, terminator, 1 of padding), so losing 6 cuts into its length.
  cut.erase(cut.end() - 6, cut.end());
  EXPECT_FALSE(flatbuf::verifier::verify_root(cut, ap::chat_message_descriptor(), {}));
}

}  // namespace schema_application_payload_test
