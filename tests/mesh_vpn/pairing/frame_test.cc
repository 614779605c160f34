#include "mesh_vpn/pairing/frame.h"

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/hex.h"
#include "common/log.h"
#include "common/result.h"
#include "mesh_vpn/pairing/activity.h"
#include "mesh_vpn/pairing/host.h"
#include "mesh_vpn/pairing/pairing.h"
#include "pairing_frame_generated.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/errors.h"
#include "support/mutation.h"
#include "support/temp_dir.h"

namespace mesh_vpn::pairing {
namespace pairing_frame_test {

namespace asymmetric = relay_lib::crypto::asymmetric;
using Bytes = std::vector<std::uint8_t>;

std::string identity_text() {
  static const std::string text = asymmetric::generate_signing_key().second.text();
  return text;
}
std::string other_identity_text() {
  static const std::string text = asymmetric::generate_signing_key().second.text();
  return text;
}
template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t b) {
  std::array<std::uint8_t, N> out;
  out.fill(b);
  return out;
}
PairingSecret secret() { return PairingSecret(filled<32>(0x5a)); }

std::string outcome(const common::Result<PairingMessage, VpnError>& m) { return m ? "ok" : m.error().text(); }

// A frame written field by field, any content: what a peer may send.
struct Raw {
  std::optional<std::uint16_t> version = 2;
  std::uint8_t kind = 0, state = 0, failure = 0;
  std::optional<Bytes> invitation_id{}, pair_id{}, secret{}, client_nonce{}, host_nonce{}, digest{};
  std::optional<std::string> host_identity{}, client_identity{}, code{}, client_name{}, host_name{};
  bool host_approved = false, client_approved = false;
  std::uint64_t remaining_millis = 0;

  Bytes finish() const {
    flatbuffers::FlatBufferBuilder fbb;
    auto v = [&](const std::optional<Bytes>& b) { return b ? fbb.CreateVector(*b) : flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>>(); };
    auto s = [&](const std::optional<std::string>& t) { return t ? fbb.CreateString(*t) : flatbuffers::Offset<flatbuffers::String>(); };
    auto root = generated::CreatePairingFrame(fbb, version.value_or(0), kind, state, v(invitation_id), v(pair_id), v(secret),
                                              v(client_nonce), v(host_nonce), v(digest), s(host_identity), s(client_identity),
                                              s(code), host_approved, client_approved, remaining_millis, s(client_name),
                                              failure, s(host_name));
    fbb.Finish(root, "VLPA");
    return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
  }
};
Bytes b(std::size_t n, std::uint8_t fill = 1) { return Bytes(n, fill); }

std::vector<PairingMessage> one_of_each() {
  return {
      Invitation{identity_text(), filled<16>(1), secret(), 90'000},
      Begin{identity_text(), filled<16>(1), secret(), filled<32>(2), "Anna's phone"},
      Challenge{filled<16>(1), filled<16>(3), filled<32>(4), filled<32>(5), 1},
      Approve{filled<16>(3), filled<32>(5)},
      Reject{filled<16>(3)},
      Cancel{filled<16>(1)},
      StatusIdle{},
      StatusInviting{filled<16>(1), 0},
      StatusComparing{"00012345", filled<16>(1), filled<16>(3), other_identity_text(), "Laptop", filled<32>(5), false, true, 7},
      StatusPaired{std::nullopt, filled<16>(3), other_identity_text()},
      StatusPaired{"Home", filled<16>(3), other_identity_text()},
      StatusRejected{},
      StatusExpired{},
      StatusFailed{0},
      StatusFailed{6},
  };
}

TEST(PairingFrame, EveryVariantRoundTripsToTheSameMessageAndBytes) {
  for (const auto& message : one_of_each()) {
    SCOPED_TRACE(message.index());
    auto bytes = encode_frame(message);
    ASSERT_TRUE(bytes) << bytes.error().text();
    auto back = process_frame(*bytes);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, message);
    EXPECT_EQ(encode_frame(*back).value(), *bytes);
  }
  // A failure of 0 and an absent approval are written as nothing.
  auto failed = encode_frame(StatusFailed{0}).value();
  auto root = decode_frame(failed).value();
  EXPECT_FALSE(root.has(generated::PairingFrame::VT_FAILURE));
}

TEST(PairingFrame, MutatedFramesAreRefusedOrReadWhole) {
  // Whatever is accepted re-encodes to a frame that decodes to the same message.
  auto check = [](std::span<const std::uint8_t> bytes) {
    auto message = process_frame(bytes);
    if (message) {
      EXPECT_EQ(process_frame(encode_frame(*message).value()).value(), *message);
    }
  };
  support::mutate(encode_frame(one_of_each()[1]).value(), 21, check);
  support::mutate(encode_frame(one_of_each()[8]).value(), 22, check);
}

TEST(PairingFrame, FrameCheckBoundsAndIdentifier) {
  Bytes idle = Raw{.kind = 7, .state = 1}.finish();
  Bytes padded = idle;
  padded.resize(2'048);  // trailing bytes after the table
  EXPECT_EQ(outcome(process_frame(padded)), "ok");
  padded.push_back(0);
  EXPECT_EQ(outcome(process_frame(padded)), "VPN protocol error: invalid pairing frame");
  EXPECT_EQ(outcome(process_frame(std::span(idle).first(7))), "VPN protocol error: invalid pairing frame");
  Bytes renamed = idle;
  renamed[4] = 'X';
  EXPECT_EQ(outcome(process_frame(renamed)), "VPN protocol error: invalid pairing frame");
  Bytes garbage = {0xff, 0xff, 0xff, 0x7f, 'V', 'L', 'P', 'A', 0, 0, 0, 0};
  EXPECT_EQ(outcome(process_frame(garbage)), "VPN protocol error: malformed pairing frame");
}

TEST(PairingFrame, RefusalsInCheckingOrder) {
  std::string id = identity_text();
  Raw comparing{.kind = 7, .state = 3, .invitation_id = b(16), .pair_id = b(16), .digest = b(32),
                .client_identity = other_identity_text(), .code = "00000042", .client_name = "Laptop"};
  struct Case {
    const char* what;
    Raw raw;
    std::string expected;
  };
  auto with = [](Raw r, auto change) {
    change(r);
    return r;
  };
  std::vector<Case> cases = {
      {"no version", {.version = std::nullopt, .kind = 99}, "VPN protocol error: unsupported pairing version"},
      {"version 1", {.version = 1, .kind = 7, .state = 1}, "VPN protocol error: unsupported pairing version"},
      {"kind 0", {.kind = 0}, "VPN protocol error: invalid pairing kind"},
      {"transcript kind", {.kind = 8}, "VPN protocol error: invalid pairing kind"},
      {"state 0", {.kind = 7, .state = 0}, "VPN protocol error: invalid pairing state"},
      {"state 8", {.kind = 7, .state = 8}, "VPN protocol error: invalid pairing state"},
      {"reject with digest", {.kind = 5, .pair_id = b(16), .digest = b(32)}, "VPN protocol error: pairing frame contains unexpected fields"},
      {"reject with host name", {.kind = 5, .pair_id = b(16), .host_name = "Home"}, "VPN protocol error: pairing frame contains unexpected fields"},
      {"inviting approved", {.kind = 7, .state = 2, .invitation_id = b(16), .host_approved = true},
       "VPN protocol error: pairing frame contains unexpected fields"},
      {"challenge with host name", {.kind = 3, .invitation_id = b(16), .pair_id = b(16), .host_nonce = b(32), .digest = b(32), .host_name = "H"},
       "VPN protocol error: pairing frame contains unexpected fields"},
      {"idle with an empty string", {.kind = 7, .state = 1, .code = ""}, "VPN protocol error: pairing frame contains unexpected fields"},
      {"zero secret", {.kind = 1, .invitation_id = b(16), .secret = b(32, 0), .host_identity = id}, "VPN protocol error: invalid pairing secret"},
      {"short secret", {.kind = 1, .invitation_id = b(16), .secret = b(31), .host_identity = id}, "VPN protocol error: invalid pairing field length"},
      {"no invitation id", {.kind = 6}, "VPN protocol error: invalid pairing field length"},
      {"17-byte pair id", {.kind = 5, .pair_id = b(17)}, "VPN protocol error: invalid pairing field length"},
      {"zero pair id", {.kind = 5, .pair_id = b(16, 0)}, "VPN protocol error: pairing identifier is empty"},
      {"zero digest", {.kind = 4, .pair_id = b(16), .digest = b(32, 0)}, "VPN protocol error: pairing identifier is empty"},
      {"missing host identity", {.kind = 1, .invitation_id = b(16), .secret = b(32)}, "VPN protocol error: missing pairing identity"},
      {"padded identity", {.kind = 1, .invitation_id = b(16), .secret = b(32), .host_identity = id + "="},
       "VPN protocol error: invalid pairing identity"},
      {"missing device name", {.kind = 2, .invitation_id = b(16), .secret = b(32), .client_nonce = b(32), .host_identity = id},
       "VPN protocol error: missing pairing device name"},
      {"bad device name", {.kind = 2, .invitation_id = b(16), .secret = b(32), .client_nonce = b(32), .host_identity = id, .client_name = " x"},
       "VPN protocol error: invalid pairing device name"},
      {"seven-digit code", with(comparing, [](Raw& r) { r.code = "0000042"; }), "VPN protocol error: invalid verification code"},
      {"letter in code", with(comparing, [](Raw& r) { r.code = "0000004a"; }), "VPN protocol error: invalid verification code"},
      {"failure 7", {.kind = 7, .state = 7, .failure = 7}, "VPN protocol error: invalid pairing failure"},
      {"long host name", {.kind = 7, .state = 4, .pair_id = b(16), .client_identity = id, .host_name = std::string(49, 'h')},
       "configuration error: Home display name is invalid"},
      {"leading-zero code", comparing, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(process_frame(c.raw.finish())), c.expected) << c.what;
}

TEST(PairingFrame, StandardAlphabetIdentityIsNotCanonical) {
  // A key whose text holds '-' or '_', found by drawing.
  std::string id;
  do id = asymmetric::generate_signing_key().second.text();
  while (id.find_first_of("-_") == std::string::npos);
  std::string standard = id;
  std::ranges::replace(standard, '-', '+');
  std::ranges::replace(standard, '_', '/');
  ASSERT_TRUE(asymmetric::parse_verifying_key(standard));
  EXPECT_EQ(check_identity(standard).error().text(), "VPN protocol error: noncanonical pairing identity");
  Raw begin{.kind = 2, .invitation_id = b(16), .secret = b(32), .client_nonce = b(32), .host_identity = standard, .client_name = "x"};
  EXPECT_EQ(outcome(process_frame(begin.finish())), "VPN protocol error: noncanonical pairing identity");
  EXPECT_EQ(encode_frame(Invitation{standard, filled<16>(1), secret(), 0}).error().text(),
            "VPN protocol error: noncanonical pairing identity");
}

TEST(PairingFrame, EncoderRefusesBadNamesWithTheConfigurationKind) {
  auto begin = encode_frame(Begin{identity_text(), filled<16>(1), secret(), filled<32>(2), std::string(65, 'a')});
  EXPECT_EQ(begin.error().kind(), VpnError::Kind::Config);
  EXPECT_EQ(begin.error().text(), "configuration error: device name is invalid");
  auto paired = encode_frame(StatusPaired{"", filled<16>(3), identity_text()});
  EXPECT_EQ(paired.error().text(), "configuration error: Home display name is invalid");
}

TEST(PairingTranscript, DigestIsTheKeyedHashOfTheTranscriptFrame) {
  PairingSecret key(filled<32>(0x42));
  std::string host_id = identity_text(), client_id = other_identity_text();
  TranscriptInput in{.host_identity = host_id, .invitation_id = filled<16>(1), .secret = &key,
                     .client_identity = client_id, .client_name = "Anna's phone", .client_nonce = filled<32>(2),
                     .pair_id = filled<16>(3), .host_nonce = filled<32>(4)};
  auto code = transcript_code(in).value();
  EXPECT_EQ(code.code, verification_code(code.digest));

  // The transcript frame, built here as the protocol describes it, hashed by b3sum.
  flatbuffers::FlatBufferBuilder fbb(2'048);
  auto host = fbb.CreateString(std::string(in.host_identity));
  auto client = fbb.CreateString(std::string(in.client_identity));
  auto name = fbb.CreateString(std::string(in.client_name));
  auto invitation = fbb.CreateVector(in.invitation_id.data(), 16);
  auto pair = fbb.CreateVector(in.pair_id.data(), 16);
  auto client_nonce = fbb.CreateVector(in.client_nonce.data(), 32);
  auto host_nonce = fbb.CreateVector(in.host_nonce.data(), 32);
  generated::PairingFrameBuilder t(fbb);
  t.add_client_name(name);
  t.add_client_identity(client);
  t.add_host_identity(host);
  t.add_host_nonce(host_nonce);
  t.add_client_nonce(client_nonce);
  t.add_pair_id(pair);
  t.add_invitation_id(invitation);
  t.add_version(2);
  t.add_kind(8);
  fbb.Finish(t.Finish(), "VLPA");
  support::TempDir dir;
  support::write_file(dir.path() / "frame", std::string_view(reinterpret_cast<const char*>(fbb.GetBufferPointer()), fbb.GetSize()));
  support::write_file(dir.path() / "key", std::string(32, '\x42'));
  std::string out = support::run_command("b3sum --keyed --no-names " + (dir.path() / "frame").string() + " < " + (dir.path() / "key").string());
  EXPECT_EQ(out.substr(0, 64), common::hex::encode(code.digest));

  // Every input counts.
  auto changed = in;
  changed.client_nonce[31] ^= 1;
  EXPECT_NE(transcript_code(changed).value().digest, code.digest);
  changed = in;
  changed.client_name = "Anna's phonf";
  EXPECT_NE(transcript_code(changed).value().digest, code.digest);
  PairingSecret other_key(filled<32>(0x43));
  changed = in;
  changed.secret = &other_key;
  EXPECT_NE(transcript_code(changed).value().digest, code.digest);

  changed = in;
  changed.client_name = "";
  EXPECT_EQ(transcript_code(changed).error().text(), "configuration error: device name is invalid");
  changed = in;
  changed.client_identity = "x";
  EXPECT_EQ(transcript_code(changed).error().text(), "VPN protocol error: invalid pairing identity");
}

TEST(PairingTranscript, CodeKeepsLeadingZeros) {
  Bytes32 digest{};
  digest[3] = 0x2a;
  EXPECT_EQ(verification_code(digest), "00000042");
  digest[0] = digest[1] = digest[2] = digest[3] = 0xff;
  EXPECT_EQ(verification_code(digest), "94967295");
}

TEST(PairingInvitation, TextIsTheInvitationFrameInUrlSafeBase64) {
  auto text = invitation_text(identity_text(), filled<16>(7), secret(), 60'000).value();
  EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
  auto bytes = common::base64::decode(text, common::base64::kUrlSafeNoPad).value();
  EXPECT_EQ(process_frame(bytes).value(), PairingMessage(Invitation{identity_text(), filled<16>(7), secret(), 60'000}));
  EXPECT_FALSE(invitation_text("x", filled<16>(7), secret(), 0));
}

TEST(PairingValues, IdentifiersNamesAndErrorConversions) {
  for (std::size_t i = 0; i < 32; ++i) {
    std::array<std::uint8_t, 32> id{};
    id[i] = 1;
    EXPECT_TRUE(require_identifier(id)) << i;
  }
  EXPECT_EQ(require_identifier({}).error().text(), "VPN protocol error: pairing identifier is empty");
  EXPECT_TRUE(check_device_name(std::string(64, 'a')));
  auto long_name = check_device_name(std::string(65, 'a'));
  EXPECT_EQ(long_name.error().kind(), VpnError::Kind::Config);
  EXPECT_EQ(long_name.error().text(), "configuration error: device name is invalid");
  auto empty = VpnError::protocol("");
  EXPECT_EQ(empty.kind(), VpnError::Kind::Protocol);
  EXPECT_EQ(empty.detail(), "");

  using relay_lib::errors::PeerSessionError;
  PeerSessionError timeout{.kind = PeerSessionError::Kind::Timeout};
  auto security = VpnError::from_relay_error(timeout);
  EXPECT_EQ(security.kind(), VpnError::Kind::Security);
  EXPECT_EQ(security.text(), "security validation failed: " + timeout.text());
  auto mesh = VpnError::from_relay_error(PeerSessionError{.kind = PeerSessionError::Kind::Transport, .detail = "reset"});
  EXPECT_EQ(mesh.kind(), VpnError::Kind::Mesh);
  EXPECT_EQ(mesh.text(), "mesh transport error: reset");

  auto a = host::draw_random().value(), b = host::draw_random().value();
  EXPECT_NE(a, b);
  EXPECT_NE(host::draw_random_16().value(), host::draw_random_16().value());
}

}  // namespace pairing_frame_test
}  // namespace mesh_vpn::pairing

// The limit on the host's pairing activity lines: 32 a minute, the rest counted and reported by
// the first line of the next window.
namespace mesh_vpn::pairing::host::activity {
namespace activity_test {

using namespace std::chrono_literals;

TEST(PairingActivityLines, ThirtyTwoAWindowThenTheSuppressedCountOnce) {
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::install(*common::log::Filter::parse("info"), {sink});
  const auto start = std::chrono::steady_clock::time_point{} + 1000h;
  Limiter limiter{.window_start = start};
  int allowed = 0;
  for (int i = 0; i < 40; ++i) allowed += admit(limiter, start + i * 20ms) ? 1 : 0;
  EXPECT_EQ(allowed, 32);
  EXPECT_EQ(limiter.suppressed, 8u);
  EXPECT_TRUE(sink->records().empty());

  EXPECT_TRUE(admit(limiter, start + 60s));
  auto records = sink->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Home pairing activity lines were suppressed");
  ASSERT_EQ(records[0].fields.size(), 2u);
  EXPECT_EQ(records[0].fields[0].value, "8");
  EXPECT_EQ(records[0].fields[1].value, "60");
  // The reporting line opened the new window and counts as its first.
  EXPECT_EQ(limiter.allowed, 1u);
  for (int i = 0; i < 31; ++i) EXPECT_TRUE(admit(limiter, start + 61s));
  EXPECT_FALSE(admit(limiter, start + 61s));
  // 59.9 s is still the first window; a window with nothing suppressed reports nothing.
  Limiter full{.window_start = start, .allowed = 32, .suppressed = 0};
  EXPECT_FALSE(admit(full, start + 59s + 900ms));
  Limiter quiet{.window_start = start};
  EXPECT_TRUE(admit(quiet, start));
  EXPECT_TRUE(admit(quiet, start + 120s));
  EXPECT_EQ(sink->records().size(), 1u);
  common::log::install(*common::log::Filter::parse("off"), {});
}

}  // namespace activity_test
}  // namespace mesh_vpn::pairing::host::activity
