// Session packets opened for a registered identity: the direct send's own packets, and each
// refusal in the order the checks run, cheapest first; none of them touches the session's replay
// window, and a forged tag or an unaffordable claim costs no proof-of-work hashing.
#include "vantor_client_lib/network/receiver/session_packet.h"

#include <map>

#include <fmt/format.h>

#include "common/hex.h"
#include "relay_lib/access_control.h"
#include "relay_lib/pow/hashing.h"
#include "vantor_client_lib/network/receiver/live_fixture.h"

namespace receiver_session_packet_test {

using namespace live_fixture;
using namespace std::chrono_literals;

class SessionPacketTest : public ::testing::Test {
 protected:
  SessionPacketTest() {
    recipient_ = bench_.manager->register_identity(recipient_key_, std::make_shared<RecordingHandler>());
    other_ = bench_.manager->register_identity(new_identity(), std::make_shared<RecordingHandler>());
    session_ = establish(bench_, owner_, recipient_);
  }
  // The wall clock `offset` away from the block's signed time.
  static relay_lib::signed_timestamp::Clocks wall_at(const Bytes& packet, std::chrono::nanoseconds offset) {
    auto decoded = wire_envelope::decode(packet).value();
    const std::int64_t signed_at = decoded->block.timestamp();
    return {.wall = [=] { return std::chrono::system_clock::time_point(std::chrono::nanoseconds(signed_at) + offset); }};
  }

  static std::shared_ptr<const relay_lib::access_control::AccessControl> policy_of(bool white, std::vector<std::string> whitelist,
                                                                                   bool black, std::vector<std::string> blacklist) {
    relay_lib::config::AccessControlConfig config;
    config.pub_key_whitelist_enabled = white;
    config.pub_key_whitelist = std::move(whitelist);
    config.pub_key_blacklist_enabled = black;
    config.pub_key_blacklist = std::move(blacklist);
    return std::make_shared<const relay_lib::access_control::AccessControl>(relay_lib::access_control::AccessControl::create(config));
  }

  ManagerBench bench_{{}, nullptr, nullptr, clock_at_now()};
  std::shared_ptr<const asym::LocalSigningKey> recipient_key_ = new_identity();
  std::string recipient_, other_;
  Owner owner_;
  std::shared_ptr<sa::LiveSession> session_;
};

TEST_F(SessionPacketTest, TheDirectSendsPacketsOpenWithTheirSenderSequenceAndSession) {
  // Over the circuit the owner keeps, as a device sends, and over one made for the packet alone:
  // the recipient sees the same.
  const Hops over[] = {Hops::Kept, Hops::Fresh, Hops::Kept, Hops::Fresh};
  for (std::uint64_t n = 0; n < std::size(over); ++n) {
    auto opened = open(*bench_.manager, recipient_, direct_send_packet(owner_, session_, recipient_, Bytes{9, 8, 7}, over[n]));
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->payload, (Bytes{9, 8, 7}));
    EXPECT_EQ(opened->sender, owner_.text());
    EXPECT_EQ(opened->sequence, n);
    EXPECT_EQ(opened->session->session_id(), session_->session_id());
    EXPECT_EQ(opened->session_deadline, opened->session->deadline());
  }
  EXPECT_EQ(owner_.hops->hops.at(0)->uses().load(), 2u) << "the kept hop session carried the kept packets";
  // The largest payload a session seals is 524,348 bytes on the wire, and opens.
  const Bytes packet = make_packet(owner_, session_, recipient_, {.payload = Bytes(524'288, 5)});
  EXPECT_EQ(wire_envelope::decode(packet).value()->block.data()->size(), sa::kMaxSealedPayload);
  auto largest = open(*bench_.manager, recipient_, packet);
  ASSERT_TRUE(largest) << largest.error();
  EXPECT_EQ(largest->payload.size(), 524'288u);
}

TEST_F(SessionPacketTest, RefusalsComeInTheOrderOfTheirCostAndLeaveTheWindowAlone) {
  // Another owner authors its own block and envelope around this session's proof.
  Owner impostor;
  // A session the recipient's table does not hold.
  auto unknown = std::make_shared<sa::LiveSession>(
      asym::prepare_sender(recipient_key_->identity(), common::random::bytes<32>(), asym::NonceMode::Counter).value(),
      common::Instant::now().saturating_add(common::Duration::from_secs(600)), common::random::bytes<32>(),
      owner_.keys.second, recipient_key_->identity(), common::random::bytes<32>(), common::random::bytes<32>(),
      sa::peer_session_binding());
  const Difficulty argon_huge{.t_cost = 10'000, .m_cost = 32'768, .p_cost = 1, .n_bits = 8, .hash_len_chars = 32};
  const Bytes ordinary = make_packet(owner_, session_, recipient_);
  auto whitelist = policy_of(true, {}, false, {});
  auto both_lists = policy_of(true, {owner_.text()}, true, {owner_.text()});
  using Tweak = std::function<void(receiver::Recipient&)>;
  auto policy = [](std::shared_ptr<const relay_lib::access_control::AccessControl> p) -> Tweak {
    return [p](receiver::Recipient& r) { r.entry.access_policy = p; };
  };
  // The other local identity, holding the recipient's bindings: every binding names another key.
  const Tweak others_key = [&](receiver::Recipient& r) {
    auto mine = receiver::recipient_of(*bench_.manager, recipient_).value();
    r = receiver::recipient_of(*bench_.manager, other_).value();
    r.entry.peer_sessions = mine.entry.peer_sessions;
  };
  struct Case {
    std::string name;
    Bytes packet;
    std::string refusal;
    relay_lib::signed_timestamp::Clocks clocks = {};
    Tweak tweak = nullptr;
    bool without_proofs = false;
  };
  const std::vector<Case> cases = {
      {"addressed to another local identity", make_packet(owner_, session_, recipient_, {.target = other_}),
       "Session envelope recipient fields are invalid for the recipient stage"},
      {"an enabled and empty whitelist", ordinary, "session packet owner is denied by access policy", {}, policy(whitelist)},
      {"the owner on both enabled lists", ordinary, "session packet owner is denied by access policy", {}, policy(both_lists)},
      {"signed 10 s ago", ordinary, "session packet timestamp is outside tolerance", wall_at(ordinary, 10s)},
      {"signed 10 s ahead", ordinary, "session packet timestamp is outside tolerance", wall_at(ordinary, -10s)},
      {"no endpoint proof", ordinary, "Session envelope endpoint proof is missing", {}, nullptr, true},
      {"an unknown session", make_packet(owner_, unknown, recipient_), "No active session exists"},
      {"another owner's block around the session's proof", make_packet(impostor, session_, recipient_),
       "session packet binding does not match its owner or recipient"},
      {"a binding with another's recipient key", make_packet(owner_, session_, recipient_, {.target = other_}),
       "session packet binding does not match its owner or recipient", {}, others_key},
      {"a wrong tag", make_packet(owner_, session_, recipient_, {.wrong_tag = true}), "Session authentication failed"},
      {"the sequence past the session's last", make_packet(owner_, session_, recipient_, {.sequence = 4'194'304}),
       "Session sequence is exhausted"},
      {"no difficulty", make_packet(owner_, session_, recipient_, {.without_difficulty = true}), "Missing difficulty"},
      {"a claim above the ceiling",
       make_packet(owner_, session_, recipient_, {.difficulty = argon_huge, .mine = false}),
       "claimed proof-of-work cost 327680000 is above the ceiling 1048576"},
      {"a wrong nonce", make_packet(owner_, session_, recipient_, {.wrong_nonce = true}),
       "session packet proof of work is invalid"},
      {"no data", make_packet(owner_, session_, recipient_, {.data = Bytes{}, .without_data = true}),
       "session packet payload is missing"},
      {"a ciphertext of 524,349 bytes", make_packet(owner_, session_, recipient_, {.data = Bytes(524'349, 1)}),
       "Encrypted payload exceeds the supported size"},
  };
  const std::uint64_t argon2_before = relay_lib::pow::hashing::argon2_evaluations();
  for (const auto& c : cases) {
    auto decoded = wire_envelope::decode(c.packet);
    ASSERT_TRUE(decoded && *decoded) << c.name << ": " << (decoded ? "not a session envelope" : decoded.error().text());
    auto envelope = **decoded;
    if (c.without_proofs) envelope.proofs = flatbuf::table_reader::TableVector({}, 0, 0);
    auto to = receiver::recipient_of(*bench_.manager, recipient_);
    ASSERT_TRUE(to);
    if (c.tweak) c.tweak(*to);
    auto opened = receiver::open_session_packet(*to, envelope, c.clocks);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error(), c.refusal) << c.name;
  }
  EXPECT_EQ(relay_lib::pow::hashing::argon2_evaluations(), argon2_before) << "no claim was hashed";
  // Nothing was recorded: the packet of every number used above still opens.
  auto again = open(*bench_.manager, recipient_, ordinary);
  ASSERT_TRUE(again) << again.error();
}

TEST_F(SessionPacketTest, TheEdgesOfFreshnessAndOfTheSequence) {
  const Bytes packet = make_packet(owner_, session_, recipient_);
  EXPECT_TRUE(open(*bench_.manager, recipient_, packet, wall_at(packet, 9s - 1ns))) << "just under 9 s old";
  EXPECT_TRUE(open(*bench_.manager, recipient_, packet, wall_at(packet, -9s))) << "9 s ahead";
  auto last = open(*bench_.manager, recipient_, make_packet(owner_, session_, recipient_, {.sequence = 4'194'303}));
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(last->sequence, 4'194'303u);
  // A whitelist that names the owner admits it.
  auto to = receiver::recipient_of(*bench_.manager, recipient_).value();
  to.entry.access_policy = policy_of(true, {owner_.text()}, false, {});
  EXPECT_TRUE(receiver::open_session_packet(to, *wire_envelope::decode(packet).value()));
}

TEST_F(SessionPacketTest, AForgedTagWithAnExpensiveClaimCostsNoHashing) {
  const Difficulty argon{.t_cost = 1, .m_cost = 1'024, .p_cost = 1, .n_bits = 1, .hash_len_chars = 32};
  const std::uint64_t before = relay_lib::pow::hashing::argon2_evaluations();
  auto forged = open(*bench_.manager, recipient_,
                     make_packet(owner_, session_, recipient_, {.difficulty = argon, .mine = false, .wrong_tag = true}));
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error(), "Session authentication failed");
  EXPECT_EQ(relay_lib::pow::hashing::argon2_evaluations(), before);
}

// The proof is checked under the claim the screen read and passed, which is not read again: every
// packet, whole, cut short at any length or with any one byte changed, is refused with the same
// text or opened to the same payload as by the claim's second reading and check, then the proof.
TEST_F(SessionPacketTest, TheProofUnderTheScreenedClaimJudgesEveryAlteredPacketAsTheClaimReadAgain) {
  auto outcome = [](const common::Result<Bytes, std::string>& r) { return r ? "opened " + common::hex::encode(*r) : r.error(); };
  const auto to = receiver::recipient_of(*bench_.manager, recipient_).value();
  // The claim read and checked again from the block, then the proof and the payload.
  auto claim_read_again = [&](const wire_envelope::SessionEnvelope& envelope) -> common::Result<Bytes, std::string> {
    auto screened = receiver::screen_session_packet(to, envelope);
    if (!screened) return std::unexpected(screened.error());
    auto proven = relay_lib::schema::block::check_proof(envelope.block, std::nullopt);
    if (!proven) return std::unexpected(proven.error().text());
    if (!*proven) return std::unexpected(std::string("session packet proof of work is invalid"));
    auto data = envelope.block.data();
    if (!data) return std::unexpected(std::string("session packet payload is missing"));
    return sa::decrypt_session_payload(*screened->session, *to.entry.identity, *data);
  };
  std::map<std::string, std::size_t> seen;  // each outcome and how often
  auto judge = [&](const Bytes& packet, const std::string& what) {
    auto decoded = wire_envelope::decode(packet);
    if (!decoded || !*decoded) return ++seen[decoded ? "no session envelope" : "decode: " + decoded.error().text()], void();
    auto opened = receiver::open_session_packet(to, **decoded);
    const std::string now = outcome(opened ? common::Result<Bytes, std::string>(opened->payload)
                                           : common::Result<Bytes, std::string>(std::unexpected(opened.error())));
    ASSERT_EQ(now, outcome(claim_read_again(**decoded))) << what;
    ++seen[now];
  };
  // An express claim of 4 bits: a changed nonce or claim meets its proof now and then.
  const Bytes packet = make_packet(owner_, session_, recipient_, {.payload = Bytes(40, 0x5a)});
  judge(packet, "the packet whole");
  for (std::size_t length = 0; length < packet.size(); ++length)
    judge(Bytes(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(length)), fmt::format("cut to {}", length));
  for (std::size_t at = 0; at < packet.size(); ++at) {
    for (std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
      Bytes changed = packet;
      changed[at] ^= flip;
      judge(changed, fmt::format("byte {} ^ {:#x}", at, flip));
    }
  }
  // The alterations reached every step: the decoding, the screen, the proof and the payload.
  EXPECT_GE(seen["opened " + common::hex::encode(Bytes(40, 0x5a))], 1u);
  EXPECT_GT(seen["session packet proof of work is invalid"], 0u);
  EXPECT_GT(seen["Session authentication failed"], 0u);
  EXPECT_GE(seen.size(), 8u);
}

TEST_F(SessionPacketTest, AReplayOpensUntilItsFirstCopyIsCommitted) {
  const Bytes packet = make_packet(owner_, session_, recipient_);
  auto first = open(*bench_.manager, recipient_, packet);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(open(*bench_.manager, recipient_, packet)) << "the window is only read";
  ASSERT_TRUE(sa::commit_live_frame(first->payload, first->session, first->sequence));
  auto replayed = open(*bench_.manager, recipient_, packet);
  ASSERT_FALSE(replayed);
  EXPECT_EQ(replayed.error(), "Session record is duplicate or stale");
}

}  // namespace receiver_session_packet_test
