#include "ostrevane_host/web_admin/request_body.h"

#include <gtest/gtest.h>

namespace ostrevane_host::web_admin {
namespace web_admin_request_body_test {

constexpr std::string_view kSyntax = "Failed to parse the request body as JSON: ";
constexpr std::string_view kData = "Failed to deserialize the JSON body into the target type: ";

TEST(LoginBody, ContentTypesThatAreJson) {
  for (std::string_view type : {"application/json", "Application/JSON", "application/json; charset=utf-8",
                                "application/problem+json", " application/json "}) {
    EXPECT_TRUE(json_content_type(type)) << type;
  }
  for (std::string_view type : {"text/plain", "application/jsonx", "application/+json", "json", "application/json\x01",
                                "application/json\xc3\xa9", ""}) {
    EXPECT_FALSE(json_content_type(type)) << type;
  }
  EXPECT_FALSE(json_content_type(std::nullopt));
  auto refused = decode_login("text/plain", R"({"password":"x"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 415u);
  EXPECT_EQ(refused.error().body, "Expected request with `Content-Type: application/json`");
}

TEST(LoginBody, BodiesAndTheirAnswers) {
  const struct {
    std::string_view body;
    unsigned status;  // 0: decoded
    std::string detail;
  } cases[] = {
      {R"({"password":"secret"})", 0, "secret"},
      {" [\"secret\"]\n", 0, "secret"},
      {R"({"password":"a\"b\\c\u00e9\ud83d\ude00"})", 0, "a\"b\\c\xc3\xa9\xf0\x9f\x98\x80"},
      {R"({"password":""})", 0, ""},
      {"", 400, std::string(kSyntax) + "EOF while parsing a value at line 1 column 0"},
      {"{}", 422, std::string(kData) + "missing field `password` at line 1 column 2"},
      {R"({"password":"a","password":"b"})", 422, std::string(kData) + "duplicate field `password` at line 1 column 26"},
      {R"({"user":"a"})", 422, std::string(kData) + "user: unknown field `user`, expected `password` at line 1 column 7"},
      {R"({"password":5})", 422, std::string(kData) + "password: invalid type: integer `5`, expected a string at line 1 column 13"},
      {R"({"password":null})", 422, std::string(kData) + "password: invalid type: null, expected a string at line 1 column 16"},
      {R"({"password":{"deep":1}})", 422, std::string(kData) + "password: invalid type: map, expected a string at line 1 column 12"},
      {"[]", 422, std::string(kData) + "invalid length 0, expected struct Login with 1 element at line 1 column 2"},
      {"true", 422, std::string(kData) + "invalid type: boolean `true`, expected struct Login at line 1 column 4"},
      {R"(["a","b"])", 400, std::string(kSyntax) + "trailing characters at line 1 column 5"},
      {R"({"password":"a"} {})", 400, std::string(kSyntax) + "trailing characters at line 1 column 18"},
      {R"({"password":"a)", 400, std::string(kSyntax) + "EOF while parsing a string at line 1 column 14"},
      {"{\"password\":\"a\nb\"}", 400, std::string(kSyntax) + "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"({"password":"\x"})", 400, std::string(kSyntax) + "invalid escape at line 1 column 15"},
      {R"({"password":"\ud800"})", 400, std::string(kSyntax) + "lone leading surrogate in hex escape at line 1 column 19"},
      {"{\"password\":\"\xff\"}", 400, std::string(kSyntax) + "invalid unicode code point at line 1 column 15"},
      {R"({"password":"a",})", 400, std::string(kSyntax) + "trailing comma at line 1 column 17"},
      {R"({"password" "a"})", 400, std::string(kSyntax) + "expected `:` at line 1 column 13"},
      {R"({password:"a"})", 400, std::string(kSyntax) + "key must be a string at line 1 column 2"},
      {R"({"password":-})", 400, std::string(kSyntax) + "invalid number at line 1 column 13"},
      {R"({"password":"a" "b"})", 400, std::string(kSyntax) + "expected `,` or `}` at line 1 column 17"},
      {std::string_view("{\"password\":\"a\"}\0", 17), 400, std::string(kSyntax) + "trailing characters at line 1 column 17"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_login("application/json", c.body);
    if (c.status == 0) {
      ASSERT_TRUE(decoded) << c.body << ": " << decoded.error().body;
      EXPECT_EQ(decoded->password.text(), c.detail);
    } else {
      ASSERT_FALSE(decoded) << c.body;
      EXPECT_EQ(decoded.error().status, c.status) << c.body;
      EXPECT_EQ(decoded.error().body, c.detail) << c.body;
    }
  }
}

}  // namespace web_admin_request_body_test
}  // namespace ostrevane_host::web_admin
