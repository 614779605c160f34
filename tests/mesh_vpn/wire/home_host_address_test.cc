/*
 * Encodes a freshly generated identity, decodes the base64 text back to bytes and compares them
 * offset by offset with a hand-written layout, then has the same bytes read as JSON through the
 * schema. A second test alters a good identity in several ways and expects a particular error text
 * for each.
 */
#include "mesh_vpn/wire/home_host_address.h"

#include <gtest/gtest.h>

#include "common/base64.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "support/flatc_json.h"

namespace mesh_vpn {
namespace mesh_vpn_home_host_address_test {

namespace asymmetric = relay_lib::crypto::asymmetric;

// An identity whose text uses both "-" or "_", so that the standard alphabet differs.
std::string identity_with_url_characters() {
  // Keys are random, so it draws until a text has one of the two characters. Without one, the
  // standard-alphabet case below would equal the valid identity and be accepted.
  for (;;) {
    std::string text = asymmetric::generate_signing_key().second.text();
    if (text.find_first_of("-_") != std::string::npos) return text;
  }
}

TEST(HomeHostAddress, EncodesTheEightyByteLayout) {
  std::string identity = identity_with_url_characters();
  auto text = wire::home_host_address::encode(identity);
  ASSERT_TRUE(text) << text.error().text();
  // 80 bytes are 26 groups of three, giving 104 characters, and the last two bytes give 3 more
  // without padding.
  ASSERT_EQ(text->size(), 107u);
  auto frame = common::base64::decode(*text, common::base64::kUrlSafeNoPad);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), 80u);
  // The root offset 20 leads to the table, whose first word, 10, leads back to the vtable at 20 -
  // 10 = 10. The string's length word, 43, ends the 36 bytes.
  std::vector<std::uint8_t> header{20, 0, 0, 0, 'V', 'L', 'H', 'A', 0, 0,
                                   10, 0, 12, 0, 6, 0, 8, 0, 5, 0,   // vtable
                                   10, 0, 0, 0, 0, 1, 1, 0, 4, 0, 0, 0, 43, 0, 0, 0};
  EXPECT_EQ(std::vector<std::uint8_t>(frame->begin(), frame->begin() + 36), header);
  EXPECT_EQ(std::string(frame->begin() + 36, frame->begin() + 79), identity);
  // FlatBuffers ends a string with a zero byte that its length of 43 leaves out.
  EXPECT_EQ((*frame)[79], 0);
  EXPECT_EQ(wire::home_host_address::encode(identity).value(), *text);

  std::string json = support::flatc_json("home_host_address.fbs", *frame);
  EXPECT_NE(json.find("\"host_identity\": \"" + identity + "\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"marker\": 1"), std::string::npos) << json;
}

TEST(HomeHostAddress, RefusesIdentityTextsThatAreNotCanonical) {
  std::string identity = identity_with_url_characters();
  std::string standard = identity;
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {standard, "VPN protocol error: noncanonical pairing identity"},
      {identity + "=", "VPN protocol error: invalid pairing identity"},
      {identity.substr(0, 42), "VPN protocol error: invalid pairing identity"},
      {std::string(43, '!'), "VPN protocol error: invalid pairing identity"},
  };
  for (const Case& c : cases) {
    auto r = wire::home_host_address::encode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

}  // namespace mesh_vpn_home_host_address_test
}  // namespace mesh_vpn
