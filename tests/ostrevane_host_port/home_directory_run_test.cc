// The Home directory of the real executable (`ostrevane-host run`): members admitted over the
// test relay learn from the host which other members they may exchange files with, a hidden one
// is introduced on request, and a file-transfer frame sent to the host goes no further.
#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "mesh_vpn/home_runtime/directory/frame.h"
#include "mesh_vpn/wire/vpn_batch.h"
#include "support/home_host_process.h"
#include "support/home_member.h"
#include "support/test_relay.h"

namespace ostrevane_host_port_home_directory_test {

using namespace std::chrono_literals;
namespace directory = mesh_vpn::home_runtime::directory;
using Listing = std::vector<std::pair<std::string, int>>;  // display name, wire role

// A member's latest directory frame once `accept` holds for it, in wire values; none when it did
// not within 30 s.
struct Latest {
  std::uint64_t revision = 0;
  int sharing = 0;
  Listing members;
  std::size_t frames = 0;  // directory and introduction frames seen
};
std::optional<Latest> latest(const support::HomeMember& member, const std::function<bool(const Latest&)>& accept) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  for (std::size_t count = 1; std::chrono::steady_clock::now() < until;) {
    auto frames = member.frames(count, 1s);
    count = frames.size() + 1;
    Latest out;
    out.frames = frames.size();
    bool any = false;
    for (const auto& frame : frames) {
      if (!frame) continue;
      const auto* view = std::get_if<directory::DirectoryView>(&*frame);
      if (!view) continue;
      any = true;
      out.revision = view->revision;
      out.sharing = view->sharing + 1;
      out.members.clear();
      for (const auto& m : view->members) out.members.emplace_back(m.display_name, m.role + 1);
      std::ranges::sort(out.members);
    }
    if (any && accept(out)) return out;
  }
  return std::nullopt;
}

TEST(HomeDirectoryRun, MembersLearnEachOtherAndAHiddenMemberIsIntroducedOnRequest) {
  support::HomeHostProcess run(true, false, 1);
  if (run.skip) GTEST_SKIP() << *run.skip;
  run.environment.push_back("OSTREVANE_LOG=warn,mesh_vpn=info,mesh_vpn::home_runtime::directory=debug");
  ASSERT_EQ(run.start(), "");
  support::HomeMember m1(run, run.phone);
  support::HomeMember m2(run, run.tablet);
  support::HomeMember m3(run, *run.others[0], {.takes_part = true, .hidden = true});
  for (auto* member : {&m1, &m2, &m3}) {
    auto answer = member->admit();
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(std::holds_alternative<mesh_vpn::HomeAdmissionAccepted>(*answer)) << run.log();
  }

  // The visible members list each other; the hidden one is listed by nobody and sees them both.
  auto one = latest(m1, [](const Latest& l) { return l.members == Listing{{"Tablet", 1}}; });
  ASSERT_TRUE(one) << run.log();
  EXPECT_EQ(one->sharing, 1);
  auto two = latest(m2, [](const Latest& l) { return l.members == Listing{{"Phone", 1}}; });
  ASSERT_TRUE(two) << run.log();
  auto three = latest(m3, [](const Latest& l) { return l.members == (Listing{{"Phone", 1}, {"Tablet", 1}}); });
  ASSERT_TRUE(three) << run.log();

  // A refresh of M1's lease changes nothing: no further frame for anyone.
  const auto before = m1.raw_frames(0, 0ms).size() + m2.raw_frames(0, 0ms).size() + m3.raw_frames(0, 0ms).size();
  const std::vector<std::vector<std::uint8_t>> packets{support::device_udp_packet({192, 168, 77, 20}, 9999, "activity")};
  auto batch = mesh_vpn::wire::vpn_batch::encode(packets);
  ASSERT_TRUE(batch);
  m1.send(*batch);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(m1.raw_frames(0, 0ms).size() + m2.raw_frames(0, 0ms).size() + m3.raw_frames(0, 0ms).size(), before);

  // M3 asks to be introduced to M1: granted, and M1's next frame lists it with role 3.
  directory::RequestId id{};
  id.fill(0x33);
  const auto m3_frames = m3.raw_frames(0, 0ms).size();
  ASSERT_TRUE(m3.request_introduction(m1.identity(), id));
  auto introduced = latest(m1, [](const Latest& l) { return l.members == (Listing{{"Device 3", 3}, {"Tablet", 1}}); });
  ASSERT_TRUE(introduced) << run.log();
  EXPECT_GT(introduced->revision, one->revision);
  const directory::IntroductionResultView* result = nullptr;
  auto answers = m3.frames(m3_frames + 1);
  for (std::size_t i = m3_frames; i < answers.size() && !result; ++i) {
    if (answers[i]) result = std::get_if<directory::IntroductionResultView>(&*answers[i]);
  }
  ASSERT_NE(result, nullptr) << run.log();
  EXPECT_EQ(result->request_id, id);
  EXPECT_FALSE(result->refusal.has_value());

  // A file-transfer frame addressed to the host is refused there.
  m2.send({0, 0, 0, 0, 'V', 'L', 'F', 'T'});
  EXPECT_TRUE(support::TestRelay::wait([&] { return run.logged("Home host refused a file transfer frame addressed to it"); }, 30s))
      << run.log();
}

// Directory frames from index `from` on, as (revision, members) in wire values.
std::vector<std::pair<std::uint64_t, Listing>> directories_from(const support::HomeMember& member, std::size_t from,
                                                                std::size_t count) {
  std::vector<std::pair<std::uint64_t, Listing>> out;
  auto frames = member.frames(from + count);
  for (std::size_t i = from; i < frames.size(); ++i) {
    const auto* view = frames[i] ? std::get_if<directory::DirectoryView>(&*frames[i]) : nullptr;
    if (!view) continue;
    Listing members;
    for (const auto& m : view->members) members.emplace_back(m.display_name, m.role + 1);
    out.emplace_back(view->revision, std::move(members));
  }
  return out;
}

TEST(HomeDirectoryRun, AMemberThatRejoinsIsAnnouncedGoneThenListedAgainInOneRebuild) {
  support::HomeHostProcess run(true);
  if (run.skip) GTEST_SKIP() << *run.skip;
  ASSERT_EQ(run.start(), "");
  support::HomeMember m1(run, run.phone);
  support::HomeMember m2(run, run.tablet);
  ASSERT_TRUE(m1.admit());
  auto admitted = m2.admit();
  ASSERT_TRUE(admitted) << admitted.error();
  const auto* first = std::get_if<mesh_vpn::HomeAdmissionAccepted>(&*admitted);
  ASSERT_NE(first, nullptr) << run.log();
  auto settled = latest(m1, [](const Latest& l) { return l.members == Listing{{"Tablet", 1}}; });
  ASSERT_TRUE(settled) << run.log();
  ASSERT_TRUE(latest(m2, [](const Latest& l) { return l.members == Listing{{"Phone", 1}}; })) << run.log();
  const std::uint64_t n = settled->revision;
  const std::size_t m1_seen = m1.raw_frames(0, 0ms).size();
  const std::size_t m2_seen = m2.raw_frames(0, 0ms).size();

  auto again = m2.rejoin(first->session_id);
  ASSERT_TRUE(again) << again.error();
  const auto* second = std::get_if<mesh_vpn::HomeAdmissionAccepted>(&*again);
  ASSERT_NE(second, nullptr) << run.log();
  EXPECT_NE(second->session_id, first->session_id);

  // M1: the departure without M2 at N+1, then M2 again at N+2; M2 only the second.
  EXPECT_EQ(directories_from(m1, m1_seen, 2),
            (std::vector<std::pair<std::uint64_t, Listing>>{{n + 1, {}}, {n + 2, {{"Tablet", 1}}}}))
      << run.log();
  EXPECT_EQ(directories_from(m2, m2_seen, 1),
            (std::vector<std::pair<std::uint64_t, Listing>>{{n + 2, {{"Phone", 1}}}}))
      << run.log();
}

}  // namespace ostrevane_host_port_home_directory_test
