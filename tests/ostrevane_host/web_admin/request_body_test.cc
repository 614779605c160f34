/*
 * Feeds raw content types, bodies and query strings to the decoders of the administration's
 * requests and compares the status and full text of each refusal. A body passes the content type
 * check (415), then the length check (413), then decoding, where broken JSON gives 400 and a value
 * that does not fit the target type gives 422. The larger tests are tables whose rows hold an
 * input and its exact answer, with an empty answer meaning that it decoded. Separate tests look at
 * the decoded values, the password change that is buffered before its members are checked, the
 * nesting bound and the query parser.
 */
#include "ostrevane_host/web_admin/request_body.h"

#include <chrono>

#include <gtest/gtest.h>

namespace ostrevane_host::web_admin {
namespace web_admin_request_body_test {

// The three openings tell the kinds of refusal apart: this one goes with 400, the next with 422,
// and the query one with 400 again. They are compared in full, so a changed wording breaks many
// rows at once.
constexpr std::string_view kSyntax = "Failed to parse the request body as JSON: ";
constexpr std::string_view kData = "Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view kQuery = "Failed to deserialize query string: ";

std::string syntax(std::string_view detail) { return std::string(kSyntax) + std::string(detail); }
std::string data(std::string_view detail) { return std::string(kData) + std::string(detail); }

// The body's answer: "" when it decodes, else the status and the text.
template <typename T>
std::string answer(std::string_view body, std::string_view type = "application/json") {
  // A refusal starts with its status number, so the empty string cannot be confused with one.
  auto decoded = decode_json_body<T>(type, body);
  if (decoded) return "";
  return std::to_string(decoded.error().status) + " " + decoded.error().body;
}

TEST(RequestBody, ContentTypesThatAreJson) {
  // Accepted are any letter case, parameters after a semicolon, a +json suffix and blanks around
  // the value.
  for (std::string_view type : {"application/json", "Application/JSON", "application/json; charset=utf-8",
                                "application/problem+json", " application/json "}) {
    EXPECT_TRUE(json_content_type(type)) << type;
  }
  // A suffix needs a name before its plus sign, and neither a longer subtype nor a stray control
  // or non-ASCII byte is tolerated.
  for (std::string_view type : {"text/plain", "application/jsonx", "application/+json", "json", "application/json\x01",
                                "application/json\xc3\xa9", ""}) {
    EXPECT_FALSE(json_content_type(type)) << type;
  }
  EXPECT_FALSE(json_content_type(std::nullopt));
  const std::string unsupported = "415 Expected request with `Content-Type: application/json`";
  // The body is valid for Login, so the content type is the one possible cause of the refusal.
  EXPECT_EQ(answer<Login>(R"({"password":"x"})", "text/plain"), unsupported);
  EXPECT_EQ(decode_json_body<Login>(std::nullopt, R"({"password":"x"})").error().status, 415u);
  // The content type is judged before the length, also for a body that was never read.
  EXPECT_EQ(oversized_body("text/plain").status, 415u);
  // With a JSON type the same function goes on to the length answer, which matches the text that
  // decoding gives for a body over the limit.
  EXPECT_EQ(oversized_body("application/json"),
            (BodyRejection{413, "Failed to buffer the request body: length limit exceeded"}));
}

TEST(RequestBody, TheLimitIsFourThousandNinetySixBytes) {
  std::string body = R"({"password":"x"})";
  // The object takes 16 bytes and 4080 blanks fill it up to the limit. Blanks after a value are
  // legal JSON, so length is all that changes between the two checks.
  body.resize(4096, ' ');
  EXPECT_EQ(answer<Login>(body), "");
  body.push_back(' ');
  EXPECT_EQ(answer<Login>(body), "413 Failed to buffer the request body: length limit exceeded");
  // The same 4097 bytes under a wrong type give 415, which fixes the order of the two checks.
  EXPECT_EQ(answer<Login>(body, "text/plain").substr(0, 3), "415");
}

TEST(RequestBody, LoginBodiesAndTheirAnswers) {
  const struct {
    // Rows holding a NUL byte pass their length explicitly, because a view built from the bare
    // literal would end at the NUL. The 17 are the 16 bytes of the object and the NUL itself.
    std::string_view body;
    // Members are judged as they are read: with a null password followed by a second one, the null
    // is reported at column 16 before the duplicate key is reached. In the array form a missing
    // element is a 422, while a surplus one is a syntax failure with 400.
    std::string expected;  // "" and the password: decoded
    // The default lets the refused rows leave the password out; it is compared only after a
    // successful decode.
    std::string password = {};
  } cases[] = {
      {R"({"password":"secret"})", "", "secret"},
      {" [\"secret\"]\n", "", "secret"},
      {R"({"password":"a\"b\\c\u00e9\ud83d\ude00"})", "", "a\"b\\c\xc3\xa9\xf0\x9f\x98\x80"},
      {R"({"password":""})", "", ""},
      {"", "400 " + syntax("EOF while parsing a value at line 1 column 0")},
      {"  \n ", "400 " + syntax("EOF while parsing a value at line 2 column 1")},
      {"{}", "422 " + data("missing field `password` at line 1 column 2")},
      {R"({"password":"a","password":"b"})", "422 " + data("duplicate field `password` at line 1 column 26")},
      {R"({"password":null,"password":"b"})", "422 " + data("password: invalid type: null, expected a string at line 1 column 16")},
      {R"({"user":"a"})", "422 " + data("user: unknown field `user`, expected `password` at line 1 column 7")},
      {R"({"password":5})", "422 " + data("password: invalid type: integer `5`, expected a string at line 1 column 13")},
      {R"({"password":-1.5e3})", "422 " + data("password: invalid type: floating point `-1.5e3`, expected a string at line 1 column 18")},
      {R"({"password":null})", "422 " + data("password: invalid type: null, expected a string at line 1 column 16")},
      {R"({"password":{"deep":1}})", "422 " + data("password: invalid type: map, expected a string at line 1 column 13")},
      {"[]", "422 " + data("invalid length 0, expected struct Login with 1 element at line 1 column 2")},
      {"true", "422 " + data("invalid type: boolean `true`, expected struct Login at line 1 column 4")},
      {R"("secret")", "422 " + data("invalid type: string \"secret\", expected struct Login at line 1 column 8")},
      {R"(["a","b"])", "400 " + syntax("trailing characters at line 1 column 8")},
      {R"({"password":"a"} {})", "400 " + syntax("trailing characters at line 1 column 18")},
      {"{\"password\":\"a\"}\n", "", "a"},
      {R"({"password":"a)", "400 " + syntax("EOF while parsing a string at line 1 column 14")},
      {R"({"password":"a")", "400 " + syntax("EOF while parsing an object at line 1 column 15")},
      {R"({"password":)", "400 " + syntax("EOF while parsing a value at line 1 column 12")},
      {"[", "400 " + syntax("EOF while parsing a list at line 1 column 1")},
      {"{\"password\":\"a\nb\"}", "400 " + syntax("control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0")},
      {R"({"password":"\x"})", "400 " + syntax("invalid escape at line 1 column 15")},
      {R"({"password":"\ud800"})", "400 " + syntax("lone leading surrogate in hex escape at line 1 column 20")},
      {"{\"password\":\"\xff\"}", "400 " + syntax("invalid unicode code point at line 1 column 14")},
      {R"({"password":"a",})", "400 " + syntax("trailing comma at line 1 column 17")},
      {R"({"password" "a"})", "400 " + syntax("expected `:` at line 1 column 15")},
      {R"({password:"a"})", "400 " + syntax("key must be a string at line 1 column 2")},
      {R"({"password":-})", "400 " + syntax("invalid number at line 1 column 14")},
      {R"({"password":tru})", "400 " + syntax("expected ident at line 1 column 16")},
      {R"({"password":"a" "b"})", "400 " + syntax("expected `,` or `}` at line 1 column 19")},
      {std::string_view("{\"password\":\"a\"}\0", 17), "400 " + syntax("trailing characters at line 1 column 17")},
      {std::string_view("{\"password\":\"a\"} \0 ", 19), "400 " + syntax("trailing characters at line 1 column 18")},
  };
  for (const auto& c : cases) {
    // Decoded here rather than through answer(), because the password itself is needed below.
    auto decoded = decode_json_body<Login>("application/json", c.body);
    EXPECT_EQ(decoded ? "" : std::to_string(decoded.error().status) + " " + decoded.error().body, c.expected) << c.body;
    if (decoded) {
      EXPECT_EQ(decoded->password.text(), c.password) << c.body;
    }
  }
}

TEST(RequestBody, TheOtherBodyTypesAndTheirEdgeCases) {
  // Each row: which type, the body, and its answer ("" decodes).
  const struct {
    // A tag that the chain of ifs below maps to a C++ type, since a table row cannot carry a
    // template argument.
    std::string_view type;
    std::string_view body;
    std::string expected;
  } cases[] = {
      {"dns", R"({"dns_servers":[]})", ""},
      {"dns", R"({"dns_servers":["192.0.2.1","2001:db8::1"]})", ""},
      {"dns", R"({"dns_servers":["192.0.2.1","dns.example"]})",
       "422 " + data("dns_servers[1]: invalid IP address syntax at line 1 column 41")},
      {"dns", R"({"dns_servers":["[2001:db8::1]"]})", "422 " + data("dns_servers[0]: invalid IP address syntax at line 1 column 31")},
      {"dns", R"({"dns_servers":["fe80::1%eth0"]})", "422 " + data("dns_servers[0]: invalid IP address syntax at line 1 column 30")},
      {"dns", R"({"dns_servers":["192.0.2.1:53"]})", "422 " + data("dns_servers[0]: invalid IP address syntax at line 1 column 30")},
      {"dns", R"({"dns_servers":[53]})", "422 " + data("dns_servers[0]: invalid type: integer `53`, expected IP address at line 1 column 18")},
      {"dns", R"({"dns_servers":"192.0.2.1"})", "422 " + data("dns_servers: invalid type: string \"192.0.2.1\", expected a sequence at line 1 column 26")},
      {"dns", R"({"dns_servers":null})", "422 " + data("dns_servers: invalid type: null, expected a sequence at line 1 column 19")},
      {"dns", R"([["192.0.2.1"]])", ""},
      {"access", R"({"host_access":"internet"})", ""},
      {"access", R"({"host_access":"INTERNET"})",
       "422 " + data("host_access: unknown variant `INTERNET`, expected `lan_only` or `internet` at line 1 column 25")},
      {"access", R"({"host_access":5})", "400 " + syntax("expected value at line 1 column 16")},
      {"access", R"({"host_access":null})", "400 " + syntax("expected value at line 1 column 19")},
      {"access", R"({"host_access":["internet"]})", "400 " + syntax("expected value at line 1 column 16")},
      {"access", R"({"host_access":{"internet":null}})", ""},
      {"access", R"({"host_access":{"Internet":null}})",
       "422 " + data("host_access: unknown variant `Internet`, expected `lan_only` or `internet` at line 1 column 26")},
      {"access", R"({"host_access":{"internet":1}})", "422 " + data("host_access: invalid type: integer `1`, expected unit at line 1 column 28")},
      {"access", R"(["lan_only"])", ""},
      {"file-sharing", R"({"enabled":"true"})", "422 " + data("enabled: invalid type: string \"true\", expected a boolean at line 1 column 17")},
      {"file-sharing", R"({"enabled":false})", ""},
      {"home-network", "{}", ""},
      {"home-network", R"({"interface":null})", ""},
      {"home-network", R"({"interface":"eth0"})", ""},
      {"home-network", R"({"interface":null,"interface":"eth0"})", "422 " + data("duplicate field `interface` at line 1 column 29")},
      {"home-network", R"({"networks":[]})", "422 " + data("networks: unknown field `networks`, expected `interface` at line 1 column 11")},
      {"home-network", "[null]", ""},
      {"network", R"({"enabled":false})", ""},
      {"network", R"({"enabled":true,"address":"","allowed_network":""})",
       "422 " + data("address: invalid IPv4 address syntax at line 1 column 28")},
      {"network", R"({"enabled":true,"address":"192.168.1.20","allowed_network":"192.168.1.20/24"})", ""},
      {"network", R"({"enabled":true,"address":"192.168.1.20","allowed_network":"192.168.1.0/33"})",
       "422 " + data("allowed_network: invalid IP address syntax at line 1 column 75")},
      {"network", R"({"address":"192.168.1.20"})", "422 " + data("missing field `enabled` at line 1 column 26")},
      {"network", "[true]", "422 " + data("invalid length 1, expected struct Settings with 3 elements at line 1 column 6")},
      {"network", R"([false,null,null])", ""},
      {"network", R"({"enabled":true,"x":1})",
       "422 " + data("x: unknown field `x`, expected one of `enabled`, `address`, `allowed_network` at line 1 column 19")},
      {"decision", R"({"pair_id":"ab"})", ""},
      {"decision", R"({"pair_id":"ab","reject":"yes"})", "422 " + data("reject: invalid type: string \"yes\", expected a boolean at line 1 column 30")},
      {"decision", R"(["ab",null])", "422 " + data("invalid length 2, expected struct Decision with 3 elements at line 1 column 11")},
      {"firewall", R"({"action":"allow"})", ""},
      {"firewall", R"({"action":"deny"})", "422 " + data("action: unknown variant `deny`, expected `allow` or `remove` at line 1 column 16")},
      {"setup", R"({"token":"t"})", ""},
      {"setup", R"({"password":"p"})", "422 " + data("missing field `token` at line 1 column 16")},
      {"cancel", R"({"invitation_id":7})", "422 " + data("invitation_id: invalid type: integer `7`, expected a string at line 1 column 18")},
      {"rename", R"({"name":"Den"})", ""},
  };
  for (const auto& c : cases) {
    // A new tag needs its own line below. With no match the string stays empty, and empty means
    // "decoded".
    std::string got;
    // The path in the message names the failing element, counted from 0: the second server of a
    // list is dns_servers[1], and its column is where that string ends. Addresses with brackets, a
    // zone or a port are refused.
    if (c.type == "dns") got = answer<DnsRequest>(c.body);
    // The choice is a variant name, as a string or as an object with that name as key and null as
    // value. An unknown or wrongly cased name is a 422, but a number, null or array in its place
    // counts as a syntax failure with 400.
    if (c.type == "access") got = answer<host_access::Choice>(c.body);
    if (c.type == "file-sharing") got = answer<file_sharing::Choice>(c.body);
    // The interface may be missing or null. A null still counts as given, so a second key is a
    // duplicate, reported at the end of that key in column 29.
    if (c.type == "home-network") got = answer<home_network::Choice>(c.body);
    // An object may leave out address and allowed_network but not enabled. The array form has no
    // names to go by, so it needs three elements: [true] is refused and [false,null,null] decodes.
    // An empty address is not treated as absent.
    if (c.type == "network") got = answer<network::Settings>(c.body);
    // The same difference between the forms applies: {"pair_id":"ab"} decodes, while ["ab",null]
    // is one element short.
    if (c.type == "decision") got = answer<Decision>(c.body);
    if (c.type == "firewall") got = answer<FirewallRequest>(c.body);
    // A setup without a password decodes, but one without a token does not; the missing field is
    // noticed at the closing brace.
    if (c.type == "setup") got = answer<SetupRequest>(c.body);
    if (c.type == "cancel") got = answer<Cancellation>(c.body);
    if (c.type == "rename") got = answer<Rename>(c.body);
    EXPECT_EQ(got, c.expected) << c.type << " " << c.body;
  }
}

TEST(RequestBody, DecodedValuesKeepWhatWasWritten) {
  // The IPv6 address is put first so that any sorting or grouping by family would show in the
  // checks below.
  auto dns = decode_json_body<DnsRequest>("application/json", R"({"dns_servers":["2001:db8::1","192.0.2.1"]})");
  ASSERT_TRUE(dns);
  ASSERT_EQ(dns->dns_servers.size(), 2u);
  EXPECT_EQ(dns->dns_servers[0].to_string(), "2001:db8::1");
  EXPECT_EQ(dns->dns_servers[1].to_string(), "192.0.2.1");
  // The object form of the variant has to give the same value as the plain string would.
  auto access = decode_json_body<host_access::Choice>("application/json", R"({"host_access":{"internet":null}})");
  ASSERT_TRUE(access);
  EXPECT_EQ(access->host_access, mesh_vpn::config::HostAccessMode::Internet);
  // In the array form the position decides: enabled, address, then allowed_network.
  auto lan = decode_json_body<network::Settings>("application/json", R"([true,"192.168.1.20","192.168.1.20/24"])");
  ASSERT_TRUE(lan);
  ASSERT_TRUE(lan->allowed_network);
  EXPECT_EQ(lan->allowed_network->to_string(), "192.168.1.20/24") << "host bits are left as written";
  // The required member comes last here, so its place in the object must not matter, and a null
  // digest must read as absent.
  auto decision = decode_json_body<Decision>("application/json", R"({"reject":true,"digest":null,"pair_id":"ab"})");
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->pair_id, "ab");
  EXPECT_FALSE(decision->digest);
  EXPECT_EQ(decision->reject, true);
  // The null in second place is the password, which then has no value at all rather than an empty
  // one.
  auto setup = decode_json_body<SetupRequest>("application/json", R"(["t",null])");
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->token.text(), "t");
  EXPECT_FALSE(setup->password);
}

// The object is read whole and the action then decides how the other members are judged. That is
// why errors about the password or an unknown member carry no line and column, whereas errors
// about the action do: in {"action":"Set"} the bad value ends at column 15.
TEST(RequestBody, ThePasswordAccessChangeIsReadWholeThenChecked) {
  const struct {
    // In the array form the first element is the action and the rest are counted without it, so
    // ["set"] is reported as length 0. A clear ignores whatever follows, including numbers and
    // nested arrays.
    std::string_view body;
    std::string expected;  // "set:<password>" or "clear", else the answer
  } cases[] = {
      {R"({"action":"set","password":"pw"})", "set:pw"},
      {R"({"password":"pw","action":"set"})", "set:pw"},
      {R"({"action":"clear","password":"pw"})", "clear"},
      {R"(["set","pw"])", "set:pw"},
      {R"(["clear",1,[2]])", "clear"},
      {R"({"action":"set"})", "422 " + data("missing field `password`")},
      {R"({"action":"set","password":"pw","x":1})", "422 " + data("unknown field `x`, expected `password`")},
      {R"({"action":"set","password":"a","password":"b"})", "422 " + data("duplicate field `password`")},
      {R"({"action":"set","password":5})", "422 " + data("invalid type: integer `5`, expected a string")},
      {R"(["set"])", "422 " + data("invalid length 0, expected struct variant AccessPasswordChange::Set with 1 element")},
      {R"({"action":"Set"})", "422 " + data("action: unknown variant `Set`, expected `set` or `clear` at line 1 column 15")},
      {R"({"action":1})", "422 " + data("action: invalid type: integer `1`, expected variant identifier at line 1 column 11")},
      {R"({"action":"set","action":"set"})", "422 " + data("duplicate field `action` at line 1 column 24")},
      {R"({"password":"pw"})", "422 " + data("missing field `action` at line 1 column 17")},
      {"[]", "422 " + data("missing field `action` at line 1 column 2")},
      {"true", "422 " + data("invalid type: boolean `true`, expected internally tagged enum AccessPasswordChange at line 1 column 4")},
      // A syntax failure anywhere comes before the check of the members.
      {R"({"action":"set","x":1,)", "400 " + syntax("EOF while parsing an object at line 1 column 22")},
      {R"({"action":"set","x":[1,})", "400 " + syntax("expected value at line 1 column 24")},
  };
  for (const auto& c : cases) {
    auto decoded = decode_json_body<AccessPasswordChange>("application/json", c.body);
    std::string got;
    if (!decoded) {
      got = std::to_string(decoded.error().status) + " " + decoded.error().body;
    } else if (decoded->action == AccessPasswordChange::Action::Clear) {
      // A clear that kept the submitted password would give this longer text and fail its row.
      got = decoded->password ? "clear with a password" : "clear";
    } else {
      // The placeholder avoids reading an absent password and matches no expected text.
      got = "set:" + std::string(decoded->password ? decoded->password->text() : "(none)");
    }
    EXPECT_EQ(got, c.expected) << c.body;
  }
}

// Nesting is bounded at 128 levels; deeper input stops there, however deep it goes.
TEST(RequestBody, NestingStopsAtOneHundredTwentyEightLevels) {
  // The outer object is the first level, so depth - 1 brackets bring the value to the wanted
  // depth.
  auto nested = [](std::size_t depth) {
    return R"({"action":"clear","x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  // The member x is unknown, but a clear ignores it, so nesting is the only thing this body tests.
  EXPECT_EQ(answer<AccessPasswordChange>(nested(128)), "");
  // The text before the brackets is 22 bytes long. The 128th bracket opens level 129 and sits at
  // column 22 + 128 = 150, where reading stops.
  EXPECT_EQ(answer<AccessPasswordChange>(nested(129)), "400 " + syntax("recursion limit exceeded at line 1 column 150"));
  // The clock runs over the deep inputs below, so work that grew out of hand with the depth would
  // show.
  const auto start = std::chrono::steady_clock::now();
  // These 2000 brackets are never closed, yet the answer is the same as above: the bound is hit at
  // column 150, long before the end of the input could be noticed.
  EXPECT_EQ(answer<AccessPasswordChange>(R"({"action":"clear","x":)" + std::string(2000, '[')),
            "400 " + syntax("recursion limit exceeded at line 1 column 150"));
  // The tag comes first in the array form, and is judged as it is read.
  EXPECT_EQ(answer<AccessPasswordChange>(std::string(2000, '[')),
            "422 " + data("action: invalid type: sequence, expected variant identifier at line 1 column 2"));
  // A structure stops sooner still: the first nested array is already the wrong type.
  EXPECT_EQ(answer<Login>(std::string(2000, '[')),
            "422 " + data("password: invalid type: sequence, expected a string at line 1 column 2"));
  // The first bracket stands for the structure and the second for the server list, so the third,
  // at column 3, is where an address was due.
  EXPECT_EQ(answer<DnsRequest>(std::string(2000, '[')),
            "422 " + data("dns_servers[0]: invalid type: sequence, expected IP address at line 1 column 3"));
  // Five seconds is a loose ceiling meant for runaway work, not a measure of speed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(RequestBody, Queries) {
  // Takes the whole request target, path included, and shows an absent revision as "none" to keep
  // it apart from a number.
  auto revision = [](std::string_view target) -> std::string {
    auto q = decode_query<PairingQuery>(target);
    if (!q) return std::to_string(q.error().status) + " " + q.error().body;
    return q->revision ? std::to_string(*q->revision) : "none";
  };
  const std::string refused = "400 " + std::string(kQuery);
  // No question mark and a question mark with nothing after it both mean an empty query.
  EXPECT_EQ(revision("/api/devices/pairing"), "none");
  EXPECT_EQ(revision("/api/devices/pairing?"), "none");
  // %2B decodes to a plus sign, which the number parser accepts in front of digits. The bare plus
  // in the next check has become a blank before the parser sees it.
  EXPECT_EQ(revision("/api/devices/pairing?revision=%2B7"), "7");
  EXPECT_EQ(revision("/api/devices/pairing?revision=+7"), refused + "invalid digit found in string") << "+ is a blank";
  // The largest unsigned 64-bit value, 2^64 - 1; the next check is one higher and must be refused
  // rather than wrap to 0.
  EXPECT_EQ(revision("/api/devices/pairing?revision=18446744073709551615"), "18446744073709551615");
  EXPECT_EQ(revision("/api/devices/pairing?revision=18446744073709551616"), refused + "number too large to fit in target type");
  EXPECT_EQ(revision("/api/devices/pairing?revision="), refused + "cannot parse integer from empty string");
  EXPECT_EQ(revision("/api/devices/pairing?revision=-1"), refused + "invalid digit found in string");
  // A lone plus sign is an invalid digit, unlike an empty value, which has a message of its own.
  EXPECT_EQ(revision("/api/devices/pairing?revision=%2B"), refused + "invalid digit found in string");
  EXPECT_EQ(revision("/api/devices/pairing?revision=1&revision=2"), refused + "duplicate field `revision`");
  EXPECT_EQ(revision("/api/devices/pairing?since=1"), refused + "unknown field `since`, expected `revision`");

  // The brackets make an empty nonce visible as [], distinct from a refusal.
  auto nonce = [](std::string_view target) -> std::string {
    auto q = decode_query<LauncherQuery>(target);
    if (!q) return std::to_string(q.error().status) + " " + q.error().body;
    return "[" + q->nonce + "]";
  };
  // Unlike the revision, the nonce is required.
  EXPECT_EQ(nonce("/api/launcher"), refused + "missing field `nonce`");
  // The plus becomes a blank and %21 an exclamation mark, %zz is no valid escape and stays as
  // written, and the trailing & adds no further field.
  EXPECT_EQ(nonce("/api/launcher?nonce=a+b%21%zz&"), "[a b!%zz]");
  // A name without an equals sign counts as present with an empty value, so this is not the
  // missing-field case.
  EXPECT_EQ(nonce("/api/launcher?nonce"), "[]");
  // The repeat is refused even though both values agree, so the check looks at the name alone.
  EXPECT_EQ(nonce("/api/launcher?nonce=1&nonce=1"), refused + "duplicate field `nonce`");
  // An unknown name is refused even without a value and after a valid nonce.
  EXPECT_EQ(nonce("/api/launcher?nonce=1&x"), refused + "unknown field `x`, expected `nonce`");
}

}  // namespace web_admin_request_body_test
}  // namespace ostrevane_host::web_admin
