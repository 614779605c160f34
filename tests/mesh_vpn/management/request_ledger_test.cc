#include "mesh_vpn/management/request_ledger.h"

#include <gtest/gtest.h>

#include "common/result.h"
#include "relay_lib/schema/management_fixtures.h"

namespace management_request_ledger_test {

using namespace management_fixtures;
using mesh_vpn::management::ManagementRequestLedger;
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

using Fresh = ManagementRequestLedger::Fresh;
using Repeat = ManagementRequestLedger::Repeat;

rs::Bytes32 accepted(const common::Result<ManagementRequestLedger::LedgerAdmission, rs::ManagementError>& v) {
  EXPECT_TRUE(v && std::holds_alternative<Fresh>(*v));
  return v && std::holds_alternative<Fresh>(*v) ? std::get<Fresh>(*v).boot_nonce : rs::Bytes32{};
}

TEST(ManagementRequestLedger, SessionStartDuplicateAndChangedBody) {
  Session s;
  ManagementRequestLedger guard;
  auto start = s.start();
  auto nonce = accepted(guard.admit(start));
  EXPECT_EQ(guard.current_boot_nonce(id(s.admin)), nonce);
  EXPECT_EQ(error_of(guard.admit(start)), Kind::Busy);  // no answer cached yet
  ASSERT_TRUE(guard.record_response(start, Bytes{1, 2, 3}));
  auto again = guard.admit(start);
  ASSERT_TRUE(again && std::holds_alternative<Repeat>(*again));
  EXPECT_EQ(std::get<Repeat>(*again).response, (Bytes{1, 2, 3}));
  // Same request_id, another body (a session start with another host in it is signed alike).
  auto changed = s.start();
  changed.body.push_back(0);
  EXPECT_EQ(error_of(guard.admit(changed)), Kind::ReplayRejected);
}

TEST(ManagementRequestLedger, SequencesNoncesAndNewSessions) {
  Session s;
  ManagementRequestLedger guard;
  auto opening = s.start();
  auto nonce = accepted(guard.admit(opening));
  rs::CommitUpdate commit{{b32(1), b32(2)}};
  auto seven = s.request(commit, 7, nonce);
  EXPECT_EQ(accepted(guard.admit(seven)), nonce);
  EXPECT_EQ(error_of(guard.admit(opening)), Kind::ReplayRejected);  // the opening after the sequence advanced
  ASSERT_TRUE(guard.record_response(seven, Bytes{7}));
  EXPECT_EQ(error_of(guard.admit(s.request(commit, 5, nonce))), Kind::ReplayRejected);
  EXPECT_EQ(error_of(guard.admit(s.request(rs::AbortUpdate{{b32(1), b32(2)}}, 7, nonce))), Kind::ReplayRejected);
  EXPECT_EQ(error_of(guard.admit(s.request(commit, 8, b32(0x99)))), Kind::StaleBoot);
  auto eight = s.request(commit, 8, nonce);
  EXPECT_EQ(accepted(guard.admit(eight)), nonce);
  EXPECT_EQ(error_of(guard.record_response(seven, Bytes{7})), Kind::ReplayRejected);  // 7's answer was dropped
  EXPECT_EQ(error_of(guard.admit(seven)), Kind::ReplayRejected);

  // A new session (another request_id) replaces the old one: the old nonce is stale.
  auto fresh = accepted(guard.admit(s.start(b32(0x41))));
  EXPECT_NE(fresh, nonce);
  EXPECT_EQ(error_of(guard.admit(s.request(commit, 9, nonce))), Kind::StaleBoot);
  EXPECT_EQ(accepted(guard.admit(s.request(commit, 1, fresh))), fresh);
  // A transport without a session.
  EXPECT_EQ(error_of(guard.admit(s.request(commit, 1, fresh, b32(0x40), key()))), Kind::StaleBoot);
}

TEST(ManagementRequestLedger, ThirtyThreeTransportsAndARepeatedDraw) {
  Session s;
  ManagementRequestLedger guard;
  std::vector<Key> admins;
  for (std::size_t i = 0; i < ManagementRequestLedger::kMaxEntries; ++i) {
    admins.push_back(key());
    accepted(guard.admit(s.start(b32(0x40), admins.back())));
  }
  auto extra = key();
  EXPECT_EQ(error_of(guard.admit(s.start(b32(0x40), extra))), Kind::Busy);
  EXPECT_FALSE(guard.current_boot_nonce(id(extra)));
  EXPECT_EQ(guard.entries(), 32u);
  // One of the 32 still re-opens its session.
  auto old_nonce = guard.current_boot_nonce(id(admins[5]));
  EXPECT_NE(accepted(guard.admit(s.start(b32(0x41), admins[5]))), old_nonce);

  // A draw equal to the session's previous nonce is moved off it: 1 added to its first byte.
  rs::Bytes32 same{};
  same.fill(0xFF);
  ManagementRequestLedger stuck([&] { return same; });
  EXPECT_EQ(accepted(stuck.admit(s.start(b32(1)))), same);
  auto next = accepted(stuck.admit(s.start(b32(2))));
  rs::Bytes32 expected = same;
  expected[0] = 0x00;  // 0xFF + 1 wraps, the other bytes stay
  EXPECT_EQ(next, expected);
}

TEST(ManagementRequestLedger, RefusesTheSecondDomainWhateverElseTheRequestCarries) {
  Session s;
  ManagementRequestLedger guard;
  auto start = s.start();
  auto nonce = accepted(guard.admit(start));
  ASSERT_TRUE(guard.record_response(start, Bytes{9}));
  for (auto request : {s.start(), s.request(rs::CommitUpdate{{b32(1), b32(2)}}, 1, nonce)}) {
    request.message.domain = rs::ManagementDomain::Manifest;
    EXPECT_EQ(error_of(guard.admit(request)), Kind::InvalidDomain);
    EXPECT_EQ(rs::ManagementError(Kind::InvalidDomain).text(), "management record uses an invalid domain");
  }
  // Nothing changed: the opening still repeats its recorded answer.
  auto again = guard.admit(start);
  ASSERT_TRUE(again && std::holds_alternative<Repeat>(*again));
  EXPECT_EQ(std::get<Repeat>(*again).response, Bytes{9});
}

}  // namespace management_request_ledger_test
