/*
 * Checks both directions of the exchange with the website: the report a host encodes and the
 * policy it reads back. `read_response` turns JSON text into plain values and judges only their
 * form. `validate` then takes those values with the wall-clock second and a steady-clock time, and
 * yields the set of allowed identities, a deadline and whether the policy is in force. The tests
 * pass both clocks in, so no case waits for time to pass.
 */
#include "mesh_vpn/host_pairing/host_policy.h"

#include <gtest/gtest.h>

#include "relay_lib/crypto/asymmetric/asymmetric.h"

namespace mesh_vpn_host_policy_test {
namespace host_policy = mesh_vpn::host_pairing::host_policy;
namespace asymmetric = relay_lib::crypto::asymmetric;
using namespace std::chrono_literals;

std::string new_identity() { return asymmetric::encode_identity(asymmetric::generate_signing_key().second); }

TEST(HostReport, KeepsItsMemberOrder) {
  auto empty = host_policy::encode_report({"Home", {}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, R"({"display_name":"Home","approved_clients":[]})");
  // "b" is given before "a" and must stay there: clients are written in the order given, not
  // sorted. The quote in the name must come out escaped.
  auto two = host_policy::encode_report({"K\"x", {{"b", "Phone"}, {"a", "Tablet"}}});
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, R"({"display_name":"K\"x","approved_clients":[{"identity":"b","name":"Phone"},)"
                  R"({"identity":"a","name":"Tablet"}]})");
  auto broken = host_policy::encode_report({"Home", {{"a", "\xc3"}}});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().detail(), "cannot encode Ostrevane host report");
}

TEST(HostPolicy, IdentityChecks) {
  std::vector<std::string> many;
  // One more than the limit, so the first 128 make the largest accepted list and the whole vector
  // the smallest refused one.
  for (int i = 0; i < 129; ++i) many.push_back(new_identity());
  auto now = std::chrono::steady_clock::now();
  struct Case {
    const char* name;
    std::vector<std::string> identities;
    const char* error;  // none: accepted
  };
  const std::string one = many[0];
  // An identity carries 32 bytes, which base64 writes as 43 characters, or 44 with the "=". The
  // first 40 characters carry only 30 bytes, too few for a key. Duplicates are found by key and
  // not by text, which is why `one` and `one + "="` collide.
  const Case cases[] = {
      {"128 identities", {many.begin(), many.begin() + 128}, nullptr},
      {"129 identities", many, "Ostrevane host policy exceeds its limits"},
      {"the same text twice", {one, many[1], one}, "Ostrevane host policy contains duplicate identities"},
      {"not an identity", {one, "not-a-key"}, "Ostrevane host policy identity is invalid"},
      {"cut short", {one.substr(0, 40)}, "Ostrevane host policy identity is invalid"},
      // The lenient reading takes several texts of one key: each is the key once more.
      {"padded form of a key", {one, one + "="}, "Ostrevane host policy contains duplicate identities"},
      {"one key in three texts", {one, one + "=", " " + one}, "Ostrevane host policy contains duplicate identities"},
      {"padded and blank-led forms", {many[1], " " + one, one + "="}, "Ostrevane host policy contains duplicate identities"},
      {"a lenient text alone", {" " + one, many[1] + "="}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expiry lies 100 seconds ahead and nothing is pending, so a refusal can come only from
    // the identities.
    auto policy = host_policy::validate({1000, c.identities, false}, 900, now);
    if (!c.error) {
      ASSERT_TRUE(policy) << policy.error().text();
      // An accepted list keeps its full count: no identity is dropped or merged silently.
      EXPECT_EQ(policy->allowed_identities.size(), c.identities.size());
      continue;
    }
    ASSERT_FALSE(policy);
    EXPECT_EQ(policy.error().kind(), mesh_vpn::VpnError::Kind::Security);
    EXPECT_EQ(policy.error().detail(), c.error);
  }
}

// The website may write a key in any form the lenient reading takes; the policy lists it in the
// one form a device's identity is compared in.
TEST(HostPolicy, ListsEachKeyByItsCanonicalText) {
  // Draws keys until one contains "-" or "_". Without either character the standard alphabet would
  // spell the key the same way, and the swap below would test nothing.
  std::string dashed = new_identity();
  while (dashed.find_first_of("-_") == std::string::npos) dashed = new_identity();
  std::string standard = dashed;
  // Turns URL-safe text into the standard alphabet: "-" becomes "+", "_" becomes "/", and other
  // characters stay as they are.
  for (auto& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  const std::string padded = new_identity(), blank_led = new_identity(), plain = new_identity();
  auto policy = host_policy::validate({1000, {padded + "=", " " + blank_led, standard + "=", plain}, false}, 900,
                                      std::chrono::steady_clock::now());
  ASSERT_TRUE(policy) << policy.error().text();
  EXPECT_EQ(policy->allowed_identities, (std::set<std::string>{padded, blank_led, dashed, plain}));
}

TEST(HostPolicy, HeldAtMost85SecondsAndNeverPastItsExpiry) {
  auto now = std::chrono::steady_clock::now();
  struct Case {
    const char* name;
    std::uint64_t expires_at;
    bool pending;
    std::chrono::seconds held;
    bool in_force;
  };
  // With the wall clock at 1000, an expiry of 1120 leaves 120 seconds and is capped at 85, while
  // 1010 leaves 10 and is kept. An expiry of 990 holds for 0 seconds; a plain unsigned subtraction
  // would wrap to a huge span. A pending policy still gets its deadline but is not in force.
  const Case cases[] = {
      {"two minutes ahead", 1120, false, 85s, true},
      {"ten seconds ahead", 1010, false, 10s, true},
      {"expired", 990, false, 0s, false},
      {"expiring now", 1000, false, 0s, false},
      {"pending", 1120, true, 85s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto policy = host_policy::validate({c.expires_at, {new_identity()}, c.pending}, 1000, now);
    ASSERT_TRUE(policy);
    // The deadline is on the steady clock, so later changes to the wall clock do not move it.
    EXPECT_EQ(policy->deadline, now + c.held);
    EXPECT_EQ(policy->pending, c.pending);
    EXPECT_EQ(policy->in_force, c.in_force);
  }
  // Only 10 seconds remain before the steady clock's largest value. The capped 85 seconds would
  // overflow it and must be refused, whereas 5 seconds still fit.
  auto end = std::chrono::steady_clock::time_point::max() - 10s;
  auto far = host_policy::validate({1120, {}, false}, 1000, end);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().detail(), "Ostrevane host policy expiry is invalid");
  EXPECT_TRUE(host_policy::validate({1005, {}, false}, 1000, end)) << "5 s still fit";
}

TEST(HostPolicyResponse, ReadsItsThreeMembersAndSkipsTheRest) {
  // The skipped members hold nesting, a null, an exponent and escapes, so they must be valid JSON
  // even though their values are not used. White space after the object is allowed.
  auto response = host_policy::read_response(
      R"({"note":{"deep":[1,{"x":null}],"n":-1.5e3},"expires_at":18446744073709551615,)"
      R"("allowed_device_identities":["a","b"],"pending_relays":true,"extra":"\u00e9\ud83d\ude00"} )"
      "\t\r\n");
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->expires_at, 18446744073709551615u);
  EXPECT_EQ(response->allowed_device_identities, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(response->pending_relays);
  // The members come in another order and with their lowest values. An expiry of 0 is readable
  // here; the time is judged in `validate`.
  auto empty = host_policy::read_response(R"({"pending_relays":false,"allowed_device_identities":[],"expires_at":0})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->expires_at, 0u);
  EXPECT_FALSE(empty->pending_relays);
}

TEST(HostPolicyResponse, RefusesWhatTheReadingRulesRefuse) {
  // Builds a body that is valid apart from what the caller puts in: `expires` is pasted in as raw
  // JSON, and `tail` lands just before the closing brace.
  auto body = [](std::string expires, std::string tail = "") {
    return R"({"expires_at":)" + expires + R"(,"allowed_device_identities":["a"],"pending_relays":false)" + tail + "}";
  };
  // The outer object counts as one level, so 127 arrays reach 128 and pass, while 128 arrays reach
  // 129 and are refused.
  auto nested = [&body](std::size_t levels) {
    return body("1", R"(,"x":)" + std::string(levels, '[') + std::string(levels, ']'));
  };
  EXPECT_TRUE(host_policy::read_response(nested(127))) << "the object and 127 arrays: 128 levels";
  // Each text breaks one rule. 1.0 and 1e9 are whole numbers but not written as plain integers,
  // and 18446744073709551616 is one above the 64-bit maximum. "Expires_at" counts as an unknown
  // member, which leaves the required one absent. Duplicates are refused inside skipped members
  // too, and after the object only JSON white space may follow, so a form feed fails.
  const std::string cases[] = {
      body("1.0"),
      body("1e9"),
      body("\"123\""),
      body("-1"),
      body("-0"),
      body("18446744073709551616"),
      body("null"),
      body("1", R"(,"expires_at":1)"),  // a member twice, even with the same value
      body("1", R"(,"x":{"a":1,"a":1})"),
      R"({"expires_at":1,"allowed_device_identities":["a"]})",
      R"({"expires_at":1,"allowed_device_identities":"a","pending_relays":false})",
      R"({"expires_at":1,"allowed_device_identities":[1],"pending_relays":false})",
      R"({"expires_at":1,"allowed_device_identities":[null],"pending_relays":false})",
      R"({"expires_at":1,"allowed_device_identities":["a"],"pending_relays":0})",
      R"({"expires_at":1,"allowed_device_identities":["a"],"pending_relays":"false"})",
      R"({"Expires_at":1,"allowed_device_identities":["a"],"pending_relays":false})",
      body("1") + "{}",
      body("1") + " x",
      body("1") + "\f",
      "\xEF\xBB\xBF" + body("1"),
      body("1", ",\"x\":\"a\x01\""),     // an unescaped control character
      body("1", R"(,"x":"\ud800")"),    // half a surrogate pair
      body("1", R"(,"x":"\udc00a")"),
      body("1", ",\"x\":\"\xc3\x28\""),  // not UTF-8
      body("1", ",\"x\":1 // note"),
      nested(128),
      nested(100000),
      body("1").substr(0, 30),
      "[]",
      "\"text\"",
      "",
  };
  for (const auto& text : cases) {
    // The trace is cut to 120 characters because the deepest case is over 200000 characters long.
    SCOPED_TRACE(text.substr(0, 120));
    auto response = host_policy::read_response(text);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind(), mesh_vpn::VpnError::Kind::Security);
    // Every refusal gives the same kind and text, so a caller cannot tell from the error which
    // rule failed.
    EXPECT_EQ(response.error().detail(), "Ostrevane host policy is invalid");
  }
}

}  // namespace mesh_vpn_host_policy_test
