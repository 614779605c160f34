#include "mesh_vpn/management/replay_guard.h"

#include <gtest/gtest.h>

#include "relay_lib/schema/management_fixtures.h"

namespace {

using namespace management_fixtures;
using mesh_vpn::management::ReplayGuard;
using Kind = rs::ManagementError::Kind;

struct Session {
  Key host = key(), admin = key();

  rs::SignedManagementRecord request(rs::ManagementPayload payload, std::uint64_t sequence,
                                     std::optional<rs::Bytes32> nonce, rs::Bytes32 request_id = b32(0x40),
                                     const Key& sender = nullptr) {
    const Key& k = sender ? sender : admin;
    auto record = command(id(host), id(k), std::move(payload));
    record.request_sequence = sequence;
    record.boot_nonce = nonce;
    record.request_id = request_id;
    auto signed_record = rs::SignedManagementMessage::sign(record, *k);
    EXPECT_TRUE(signed_record) << signed_record.error().text();
    return *signed_record;
  }
  rs::SignedManagementRecord start(rs::Bytes32 request_id = b32(0x40), const Key& sender = nullptr) {
    return request(rs::InfoRequest{}, 0, std::nullopt, request_id, sender);
  }
};

Kind error_of(const auto& result) {
  EXPECT_FALSE(result.has_value());
  return result.has_value() ? Kind::Closed : result.error().kind();
}

rs::Bytes32 accepted(const std::expected<ReplayGuard::Verdict, rs::ManagementError>& v) {
  EXPECT_TRUE(v && std::holds_alternative<ReplayGuard::Accepted>(*v));
  return v && std::holds_alternative<ReplayGuard::Accepted>(*v) ? std::get<ReplayGuard::Accepted>(*v).boot_nonce
                                                                : rs::Bytes32{};
}

TEST(ReplayGuard, SessionStartDuplicateAndChangedBody) {
  Session s;
  ReplayGuard guard;
  auto start = s.start();
  auto nonce = accepted(guard.check(start));
  EXPECT_EQ(guard.current_nonce(id(s.admin)), nonce);
  EXPECT_EQ(error_of(guard.check(start)), Kind::Busy);  // no answer cached yet
  ASSERT_TRUE(guard.record_response(start, Bytes{1, 2, 3}));
  auto again = guard.check(start);
  ASSERT_TRUE(again && std::holds_alternative<ReplayGuard::Duplicate>(*again));
  EXPECT_EQ(std::get<ReplayGuard::Duplicate>(*again).answer, (Bytes{1, 2, 3}));
  // Same request_id, another body (a session start with another host in it is signed alike).
  auto changed = s.start();
  changed.body.push_back(0);
  EXPECT_EQ(error_of(guard.check(changed)), Kind::ReplayRejected);
}

TEST(ReplayGuard, SequencesNoncesAndNewSessions) {
  Session s;
  ReplayGuard guard;
  auto nonce = accepted(guard.check(s.start()));
  rs::CommitUpdate commit{{b32(1), b32(2)}};
  auto seven = s.request(commit, 7, nonce);
  EXPECT_EQ(accepted(guard.check(seven)), nonce);
  ASSERT_TRUE(guard.record_response(seven, Bytes{7}));
  EXPECT_EQ(error_of(guard.check(s.request(commit, 5, nonce))), Kind::ReplayRejected);
  EXPECT_EQ(error_of(guard.check(s.request(rs::AbortUpdate{{b32(1), b32(2)}}, 7, nonce))), Kind::ReplayRejected);
  EXPECT_EQ(error_of(guard.check(s.request(commit, 8, b32(0x99)))), Kind::StaleBoot);
  auto eight = s.request(commit, 8, nonce);
  EXPECT_EQ(accepted(guard.check(eight)), nonce);
  EXPECT_EQ(error_of(guard.record_response(seven, Bytes{7})), Kind::ReplayRejected);  // 7's answer was dropped
  EXPECT_EQ(error_of(guard.check(seven)), Kind::ReplayRejected);

  // A new session (another request_id) replaces the old one: the old nonce is stale.
  auto fresh = accepted(guard.check(s.start(b32(0x41))));
  EXPECT_NE(fresh, nonce);
  EXPECT_EQ(error_of(guard.check(s.request(commit, 9, nonce))), Kind::StaleBoot);
  EXPECT_EQ(accepted(guard.check(s.request(commit, 1, fresh))), fresh);
  // A transport without a session.
  EXPECT_EQ(error_of(guard.check(s.request(commit, 1, fresh, b32(0x40), key()))), Kind::StaleBoot);
}

TEST(ReplayGuard, ThirtyThreeTransportsAndARepeatedDraw) {
  Session s;
  ReplayGuard guard;
  for (std::size_t i = 0; i < ReplayGuard::kMaxSessions; ++i) accepted(guard.check(s.start(b32(0x40), key())));
  auto extra = key();
  EXPECT_EQ(error_of(guard.check(s.start(b32(0x40), extra))), Kind::Busy);
  EXPECT_FALSE(guard.current_nonce(id(extra)));
  EXPECT_EQ(guard.sessions(), 32u);

  // A draw equal to the session's previous nonce is moved off it (first word incremented).
  rs::Bytes32 same{};
  same.fill(0xFF);
  ReplayGuard stuck([&] { return same; });
  EXPECT_EQ(accepted(stuck.check(s.start(b32(1)))), same);
  auto next = accepted(stuck.check(s.start(b32(2))));
  rs::Bytes32 expected = same;
  std::fill(expected.begin(), expected.begin() + 8, 0);  // 0xFF.. + 1 wraps to zero
  EXPECT_EQ(next, expected);
}

}  // namespace
