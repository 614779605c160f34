/*
 * Encodes and decodes Home directory frames, which are FlatBuffers messages holding a directory,
 * an introduction request or an introduction result. The encoders check their input, build the
 * payload table and finish through encode_frame; the decoders start with verify_frame and then
 * check the fields the schema cannot judge. Sharing, role and refusal are stored one higher than
 * in memory, so a stored 0 is refused for the first two and means no refusal for the third.
 * Decoded results own their data and do not point into the frame.
 */
#include "mesh_vpn/home_runtime/directory/frame.h"

#include <algorithm>
#include <array>

#include "common/result.h"
#include "flatbuf/verifier.h"
#include "home_directory_generated.h"
#include "home_directory_tables.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/schema/display_name.h"

namespace mesh_vpn::home_runtime::directory {
namespace {

namespace gen = mesh_vpn::generated;
namespace v = flatbuf::verifier;
namespace asymmetric = relay_lib::crypto::asymmetric;
using Kind = DirectoryFrameError::Kind;
using MessageTable = generated::tables::HomeDirectoryMessage;
using Payload = generated::tables::DirectoryPayload;

// The length limit is the one encode_frame applies, so both directions agree on the largest frame.
const v::FrameFormat kFormat{.identifier = "VLHD",
                             .max_length = kMaxFrame,
                             .options = {.max_depth = 4, .max_tables = 130, .max_apparent_size = kMaxFrame}};

std::unexpected<DirectoryFrameError> fail(Kind kind) { return std::unexpected(DirectoryFrameError{kind}); }

using Builder = flatbuffers::FlatBufferBuilder;

// The key bytes of a canonical identity text.
std::optional<std::array<std::uint8_t, 32>> identity_from_text(std::string_view text) {
  // Parsing alone could accept another spelling of the same key. Encoding it again and comparing
  // leaves one text per key, which the duplicate check in build_directory needs because it
  // compares texts.
  auto key = asymmetric::parse_verifying_key(text);
  if (!key || asymmetric::encode_identity(*key) != text) return std::nullopt;
  return key->bytes();
}

// The reverse of identity_from_text: bytes that are not 32 long or not a valid key give none.
// Callers compare the resulting text with other identities, so those must be in the same canonical
// form.
std::optional<std::string> identity_from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 32) return std::nullopt;
  auto key = asymmetric::verifying_key_from_bytes(bytes);
  if (!key) return std::nullopt;
  return key->text();
}

// The limit of 256 counts bytes, not characters, and comes in addition to the schema's own rules.
bool display_name_ok(std::string_view name) {
  return name.size() <= 256 && relay_lib::schema::validate_display_name(name).has_value();
}

std::optional<RequestId> request_id_of(std::span<const std::uint8_t> bytes) {
  // The length must be checked before the copy, which would otherwise run past the 16-byte array.
  if (bytes.size() != 16) return std::nullopt;
  RequestId id;
  std::ranges::copy(bytes, id.begin());
  return id;
}

common::Result<std::vector<std::uint8_t>, DirectoryFrameError> encode_frame(Builder& b, gen::DirectoryPayload type,
                                                                           flatbuffers::Offset<void> variant) {
  // The total size is known only after Finish, so the limit is checked below it. The bytes are
  // then copied out, which leaves the builder free for reuse.
  b.Finish(gen::CreateHomeDirectoryMessage(b, 1, type, variant), "VLHD");
  if (b.GetSize() > kMaxFrame) return fail(Kind::TooLarge);
  return std::vector<std::uint8_t>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

}  // namespace

std::string_view DirectoryFrameError::message() const {
  static constexpr std::array<std::string_view, 13> kMessages{
      "frame is not a Home directory frame",
      "Home directory frame exceeds its size limit",
      "malformed Home directory frame",
      "unsupported Home directory version",
      "Home directory frame is not valid in this direction",
      "Home directory revision is invalid",
      "Home directory lists members while sharing is unavailable",
      "Home directory exceeds its member limit",
      "Home directory member identity is invalid",
      "Home directory member display name is invalid",
      "Home directory lists a member twice",
      "Home directory lists the recipient or the Home host",
      "Home introduction targets its own sender",
  };
  // The enumerator value is the index, so the texts must stand in the order of Kind. The assertion
  // checks only the count: SelfIntroduction is 12, which needs 13 texts. It does not notice two
  // texts that were swapped.
  static_assert(std::size(kMessages) == static_cast<std::size_t>(Kind::SelfIntroduction) + 1);
  return kMessages[static_cast<std::size_t>(kind)];
}

struct DirectoryBuilder::Impl {
  Builder builder{1024};
};
DirectoryBuilder::DirectoryBuilder() : impl_(std::make_unique<Impl>()) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header does
// not have.
DirectoryBuilder::~DirectoryBuilder() = default;

common::Result<std::vector<std::uint8_t>, DirectoryFrameError> build_directory(DirectoryBuilder& builder,
                                                                              std::uint64_t revision,
                                                                              std::uint8_t sharing,
                                                                              std::span<const Member> members) {
  Builder& b = builder.impl().builder;
  // Drops whatever an earlier call left, including one that failed halfway, and keeps the
  // allocated buffer for this frame.
  b.Clear();
  // What the decoder refuses is never written.
  if (revision == 0) return fail(Kind::InvalidRevision);
  if (sharing > 2) return fail(Kind::Malformed);
  std::vector<flatbuffers::Offset<gen::DirectoryMember>> written;
  // These views point into the caller's members, which stay alive for the whole call.
  std::vector<std::string_view> seen;
  // Neither the recipient nor the host is known here, so the caller has to leave both out;
  // decode_for_member refuses a directory that lists either.
  for (const Member& m : members) {
    // Tested before a member is added, so exactly kMaxMembers pass and the next one fails.
    if (written.size() == kMaxMembers) return fail(Kind::TooManyMembers);
    auto key = identity_from_text(m.identity);
    if (!key) return fail(Kind::InvalidMemberIdentity);
    if (!display_name_ok(m.display_name)) return fail(Kind::InvalidDisplayName);
    if (m.role > 2) return fail(Kind::Malformed);
    if (std::find(seen.begin(), seen.end(), m.identity) != seen.end()) return fail(Kind::DuplicateMember);
    seen.push_back(m.identity);
    // FlatBuffers cannot nest objects under construction, so the vector and the string are
    // finished before the table that refers to them.
    auto identity = b.CreateVector(key->data(), key->size());
    auto name = b.CreateString(m.display_name);
    // Roles 0 to 2 are stored as 1 to 3.
    written.push_back(gen::CreateDirectoryMember(b, identity, name, static_cast<std::uint8_t>(m.role + 1)));
  }
  // Only sharing 0 may list members. The test follows the loop, so a bad member is reported before
  // this conflict.
  if (sharing != 0 && !written.empty()) return fail(Kind::MembersWithoutSharing);
  auto vec = b.CreateVector(written);
  auto table = gen::CreateDirectory(b, revision, static_cast<std::uint8_t>(sharing + 1), vec);
  return encode_frame(b, gen::DirectoryPayload::Directory, table.Union());
}

common::Result<std::vector<std::uint8_t>, DirectoryFrameError> encode_introduction_request(std::string_view target,
                                                                                          const RequestId& request_id) {
  auto key = identity_from_text(target);
  if (!key) return fail(Kind::InvalidMemberIdentity);
  Builder b;
  auto id = b.CreateVector(request_id.data(), request_id.size());
  auto target_bytes = b.CreateVector(key->data(), key->size());
  auto table = gen::CreateIntroductionRequest(b, id, target_bytes);
  return encode_frame(b, gen::DirectoryPayload::IntroductionRequest, table.Union());
}

common::Result<std::vector<std::uint8_t>, DirectoryFrameError> encode_introduction_result(
    const RequestId& request_id, std::optional<IntroductionRefusal> refusal) {
  Builder b;
  auto id = b.CreateVector(request_id.data(), request_id.size());
  // No refusal is stored as 0 and a refusal as its value plus one, so the first enumerator becomes
  // 1.
  std::uint8_t code = refusal ? static_cast<std::uint8_t>(static_cast<std::uint8_t>(*refusal) + 1) : 0;
  auto table = gen::CreateIntroductionResult(b, id, code);
  return encode_frame(b, gen::DirectoryPayload::IntroductionResult, table.Union());
}

// Returns the position of the root table, which the decoders use to open the message again. The
// structure is checked before the version, because reading the version already follows offsets
// inside the frame.
common::Result<std::size_t, DirectoryFrameError> verify_frame(std::span<const std::uint8_t> frame) {
  auto root = v::check_frame(frame, kFormat, MessageTable::kDescriptor);
  if (!root) {
    switch (root.error().kind) {
      case v::FrameError::Kind::Oversized: return fail(Kind::TooLarge);
      case v::FrameError::Kind::WrongIdentifier: return fail(Kind::NotDirectoryFrame);
      case v::FrameError::Kind::Malformed: return fail(Kind::Malformed);
    }
  }
  if (MessageTable(flatbuf::table_reader::Table(frame, *root)).version() != 1) return fail(Kind::UnsupportedVersion);
  return *root;
}

common::Result<IntroductionRequestView, DirectoryFrameError> decode_introduction_request(
    std::span<const std::uint8_t> frame, std::string_view sender) {
  auto root = verify_frame(frame);
  if (!root) return std::unexpected(root.error());
  MessageTable message(flatbuf::table_reader::Table(frame, *root));
  // A known payload meant for the other side is reported as a wrong direction, an unknown payload
  // type as malformed.
  switch (static_cast<Payload>(message.payload_type())) {
    case Payload::Directory:
    case Payload::IntroductionResult:
      return fail(Kind::WrongDirection);
    case Payload::IntroductionRequest:
      break;
    default:
      return fail(Kind::Malformed);
  }
  auto request = message.payload_as_introduction_request();
  auto target = identity_from_bytes(request->target());
  if (!target) return fail(Kind::InvalidMemberIdentity);
  // Compares identity texts, so the sender has to be given in canonical form.
  if (*target == sender) return fail(Kind::SelfIntroduction);
  auto id = request_id_of(request->request_id());
  if (!id) return fail(Kind::Malformed);
  return IntroductionRequestView{std::move(*target), *id};
}

common::Result<MemberFrame, DirectoryFrameError> decode_for_member(std::span<const std::uint8_t> frame,
                                                                 std::string_view recipient,
                                                                 std::string_view host) {
  auto root = verify_frame(frame);
  if (!root) return std::unexpected(root.error());
  MessageTable message(flatbuf::table_reader::Table(frame, *root));
  switch (static_cast<Payload>(message.payload_type())) {
    case Payload::IntroductionRequest:
      return fail(Kind::WrongDirection);
    case Payload::Directory: {
      auto d = message.payload_as_directory();
      if (d->revision() == 0) return fail(Kind::InvalidRevision);
      std::uint8_t sharing = d->sharing();
      // The stored range is 1 to 3. A missing field, which FlatBuffers reads as its default, is
      // refused too if that default is 0.
      if (sharing < 1 || sharing > 3) return fail(Kind::Malformed);
      auto members = d->members();
      // The count is checked before the reserve and the loop, which bounds the memory and the
      // pairwise duplicate search below.
      if (members.size() > kMaxMembers) return fail(Kind::TooManyMembers);
      // Stored 1 is sharing 0 in memory, so this is the same rule that build_directory applies.
      if (sharing != 1 && members.size() > 0) return fail(Kind::MembersWithoutSharing);
      DirectoryView view{d->revision(), static_cast<std::uint8_t>(sharing - 1), {}};
      view.members.reserve(members.size());
      for (auto m : members) {
        auto identity = identity_from_bytes(m.identity());
        if (!identity) return fail(Kind::InvalidMemberIdentity);
        if (*identity == recipient || *identity == host) return fail(Kind::ListsRecipientOrHost);
        std::string_view name = m.display_name();
        if (!display_name_ok(name)) return fail(Kind::InvalidDisplayName);
        if (m.role() < 1 || m.role() > 3) return fail(Kind::Malformed);
        // Only the members accepted so far are searched, so the second occurrence is the one that
        // fails.
        bool repeated = std::any_of(view.members.begin(), view.members.end(),
                                    [&](const Member& earlier) { return earlier.identity == *identity; });
        if (repeated) return fail(Kind::DuplicateMember);
        view.members.push_back(Member{std::move(*identity), std::string(name), static_cast<std::uint8_t>(m.role() - 1)});
      }
      return view;
    }
    case Payload::IntroductionResult: {
      auto r = message.payload_as_introduction_result();
      auto id = request_id_of(r->request_id());
      if (!id) return fail(Kind::Malformed);
      std::uint8_t code = r->refusal();
      // Code 0 is success and codes 1 to 4 are refusals; code 3, for example, becomes the
      // enumerator with value 2.
      if (code > 4) return fail(Kind::Malformed);
      std::optional<IntroductionRefusal> refusal;
      if (code != 0) refusal = static_cast<IntroductionRefusal>(code - 1);
      return IntroductionResultView{*id, refusal};
    }
    default:
      return fail(Kind::Malformed);
  }
}

}  // namespace mesh_vpn::home_runtime::directory
