// The signal stream retention state: the input checks, the capacity of every level, the
// replacement of an alias's oldest payload and what unregistering gives back.
#include "vantor_client_lib/network/stream_state.h"

#include <gtest/gtest.h>

namespace network_stream_state_test {

namespace network = vantor_client_lib::network;
using Kind = network::StreamStateError::Kind;
using network::StreamUsage;

std::vector<std::uint8_t> bytes(std::size_t n) { return std::vector<std::uint8_t>(n, 0x5A); }

std::string error_of(const network::StreamState::Result& r) { return r ? "ok" : std::string(r.error().text()); }

TEST(StreamState, InputChecks) {
  network::StreamState s;
  ASSERT_TRUE(s.register_recipient("me"));
  const std::string invalid = "Invalid stream identity or alias";
  EXPECT_EQ(error_of(s.register_recipient("")), invalid);
  EXPECT_EQ(error_of(s.register_recipient(std::string(256, 'r'))), invalid);
  EXPECT_EQ(error_of(s.retain("me", "sender", std::string(256, 'a'), bytes(1))), invalid);
  EXPECT_EQ(error_of(s.retain("me", "", "a", bytes(1))), invalid);
  EXPECT_EQ(error_of(s.retain("me", std::string(256, 's'), "a", bytes(1))), invalid);
  EXPECT_EQ(error_of(s.retain("me", "sender", "a", bytes(4'194'305))), "Stream retained byte capacity reached");
  EXPECT_EQ(error_of(s.retain("stranger", "sender", "a", bytes(1))), "Stream recipient is not registered");
  EXPECT_EQ(error_of(s.retain("me", std::string(255, 's'), std::string(255, 'a'), bytes(4'194'304 - 255 - 40 - 24))), "ok");
  EXPECT_EQ(s.total(), (StreamUsage{1, 4'194'304}));
  EXPECT_EQ(s.kept("me", "sender"), StreamUsage{});  // refused payloads leave no stream record
}

TEST(StreamState, ChargesOfAliasesSlotsAndPayloads) {
  network::StreamState s;
  ASSERT_TRUE(s.register_recipient("me"));
  ASSERT_TRUE(s.retain("me", "sender", "", bytes(100)));  // "default": 7 + 40, one slot 24, payload 100
  EXPECT_EQ(s.kept("me", "sender"), (StreamUsage{1, 171}));
  ASSERT_TRUE(s.retain("me", "sender", "default", bytes(100)));  // grows to 2 slots: +24
  ASSERT_TRUE(s.retain("me", "sender", "default", bytes(100)));  // grows to 4 slots: +48
  ASSERT_TRUE(s.retain("me", "sender", "default", bytes(100)));  // fits
  EXPECT_EQ(s.kept("me", "sender"), (StreamUsage{1, 171 + 124 + 148 + 100}));
  EXPECT_EQ(s.payloads("me", "sender", ""), 4u);
}

TEST(StreamState, AFullAliasDropsItsOldestAndIsChargedTheDifference) {
  network::StreamState s;
  ASSERT_TRUE(s.register_recipient("me"));
  ASSERT_TRUE(s.retain("me", "sender", "a", bytes(10)));
  for (int i = 1; i < 2'048; ++i) ASSERT_TRUE(s.retain("me", "sender", "a", bytes(1)));
  const auto full = s.kept("me", "sender");
  ASSERT_TRUE(s.retain("me", "sender", "a", bytes(3)));  // the 10-byte one goes
  EXPECT_EQ(s.payloads("me", "sender", "a"), 2'048u);
  EXPECT_EQ(s.kept("me", "sender").bytes, full.bytes - 10 + 3);
  EXPECT_EQ(s.accounted("me"), s.kept("me"));
}

TEST(StreamState, AliasCapacityPerStreamRecipientAndInTotal) {
  network::StreamState s;
  for (int r = 0; r < 5; ++r) ASSERT_TRUE(s.register_recipient("r" + std::to_string(r)));
  const std::string alias_capacity = "Stream alias capacity reached";
  for (int a = 0; a < 16; ++a) ASSERT_TRUE(s.retain("r0", "s0", "a" + std::to_string(a), bytes(1)));
  EXPECT_EQ(error_of(s.retain("r0", "s0", "a16", bytes(1))), alias_capacity);
  EXPECT_EQ(error_of(s.retain("r0", "s0", "a0", bytes(1))), "ok");  // an existing alias still takes payloads
  for (int st = 1; st < 4; ++st)
    for (int a = 0; a < 16; ++a) ASSERT_TRUE(s.retain("r0", "s" + std::to_string(st), "a" + std::to_string(a), bytes(1)));
  EXPECT_EQ(error_of(s.retain("r0", "s4", "a", bytes(1))), alias_capacity);  // the 65th of the recipient
  for (int r = 1; r < 4; ++r)
    for (int st = 0; st < 4; ++st)
      for (int a = 0; a < 16; ++a)
        ASSERT_TRUE(s.retain("r" + std::to_string(r), "s" + std::to_string(st), "a" + std::to_string(a), bytes(1)));
  EXPECT_EQ(s.total().aliases, 256u);
  EXPECT_EQ(error_of(s.retain("r4", "s0", "a", bytes(1))), alias_capacity);  // the 257th
  s.unregister_recipient("r1");
  EXPECT_EQ(s.total().aliases, 192u);
  EXPECT_EQ(error_of(s.retain("r4", "s0", "a", bytes(1))), "ok");
}

TEST(StreamState, ByteCapacityPerRecipientAndInTotal) {
  network::StreamState s;
  for (int r = 0; r < 3; ++r) ASSERT_TRUE(s.register_recipient("r" + std::to_string(r)));
  const std::size_t big = 4'194'304 - 41 - 24;  // a stream identity's whole share with alias "a"
  ASSERT_TRUE(s.retain("r0", "s0", "a", bytes(big)));
  ASSERT_TRUE(s.retain("r0", "s1", "a", bytes(big)));
  EXPECT_EQ(error_of(s.retain("r0", "s2", "a", bytes(1))), "Stream retained byte capacity reached");  // 8 MiB
  ASSERT_TRUE(s.retain("r1", "s0", "a", bytes(big)));
  ASSERT_TRUE(s.retain("r1", "s1", "a", bytes(big)));
  EXPECT_EQ(error_of(s.retain("r2", "s0", "a", bytes(1))), "Stream retained byte capacity reached");  // 16 MiB
  s.unregister_recipient("r0");
  EXPECT_EQ(error_of(s.retain("r2", "s0", "a", bytes(1))), "ok");
  s.close();
  EXPECT_EQ(s.total(), StreamUsage{});
  EXPECT_EQ(error_of(s.retain("r2", "s0", "a", bytes(1))), "Stream recipient is not registered");
}

TEST(StreamState, SixtyFourRecipientsAtMost) {
  network::StreamState s;
  for (int r = 0; r < 64; ++r) ASSERT_TRUE(s.register_recipient("r" + std::to_string(r)));
  EXPECT_EQ(error_of(s.register_recipient("r64")), "Stream identity capacity reached");
  EXPECT_EQ(error_of(s.register_recipient("r7")), "ok");
  ASSERT_TRUE(s.retain("r7", "s", "a", bytes(5)));
  EXPECT_EQ(error_of(s.register_recipient("r7")), "ok");  // changes nothing
  EXPECT_EQ(s.accounted("r7").bytes, 5u + 41 + 24);
}

}  // namespace network_stream_state_test
