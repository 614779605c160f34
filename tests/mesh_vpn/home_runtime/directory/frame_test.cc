/*
 * Round-trips Home directory and introduction frames through the encoders and decoders, and
 * matches each refusal against its exact message. Good frames come from build_directory and the
 * encode functions; frames those would refuse to make come from raw_directory or a bare
 * FlatBufferBuilder, so the decoder's own checks are reached. The outcome helpers turn both kinds
 * of result into a string, which lets one table hold encoder and decoder cases. Identities are
 * freshly generated keys, so no case may depend on a particular key text. The last test covers
 * prune_members on a plain map.
 */
#include "mesh_vpn/home_runtime/directory/frame.h"

#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/result.h"
#include "home_directory_generated.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "support/flatc_json.h"

namespace mesh_vpn::home_runtime::directory {
namespace mesh_vpn_directory_test {

namespace gen = mesh_vpn::generated;
using Bytes = std::vector<std::uint8_t>;

std::string new_identity() { return relay_lib::crypto::asymmetric::generate_signing_key().second.text(); }

// Roles cycle through 0, 1 and 2, so a list of three or more covers the roles that build_directory
// takes; 3 is refused further below.
std::vector<Member> members(std::size_t n) {
  std::vector<Member> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(Member{new_identity(), "Device " + std::to_string(i), static_cast<std::uint8_t>(i % 3)});
  }
  return out;
}

std::string outcome(const common::Result<Bytes, DirectoryFrameError>& r) {
  return r ? "built" : fmt::format("{}", r.error());
}
// Overload resolution prefers the plain function above for Result<Bytes>, so frames report "built"
// and this template reports "decoded" for the view and request types.
template <typename T>
std::string outcome(const common::Result<T, DirectoryFrameError>& r) {
  return r ? "decoded" : fmt::format("{}", r.error());
}

// A directory frame written directly with the generated builders, bypassing our checks.
Bytes raw_directory(std::uint16_t version, std::uint64_t revision, std::uint8_t sharing, const std::vector<Member>& list,
                    std::uint8_t role = 1) {
  // The role argument is written for each member and the role inside Member is ignored, so one
  // call can put a value on the wire that the encoder refuses. Wire values are not the Member
  // ones: the decoder refuses 0 and 4, while the encoder takes 0 and refuses 3.
  flatbuffers::FlatBufferBuilder b;
  std::vector<flatbuffers::Offset<gen::DirectoryMember>> offsets;
  for (const Member& m : list) {
    // value() needs an identity that parses, so a list with a bad key text can't be passed here.
    auto key = relay_lib::crypto::asymmetric::parse_verifying_key(m.identity).value().bytes();
    offsets.push_back(gen::CreateDirectoryMember(b, b.CreateVector(key.data(), 32), b.CreateString(m.display_name), role));
  }
  auto d = gen::CreateDirectory(b, revision, sharing, b.CreateVector(offsets));
  // FlatBuffers wants strings, vectors and tables finished before the table that refers to them,
  // hence members, then directory, then message. The identifier lands at bytes 4 to 7, after the
  // root offset.
  b.Finish(gen::CreateHomeDirectoryMessage(b, version, gen::DirectoryPayload::Directory, d.Union()), "VLHD");
  return Bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

TEST(HomeDirectory, MembersRoundTripUpToTheLimit) {
  std::string me = new_identity(), host = new_identity();
  auto list = members(128);
  DirectoryBuilder builder;
  auto frame = build_directory(builder, 9, 0, list);
  ASSERT_TRUE(frame) << outcome(frame);
  auto view = decode_for_member(*frame, me, host);
  ASSERT_TRUE(view) << outcome(view);
  const auto& d = std::get<DirectoryView>(*view);
  EXPECT_EQ(d.revision, 9u);
  EXPECT_EQ(d.sharing, 0);
  EXPECT_EQ(d.members, list);

  // Reading the frame with flatc and the schema checks it independently of our decoder. Device 127
  // is the last of 128, so the list was not cut.
  std::string json = support::flatc_json("home_directory.fbs", *frame);
  EXPECT_NE(json.find("\"display_name\": \"Device 127\""), std::string::npos);

  // The 129th member has an identity that does not parse, yet the error is the limit: the count is
  // checked before this entry is looked at.
  list.push_back(Member{"not even an identity", "x", 0});
  EXPECT_EQ(outcome(build_directory(builder, 9, 0, list)), "Home directory exceeds its member limit");
  // Root, directory and 129 members are 131 tables: the verifier refuses the frame first.
  list.back().identity = new_identity();
  EXPECT_EQ(outcome(decode_for_member(raw_directory(1, 9, 1, list), me, host)), "malformed Home directory frame");
}

TEST(HomeDirectory, EveryErrorKindHasItsMessage) {
  std::string me = new_identity(), host = new_identity(), other = new_identity();
  // The standard alphabet must differ from the URL-safe one for this identity.
  while (other.find_first_of("-_") == std::string::npos) other = new_identity();
  DirectoryBuilder builder;
  RequestId id{1, 2, 3};
  auto request = encode_introduction_request(other, id).value();
  Bytes too_long = request;
  // Growing a valid request keeps its identifier intact, so the size, one byte past kMaxFrame, is
  // what gets it refused.
  too_long.resize(kMaxFrame + 1);
  // Bytes 4 to 7 hold the right identifier, but the little-endian root offset is 0xFFF0, or 65520,
  // far outside these 12 bytes. The frame passes the identifier check and fails verification.
  Bytes garbage{0xF0, 0xFF, 0, 0, 'V', 'L', 'H', 'D', 0, 0, 0, 0};
  auto key = relay_lib::crypto::asymmetric::parse_verifying_key(other).value();
  std::string padded = other + "=";
  std::string standard = relay_lib::crypto::asymmetric::encode_key_text(key.as_span());
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;

  struct Case {
    std::string got;
    std::string want;
  };
  // The 7-byte prefix is one byte short of root offset plus identifier. In the duplicate rows the
  // names differ, so the identity alone decides. The recipient and host rows exist just for
  // decoding, as build_directory is not told who either of them is.
  const Case cases[] = {
      {outcome(decode_for_member(Bytes(request.begin(), request.begin() + 7), me, host)),
       "frame is not a Home directory frame"},
      {outcome(decode_for_member(too_long, me, host)), "Home directory frame exceeds its size limit"},
      {outcome(decode_for_member(garbage, me, host)), "malformed Home directory frame"},
      {outcome(decode_for_member(raw_directory(2, 1, 1, {}), me, host)), "unsupported Home directory version"},
      {outcome(decode_for_member(raw_directory(0, 1, 1, {}), me, host)), "unsupported Home directory version"},
      {outcome(decode_for_member(request, me, host)), "Home directory frame is not valid in this direction"},
      {outcome(decode_introduction_request(build_directory(builder, 1, 0, {}).value(), me)),
       "Home directory frame is not valid in this direction"},
      {outcome(decode_for_member(raw_directory(1, 0, 1, members(1)), me, host)), "Home directory revision is invalid"},
      // The encoder refuses what the decoder refuses.
      {outcome(build_directory(builder, 0, 0, members(1))), "Home directory revision is invalid"},
      {outcome(build_directory(builder, 1, 3, {})), "malformed Home directory frame"},
      {outcome(build_directory(builder, 1, 0, {{Member{other, "a", 3}}})), "malformed Home directory frame"},
      {outcome(build_directory(builder, 1, 1, members(1))), "Home directory lists members while sharing is unavailable"},
      {outcome(decode_for_member(raw_directory(1, 1, 3, members(1)), me, host)),
       "Home directory lists members while sharing is unavailable"},
      {outcome(build_directory(builder, 1, 0, {{Member{padded, "a", 0}}})), "Home directory member identity is invalid"},
      {outcome(build_directory(builder, 1, 0, {{Member{standard, "a", 0}}})),
       "Home directory member identity is invalid"},
      {outcome(build_directory(builder, 1, 0, {{Member{other, std::string(257, 'a'), 0}}})),
       "Home directory member display name is invalid"},
      {outcome(build_directory(builder, 1, 0, {{Member{other, "[::1]", 0}}})),
       "Home directory member display name is invalid"},
      {outcome(build_directory(builder, 1, 0, {{Member{other, "a", 0}, Member{other, "b", 1}}})),
       "Home directory lists a member twice"},
      {outcome(decode_for_member(raw_directory(1, 1, 1, {{Member{other, "a", 0}, Member{other, "b", 0}}}), me, host)),
       "Home directory lists a member twice"},
      {outcome(decode_for_member(raw_directory(1, 1, 1, {{Member{host, "a", 0}}}), me, host)),
       "Home directory lists the recipient or the Home host"},
      {outcome(decode_for_member(raw_directory(1, 1, 1, {{Member{me, "a", 0}}}), me, host)),
       "Home directory lists the recipient or the Home host"},
      {outcome(decode_introduction_request(request, other)), "Home introduction targets its own sender"},
      {outcome(decode_for_member(raw_directory(1, 1, 1, members(1), 4), me, host)), "malformed Home directory frame"},
      {outcome(decode_for_member(raw_directory(1, 1, 1, members(1), 0), me, host)), "malformed Home directory frame"},
      {outcome(decode_for_member(raw_directory(1, 1, 4, {}), me, host)), "malformed Home directory frame"},
  };
  // EXPECT and not ASSERT, so one wrong message doesn't hide the others.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(HomeDirectory, IntroductionsRoundTrip) {
  std::string me = new_identity(), host = new_identity(), target = new_identity();
  RequestId id{9, 8, 7, 6, 5, 4, 3, 2, 1};
  auto request = decode_introduction_request(encode_introduction_request(target, id).value(), me);
  ASSERT_TRUE(request) << outcome(request);
  EXPECT_EQ(request->target, target);
  EXPECT_EQ(request->request_id, id);

  // An accepted introduction carries no refusal, and that absence must survive the trip as an
  // empty optional instead of turning into some refusal value.
  for (auto refusal : {std::optional<IntroductionRefusal>{}, std::optional(IntroductionRefusal::Capacity)}) {
    auto view = decode_for_member(encode_introduction_result(id, refusal).value(), me, host);
    ASSERT_TRUE(view) << outcome(view);
    const auto& result = std::get<IntroductionResultView>(*view);
    EXPECT_EQ(result.request_id, id);
    EXPECT_EQ(result.refusal, refusal);
  }

  flatbuffers::FlatBufferBuilder b;
  // The FlatBuffers verifier checks offsets and sizes, not the meaning of a byte, so refusing an
  // unknown refusal value of 5 is up to the decoder.
  auto r = gen::CreateIntroductionResult(b, b.CreateVector(id.data(), 16), 5);
  b.Finish(gen::CreateHomeDirectoryMessage(b, 1, gen::DirectoryPayload::IntroductionResult, r.Union()), "VLHD");
  Bytes refusal5(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
  EXPECT_EQ(outcome(decode_for_member(refusal5, me, host)), "malformed Home directory frame");

  flatbuffers::FlatBufferBuilder short_id;
  auto key = relay_lib::crypto::asymmetric::parse_verifying_key(target).value().bytes();
  // A 15-byte request id is still a well-formed vector, because vectors carry their own length.
  // The key has its full 32 bytes, so the id is the one thing wrong.
  auto q = gen::CreateIntroductionRequest(short_id, short_id.CreateVector(id.data(), 15), short_id.CreateVector(key.data(), 32));
  short_id.Finish(gen::CreateHomeDirectoryMessage(short_id, 1, gen::DirectoryPayload::IntroductionRequest, q.Union()), "VLHD");
  Bytes fifteen(short_id.GetBufferPointer(), short_id.GetBufferPointer() + short_id.GetSize());
  EXPECT_EQ(outcome(decode_introduction_request(fifteen, me)), "malformed Home directory frame");
}

TEST(HomeRules, PruneMembersKeepsOnlyCurrentMembers) {
  std::map<std::string, int> records{{"a", 1}, {"b", 2}, {"c", 3}};
  // "z" is a member without a record and must not gain one. Of a, b and c just b is left, and the
  // empty member set then clears the map.
  directory::prune_members(records, std::set<std::string>{"b", "z"});
  EXPECT_EQ(records, (std::map<std::string, int>{{"b", 2}}));
  directory::prune_members(records, std::set<std::string>{});
  EXPECT_TRUE(records.empty());
}

}  // namespace mesh_vpn_directory_test
}  // namespace mesh_vpn::home_runtime::directory
