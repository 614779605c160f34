// Chat message bytes: what the encoding writes (read back by Debian's flatc as an outside reader),
// the timestamp's millisecond form, and the reading rules of the receiving side.
#include "vantor_client_lib/chat.h"

#include <gtest/gtest.h>

#include "support/flatc_json.h"

namespace client_chat_test {

namespace chat = vantor_client_lib::chat;
using namespace std::chrono;
using Bytes = std::vector<std::uint8_t>;

chat::Timestamp at(sys_days day, nanoseconds since_midnight) {
  const auto seconds = duration_cast<std::chrono::seconds>(since_midnight);
  return {.seconds = sys_seconds(day) + seconds, .nanos = static_cast<std::uint32_t>((since_midnight - seconds).count())};
}

TEST(Chat, TimestampsBecomeTheFloorOfTheirMilliseconds) {
  struct Case {
    chat::Timestamp at;
    std::int64_t millis;
  };
  const Case cases[] = {
      {at(sys_days(1970y / January / 1), 0ns), 0},
      {at(sys_days(1969y / December / 31), 23h + 59min + 59s + 500ms), -500},
      {at(sys_days(2000y / January / 1), 123'456'789ns), 946'684'800'123},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chat::to_millis(c.at), c.millis);
    chat::ChatMessage m{.id = "t", .sender = "s", .body = std::string("x"), .timestamp = c.at};
    auto back = chat::decode_chat_message(chat::chat_message_to_bytes(m));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(chat::to_millis(back->timestamp), c.millis);
    EXPECT_EQ(back->timestamp.nanos % 1'000'000, 0u) << "cut to whole milliseconds";
  }
}

TEST(Chat, EncodingAndDecodingAreInverses) {
  const chat::ChatMessage text{.id = std::string(200, 'i'),  // written unchanged; the reader refuses it
                               .sender = "",
                               .body = std::string("hello"),
                               .timestamp = at(sys_days(2024y / March / 5), 1h + 2ms),
                               .is_outgoing = true,
                               .acked = true,
                               .ack_latency = 1234};
  chat::ChatMessage shorter = text;
  shorter.id = "m-1";
  chat::ChatMessage longest = text;
  longest.id = std::string(128, 'i');  // the longest id a reader takes
  const chat::ChatMessage bytes{.id = "m-2", .sender = "peer", .body = Bytes{0, 1, 255}};
  for (const auto& m : {shorter, longest, bytes}) {
    auto back = chat::decode_chat_message(chat::chat_message_to_bytes(m));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, m);
  }
  auto refused = chat::decode_chat_message(chat::chat_message_to_bytes(text));
  EXPECT_EQ(refused.error(), "ChatMessage id length 200 exceeds 128 bytes");
}

TEST(Chat, DefaultScalarsAreLeftOutAndExactlyOneBodyFieldIsWritten) {
  const Bytes plain = chat::chat_message_to_bytes({.id = "m", .sender = "", .body = std::string("hi")});
  EXPECT_EQ(support::flatc_json("application_payload.fbs", plain, {.root_type = "ChatMessage"}),
            "{\n  \"id\": \"m\",\n  \"sender\": \"\",\n  \"content\": \"hi\"\n}\n");
  const Bytes full = chat::chat_message_to_bytes(
      {.id = "m", .sender = "s", .body = Bytes{7}, .timestamp = {.seconds = sys_seconds(5s)}, .is_outgoing = true,
       .acked = true, .ack_latency = 9});
  EXPECT_EQ(support::flatc_json("application_payload.fbs", full, {.root_type = "ChatMessage"}),
            "{\n  \"id\": \"m\",\n  \"sender\": \"s\",\n  \"timestamp_millis\": 5000,\n  \"is_outgoing\": true,\n"
            "  \"acked\": true,\n  \"ack_latency\": 9,\n  \"payload\": [\n    7\n  ]\n}\n");
  auto back = chat::decode_chat_message(plain);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->ack_latency);
  EXPECT_FALSE(back->is_outgoing || back->acked);
}

TEST(Chat, OnlyDatesOfTheYearsMinus32767To32767AreRead) {
  const std::int64_t first = sys_days(year(-32767) / January / 1).time_since_epoch().count() * 86'400'000;
  const std::int64_t last = (sys_days(year(32767) / December / 31).time_since_epoch().count() + 1) * 86'400'000 - 1;
  EXPECT_TRUE(chat::from_millis(first));
  EXPECT_TRUE(chat::from_millis(last));
  EXPECT_FALSE(chat::from_millis(first - 1));
  EXPECT_FALSE(chat::from_millis(last + 1));
  EXPECT_FALSE(chat::from_millis(std::numeric_limits<std::int64_t>::min()));

  chat::ChatMessage far{.id = "m", .sender = "s", .body = std::string()};
  far.timestamp = {.seconds = sys_seconds(std::chrono::seconds((last + 1) / 1000))};
  auto refused = chat::decode_chat_message(chat::chat_message_to_bytes(far));
  EXPECT_EQ(refused.error(), "ChatMessage timestamp out of range: " + std::to_string(last + 1));
  far.id = std::string(129, 'i');  // wrong in both: the timestamp is told
  EXPECT_EQ(chat::decode_chat_message(chat::chat_message_to_bytes(far)).error(),
            "ChatMessage timestamp out of range: " + std::to_string(last + 1));
}

TEST(Chat, BytesThatAreNoChatMessageGiveTheVerifiersText) {
  const Bytes whole = chat::chat_message_to_bytes({.id = "m", .sender = "s", .body = std::string("hello")});
  for (std::size_t cut : {std::size_t{0}, std::size_t{3}, whole.size() - 3}) {
    auto r = chat::decode_chat_message(std::span(whole).first(cut));
    ASSERT_FALSE(r) << cut;
    EXPECT_TRUE(r.error().starts_with("FlatBuffer ChatMessage error: ")) << r.error();
    EXPECT_GT(r.error().size(), std::string_view("FlatBuffer ChatMessage error: ").size()) << "the verifier's own text";
  }
}

}  // namespace client_chat_test
