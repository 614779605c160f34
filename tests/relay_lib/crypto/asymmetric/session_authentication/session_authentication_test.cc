/*
 * Runs both ends of a session through handshake, payloads and packets. An Exchange takes the real
 * path: build_signed_challenge makes the owner's message, accept_establishment answers it with a
 * confirmation, and check_state turns the owner's pending session into a live one. The packet
 * tests skip that path and build sessions from chosen keys with responder_session(), so tags and
 * replay positions are predictable. Deadlines are reached by setting a TestClock rather than by
 * waiting. check_state takes the pending session by move, so whatever a test still needs from it
 * is read beforehand.
 */
#include "relay_lib/crypto/asymmetric/session_authentication/session_authentication.h"

#include <openssl/curve25519.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/blake3.h"
#include "common/hex.h"
#include "common/random.h"
#include "common/result.h"
#include "session_authentication_generated.h"
#include "support/temp_dir.h"

namespace crypto_session_authentication_test {

namespace sa = relay_lib::crypto::asymmetric::session_authentication;
namespace asym = relay_lib::crypto::asymmetric;
using common::Duration;
using common::Instant;
using Kind = sa::SessionEstablishmentError::Kind;
using Bytes = std::vector<std::uint8_t>;

// The returned clock holds a pointer to this object and reads now at each call. Setting now thus
// affects clocks already handed out, and a TestClock must stay in place for as long as one of them
// is used.
struct TestClock {
  Instant now = Instant::now();
  common::MonotonicClock clock() {
    return [this] { return now; };
  }
};

// One establishment between a fresh owner and a fresh responder, the responder's pending offer
// matching it.
struct Exchange {
  // In each pair the first member is the private key and the second its public identity.
  std::pair<std::shared_ptr<const asym::LocalSigningKey>, asym::IdentityKey> owner = asym::generate_signing_key();
  std::pair<std::shared_ptr<const asym::LocalSigningKey>, asym::IdentityKey> responder = asym::generate_signing_key();
  sa::Bytes32 challenge = common::random::bytes<32>();
  sa::SessionBinding binding{.role = 1, .context = common::random::bytes<32>()};
  TestClock time;

  // The default lifetime of 60 seconds equals the one accept() puts in its offer, so with time
  // standing still both ends reach the same deadline.
  common::Result<sa::PendingSession, sa::SessionEstablishmentError> build(Duration lifetime = Duration::from_secs(60)) {
    return sa::build_signed_challenge(owner.first, responder.second, binding, challenge, lifetime, time.clock());
  }
  common::Result<sa::AcceptedSession, sa::SessionEstablishmentError> accept(const Bytes& establishment) {
    // The deadline counts from the clock's present value, so moving time between build() and
    // accept() would give the two ends different deadlines.
    relay_lib::crypto::asymmetric::session_authentication::Offer offer{.deadline = *time.now.checked_add(Duration::from_secs(60)),
                                                           .challenge = challenge,
                                                           .role = binding.role,
                                                           .context = binding.context};
    offer.owner = owner.second.bytes();
    offer.recipient = responder.second.bytes();
    return sa::accept_establishment(offer, *responder.first, establishment, time.clock());
  }
};

// Leaves value32 and value16 unset. A circuit hop's packet needs both second16 and the value
// bytes; passing nullopt for one of them makes a set of fields that a hop refuses.
sa::PacketAuthenticationFields hop_fields(std::optional<std::uint16_t> second16, std::optional<sa::Bytes32> bytes,
                                          const sa::Bytes32& binding = {}) {
  sa::PacketAuthenticationFields f;
  f.second16 = second16;
  f.value_bytes = bytes;
  f.binding = binding;
  return f;
}

// Reads the buffer in place without verifying it, so it suits only messages built by the test
// itself. The reference points into the vector, which has to outlive it.
const relay_lib::schema::generated::SessionEstablishment& establishment_table(const Bytes& bytes) {
  return *flatbuffers::GetRoot<relay_lib::schema::generated::SessionEstablishment>(bytes.data());
}

TEST(SessionEstablishment, ChallengeAcceptAndConfirmationGiveOneSessionAtBothEnds) {
  Exchange x;
  auto pending = x.build();
  ASSERT_TRUE(pending) << pending.error().text();
  // A copy, because pending is moved away below while table and cert go on pointing into these
  // bytes.
  auto bytes = pending->establishment;
  const auto& table = establishment_table(bytes);
  const auto* cert = table.certificate();
  ASSERT_EQ(table.signature()->size(), 64u);
  // Checks the signature with the crypto library directly, over the certificate bytes alone, so a
  // signer and a checker that were wrong in the same way would still be noticed.
  EXPECT_EQ(ED25519_verify(cert->data(), cert->size(), table.signature()->data(), x.owner.second.bytes().data()), 1);
  EXPECT_EQ(pending->session->transcript_digest(), common::Blake3::hash(std::span(cert->data(), cert->size())));

  auto accepted = x.accept(bytes);
  ASSERT_TRUE(accepted) << accepted.error().text();
  // The responder's confirmation is what lets the owner's pending session become live; from here
  // on pending is spent.
  auto live = sa::check_state(std::move(*pending), accepted->confirmation, x.time.clock());
  ASSERT_TRUE(live) << live.error().text();
  const auto& a = **live;
  const auto& b = *accepted->session;
  EXPECT_EQ(a.mac_key(), b.mac_key());
  EXPECT_EQ(a.session_id(), b.session_id());
  EXPECT_EQ(a.transcript_digest(), b.transcript_digest());
  EXPECT_EQ(a.owner(), b.owner());
  EXPECT_EQ(a.recipient(), x.responder.second);
  EXPECT_EQ(b.binding(), x.binding);
  EXPECT_EQ(a.deadline(), *x.time.now.checked_add(Duration::from_secs(60)));
  // The owner counts its nonces up while the responder draws them at random, although both ends
  // seal with the same session key.
  EXPECT_EQ(a.sender().mode(), asym::NonceMode::Counter);
  EXPECT_EQ(b.sender().mode(), asym::NonceMode::Random);  // never repeats one of the owner's nonces
  // A payload sealed by the owner's session opens with the responder's identity key.
  auto sealed = asym::seal_prepared(a.sender(), Bytes{1, 2, 3});
  ASSERT_TRUE(sealed);
  EXPECT_EQ(asym::decrypt_from_sender(*x.responder.first, *sealed).value(), (Bytes{1, 2, 3}));
  // Packets tagged by one end verify at the other.
  auto proof = sa::authenticate_packet(a, 7, nullptr);
  ASSERT_FALSE(proof);  // a circuit hop's packet needs its hop fields
  // With second16 and the value bytes both present, the packet that was just refused can be
  // tagged.
  auto fields = hop_fields(2, sa::Bytes32{9});
  proof = sa::authenticate_packet(a, 7, &fields);
  ASSERT_TRUE(proof);
  // Success yields the verified sequence number, here the 7 given to authenticate_packet. Both
  // ends must pass the same fields, since the tag covers them.
  EXPECT_EQ(sa::verify_packet(b, *proof, &fields, x.time.clock()), 7u);
}

// The responder opens the owner's payloads with the session's own key; every payload, whether
// sealed under the session, sealed afresh to the responder, damaged or cut short, has exactly
// the outcome that deriving its key from the responder's identity gives.
TEST(SessionEstablishment, SessionPayloadsOpenAsTheRecipientsKeyOpensThem) {
  Exchange x;
  auto pending = x.build();
  ASSERT_TRUE(pending);
  auto accepted = x.accept(pending->establishment);
  ASSERT_TRUE(accepted);
  auto owner_session = sa::check_state(std::move(*pending), accepted->confirmation, x.time.clock());
  ASSERT_TRUE(owner_session);
  const auto& responder_side = *accepted->session;
  const Bytes plain{7, 8, 9, 10};
  const Bytes under_session = asym::seal_prepared((*owner_session)->sender(), plain).value();
  Bytes damaged = under_session;
  // The last byte belongs to the tag, so the header and the ciphertext before it stay as sealed.
  damaged.back() ^= 1;
  Bytes header_changed = under_session;
  header_changed[40] ^= 1;  // the nonce
  struct Case {
    const char* name;
    Bytes sealed;
  };
  // The cuts sit around the 44-byte header: 50 bytes leave six after it, 44 leave none, and 43 cut
  // into the header itself.
  const std::vector<Case> cases{
      {"under the session", under_session},
      {"afresh to the responder", asym::encrypt_to_recipient(x.responder.second, plain).value()},
      {"tag damaged", damaged},
      {"nonce damaged", header_changed},
      {"header and part of the tag", Bytes(under_session.begin(), under_session.begin() + 50)},
      {"header only", Bytes(under_session.begin(), under_session.begin() + 44)},
      {"shorter than the header", Bytes(under_session.begin(), under_session.begin() + 43)},
      {"empty", Bytes{}},
  };
  for (const auto& c : cases) {
    // Deriving the key from the responder's identity is the reference; the session's shortcut may
    // not differ from it in result or in error.
    const auto expected = sa::decrypt_payload(*x.responder.first, c.sealed);
    const auto opened = sa::decrypt_session_payload(responder_side, *x.responder.first, c.sealed);
    // Stops the test on a mismatch, so the dereference and the error() call below are made only
    // when both results are of the same sort.
    ASSERT_EQ(opened.has_value(), expected.has_value()) << c.name;
    if (expected) {
      EXPECT_EQ(*opened, plain) << c.name;
    } else {
      EXPECT_EQ(opened.error(), expected.error()) << c.name;
    }
    // The owner's side holds no key of the responder's: it opens as the identity key does.
    const auto at_owner = sa::decrypt_session_payload(**owner_session, *x.responder.first, c.sealed);
    EXPECT_EQ(at_owner.has_value(), expected.has_value()) << c.name;
  }
  // A key other than the session's recipient derives for itself and fails as it would.
  auto stranger = asym::generate_signing_key();
  // The session's key would open this payload, so getting the stranger's own failure shows that
  // the shortcut is tied to the recipient's key.
  EXPECT_EQ(sa::decrypt_session_payload(responder_side, *stranger.first, under_session).error(),
            sa::decrypt_payload(*stranger.first, under_session).error());
}

// The certificate as built: version 1 present, network version 0.1.168, and a peer session's
// role 0 left out of the buffer (read back as the default).
TEST(SessionEstablishment, CertificateCarriesVersionsAndOmitsRoleZero) {
  using Cert = relay_lib::schema::generated::SessionCertificate;
  // Role 0 is a peer session and role 1 a circuit hop.
  for (std::uint8_t role : {0, 1}) {
    Exchange x;
    x.binding.role = role;
    auto pending = x.build().value();
    const auto* cert = establishment_table(pending.establishment).certificate();
    // Read as a plain table because the generated accessor returns the default for an absent
    // field, which would hide whether role 0 was written or left out.
    const auto* table = flatbuffers::GetRoot<flatbuffers::Table>(cert->data());
    EXPECT_TRUE(table->CheckField(Cert::VT_VERSION));
    // The fallback given here is 0, so a missing version could not pass for 1.
    EXPECT_EQ(table->GetField<std::uint16_t>(Cert::VT_VERSION, 0), 1);
    EXPECT_EQ(table->CheckField(Cert::VT_ROLE), role != 0);
    EXPECT_EQ(table->GetField<std::uint8_t>(Cert::VT_ROLE, 0), role);
    const auto* network = table->GetPointer<const flatbuffers::Vector<std::uint8_t>*>(Cert::VT_NETWORK_VERSION);
    ASSERT_TRUE(network);
    EXPECT_EQ(Bytes(network->begin(), network->end()), (Bytes{0, 1, 168}));
  }
}

TEST(SessionEstablishment, RefusalsOfTheOwnersSide) {
  {
    Exchange x;
    auto pending = x.build().value();
    sa::Bytes32 owner_confirmation{};
    // Hands the owner its own confirmation as if it were the responder's. The two are tagged for
    // different purposes, so the reflected value has to fail.
    const auto* sent = establishment_table(pending.establishment).owner_confirmation();
    std::copy(sent->begin(), sent->end(), owner_confirmation.begin());
    auto r = sa::check_state(std::move(pending), owner_confirmation, x.time.clock());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Session authentication failed");
  }
  {
    Exchange x;
    auto pending = x.build().value();
    // The confirmation is a good one, which leaves the clock as the only ground for the refusal
    // below.
    auto confirmation = x.accept(pending.establishment).value().confirmation;
    // Must come before the move, since the deadline is read through the pending session.
    x.time.now = pending.session->deadline();  // exactly the deadline
    auto r = sa::check_state(std::move(pending), confirmation, x.time.clock());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Session has expired");
  }
  {
    Exchange x;
    // Both extremes are refused while the message is being built: a lifetime of zero and the
    // longest one a Duration can hold.
    EXPECT_EQ(x.build(Duration::zero()).error().text(), "Session lifetime is invalid");
    EXPECT_EQ(x.build(Duration::max()).error().kind, Kind::InvalidLifetime);
  }
  {
    Exchange x;
    Bytes neutral(32, 0);
    neutral[0] = 1;  // the neutral point: small order, its X25519 form makes the shared secret zero
    // The point decodes as an identity without complaint, so the refusal has to come from the key
    // exchange.
    auto small = asym::verifying_key_from_bytes(neutral).value();
    auto r = sa::build_signed_challenge(x.owner.first, small, x.binding, x.challenge, Duration::from_secs(5));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Cipher);
    EXPECT_EQ(r.error().text(), "Encryption key exchange is noncontributory");
  }
}

TEST(SessionEstablishment, FreshnessRecipientAndPeerContext) {
  Exchange x;
  auto session = x.build().value().session;
  // 4,194,303 is the last use count that still counts as fresh; one more and the session is worn
  // out. verify_packet puts its sequence bound at the same number.
  session->uses() = 4'194'303;
  EXPECT_TRUE(session->is_fresh(x.time.now));
  session->uses() = 4'194'304;
  EXPECT_FALSE(session->is_fresh(x.time.now));
  // Resetting the count leaves the deadline as the sole reason for the next refusal, and shows
  // that the exact instant of the deadline is already too late.
  session->uses() = 0;
  EXPECT_FALSE(session->is_fresh(session->deadline()));

  std::string text = asym::encode_identity(x.responder.second);
  EXPECT_EQ(sa::check_session_recipient(text, *session).value(), text);
  // The same identity written in the standard base64 alphabet instead of the URL one. It would
  // decode to the same 32 bytes, so refusing it means the text form itself must match.
  std::string standard = text;
  std::ranges::replace(standard, '-', '+');
  std::ranges::replace(standard, '_', '/');
  // Tries one character too few, a padding sign, one character too many, and a well-formed
  // identity that belongs to someone else.
  for (const std::string& other : {text.substr(0, 42), text + "=", text + "A", asym::encode_identity(x.owner.second)})
    EXPECT_EQ(sa::check_session_recipient(other, *session).error(), "Session recipient does not match target identity");
  // The key is random, and its text may contain neither a dash nor an underscore. Both spellings
  // are then equal and there is nothing to refuse.
  if (standard != text) {
    EXPECT_FALSE(sa::check_session_recipient(standard, *session));
  }

  // The view's size leaves out the terminating zero, so the hash covers just the visible
  // characters.
  std::string_view label = "vantorlink peer session context v1";
  EXPECT_EQ(sa::peer_session_context(),
            common::Blake3::hash(std::span(reinterpret_cast<const std::uint8_t*>(label.data()), label.size())));
  EXPECT_EQ(sa::peer_session_binding().role, 0);
  // Equal addresses show that the context is one shared object and not a value made anew for each
  // call.
  EXPECT_EQ(&sa::peer_session_context(), &sa::peer_session_context());
}

// A responder-form session with keys the test chooses.
std::shared_ptr<sa::LiveSession> responder_session(std::uint8_t role, Instant deadline, const sa::Bytes32& mac_key,
                                                   const sa::Bytes32& digest, const sa::Bytes32& id) {
  // No handshake stands behind this session: the digest, id and MAC key are taken as given, and
  // the two identities are fresh ones whose private keys are dropped on return. Two sessions made
  // with equal arguments therefore share their tag inputs, which the tests use to build matching
  // and nearly matching peers.
  auto [owner_key, owner] = asym::generate_signing_key();
  auto [relay_key, relay] = asym::generate_signing_key();
  auto sender = asym::prepare_sender_with_fresh_key(relay).value();
  return sa::LiveSession::responder(std::move(sender), deadline, id, owner, relay, digest, mac_key,
                                    sa::SessionBinding{.role = role, .context = {}});
}

// Gives 32 consecutive byte values, so a field copied to the wrong offset or in reverse order
// shows up. For instance, pattern(0x40) runs from 0x40 to 0x5f.
sa::Bytes32 pattern(std::uint8_t start) {
  sa::Bytes32 b;
  for (std::size_t i = 0; i < 32; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

// The tag of a packet is BLAKE3 keyed by the MAC key over the 160 bytes written here from the
// layout, checked against Debian's b3sum.
TEST(PacketAuthentication, TagEqualsB3sumKeyedOverTheLayout) {
  TestClock t;
  // The five starts are far enough apart that no byte value occurs in two fields, so swapping two
  // of them would change the input.
  auto mac = pattern(0x40), digest = pattern(0x80), id = pattern(0xc0), binding = pattern(0x10), value = pattern(0x60);
  auto session = responder_session(3, *t.now.checked_add(Duration::from_secs(60)), mac, digest, id);
  // The digits of each number differ, which makes the byte order visible: 0x0102 must appear as
  // 02, 01.
  sa::PacketAuthenticationFields fields{
      .value32 = 0x0a0b0c0d, .value16 = 0x0102, .second16 = 0x0304, .binding = binding, .value_bytes = value};
  std::uint64_t sequence = 0x0011223344556677ULL;

  // Starting from zeros matters, since the gaps between fields, such as bytes 68 to 71, are part
  // of what is hashed.
  Bytes in(160, 0);
  in[0] = 1;     // version 1, little-endian
  in[2] = 3;     // role
  in[3] = 0;     // purpose: packet
  std::copy(digest.begin(), digest.end(), in.begin() + 4);
  std::copy(id.begin(), id.end(), in.begin() + 36);
  // Writes the sequence low byte first: byte 72 gets 0x77 and byte 79 gets 0x00.
  for (int i = 0; i < 8; ++i) in[72 + i] = static_cast<std::uint8_t>(sequence >> (8 * i));
  std::copy(binding.begin(), binding.end(), in.begin() + 80);
  // A 1 marks value16 as present, one byte stays zero, and the value follows low byte first. The
  // next line does the same for value32, with three zero bytes between mark and value.
  in[112] = 1, in[114] = 0x02, in[115] = 0x01;
  in[116] = 1, in[120] = 0x0d, in[121] = 0x0c, in[122] = 0x0b, in[123] = 0x0a;
  // Presence mark of the value bytes, which then fill 125 to 156.
  in[124] = 1;
  std::copy(value.begin(), value.end(), in.begin() + 125);
  // The second 16-bit value sits in the last two bytes, low byte first. Byte 157 is 0 here,
  // whereas the confirmation input has it set to 1.
  in[157] = 0, in[158] = 0x04, in[159] = 0x03;

  support::TempDir dir;
  support::write_file(dir.path() / "input", std::string(in.begin(), in.end()));
  support::write_file(dir.path() / "key", std::string(mac.begin(), mac.end()));
  // In keyed mode b3sum takes the 32 raw key bytes from standard input, so the data has to be
  // named as a file. Dropping the names leaves the hex digest alone on the line.
  std::string command = "b3sum --keyed --no-names '" + (dir.path() / "input").string() + "' < '" + (dir.path() / "key").string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_TRUE(pipe);
  // Room for 64 hex digits, the newline and the terminator.
  char out[80] = {};
  // Fails when the tool prints nothing, for instance because b3sum is not installed, so the test
  // needs it on the path.
  ASSERT_TRUE(fgets(out, sizeof out, pipe));
  EXPECT_EQ(pclose(pipe), 0);
  auto tag = sa::compute_tag(*session, sequence, &fields, sa::Purpose::Packet);
  ASSERT_TRUE(tag);
  EXPECT_EQ(common::hex::encode(*tag), std::string(out, 64));
  // Comparing the input as well as the tag tells a wrong layout apart from a wrong key or hash.
  auto layout = sa::authentication_input(*session, sequence, &fields, sa::Purpose::Packet);
  EXPECT_EQ(Bytes(layout.begin(), layout.end()), in);
}

TEST(PacketAuthentication, FieldsMustSuitTheRoleOfPacketsOnly) {
  TestClock t;
  auto deadline = *t.now.checked_add(Duration::from_secs(60));
  // The two sessions differ in role but share MAC key, digest and id, so the differing outcomes
  // below follow from the role.
  auto peer = responder_session(0, deadline, pattern(1), pattern(2), pattern(3));
  auto hop = responder_session(1, deadline, pattern(1), pattern(2), pattern(3));
  auto with_bytes = hop_fields(std::nullopt, pattern(9));
  // A peer packet may not carry value bytes. The same fields pass for the two confirmations,
  // because the check applies to the packet purpose only.
  EXPECT_EQ(sa::compute_tag(*peer, 0, &with_bytes, sa::Purpose::Packet).error().kind, Kind::BindingMismatch);
  EXPECT_TRUE(sa::compute_tag(*peer, 0, &with_bytes, sa::Purpose::OwnerConfirmation));
  EXPECT_TRUE(sa::compute_tag(*peer, 0, &with_bytes, sa::Purpose::RecipientConfirmation));
  // The value bytes alone do not satisfy a hop; second16 is missing.
  auto no_second = hop_fields(std::nullopt, pattern(9));
  EXPECT_EQ(sa::compute_tag(*hop, 0, &no_second, sa::Purpose::Packet).error().text(),
            "Session identity, challenge, version or context does not match");
  sa::PacketAuthenticationFields all_absent{};
  // No fields and a set of fields with nothing in it have to give the same tag, or two ends that
  // express absence differently would reject each other.
  EXPECT_EQ(sa::compute_tag(*peer, 5, nullptr, sa::Purpose::Packet).value(),
            sa::compute_tag(*peer, 5, &all_absent, sa::Purpose::Packet).value());

  // Hop proofs: one per hop with its own session id; a hop whose session does not suit fails all.
  std::vector<sa::HopAuthentication> hops{{hop, 4, 1, pattern(7)}, {hop, 5, 2, pattern(8)}};
  // The second argument is the binding shared by the hops, while the session, sequence, second16
  // and value bytes come from each entry.
  auto proofs = sa::authenticate_hops(hops, pattern(5));
  ASSERT_TRUE(proofs);
  ASSERT_EQ(proofs->size(), 2u);
  auto second = hop_fields(2, pattern(8), pattern(5));
  // A hop's proof equals the one made singly from the same values: sequence 5, second16 of 2,
  // pattern(8) and the shared binding.
  EXPECT_EQ((*proofs)[1], sa::authenticate_packet(*hop, 5, &second).value());
  // The peer session cannot carry hop fields. Its failure fails the whole call, so a caller gets
  // no partial list of proofs.
  hops.push_back({peer, 6, 3, pattern(9)});
  EXPECT_EQ(sa::authenticate_hops(hops, pattern(5)).error(), "Session identity, challenge, version or context does not match");
}

TEST(PacketAuthentication, VerifyChecksExpiryIdBoundWindowAndTagInThatOrder) {
  TestClock t;
  auto session = responder_session(0, *t.now.checked_add(Duration::from_secs(60)), pattern(1), pattern(2), pattern(3));
  // Tagging does not enforce the sequence bound, which is why a proof past the limit can be made
  // here and left for verify_packet to refuse.
  auto proof_for = [&](std::uint64_t seq) { return sa::authenticate_packet(*session, seq, nullptr).value(); };
  auto verify = [&](const sa::SessionProof& p) {
    auto r = sa::verify_packet(*session, p, nullptr, t.clock());
    return r ? std::string("ok") : r.error().text();
  };
  // The highest number allowed. Verifying does not move the window, so the small numbers that
  // follow are not stale.
  EXPECT_EQ(verify(proof_for(4'194'303)), "ok");
  auto beyond = proof_for(4'194'304);
  beyond.tag[0] ^= 1;  // the bound is checked before the tag
  EXPECT_EQ(verify(beyond), "Session sequence is exhausted");
  auto bad = proof_for(9);
  bad.tag[31] ^= 1;
  EXPECT_EQ(verify(bad), "Session authentication failed");
  auto other_id = proof_for(9);
  // The tag was made for the real id and would fail too, but the id is compared first and gives
  // the more exact error.
  other_id.session_id[0] ^= 1;
  EXPECT_EQ(verify(other_id), "Session identity, challenge, version or context does not match");
  // A proof made under another MAC key for the claimed session id is refused by its tag.
  auto impostor = responder_session(0, session->deadline(), pattern(4), pattern(2), pattern(3));
  EXPECT_EQ(verify(sa::authenticate_packet(*impostor, 9, nullptr).value()), "Session authentication failed");
  // The proof is tagged with a binding while verify passes no fields, so the two inputs differ
  // from byte 80 on.
  sa::PacketAuthenticationFields claimed = hop_fields(std::nullopt, std::nullopt, pattern(6));
  auto bound = sa::authenticate_packet(*session, 9, &claimed).value();
  EXPECT_EQ(verify(bound), "Session authentication failed");  // tagged over another binding value

  // Puts the highest number at 20,000. The oldest one still in the window is then 20,000 - 16,383
  // = 3,617, so 4,000 can be recorded as well.
  ASSERT_TRUE(sa::replay::check_and_set(*session, 20'000));
  ASSERT_TRUE(sa::replay::check_and_set(*session, 4'000));
  EXPECT_EQ(verify(proof_for(3'616)), "Session record is duplicate or stale");  // H - 16,384
  EXPECT_EQ(verify(proof_for(3'617)), "ok");
  EXPECT_EQ(verify(proof_for(4'000)), "Session record is duplicate or stale");  // its bit is set
  EXPECT_EQ(verify(proof_for(20'000)), "Session record is duplicate or stale");
  EXPECT_EQ(verify(proof_for(20'001)), "ok");
  EXPECT_TRUE(sa::check_replay(*session, 3'617));  // verification recorded nothing

  t.now = session->deadline();
  // 20,001 passed a moment ago, so only the clock has changed the answer.
  EXPECT_EQ(verify(proof_for(20'001)), "Session has expired");
  // Steps back before the deadline so that the next refusal is due to the retirement and not to
  // expiry.
  t.now = *t.now.checked_sub(Duration::from_secs(1));
  ASSERT_TRUE(sa::retire(*session));
  EXPECT_EQ(verify(proof_for(20'001)), "Session has been retired");
  EXPECT_TRUE(sa::is_retired(*session));
}

TEST(PacketAuthentication, ReplayWindowSlidesAndClears) {
  TestClock t;
  auto session = responder_session(0, *t.now.checked_add(Duration::from_secs(60)), pattern(1), pattern(2), pattern(3));
  // Records the number when it is new, so a second call with the same number reports false.
  auto set = [&](std::uint64_t n) { return sa::replay::check_and_set(*session, n).has_value(); };
  EXPECT_TRUE(set(10));
  EXPECT_FALSE(set(10));
  EXPECT_TRUE(set(5));  // below the highest, inside the window, unseen
  EXPECT_FALSE(set(5));
  // 5 + 16,384 shares 5's bit: moving the highest past it clears the bit for the new number.
  EXPECT_TRUE(set(5 + 16'384));
  EXPECT_FALSE(set(5 + 16'384));
  // The highest is now 16,389, exactly 16,384 above 5, which puts 5 just outside the window.
  EXPECT_FALSE(set(5));  // now more than 16,383 below the highest
  // 16,393 moves the highest up by four and leaves 10 as the lowest number still inside, 16,383
  // below it.
  EXPECT_TRUE(set(10 + 16'384 - 1));
  // A jump of the whole window clears every bit.
  EXPECT_TRUE(set(100'000));
  // 83,617 is the lowest number in the window after the jump and unseen; 83,616 below it is
  // already stale.
  EXPECT_TRUE(set(100'000 - 16'383));
  EXPECT_FALSE(set(100'000 - 16'384));

  // An initiator-form session has no replay state.
  auto [owner_key, owner] = asym::generate_signing_key();
  // Calling the constructor instead of LiveSession::responder gives the owner's form of session.
  sa::LiveSession initiator(asym::prepare_sender_with_fresh_key(owner).value(), t.now, {}, owner, owner, {}, {}, {});
  EXPECT_EQ(sa::replay::check_and_set(initiator, 1).error().text(), "Session replay state is unavailable");
  // Retirement needs the replay state too, so an initiator's session cannot be retired this way.
  EXPECT_EQ(sa::retire(initiator).error().kind, Kind::ReplayStateUnavailable);
}

TEST(PacketAuthentication, EightThreadsCommittingOneNumberLetOneWin) {
  TestClock t;
  auto session = responder_session(0, *t.now.checked_add(Duration::from_secs(60)), pattern(1), pattern(2), pattern(3));
  // An overlap is a matter of chance, so the contest is repeated. The numbers rise by three from
  // 1,000 to 1,147, which keeps each round's number new to the window.
  for (std::uint64_t round = 0; round < 50; ++round) {
    std::atomic<int> wins{0};
    // Holds the threads back until they have been started, so that their commits fall close
    // together.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        // Checking and recording the number must be one step: if they were separate, two threads
        // could both find it unseen and both count a win.
        if (sa::commit_live_frame(Bytes{1}, session, 1'000 + round * 3, t.clock())) ++wins;
      });
    go = true;
    for (auto& th : threads) th.join();
    // The threads have been joined by now, so the count is final.
    ASSERT_EQ(wins.load(), 1) << "round " << round;
  }
}

TEST(PacketAuthentication, CommitLiveFrameHandsBackThePayloadOnceBeforeTheDeadline) {
  TestClock t;
  auto session = responder_session(0, *t.now.checked_add(Duration::from_secs(60)), pattern(1), pattern(2), pattern(3));
  // The payload is handed back only when its number is recorded, so a caller that uses the result
  // has already ruled out a repeat.
  EXPECT_EQ(sa::commit_live_frame(Bytes{4, 5}, session, 3, t.clock()).value(), (Bytes{4, 5}));
  EXPECT_EQ(sa::commit_live_frame(Bytes{4, 5}, session, 3, t.clock()).error().text(),
            "Session record is duplicate or stale");
  EXPECT_EQ(session.use_count(), 1);  // no copy of the handle stays behind
  t.now = session->deadline();
  // Number 4 has not been used, so the deadline alone explains the refusal.
  EXPECT_EQ(sa::commit_live_frame(Bytes{4, 5}, session, 4, t.clock()).error().text(), "Session has expired");
  t.now = *t.now.checked_sub(Duration::from_secs(1));
  ASSERT_TRUE(sa::retire(*session));
  // Number 4 is refused for the retirement and not as a duplicate, so the expired attempt above
  // did not record it, or at least does not decide the error here.
  EXPECT_EQ(sa::commit_live_frame(Bytes{4, 5}, session, 4, t.clock()).error().text(), "Session has been retired");
}

}  // namespace crypto_session_authentication_test
