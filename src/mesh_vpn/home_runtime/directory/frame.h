// Home directory frames ("VLHD"): the member list that the Home host sends each member, and the
// introductions that members ask for and the host answers.
//
//   directory::DirectoryBuilder builder;   // reused by the host's directory task
//   auto frame = directory::build_directory(builder, revision, 0, members);
//   auto view = directory::decode_for_member(frame, my_identity, host_identity);
//   if (!view) log(view.error().message());   // "Home directory lists a member twice"
#pragma once

#include <array>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error_format.h"
#include "common/result.h"

namespace mesh_vpn::home_runtime::directory {

struct DirectoryFrameError {
  enum class Kind : std::uint8_t {
    NotDirectoryFrame,
    TooLarge,
    Malformed,
    UnsupportedVersion,
    WrongDirection,
    InvalidRevision,
    MembersWithoutSharing,
    TooManyMembers,
    InvalidMemberIdentity,
    InvalidDisplayName,
    DuplicateMember,
    ListsRecipientOrHost,
    SelfIntroduction,
  };
  Kind kind;
  std::string_view message() const;
  std::string_view text() const { return message(); }
  friend bool operator==(const DirectoryFrameError&, const DirectoryFrameError&) = default;
};

inline constexpr std::size_t kMaxMembers = 128;
inline constexpr std::size_t kMaxFrame = 65536;

struct Member {
  std::string identity;  // identity text
  std::string display_name;
  std::uint8_t role = 0;  // role index 0 to 2
  friend bool operator==(const Member&, const Member&) = default;
};

enum class IntroductionRefusal : std::uint8_t { SharingDisabled, TargetUnavailable, NotMember, Capacity };

using RequestId = std::array<std::uint8_t, 16>;

struct DirectoryView {
  std::uint64_t revision;
  std::uint8_t sharing;  // sharing state index 0 to 2
  std::vector<Member> members;
};
struct IntroductionResultView {
  RequestId request_id;
  std::optional<IntroductionRefusal> refusal;  // none: granted
};
using MemberFrame = std::variant<DirectoryView, IntroductionResultView>;

struct IntroductionRequestView {
  std::string target;  // identity text
  RequestId request_id;
};

// The host's reusable builder.
class DirectoryBuilder {
 public:
  DirectoryBuilder();
  ~DirectoryBuilder();
  DirectoryBuilder(const DirectoryBuilder&) = delete;
  DirectoryBuilder& operator=(const DirectoryBuilder&) = delete;
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

common::Result<std::vector<std::uint8_t>, DirectoryFrameError> build_directory(DirectoryBuilder& builder,
                                                                              std::uint64_t revision,
                                                                              std::uint8_t sharing,
                                                                              std::span<const Member> members);
common::Result<std::vector<std::uint8_t>, DirectoryFrameError> encode_introduction_request(std::string_view target,
                                                                                          const RequestId& request_id);
common::Result<std::vector<std::uint8_t>, DirectoryFrameError> encode_introduction_result(
    const RequestId& request_id, std::optional<IntroductionRefusal> refusal);

// Length, identifier, verifier and version; the root table's position.
common::Result<std::size_t, DirectoryFrameError> verify_frame(std::span<const std::uint8_t> frame);
// The host side: only introduction requests.
common::Result<IntroductionRequestView, DirectoryFrameError> decode_introduction_request(
    std::span<const std::uint8_t> frame, std::string_view sender);
// The member side: only directories and introduction results.
common::Result<MemberFrame, DirectoryFrameError> decode_for_member(std::span<const std::uint8_t> frame,
                                                                 std::string_view recipient,
                                                                 std::string_view host);

// After a new member map is built: drops every per-member record whose identity is no longer a
// member; the records of current members stay as they are.
template <typename Records, typename Members>
void prune_members(Records& records, const Members& members) {
  for (auto it = records.begin(); it != records.end();) {
    it = members.contains(it->first) ? std::next(it) : records.erase(it);
  }
}

}  // namespace mesh_vpn::home_runtime::directory

template <>
inline constexpr bool common::kFormatsAsText<mesh_vpn::home_runtime::directory::DirectoryFrameError> = true;
