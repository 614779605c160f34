/*
 * Exercises the handshake that turns an owner's signed message into a session at the recipient,
 * along with the digests and keys it rests on. An Exchange holds the facts both sides must agree
 * on: send() gives the owner's message and offer() what the recipient expects, so unchanged they
 * match. accept_kind() runs the recipient's side and reduces the outcome to an error kind. The
 * tampering test alters the offer or rebuilds the message with one part changed, which also shows
 * the order in which accept checks things. The last tests cover a deadline reached during the
 * call, hop contexts and key derivation.
 */
#include "relay_lib/crypto/asymmetric/session_authentication/establishment.h"

#include <gtest/gtest.h>

#include "common/blake3.h"
#include "common/random.h"
#include "relay_lib/schema/fixtures.h"
#include "session_authentication_generated.h"

namespace session_authentication_establishment_test {
namespace sa = relay_lib::crypto::asymmetric::session_authentication;
using namespace fixtures;
using Kind = sa::SessionEstablishmentError::Kind;
using common::Duration;
using common::Instant;

// The challenge and context are random per Exchange, so a message from one does not fit the offer
// of another. The deadline lies an hour ahead because most tests here read the real clock.
struct Exchange {
  Identity owner = identity(), recipient = identity();
  sa::Bytes32 challenge = common::random::bytes<32>();
  sa::Bytes32 context = common::random::bytes<32>();
  std::uint8_t role = 1;
  Instant deadline = Instant::now().saturating_add(Duration::from_secs(3600));

  // Role, challenge and context come from the same fields that send() uses. A test that wants a
  // mismatch edits the returned copy and leaves the Exchange itself intact.
  sa::Offer offer() const {
    sa::Offer o{.deadline = deadline, .challenge = challenge, .role = role, .context = context};
    std::ranges::copy(owner.key->identity().bytes(), o.owner.begin());
    std::ranges::copy(recipient.key->identity().bytes(), o.recipient.begin());
    return o;
  }
  // The owner signs with its own key and needs just the recipient's identity; accept() later takes
  // the reverse, the recipient's key and the owner's identity bytes from the offer.
  sa::Establishment send() const { return sa::establish(*owner.key, recipient.key->identity(), role, context, challenge).value(); }
};

// An empty optional means the message was accepted, so success is compared with std::nullopt. The
// key is x's recipient whatever the offer says, which is how a changed offer.recipient comes to
// disagree with it.
std::optional<Kind> accept_kind(const Exchange& x, const sa::Offer& offer, const Bytes& message, sa::Clock clock = Instant::now) {
  auto r = sa::accept(offer, *x.recipient.key, message, clock);
  return r ? std::nullopt : std::optional(r.error().kind);
}

// The fields of a certificate written by a test.
struct CertSpec {
  // The byte fields below are vectors rather than 32-byte arrays so that a test can give them a
  // wrong length: pop_back() leaves 31 bytes, push_back() makes 33.
  std::uint8_t role = 1;
  Bytes owner, recipient, ephemeral, challenge, session_id, context;
};

TEST(SessionAuthentication, OwnerAndRecipientDeriveTheSameSession) {
  Exchange x;
  auto sent = x.send();
  auto session = sa::accept(x.offer(), *x.recipient.key, sent.bytes, Instant::now);
  ASSERT_TRUE(session) << session.error().text();
  // Both ends must arrive at equal keys from their own inputs; the AES key itself is not compared
  // with anything sent in the message.
  EXPECT_EQ(session->keys.aes_key, sent.keys.aes_key);
  EXPECT_EQ(session->keys.mac_key, sent.keys.mac_key);
  EXPECT_NE(session->keys.aes_key, session->keys.mac_key);
  EXPECT_EQ(session->session_id, sent.session_id);
  // The digest covers the exact certificate bytes, so a certificate with the same fields but
  // another buffer layout would give another transcript.
  EXPECT_EQ(session->transcript_digest, common::Blake3::hash(sent.certificate));
  EXPECT_EQ(session->ephemeral, sent.ephemeral);
  // The recipient confirmation the owner checks is purpose 2 of the same input.
  EXPECT_EQ(session->recipient_confirmation,
            sa::confirmation(sent.keys.mac_key, x.role, sa::Purpose::RecipientConfirmation, sent.transcript_digest, sent.session_id));
  // The purpose byte separates the two confirmations. If they were equal, an owner could be
  // answered with its own value sent back to it.
  EXPECT_NE(session->recipient_confirmation, sent.owner_confirmation);
  // A new session has recorded no sequence numbers yet, hence no set bit in the window.
  EXPECT_TRUE(std::ranges::all_of(session->replay_window, [](std::uint8_t b) { return b == 0; }));
  // The session's payload cipher is keyed with the AES key the owner holds.
  ASSERT_NE(session->cipher, nullptr);
  // Sealing under the owner's key and opening with the session's cipher proves the cipher was
  // really keyed, which comparing the key fields alone would not show.
  auto owner_cipher = relay_lib::crypto::asymmetric::PayloadCipher::from_key(sent.keys.aes_key).value();
  relay_lib::crypto::asymmetric::Nonce nonce{};
  Bytes sealed;
  ASSERT_TRUE(owner_cipher.seal(nonce, Bytes{1, 2, 3}, sealed));
  EXPECT_EQ(session->cipher->open(nonce, sealed), (Bytes{1, 2, 3}));

  // The 160-byte input: version, role, purpose, digest, session id, byte 157 set.
  auto in = sa::confirmation_input(7, sa::Purpose::OwnerConfirmation, sent.transcript_digest, sent.session_id);
  // The version is a 16-bit value stored low byte first, so version 1 reads as 1, 0.
  EXPECT_EQ(in[0], 1);
  EXPECT_EQ(in[1], 0);
  EXPECT_EQ(in[2], 7);
  EXPECT_EQ(in[3], 1);
  // The digest fills bytes 4 to 35 and the session id bytes 36 to 67.
  EXPECT_TRUE(std::equal(sent.transcript_digest.begin(), sent.transcript_digest.end(), in.begin() + 4));
  EXPECT_TRUE(std::equal(sent.session_id.begin(), sent.session_id.end(), in.begin() + 36));
  EXPECT_EQ(in[157], 1);
  // A confirmation carries no packet fields, so the 89 bytes from 68 to 156 stay zero. Both ends
  // must leave them so, or their tags would differ.
  EXPECT_EQ(std::count(in.begin() + 68, in.begin() + 157, 0), 157 - 68);
}

TEST(SessionAuthentication, EachTamperingGivesItsError) {
  Exchange x;
  auto sent = x.send();
  auto offer = x.offer();
  // Every call starts from a fresh copy of the good offer and sends the unchanged message, so
  // changes do not add up from one expectation to the next.
  auto with_offer = [&](auto change) {
    auto o = offer;
    change(o);
    return accept_kind(x, o, sent.bytes);
  };
  EXPECT_EQ(with_offer([](auto& o) { o.role = 2; o.owner[0] ^= 1; }), Kind::BindingMismatch);  // role first
  EXPECT_EQ(with_offer([](auto& o) { o.owner[0] ^= 1; }), Kind::BindingMismatch);
  EXPECT_EQ(with_offer([](auto& o) { o.recipient[0] ^= 1; }), Kind::BindingMismatch);
  EXPECT_EQ(with_offer([](auto& o) { o.challenge[0] ^= 1; }), Kind::BindingMismatch);
  EXPECT_EQ(with_offer([](auto& o) { o.context[0] ^= 1; }), Kind::BindingMismatch);
  // The identities, role, challenge and context still match here, which leaves the past deadline
  // as the one reason to refuse.
  EXPECT_EQ(with_offer([](auto& o) { o.deadline = Instant::now().saturating_sub(Duration::from_secs(1)); }), Kind::Expired);

  // Size is reported ahead of structure: 2,049 zero bytes give EstablishmentTooLarge, while the
  // three bytes below are small enough to be judged malformed.
  EXPECT_EQ(accept_kind(x, offer, Bytes(2'049, 0)), Kind::EstablishmentTooLarge);
  EXPECT_EQ(accept_kind(x, offer, Bytes{1, 2, 3}), Kind::MalformedEstablishment);

  // Packs the three parts into a message without checking them, so wrong lengths and wrong
  // contents can be sent. The vectors are created before the table because FlatBuffers does not
  // allow a vector to be built while a table is open.
  auto rebuilt = [&](Bytes certificate, Bytes signature, Bytes confirmation) {
    flatbuffers::FlatBufferBuilder fbb;
    auto c = fbb.CreateVector(certificate), s = fbb.CreateVector(signature), o = fbb.CreateVector(confirmation);
    fbb.Finish(gen::CreateSessionEstablishment(fbb, c, s, o));
    return finished(fbb);
  };
  Bytes sig = [&] {
    auto s = relay_lib::crypto::asymmetric::sign(*x.owner.key, sent.certificate);
    return Bytes(s.begin(), s.end());
  }();
  Bytes conf(sent.owner_confirmation.begin(), sent.owner_confirmation.end());
  // This baseline shows that rebuilding alone does no harm, so the refusals that follow come from
  // the one part each of them changes.
  ASSERT_EQ(accept_kind(x, offer, rebuilt(sent.certificate, sig, conf)), std::nullopt);

  Bytes bad_sig = sig;
  // Flipping a bit keeps the length at 64, so the message passes the length check and fails at the
  // signature itself.
  bad_sig[10] ^= 1;
  EXPECT_EQ(accept_kind(x, offer, rebuilt(sent.certificate, bad_sig, conf)), Kind::InvalidCertificate);
  Bytes bad_conf = conf;
  // The certificate and its signature are still good, so accept gets as far as comparing the
  // owner's confirmation.
  bad_conf[0] ^= 1;
  EXPECT_EQ(accept_kind(x, offer, rebuilt(sent.certificate, sig, bad_conf)), Kind::AuthenticationFailed);
  // One byte short of a 64-byte signature, and below one short of a 32-byte confirmation: a wrong
  // length is malformed, not a failed check.
  EXPECT_EQ(accept_kind(x, offer, rebuilt(sent.certificate, Bytes(63, 0), conf)), Kind::MalformedEstablishment);
  EXPECT_EQ(accept_kind(x, offer, rebuilt(sent.certificate, sig, Bytes(31, 0))), Kind::MalformedEstablishment);
  // The whole message stays well under 2,049 bytes, so this is the certificate's own limit and not
  // the one on the message.
  EXPECT_EQ(accept_kind(x, offer, rebuilt(Bytes(1'025, 0), sig, conf)), Kind::EstablishmentTooLarge);
  // The signature belongs to another certificate here, yet the answer is malformed: the
  // certificate's structure is judged before its signature.
  EXPECT_EQ(accept_kind(x, offer, rebuilt(Bytes{1, 2}, sig, conf)), Kind::MalformedEstablishment);

  // A certificate with an owner of 31 bytes is a binding mismatch; an ephemeral of 31 bytes is malformed.
  auto certificate = [&](auto change) {
    // Starts from the values of the accepted certificate, applies one change and signs the result
    // again. The signature therefore holds whatever was changed, while conf still belongs to the
    // first certificate.
    CertSpec c{.role = x.role,
               .owner = Bytes(x.owner.key->identity().bytes().begin(), x.owner.key->identity().bytes().end()),
               .recipient = Bytes(x.recipient.key->identity().bytes().begin(), x.recipient.key->identity().bytes().end()),
               .ephemeral = Bytes(sent.ephemeral.begin(), sent.ephemeral.end()),
               .challenge = Bytes(x.challenge.begin(), x.challenge.end()),
               .session_id = Bytes(sent.session_id.begin(), sent.session_id.end()),
               .context = Bytes(x.context.begin(), x.context.end())};
    change(c);
    flatbuffers::FlatBufferBuilder fbb;
    // The network version and the order in which the vectors are created both shape the buffer.
    // They have to match what establish() writes, or even the unchanged certificate would hash to
    // another transcript.
    auto n = fbb.CreateVector(std::vector<std::uint8_t>{0, 1, 168});
    auto o = fbb.CreateVector(c.owner), r = fbb.CreateVector(c.recipient), e = fbb.CreateVector(c.ephemeral);
    auto ch = fbb.CreateVector(c.challenge), id = fbb.CreateVector(c.session_id), ctx = fbb.CreateVector(c.context);
    fbb.Finish(gen::CreateSessionCertificate(fbb, 1, n, c.role, o, r, e, ch, id, ctx));
    Bytes cert = finished(fbb);
    auto s = relay_lib::crypto::asymmetric::sign(*x.owner.key, cert);
    return rebuilt(cert, Bytes(s.begin(), s.end()), conf);
  };
  EXPECT_EQ(accept_kind(x, offer, certificate([](auto& c) { c.owner.pop_back(); })), Kind::BindingMismatch);
  EXPECT_EQ(accept_kind(x, offer, certificate([](auto& c) { c.ephemeral.pop_back(); })), Kind::MalformedEstablishment);
  // An id of 33 bytes is refused for its length before the confirmation is looked at.
  EXPECT_EQ(accept_kind(x, offer, certificate([](auto& c) { c.session_id.push_back(0); })), Kind::MalformedEstablishment);
  // The generated builder writes the same certificate bytes, so the unchanged rebuild is accepted;
  // any changed byte changes the transcript and the owner's confirmation no longer holds.
  EXPECT_EQ(accept_kind(x, offer, certificate([](auto&) {})), std::nullopt);
  // The offer holds no session id to compare with, so this change shows up only through the
  // confirmation.
  EXPECT_EQ(accept_kind(x, offer, certificate([](auto& c) { c.session_id[0] ^= 1; })), Kind::AuthenticationFailed);
  // An ephemeral key of low order makes no contributory secret.
  auto low_order = accept_kind(x, offer, certificate([](auto& c) { c.ephemeral.assign(32, 0); }));
  EXPECT_EQ(low_order, Kind::Cipher);

  // The recipient must be the offer's recipient.
  auto other = identity();
  // Offer and message agree with each other here; it is the key doing the accepting that does not
  // belong to the offer's recipient.
  EXPECT_EQ(sa::accept(offer, *other.key, sent.bytes, Instant::now).error().kind, Kind::BindingMismatch);
}

TEST(SessionAuthentication, DeadlinePassingDuringTheCallExpires) {
  Exchange x;
  auto sent = x.send();
  int reads = 0;
  // The first read falls one second before the deadline and later reads fall on it. The call
  // passes its first check and must fail the second, since reaching the deadline already counts as
  // expired.
  auto clock = [&] { return ++reads == 1 ? x.deadline.saturating_sub(Duration::from_secs(1)) : x.deadline; };
  auto r = sa::accept(x.offer(), *x.recipient.key, sent.bytes, clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Session has expired");
  // Pins the number of clock reads as well: an extra read in accept would make this fail even if
  // the error stayed the same.
  EXPECT_EQ(reads, 2);
}

TEST(SessionAuthentication, HopContexts) {
  std::vector<std::string> route = {"owner", "relay1", "relay2", "end"};
  // Hop 0 runs from route[0] to route[1], here from owner to relay1, as the buffer built further
  // down spells out.
  auto a = sa::hop_context(route, "circuit-1", 0, 0, 0).value();
  EXPECT_EQ(a.role, 1);
  EXPECT_NE(a.digest, sa::hop_context(route, "circuit-1", 0, 0, 1).value().digest);
  auto changed = route;
  // The changed entry is neither end of hop 0, so a different digest shows that the whole path is
  // bound and not just the two neighbours.
  changed[3] = "other";
  EXPECT_NE(a.digest, sa::hop_context(changed, "circuit-1", 0, 0, 0).value().digest);
  EXPECT_NE(a.digest, sa::hop_context(route, "circuit-1", 1, 0, 0).value().digest);
  EXPECT_NE(a.digest, sa::hop_context(route, "circuit-1", 0, 1, 0).value().digest);

  // The digest is BLAKE3 of the standard builder's bytes; zero bindings are left out.
  flatbuffers::FlatBufferBuilder fbb;
  auto owner = fbb.CreateString("owner"), recipient = fbb.CreateString("relay1"), circuit = fbb.CreateString("circuit-1");
  std::vector<flatbuffers::Offset<flatbuffers::String>> entries;
  for (const auto& e : route) entries.push_back(fbb.CreateString(e));
  auto path = fbb.CreateVector(entries);
  gen::HopContextBuilder b(fbb);
  // Fields are laid out in the order they are added and the digest covers the raw bytes, so
  // reordering these calls or the strings above would change the expected hash.
  b.add_path(path);
  b.add_circuit_id(circuit);
  b.add_recipient(recipient);
  b.add_owner(owner);
  fbb.Finish(b.Finish());
  EXPECT_EQ(a.digest, common::Blake3::hash(std::span(fbb.GetBufferPointer(), fbb.GetSize())));

  EXPECT_EQ(sa::hop_context({}, "c", 0, 0, 0).error(), "Missing session owner");
  EXPECT_EQ(sa::hop_context(std::vector<std::string>{"only"}, "c", 0, 0, 0).error(), "Missing session recipient");
  std::vector<std::string> long_route(65'537, "x");
  // Hop 65,535 joins entries 65,535 and 65,536, the last pair in a route of 65,537. One more entry
  // gives hop 65,536 a recipient too, so its refusal below is about the index range and not a
  // missing name.
  EXPECT_TRUE(sa::hop_context(long_route, "c", 0, 0, 65'535));
  long_route.push_back("y");
  EXPECT_EQ(sa::hop_context(long_route, "c", 0, 0, 65'536).error(), "Session hop index exceeds protocol range");
}

TEST(SessionAuthentication, KeyDerivation) {
  sa::Bytes32 zero{}, salt = common::random::bytes<32>(), secret = common::random::bytes<32>();
  EXPECT_EQ(sa::derive_keys(zero, salt).error().text(), "Encryption key exchange is noncontributory");
  auto a = sa::derive_keys(secret, salt).value();
  // The same secret with another salt tells the two derivations apart: the AES key must stay and
  // the MAC key must change.
  auto b = sa::derive_keys(secret, common::random::bytes<32>()).value();
  EXPECT_EQ(a.aes_key, b.aes_key);  // the payload key takes no salt
  EXPECT_NE(a.mac_key, b.mac_key);
}

}  // namespace session_authentication_establishment_test
