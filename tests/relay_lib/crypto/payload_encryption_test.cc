/*
 * Seals payloads to an identity key and opens them again, through the one-shot calls and through a
 * prepared sender and receiver. A sealed payload starts with the 32-byte ephemeral public key and
 * a 12-byte nonce, followed by the ciphertext and its 16-byte tag, which the tests rely on when
 * they cut or alter bytes by offset. The channel helper derives both prepared ends from one
 * ephemeral key, so their payload keys match. The remaining tests cover agreement with a Python
 * implementation, the size and sequence limits, concurrent sealing and the refusal of small-order
 * keys.
 */
#include "relay_lib/crypto/payload_encryption.h"

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/hex.h"
#include "common/random.h"
#include "support/temp_dir.h"

namespace crypto_payload_encryption_test {
namespace asym = relay_lib::crypto::asymmetric;
using Kind = asym::EncryptionError::Kind;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Both results are dereferenced unchecked, so the text has to be valid hex of a key that
// verifying_key_from_bytes accepts. The small-order points below pass that step and are refused
// later, at the key exchange.
asym::IdentityKey key_of(const std::string& hex) { return *asym::verifying_key_from_bytes(*common::hex::decode(hex)); }

// Ed25519 points of small order (1, 2, 4 and 4 with the other sign): their X25519 forms make every
// shared secret zero.
const char* const kSmallOrder[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000000000000000000000000080",
};

// Our side and Debian's python3-cryptography seal to each other and open each other's payloads.
TEST(PayloadEncryption, InteroperatesWithAnIndependentImplementation) {
  support::TempDir dir;
  std::string script = "/usr/bin/python3 " + support::data_file("payload_interop.py").string() + " ";
  std::string label(asym::kPayloadKeyLabel);
  auto [local, identity] = asym::generate_signing_key();
  // This run has to come first: sealed_for_us, plain_for_us and peer_identity are read from the
  // directory afterwards. The script gets the library's own key label, so both sides work with the
  // same one.
  support::run_command(script + "seal " + dir.path().string() + " '" + label + "' " + common::hex::encode(identity.bytes()));

  auto opened = asym::decrypt_from_sender(*local, support::read_file(dir.path() / "sealed_for_us"));
  // The streamed error() is evaluated when the assertion fails, so it is not asked of a successful
  // result.
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, support::read_file(dir.path() / "plain_for_us"));

  auto peer = asym::verifying_key_from_bytes(support::read_file(dir.path() / "peer_identity"));
  ASSERT_TRUE(peer);
  auto sender = asym::prepare_sender_with_fresh_key(*peer);
  ASSERT_TRUE(sender);
  std::vector<Bytes> sealed;
  // Payload 0 goes through the one-shot call and payloads 1 to 3 through the prepared sender,
  // which gives those three the sequences 0, 1 and 2. The empty and the 70,000-byte payload cover
  // both ends of the size range.
  std::vector<Bytes> plains = {bytes_of("one-shot"), Bytes{}, Bytes(70'000, 0xa5), bytes_of("prepared, second")};
  sealed.push_back(*asym::encrypt_to_recipient(*peer, plains[0]));
  for (std::size_t i = 1; i < plains.size(); ++i) sealed.push_back(*asym::seal_prepared(*sender, plains[i]));
  for (std::size_t i = 0; i < plains.size(); ++i) {
    support::write_file(dir.path() / ("sealed_for_peer." + std::to_string(i)),
                        std::string_view(reinterpret_cast<const char*>(sealed[i].data()), sealed[i].size()));
    support::write_file(dir.path() / ("plain_for_peer." + std::to_string(i)),
                        std::string_view(reinterpret_cast<const char*>(plains[i].data()), plains[i].size()));
  }
  // The script prints one nonce per line as 24 hex digits. Skipping 25 characters drops the first
  // line with its newline, which belongs to the one-shot payload and cannot be predicted.
  auto nonces = support::run_command(script + "open " + dir.path().string() + " '" + label + "'");
  // The counter-mode sender's nonces: four zero bytes, then the big-endian sequence.
  EXPECT_EQ(nonces.substr(25), "000000000000000000000000\n000000000000000000000001\n000000000000000000000002\n");
}

TEST(PayloadEncryption, SealedLayoutAndFreshness) {
  auto [local, identity] = asym::generate_signing_key();
  auto empty = asym::encrypt_to_recipient(identity, {});
  ASSERT_TRUE(empty);
  // An empty plaintext still costs 32 bytes of ephemeral key, 12 of nonce and 16 of tag: 60 in
  // all.
  EXPECT_EQ(empty->size(), 60u);
  EXPECT_EQ(asym::decrypt_from_sender(*local, *empty).value(), Bytes{});
  auto again = asym::encrypt_to_recipient(identity, {});
  // Two seals of the same plaintext to the same recipient must differ in the ephemeral key and,
  // below, in the nonce at bytes 32 to 43.
  EXPECT_NE(Bytes(empty->begin(), empty->begin() + 32), Bytes(again->begin(), again->begin() + 32));
  EXPECT_NE(Bytes(empty->begin() + 32, empty->begin() + 44), Bytes(again->begin() + 32, again->begin() + 44));
}

TEST(PayloadEncryption, OneShotOpeningRefusesShortAlteredAndForeignPayloads) {
  auto [local, identity] = asym::generate_signing_key();
  auto [other, other_identity] = asym::generate_signing_key();
  auto sealed = *asym::encrypt_to_recipient(identity, bytes_of("payload"));
  // 43 bytes is one short of key plus nonce (32 + 12 = 44) and fails the length check. The 59
  // bytes below pass that check but leave 15 bytes for a 16-byte tag, so the refusal comes from
  // decryption.
  EXPECT_EQ(asym::decrypt_from_sender(*local, Bytes(43, 1)).error(), "Payload too short");
  EXPECT_TRUE(asym::decrypt_from_sender(*local, Bytes(sealed.begin(), sealed.begin() + 59)).error().starts_with("Decrypt: "));
  EXPECT_TRUE(asym::decrypt_from_sender(*other, sealed).error().starts_with("Decrypt: "));
  // Every byte counts: a change in the first 32 alters the key exchange, one in the next 12 the
  // nonce, and one in the rest the ciphertext or tag.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    auto altered = sealed;
    altered[i] ^= 0x01;
    EXPECT_FALSE(asym::decrypt_from_sender(*local, altered)) << "byte " << i;
  }
}

struct Channel {
  asym::PreparedSender sender;
  asym::PreparedReceiver receiver;
};

// The receiver's key is derived from the recipient's signing key and the sender's ephemeral public
// key, as a real recipient would do it, and not copied from the sender.
Channel channel(asym::NonceMode mode) {
  auto [local, identity] = asym::generate_signing_key();
  auto ephemeral = common::random::bytes<32>();
  auto sender = asym::prepare_sender(identity, ephemeral, mode).value();
  // Read before the sender is moved into the Channel, because the receiver in the same initializer
  // still needs it.
  auto ephemeral_public = sender.ephemeral_public();
  auto key = asym::derive_checked_payload_key(asym::x25519_secret_from_signing_key(*local), ephemeral_public).value();
  return Channel{std::move(sender), asym::prepare_receiver(key, ephemeral_public)};
}

TEST(PayloadEncryption, PreparedReceiverNamesEachRefusal) {
  auto c = channel(asym::NonceMode::Counter);
  auto sealed = *asym::seal_prepared(c.sender, bytes_of("layer"));
  EXPECT_EQ(asym::open_prepared(c.receiver, sealed).value(), bytes_of("layer"));
  // The prepared receiver already refuses 59 bytes as malformed, one below the 60 of an empty
  // payload.
  EXPECT_EQ(asym::open_prepared(c.receiver, Bytes(sealed.begin(), sealed.begin() + 59)).error().kind, Kind::MalformedPayload);
  auto altered = sealed;
  // Byte 0 belongs to the ephemeral public key. The receiver was prepared for one such key, so
  // another one is reported as WrongSender and not as a failed authentication.
  altered[0] ^= 1;
  EXPECT_EQ(asym::open_prepared(c.receiver, altered).error().kind, Kind::WrongSender);
  // The sealed "layer" is 65 bytes long. Offset 32 is the first nonce byte, 44 and 48 are the
  // first and last ciphertext bytes, and 60 and 64 lie in the tag, 64 being its last byte.
  for (std::size_t i : {32u, 44u, 48u, 60u, 64u}) {
    altered = sealed;
    altered[i] ^= 1;
    EXPECT_EQ(asym::open_prepared(c.receiver, altered).error().kind, Kind::AuthenticationFailed) << "byte " << i;
  }
  // A receiver can be built from an error in place of a key; opening then returns that error even
  // for a payload that is intact.
  auto recorded = asym::PreparedReceiver(asym::EncryptionError{Kind::KeyDerivationFailed}, c.sender.ephemeral_public());
  EXPECT_EQ(asym::open_prepared(recorded, sealed).error().kind, Kind::KeyDerivationFailed);
}

// One buffer sealed into again and again, shrinking and growing: each seal holds exactly its own
// bytes (nothing of a longer one before it), opens to its plaintext, and a refusal leaves nothing.
TEST(PayloadEncryption, SealingIntoOneBufferKeepsOnlyEachSealsOwnBytes) {
  auto c = channel(asym::NonceMode::Counter);
  Bytes out(4'096, 0xAA);  // left by something longer
  for (std::size_t size : {3'000u, 0u, 17u, 2'000u, 1u}) {
    const Bytes plain(size, static_cast<std::uint8_t>(size));
    ASSERT_TRUE(asym::seal_prepared_into(c.sender, plain, out));
    EXPECT_EQ(out.size(), size + 60) << size;
    EXPECT_EQ(asym::open_prepared(c.receiver, out).value(), plain) << size;
  }
  // One byte over the limit of 524,288. The buffer still held the last seal, so its being empty
  // afterwards shows that the refusal cleared it.
  EXPECT_EQ(asym::seal_prepared_into(c.sender, Bytes(524'289), out).error().kind, Kind::PayloadTooLarge);
  EXPECT_TRUE(out.empty());
  // 4,194,304 is 2^22, the first sequence that is refused; the last usable one is 4,194,303.
  c.sender.set_next_sequence_for_testing(4'194'304);
  EXPECT_EQ(asym::seal_prepared_into(c.sender, bytes_of("more"), out).error().kind, Kind::NonceExhausted);
  EXPECT_TRUE(out.empty());
}

TEST(PayloadEncryption, CounterModeSizeAndSequenceLimits) {
  auto c = channel(asym::NonceMode::Counter);
  EXPECT_TRUE(asym::seal_prepared(c.sender, Bytes(524'288)));
  EXPECT_EQ(asym::seal_prepared(c.sender, Bytes(524'289)).error().kind, Kind::PayloadTooLarge);
  // The size limit belongs to counter mode: a random-nonce sender seals the same 524,289 bytes,
  // and its receiver opens them.
  auto r = channel(asym::NonceMode::Random);
  auto big = asym::seal_prepared(r.sender, Bytes(524'289, 7));
  ASSERT_TRUE(big);
  EXPECT_EQ(asym::open_prepared(r.receiver, *big).value().size(), 524'289u);

  c.sender.set_next_sequence_for_testing(4'194'303);
  auto last = asym::seal_prepared(c.sender, bytes_of("last"));
  ASSERT_TRUE(last);
  // 4,194,303 is 0x3fffff, written big-endian into the last eight of the twelve nonce bytes.
  EXPECT_EQ(common::hex::encode(std::span(*last).subspan(32, 12)), "0000000000000000003fffff");
  EXPECT_EQ(asym::open_prepared(c.receiver, *last).value(), bytes_of("last"));
  // Exhaustion is lasting: repeated attempts neither wrap to sequence 0 nor reuse the last nonce.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(asym::seal_prepared(c.sender, bytes_of("more")).error().kind, Kind::NonceExhausted);
}

TEST(PayloadEncryption, EightThreadsOnOneSenderNeverShareANonce) {
  auto c = channel(asym::NonceMode::Counter);
  // All eight slots exist before the first thread starts, so the references the threads hold stay
  // valid, and each thread appends to its own slot without a lock.
  std::vector<std::vector<Bytes>> nonces(8);
  std::vector<std::thread> threads;
  for (auto& mine : nonces)
    threads.emplace_back([&c, &mine] {
      for (int i = 0; i < 200; ++i) {
        auto sealed = *asym::seal_prepared(c.sender, bytes_of("x"));
        mine.emplace_back(sealed.begin() + 32, sealed.begin() + 44);
      }
    });
  // The slots may be read once every thread has been joined.
  for (auto& t : threads) t.join();
  std::set<Bytes> all;
  for (auto& mine : nonces) all.insert(mine.begin(), mine.end());
  EXPECT_EQ(all.size(), 1'600u);
  // 8 threads times 200 seals take exactly the sequences 0 to 1,599, with none skipped.
  EXPECT_EQ(c.sender.next_sequence(), 1'600u);
}

// A small-order key on either side makes the shared secret zero: every path refuses it.
TEST(PayloadEncryption, ZeroSharedSecretIsRefusedOnEveryPath) {
  auto [local, identity] = asym::generate_signing_key();
  const std::string refused = "Encryption key exchange is noncontributory";
  for (const char* hex : kSmallOrder) {
    SCOPED_TRACE(hex);
    auto weak = key_of(hex);
    EXPECT_EQ(asym::encrypt_to_recipient(weak, bytes_of("secret")).error(), "Encrypt: " + refused);
    EXPECT_EQ(asym::prepare_sender(weak, common::random::bytes<32>(), asym::NonceMode::Random).error().kind,
              Kind::NonContributoryKey);
    EXPECT_EQ(asym::prepare_sender_with_fresh_key(weak).error().kind, Kind::NonContributoryKey);
    EXPECT_EQ(asym::derive_checked_payload_key(common::random::bytes<32>(), weak.montgomery()).error().kind,
              Kind::NonContributoryKey);
    // A sender whose ephemeral key has small order.
    Bytes sealed(60, 0);
    auto u = weak.montgomery();
    std::copy(u.begin(), u.end(), sealed.begin());
    EXPECT_EQ(asym::decrypt_from_sender(*local, sealed).error(), "Decrypt: " + refused);
  }
  EXPECT_EQ(asym::payload_key_from_shared(std::array<std::uint8_t, 32>{}).error().kind, Kind::NonContributoryKey);
}

TEST(PayloadEncryption, SequencesAreTakenOnceUpToTheLimit) {
  // Starts two below the limit of 4,194,304: two calls succeed, and the refused ones leave the
  // counter at the limit, so it cannot creep on and wrap.
  std::atomic<std::uint64_t> counter{4'194'302};
  EXPECT_EQ(asym::take_sequence(counter), 4'194'302u);
  EXPECT_EQ(asym::take_sequence(counter), 4'194'303u);
  EXPECT_EQ(asym::take_sequence(counter), std::nullopt);
  EXPECT_EQ(asym::take_sequence(counter), std::nullopt);
  EXPECT_EQ(counter.load(), 4'194'304u);
}

}  // namespace crypto_payload_encryption_test
