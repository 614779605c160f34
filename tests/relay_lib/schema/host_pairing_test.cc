#include "relay_lib/schema/host_pairing.h"

#include <gtest/gtest.h>

#include "host_pairing_generated.h"
#include "relay_lib/schema/fixtures.h"

namespace schema_host_pairing_test {
namespace hp = relay_lib::schema::host_pairing;
using namespace fixtures;

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

struct Challenge {
  Identity host = identity();
  std::string name = "Living room";
  std::string pin = "0042";
  std::uint64_t expires = 1'900'000'000;
  std::array<std::uint8_t, 16> registration{1};
  hp::Input input() const {
    return {.host_identity = host.text, .display_name = name, .pin = pin, .registration_id = registration,
            .receipt_digest = {7}, .expires_at = expires};
  }
};

TEST(HostPairingMessage, EncodesAWellFormedChallenge) {
  Challenge c;
  auto frame = hp::encode(c.input());
  ASSERT_TRUE(frame);
  EXPECT_TRUE(hp::has_identifier(*frame));
  auto* m = flatbuffers::GetRoot<gen::HostPairingMessage>(frame->data());
  auto key = c.host.key->identity().bytes();
  EXPECT_EQ(Bytes(m->host_identity()->begin(), m->host_identity()->end()), Bytes(key.begin(), key.end()));
  EXPECT_EQ(m->registration_id()->size(), 16u);
  EXPECT_EQ(m->receipt_digest()->Get(0), 7);
  EXPECT_EQ(m->display_name()->str(), c.name);
  EXPECT_EQ(m->pin()->str(), "0042");
  EXPECT_EQ(m->expires_at(), c.expires);
  c.pin = "";
  auto empty_pin = hp::encode(c.input());
  ASSERT_TRUE(empty_pin);
  ASSERT_NE(flatbuffers::GetRoot<gen::HostPairingMessage>(empty_pin->data())->pin(), nullptr);  // written, empty
  c.host.text += "==";  // lenient identity reading
  EXPECT_TRUE(hp::encode(c.input()));
}

TEST(HostPairingMessage, Rules) {
  struct Case {
    const char* name;
    void (*change)(Challenge&);
    bool ok;
  } cases[] = {
      {"pin of three digits", [](Challenge& c) { c.pin = "123"; }, false},
      {"pin of five digits", [](Challenge& c) { c.pin = "12345"; }, false},
      {"pin with a letter", [](Challenge& c) { c.pin = "12a4"; }, false},
      {"all-zero registration id", [](Challenge& c) { c.registration = {}; }, false},
      {"empty display name", [](Challenge& c) { c.name = ""; }, false},
      {"64 three-byte characters", [](Challenge& c) { c.name = repeat("\xe2\x82\xac", 64); }, true},
      {"65 characters", [](Challenge& c) { c.name = repeat("a", 65); }, false},
      {"C1 control U+0085", [](Challenge& c) { c.name = "a\xc2\x85" "b"; }, false},
      {"DEL", [](Challenge& c) { c.name = "a\x7f"; }, false},
      {"no-break space U+00A0", [](Challenge& c) { c.name = "a\xc2\xa0" "b"; }, true},
      {"not UTF-8", [](Challenge& c) { c.name = "a\xff"; }, false},
      {"expiry 0", [](Challenge& c) { c.expires = 0; }, false},
      {"identity not a key", [](Challenge& c) { c.host.text = "host"; }, false},
  };
  for (const auto& k : cases) {
    Challenge c;
    k.change(c);
    EXPECT_EQ(hp::validate(c.input()), k.ok) << k.name;
    EXPECT_EQ(hp::encode(c.input()).has_value(), k.ok) << k.name;
  }
}

TEST(HostPairingMessage, IdentifierLooksAtBytesFourToSevenOnly) {
  EXPECT_TRUE(hp::has_identifier(Bytes{9, 9, 9, 9, 'V', 'L', 'H', 'P'}));
  EXPECT_FALSE(hp::has_identifier(Bytes{9, 9, 9, 'V', 'L', 'H', 'P'}));
  EXPECT_FALSE(hp::has_identifier(Bytes{0, 0, 0, 0, 'V', 'L', 'H', 'Q'}));
}

}  // namespace schema_host_pairing_test
