#include "relay_lib/schema/mailbox.h"

#include <gtest/gtest.h>

#include "mailbox_generated.h"
#include "node_announcement_generated.h"
#include "relay_lib/schema/fixtures.h"
#include "relay_lib/schema/node_announcement.h"

namespace schema_mailbox_test {
namespace mailbox = relay_lib::schema::mailbox;
namespace na = relay_lib::schema::node_announcement;
using namespace fixtures;
using MKind = mailbox::MailboxError::Kind;

Bytes message(std::optional<Bytes> id, std::optional<Bytes> payload) {
  flatbuffers::FlatBufferBuilder fbb;
  auto i = id ? fbb.CreateVector(*id) : flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>>();
  auto p = payload ? fbb.CreateVector(*payload) : flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>>();
  fbb.Finish(gen::CreateMailboxMessage(fbb, i, p));
  return finished(fbb);
}

TEST(MailboxMessage, DecodingRules) {
  auto bytes = message(filled(32, 1), filled(9, 2));
  auto ok = mailbox::decode_message(bytes);  // the payload borrows `bytes`
  ASSERT_TRUE(ok);
  EXPECT_EQ(Bytes(ok->message_id.begin(), ok->message_id.end()), filled(32, 1));
  EXPECT_EQ(Bytes(ok->payload.begin(), ok->payload.end()), filled(9, 2));
  auto empty = message(filled(32, 1), Bytes{});
  EXPECT_TRUE(mailbox::decode_message(empty)->payload.empty());
  EXPECT_EQ(mailbox::decode_message(message(filled(31, 1), Bytes{1})).error().text(), "corrupt mailbox metadata: mailbox message id");
  EXPECT_EQ(mailbox::decode_message(message(std::nullopt, Bytes{1})).error().text(), "corrupt mailbox metadata: mailbox message id");
  EXPECT_EQ(mailbox::decode_message(message(filled(32, 1), std::nullopt)).error().text(),
            "corrupt mailbox metadata: mailbox delivery payload");
  auto garbage = mailbox::decode_message(Bytes{1, 2, 3});
  EXPECT_EQ(garbage.error().kind, MKind::InvalidFlatBuffer);
  EXPECT_TRUE(garbage.error().text().starts_with("invalid mailbox FlatBuffer: "));
}

TEST(MailboxAck, CarriesTheMessageId) {
  std::array<std::uint8_t, 32> id{};
  id[3] = 0x5a;
  auto ack = mailbox::encode_ack(id);
  auto* t = flatbuffers::GetRoot<gen::MailboxAck>(ack.data());
  EXPECT_EQ(Bytes(t->message_id()->begin(), t->message_id()->end()), Bytes(id.begin(), id.end()));
}

TEST(MailboxError, DisplayTexts) {
  using E = mailbox::MailboxError;
  EXPECT_EQ((E{.kind = MKind::QuotaExceeded, .size = 70'000, .quota = 65'536}).text(),
            "mailbox message size 70000 exceeds identity quota 65536");
  EXPECT_EQ((E{.kind = MKind::Database, .detail = "disk full"}).text(), "mailbox database error: disk full");
  EXPECT_EQ((E{.kind = MKind::Transaction, .detail = "busy"}).text(), "mailbox transaction error: busy");
  EXPECT_EQ((E{.kind = MKind::InvalidIdentityPublicKey}).text(), "invalid mailbox identity public key");
  EXPECT_EQ((E{.kind = MKind::InvalidLimits}).text(), "invalid mailbox limits");
  EXPECT_EQ((E{.kind = MKind::InvalidRetention}).text(), "invalid mailbox message retention");
  EXPECT_EQ((E{.kind = MKind::IdentityNotRegistered}).text(), "identity has not registered with this relay");
  EXPECT_EQ((E{.kind = MKind::ClockBeforeEpoch}).text(), "system clock is before the Unix epoch");
}

struct AnnouncementSpec {
  std::optional<std::string> pub_key{};
  std::optional<std::uint8_t> node_type{};
  std::optional<std::string> address{};
  std::optional<std::string> home_relay{};
  std::optional<Bytes> event_id{};
};

Bytes announcement(const AnnouncementSpec& s) {
  flatbuffers::FlatBufferBuilder fbb;
  auto str = [&](const std::optional<std::string>& v) { return v ? fbb.CreateString(*v) : flatbuffers::Offset<flatbuffers::String>(); };
  auto k = str(s.pub_key), a = str(s.address), h = str(s.home_relay);
  auto e = s.event_id ? fbb.CreateVector(*s.event_id) : flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>>();
  auto start = fbb.StartTable();
  if (s.pub_key) fbb.AddOffset(gen::NodeAnnouncement::VT_PUB_KEY, k);
  if (s.address) fbb.AddOffset(gen::NodeAnnouncement::VT_ADDRESS, a);
  if (s.home_relay) fbb.AddOffset(gen::NodeAnnouncement::VT_HOME_RELAY, h);
  if (s.event_id) fbb.AddOffset(gen::NodeAnnouncement::VT_EVENT_ID, e);
  if (s.node_type) fbb.AddElement<std::uint8_t>(gen::NodeAnnouncement::VT_NODE_TYPE, *s.node_type, 0xff);
  fbb.Finish(flatbuffers::Offset<gen::NodeAnnouncement>(fbb.EndTable(start)));
  return finished(fbb);
}

TEST(NodeAnnouncement, DecodingRules) {
  std::string key = identity().text, relay = identity().text;
  auto full = na::decode(4, announcement({.pub_key = key, .node_type = 1, .address = "203.0.113.5:443", .home_relay = relay, .event_id = Bytes{1}}));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->pub_key, key);
  EXPECT_EQ(full->node_type, 1);
  EXPECT_EQ(full->address, "203.0.113.5:443");
  EXPECT_EQ(full->home_relay, relay);
  EXPECT_EQ(full->event_kind, 4);
  auto bare = na::decode(1, announcement({.pub_key = key}));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->node_type, 0);
  EXPECT_FALSE(bare->address);
  EXPECT_FALSE(bare->home_relay);
  EXPECT_EQ(na::decode(1, announcement({.pub_key = key, .address = ""}))->address, "");

  struct Case {
    const char* name;
    AnnouncementSpec spec;
    na::Error error;
  } cases[] = {
      {"empty pub_key", {.pub_key = "", .home_relay = relay}, na::Error::InvalidIdentity},
      {"no pub_key", {.address = "x"}, na::Error::InvalidIdentity},
      {"pub_key not an identity", {.pub_key = "nope"}, na::Error::InvalidIdentity},
      {"node_type 2", {.pub_key = key, .node_type = 2}, na::Error::InvalidIdentity},
      {"empty home_relay", {.pub_key = key, .home_relay = ""}, na::Error::InvalidHomeRelay},
      {"home_relay not an identity", {.pub_key = key, .home_relay = "relay"}, na::Error::InvalidHomeRelay},
  };
  for (const auto& c : cases) EXPECT_EQ(na::decode(0, announcement(c.spec)).error(), c.error) << c.name;
  EXPECT_EQ(na::decode(0, Bytes{1, 2, 3}).error(), na::Error::Malformed);
  auto cut = announcement({.pub_key = key});
  cut.resize(cut.size() - 8);
  EXPECT_EQ(na::decode(0, cut).error(), na::Error::Malformed);
}

}  // namespace schema_mailbox_test
