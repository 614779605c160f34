// The launcher's proof answer and the firewall rule state, read with their own strictness.
#include "ostrevane_host/web_admin/decoded_answers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ostrevane_host::web_admin {
namespace web_admin_decoded_answers_test {

// Turns a decoded answer into one line of text, so that a table row can expect a success or a
// refusal with the same string comparison. A refusal gives the decoder's error text unchanged, a
// Proof gives "proof ab", and a Status prints its flags in the order exists, matches,
// private_profile_active.
template <typename T>
std::string read(std::string_view text) {
  auto decoded = decode_answer<T>(text);
  if (!decoded) return decoded.error();
  if constexpr (std::is_same_v<T, Proof>) {
    return "proof " + decoded->proof;
  } else {
    return fmt::format("status {} {} {}", decoded->exists, decoded->matches, decoded->private_profile_active);
  }
}

// The columns count from 1 and point at the character where reading stopped. In the unknown-member
// row, column 17 is the closing quote of "x", and in the duplicate row, column 21 closes the
// second "proof". Empty input reports column 0.
TEST(DecodedAnswers, TheProofAcceptsItsOneMemberAlone) {
  const struct {
    std::string_view text, expected;
  } cases[] = {
      {R"({"proof":"ab"})", "proof ab"},
      {R"(["ab"])", "proof ab"},
      {" {\"proof\" : \"ab\"}\r\n", "proof ab"},
      {R"({"proof":"ab","x":1})", "x: unknown field `x`, expected `proof` at line 1 column 17"},
      {"{}", "missing field `proof` at line 1 column 2"},
      {R"({"proof":"ab","proof":"cd"})", "duplicate field `proof` at line 1 column 21"},
      {R"({"proof":5})", "proof: invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"proof":null})", "proof: invalid type: null, expected a string at line 1 column 13"},
      {R"(["ab","cd"])", "trailing characters at line 1 column 10"},
      {R"({"proof":"ab"} x)", "trailing characters at line 1 column 16"},
      {R"({"proof":"ab")", "EOF while parsing an object at line 1 column 13"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(read<Proof>(c.text), c.expected) << c.text;
}

// The expected columns depend on the length of `three`, which is 59 characters. In the broken
// array, the brace and `three` fill 60 columns and `,"x":[1,` fills eight more, so the unexpected
// brace stands at 69. Changing `three` means recounting that row.
TEST(DecodedAnswers, TheFirewallStateSkipsUnknownMembersButNeedsItsThree) {
  const std::string three = R"("exists":true,"matches":false,"private_profile_active":true)";
  const struct {
    std::string text, expected;
  } cases[] = {
      {"{" + three + "}", "status true false true"},
      {"[true,false,true]", "status true false true"},
      {"\n\n  {" + three + "}  \n\n", "status true false true"},
      {"{" + three + R"(,"rule":{"name":"x","ports":[1,[2,{"a":null}]]},"n":-1.5,"s":"}"})", "status true false true"},
      {R"({"extra":[{"exists":false}],)" + three + "}", "status true false true"},
      {R"({"exists":true,"matches":false})", "missing field `private_profile_active` at line 1 column 31"},
      {R"({"exists":null,"matches":false,"private_profile_active":true})",
       "exists: invalid type: null, expected a boolean at line 1 column 14"},
      {"{" + three + "}\nWARNING: more", "trailing characters at line 2 column 1"},
      {"{" + three + R"(,"x":[1,}})", "expected value at line 1 column 69"},
      {"[true,false]", "invalid length 2, expected struct Status with 3 elements at line 1 column 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(read<Status>(c.text), c.expected) << c.text;
  // A member read over is still bounded in depth: 128 levels pass, 129 do not.
  const auto nested = [&](std::size_t levels) {
    // The outer object is itself one level, so only levels - 1 brackets are added: nested(128) is
    // the object around 127 arrays. The argument must be at least 1, because the subtraction is
    // unsigned.
    return "{" + three + R"(,"x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_EQ(read<Status>(nested(128)), "status true false true");
  // Only the start of the message is compared, which leaves the reported position out of the
  // expectation.
  EXPECT_TRUE(read<Status>(nested(129)).starts_with("recursion limit exceeded")) << read<Status>(nested(129));
}

}  // namespace web_admin_decoded_answers_test
}  // namespace ostrevane_host::web_admin
