/*
 * Builds serialized bandwidth assignments and signed gossip blocks by hand, then checks what the
 * relay schema code accepts from them and which refusal it gives. Assignments go through the
 * decoder as raw bytes, so the tests can leave fields out or give them invalid values.
 * Announcements are checked as an envelope's fields plus a block, with a callback that receives a
 * key for the pair of relay and announced identity. The delivery checks take the same envelope
 * fields and decide whether a relay's envelope may stand for another sender.
 */
#include <gtest/gtest.h>

#include "channel_handshake_generated.h"
#include "common/blake3.h"
#include "relay_lib/schema/bandwidth_assignment.h"
#include "relay_lib/schema/fixtures.h"
#include "relay_lib/schema/relay_delivery.h"
#include "relay_lib/schema/relay_gossip.h"

namespace schema_relay_control_test {
namespace ba = relay_lib::schema::bandwidth_assignment;
namespace gossip = relay_lib::schema::relay_gossip;
namespace delivery = relay_lib::schema::relay_delivery;
using namespace fixtures;
using Clock = std::chrono::system_clock;

// The fields of an assignment as written; absent unless given. A valid express assignment by default.
struct AssignmentSpec {
  // A case names just the fields it changes; std::nullopt removes one that is present by default.
  std::optional<std::uint64_t> assigned = 1'000;
  std::optional<std::uint32_t> valid_for = 60'000, quantum = 4'096;
  std::optional<std::uint8_t> n_bits = 6, hash_len = 32, express = 1;
  std::optional<bool> cooperative{};
  std::optional<std::uint64_t> total{}, upload{}, download{};
  std::optional<std::uint8_t> note{};
  std::optional<std::uint16_t> custom{};
};

// Writes the table slot by slot instead of through a generated builder, so that absent fields stay
// absent and a present zero is really written.
Bytes assignment(const AssignmentSpec& s) {
  using T = gen::BandwidthAssignment;
  flatbuffers::FlatBufferBuilder fbb;
  auto start = fbb.StartTable();
  // The two-argument AddElement doesn't compare with a default, and it writes as many bytes as the
  // optional's value type has. The types in AssignmentSpec must therefore match the widths in the
  // schema.
  auto put = [&](auto slot, const auto& v) {
    if (v) fbb.AddElement(slot, *v);
  };
  put(T::VT_ASSIGNED_BYTES_PER_SECOND, s.assigned);
  put(T::VT_VALID_FOR_MILLISECONDS, s.valid_for);
  put(T::VT_WORK_QUANTUM_BYTES, s.quantum);
  put(T::VT_N_BITS, s.n_bits);
  put(T::VT_HASH_LEN_CHARS, s.hash_len);
  put(T::VT_EXPRESS, s.express);
  // The conditional yields an int, so the element type is spelled out to write one byte and not
  // four.
  if (s.cooperative) fbb.AddElement<std::uint8_t>(T::VT_COOPERATIVE_PACING, *s.cooperative ? 1 : 0);
  put(T::VT_ASSIGNED_TOTAL_BYTES_PER_SECOND, s.total);
  put(T::VT_ASSIGNED_UPLOAD_BYTES_PER_SECOND, s.upload);
  put(T::VT_ASSIGNED_DOWNLOAD_BYTES_PER_SECOND, s.download);
  put(T::VT_NOTE, s.note);
  put(T::VT_CUSTOM_MBPS, s.custom);
  fbb.Finish(flatbuffers::Offset<T>(fbb.EndTable(start)));
  return finished(fbb);
}

// The rate, split, note, validity and quantum refusals share this text, so those cases can't tell
// from the message which rule refused them.
const std::string kAdvertisement = "advertised client bandwidth must be greater than zero";

// Without an explicit split, cooperative pacing halves the assigned rate and gives the odd byte to
// download: 1,001 becomes 500 up and 501 down. Without pacing, upload gets the full 1,000.
TEST(BandwidthAssignmentDecode, RatesAndSplits) {
  auto even = ba::decode(assignment({.cooperative = true})).value();
  EXPECT_EQ(even.upload_bytes_per_second, 500u);
  EXPECT_EQ(even.download_bytes_per_second, 500u);
  EXPECT_EQ(even.total_bytes_per_second, 1'000u);
  auto odd = ba::decode(assignment({.assigned = 1'001, .cooperative = true})).value();
  EXPECT_EQ(odd.upload_bytes_per_second, 500u);
  EXPECT_EQ(odd.download_bytes_per_second, 501u);
  auto plain = ba::decode(assignment({})).value();
  EXPECT_EQ(plain.upload_bytes_per_second, 1'000u);
  EXPECT_TRUE(plain.difficulty.express);
  // The assigned rate stays at its default of 1,000, which equals the upload half, and 1,000 +
  // 2,000 gives the total. The first refusal in the next test is this same split with 2,000
  // assigned.
  auto split = ba::decode(assignment({.cooperative = true, .total = 3'000, .upload = 1'000, .download = 2'000}));
  ASSERT_TRUE(split) << split.error().text();
  EXPECT_EQ(split->download_bytes_per_second, 2'000u);
  auto custom = ba::decode(assignment({.note = 5, .custom = 300})).value();
  EXPECT_EQ(custom.note, 5);
  EXPECT_EQ(custom.custom_mbps, 300);
}

TEST(BandwidthAssignmentDecode, RefusalsInOrder) {
  // Each spec starts from the valid default. In the overflow case the upload is the largest 64-bit
  // value, so adding the download of 1 wraps to 0 and would match the total of 0 if the sum were
  // not guarded.
  struct Case {
    const char* name;
    AssignmentSpec spec;
    std::string display;
  } cases[] = {
      {"split with a = 2,000", {.assigned = 2'000, .cooperative = true, .total = 3'000, .upload = 1'000, .download = 2'000}, kAdvertisement},
      {"split without cooperative pacing", {.total = 3'000, .upload = 1'000, .download = 2'000}, kAdvertisement},
      {"upload without total", {.cooperative = true, .upload = 500}, kAdvertisement},
      {"split that overflows", {.assigned = 1, .cooperative = true, .total = 0, .upload = ~0ull, .download = 1}, kAdvertisement},
      {"note 5 without custom", {.note = 5}, kAdvertisement},
      {"note 5 with custom 0", {.note = 5, .custom = 0}, kAdvertisement},
      {"note 2 with custom", {.note = 2, .custom = 10}, kAdvertisement},
      {"note 6", {.note = 6}, kAdvertisement},
      {"valid_for 0", {.valid_for = 0}, kAdvertisement},
      {"valid_for absent", {.valid_for = std::nullopt}, kAdvertisement},
      {"quantum absent", {.quantum = std::nullopt}, kAdvertisement},
      {"express 2 before everything", {.valid_for = 0, .express = 2, .note = 9}, "invalid proof-of-work difficulty: unsupported proof-of-work mode"},
  };
  for (const auto& c : cases) {
    auto r = ba::decode(assignment(c.spec));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.display) << c.name;
  }
  // An invalid difficulty comes before the rates.
  auto bad = ba::decode(assignment({.valid_for = 0, .n_bits = 0, .hash_len = 0}));
  ASSERT_FALSE(bad);
  // Just the prefix is compared, so the wording of the difficulty's own error can change without
  // touching this test.
  EXPECT_TRUE(bad.error().text().starts_with("invalid proof-of-work difficulty: ")) << bad.error().text();
  EXPECT_TRUE(bad.error().debug().starts_with("InvalidDifficulty(\"")) << bad.error().debug();
  // Three bytes can't even hold the four-byte root offset of a FlatBuffer.
  EXPECT_EQ(ba::decode(Bytes{1, 2, 3}).error().debug(), "InvalidAdvertisement");
}

// The four named tiers match exactly, and 76 already becomes a custom note that carries its
// number. Custom values end at 65,535, the largest a 16-bit field holds, so 65,536 gives no note.
TEST(BandwidthNote, FromTier) {
  using K = ba::BandwidthNote::Kind;
  EXPECT_EQ(ba::BandwidthNote::from_tier_mbps(0)->kind, K::Tier0);
  EXPECT_EQ(ba::BandwidthNote::from_tier_mbps(20)->kind, K::Tier20);
  EXPECT_EQ(ba::BandwidthNote::from_tier_mbps(40)->kind, K::Tier40);
  EXPECT_EQ(ba::BandwidthNote::from_tier_mbps(75)->kind, K::Tier75);
  EXPECT_EQ(ba::BandwidthNote::from_tier_mbps(76), (ba::BandwidthNote{K::Custom, 76}));
  EXPECT_EQ(ba::BandwidthNote::from_tier_mbps(65'535), (ba::BandwidthNote{K::Custom, 65'535}));
  EXPECT_FALSE(ba::BandwidthNote::from_tier_mbps(65'536));
}

// A block the relay signed announcing `data`, stamped `age` ago.
Bytes gossip_block(const std::string& author, const std::string& data, Clock::duration age = {}, std::vector<Bytes> route = {}) {
  // The route is empty unless a test passes one; a negative age stamps the block in the future.
  auto r = record(author, std::move(route));
  r.data.assign(data.begin(), data.end());
  r.timestamp = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>((Clock::now() - age).time_since_epoch()).count());
  return serialized(r);
}

TEST(GossipAnnouncement, AcceptsOnlyTheRelaysOwnFreshWord) {
  auto relay = identity(), announced = identity(), other = identity();
  std::vector<std::array<std::uint8_t, 32>> keys;
  // Records each key and answers true for the first one alone. The list lives through the whole
  // test, so every later call gets false.
  gossip::Seen seen = [&](const std::array<std::uint8_t, 32>& key) {
    keys.push_back(key);
    return keys.size() == 1;
  };
  gossip::EnvelopeFields env{.signer = relay.text, .target = std::nullopt, .relay = relay.text};
  // The announced identity is wrapped in whitespace here but comes back trimmed.
  auto ok = gossip::check_announcement(env, gossip_block(relay.text, "  " + announced.text + "\n"), seen, Clock::now());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->identity, announced.text);
  EXPECT_TRUE(ok->seen_result);
  // The key is the hash of the relay, one zero byte and the trimmed identity. The explicit length
  // of 1 is needed because a string_view made from the bare literal would stop at the zero and be
  // empty.
  common::Blake3 h;
  h.update(relay.text);
  h.update(std::string_view("\0", 1));
  h.update(announced.text);
  EXPECT_EQ(keys.at(0), h.finalize());
  // A repeated announcement is still accepted; the callback's answer is just passed on in
  // seen_result for the caller to act on.
  EXPECT_FALSE(gossip::check_announcement(env, gossip_block(relay.text, announced.text), seen, Clock::now())->seen_result);

  using E = gossip::GossipAnnouncementError;
  // Returns the refusal, so it fits only input that must be refused.
  auto check = [&](gossip::EnvelopeFields e, const Bytes& block) { return gossip::check_announcement(e, block, seen, Clock::now()).error(); };
  Bytes good = gossip_block(relay.text, announced.text);
  EXPECT_EQ(check({.signer = relay.text, .target = announced.text, .relay = relay.text}, good), E::HasTarget);
  EXPECT_EQ(check({.signer = other.text, .target = std::nullopt, .relay = relay.text}, good), E::SignerNotRelay);
  EXPECT_EQ(check({.signer = std::nullopt, .target = std::nullopt, .relay = relay.text}, good), E::SignerNotRelay);
  // The envelope is in order in the cases from here on, so the block alone decides: its author
  // must be the relay, and its route must be empty.
  EXPECT_EQ(check(env, gossip_block(other.text, announced.text)), E::Malformed);
  EXPECT_EQ(check(env, gossip_block(relay.text, announced.text, {}, {filled(4, 1)})), E::Malformed);
  // Ten seconds is too far from now in either direction, past or future.
  EXPECT_EQ(check(env, gossip_block(relay.text, announced.text, std::chrono::seconds(10))), E::StaleTimestamp);
  EXPECT_EQ(check(env, gossip_block(relay.text, announced.text, -std::chrono::seconds(10))), E::StaleTimestamp);
  // A relay can't announce itself, and text that is blank, not UTF-8 or not an identity is refused
  // as malformed too.
  EXPECT_EQ(check(env, gossip_block(relay.text, relay.text)), E::Malformed);
  EXPECT_EQ(check(env, gossip_block(relay.text, " \t ")), E::Malformed);
  EXPECT_EQ(check(env, gossip_block(relay.text, "\xff\xfe")), E::Malformed);
  EXPECT_EQ(check(env, gossip_block(relay.text, "not an identity")), E::Malformed);
  EXPECT_EQ(check(env, Bytes{1, 2, 3}), E::Malformed);
}

TEST(RelayDelivery, OnlyTheRelaysOwnEnvelopesStandForASender) {
  std::string relay = identity().text, sender = identity().text;
  // The registry callback captures this by reference, so flipping it later changes the answer
  // without building a new callback.
  bool allowed = false;
  delivery::RegistryAllows registry = [&](std::string_view, std::string_view) { return allowed; };
  gossip::EnvelopeFields own{.signer = relay, .target = std::nullopt, .relay = relay};
  EXPECT_TRUE(delivery::accepts(own, relay, false, registry));
  // A sender other than the relay needs either the flag or the registry's consent; with neither,
  // the relay's own envelope is refused.
  EXPECT_FALSE(delivery::accepts(own, sender, false, registry));
  EXPECT_TRUE(delivery::accepts(own, sender, true, registry));
  allowed = true;
  EXPECT_TRUE(delivery::accepts(own, sender, false, registry));
  // The flag and the registry both say yes by now, yet a signer that is not the relay, a target or
  // a missing signer still refuses the envelope.
  EXPECT_FALSE(delivery::accepts({.signer = sender, .target = std::nullopt, .relay = relay}, sender, true, registry));
  EXPECT_FALSE(delivery::accepts({.signer = relay, .target = sender, .relay = relay}, relay, true, registry));
  EXPECT_FALSE(delivery::accepts({.signer = std::nullopt, .target = std::nullopt, .relay = relay}, relay, true, registry));
}

}  // namespace schema_relay_control_test
