/*
 * Checks the update lifecycle codec from both ends: records are encoded, decoded and compared, and
 * the encoder is given values its decoder would not take. Where the encoder cannot produce the
 * wanted bytes, a frame is put together with the table builders and handed straight to the
 * decoder. Nearly every refusal is compared by its error kind, so the tests also fix which rule
 * answers when a frame breaks more than one.
 */
#include "relay_lib/schema/update_lifecycle.h"

#include <gtest/gtest.h>

#include "relay_lib/schema/management_fixtures.h"
#include "relay_lib/schema/table_builders.h"

namespace schema_update_lifecycle_test {

using namespace management_fixtures;
using rs::UpdateLifecycleMessage;
using Kind = rs::ManagementError::Kind;
namespace tb = relay_lib::schema::table_builders;

// Turns a result into its error kind. On an unexpected success it records a failure and returns
// Busy, which no case here expects, so error() is never called on a result that holds a value.
Kind error_of(const auto& result) {
  EXPECT_FALSE(result.has_value());
  return result.has_value() ? Kind::Busy : result.error().kind();
}

// Fields of the same kind get different inputs, such as versions 0.2.30, 0.2.31 and 0.1.0, so a
// codec that swapped two of them would fail the round trip.
rs::RootJournal journal() {
  return {.generation = 4,
          .state = 3,
          .manifest_digest = b32(1),
          .previous_executable_blake3 = b32(2),
          .desired_executable_blake3 = b32(3),
          .transfer_id = b32(4),
          .health_nonce = b32(5),
          .previous_version = {0, 2, 30},
          .desired_version = {0, 2, 31},
          .installed_version_floor = {0, 1, 0},
          .rollback_attempted = true};
}

// A status the encoder accepts as it stands; the refusal cases each start from a fresh one and
// break it.
rs::RootStatus waiting_status() {
  return {.generation = 9, .state = 3, .transfer_id = b32(7), .health_nonce = b32(8),
          .rejection = rs::UpdateRejection::Cancelled};
}

// A record around a payload table written with the table builders, flaws included.
template <class Write>
Bytes record(std::optional<tb::LifecyclePayload> type, Write write) {
  tb::Builder fbb(4096);
  // The payload has to be finished before the outer table is begun, since FlatBuffers cannot build
  // one table inside another.
  std::optional<tb::TableRef> payload = write(fbb);
  fbb.Finish(flatbuffers::Offset<void>(tb::update_lifecycle_message(fbb, {.payload_type = type, .payload = payload}).o),
             "VLVU");
  // The bytes are copied out because the builder owns its buffer and frees it on return.
  return Bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

TEST(UpdateLifecycleMessage, EveryVariantRoundTrips) {
  auto host = key(), admin = key(), signer = key();
  auto manifest_frame = rs::SignedManagementMessage::sign(
      manifest_record(id(host), id(admin), manifest(id(signer))), *signer);
  ASSERT_TRUE(manifest_frame);
  auto receipt = rs::SignedHostHealthReceipt::sign(b32(1), id(host), b32(2), b32(3), {0, 2, 31}, *host);
  ASSERT_TRUE(receipt);
  // State 0 is valid for a status, though a journal refuses it. The challenge comes with a nonzero
  // remaining time, as the encoder demands.
  rs::RootStatus challenged{.generation = 1, .state = 0, .challenge = b32(9), .challenge_remaining_seconds = 30};
  std::vector<rs::UpdateLifecycleRecord> records = {
      journal(), waiting_status(), challenged, rs::ApplyRequest{manifest_frame->frame}, *receipt,
      rs::ExecutableProbe{.release_version = {0, 2, 31}, .platform = 1}, rs::ChallengeRequest{}};
  for (const auto& r : records) {
    auto bytes = UpdateLifecycleMessage::encode(r);
    ASSERT_TRUE(bytes) << r.index() << ": " << bytes.error().text();
    // 4,096 bytes is the longest message the decoder takes; 4,097 is refused as oversized.
    EXPECT_LE(bytes->size(), 4'096u);
    EXPECT_EQ(UpdateLifecycleMessage::decode(*bytes), r) << r.index();
  }
}

TEST(UpdateLifecycleMessage, EncoderRefusesWhatItsDecoderRefuses) {
  auto host = key(), admin = key(), signer = key();
  auto j = journal();
  j.state = 0;
  EXPECT_EQ(error_of(UpdateLifecycleMessage::encode(j)), Kind::InvalidPayload);
  // Together with the 0 above, this brackets the valid journal states from outside: 6 is still
  // accepted by the decoder.
  j.state = 7;
  EXPECT_EQ(error_of(UpdateLifecycleMessage::encode(j)), Kind::InvalidPayload);

  // Each call edits its own copy, so one broken field does not carry over into the next case.
  auto status = [](auto edit) {
    auto s = waiting_status();
    edit(s);
    return UpdateLifecycleMessage::encode(s);
  };
  EXPECT_EQ(error_of(status([](auto& s) { s.transfer_id.reset(); })), Kind::InvalidPayload);
  EXPECT_EQ(error_of(status([](auto& s) { s.state = 2; })), Kind::InvalidPayload);  // nonce outside state 3
  EXPECT_EQ(error_of(status([](auto& s) { s.challenge = b32(1); })), Kind::InvalidPayload);  // 0 seconds
  // The nonce is cleared as well, because outside state 3 it would be refused by itself and hide
  // the check on state 7.
  EXPECT_EQ(error_of(status([](auto& s) { s.state = 7, s.health_nonce.reset(); })), Kind::InvalidPayload);

  EXPECT_EQ(error_of(UpdateLifecycleMessage::encode(rs::ExecutableProbe{.management_version = 2})),
            Kind::InvalidPayload);
  EXPECT_EQ(error_of(UpdateLifecycleMessage::encode(rs::ExecutableProbe{.platform = 2})), Kind::InvalidPayload);

  // An apply request must carry a manifest, not a command, and at most 4,096 bytes of it.
  auto command_frame = rs::SignedManagementMessage::sign(command(id(host), id(admin), rs::InfoRequest{}), *admin);
  ASSERT_TRUE(command_frame);
  EXPECT_EQ(error_of(UpdateLifecycleMessage::encode(rs::ApplyRequest{command_frame->frame})), Kind::InvalidDomain);
  auto manifest_frame = rs::SignedManagementMessage::sign(
      manifest_record(id(host), id(admin), manifest(id(signer))), *signer);
  ASSERT_TRUE(manifest_frame);
  // Losing its last 40 bytes leaves a frame that cannot be read as a signed message, which is
  // reported as malformed and not as a bad signature.
  Bytes cut(manifest_frame->frame.begin(), manifest_frame->frame.end() - 40);
  EXPECT_EQ(error_of(UpdateLifecycleMessage::encode(rs::ApplyRequest{cut})), Kind::Malformed);
  Bytes big = manifest_frame->frame;
  // One byte over the limit. The resized frame is no intact manifest either, so the kind shows
  // that the size is judged first.
  big.resize(4'097);
  EXPECT_EQ(error_of(UpdateLifecycleMessage::encode(rs::ApplyRequest{big})), Kind::Oversized);

  // A receipt whose typed fields differ from its body; one whose signature does not verify.
  auto receipt = rs::SignedHostHealthReceipt::sign(b32(1), id(host), b32(2), b32(3), {0, 2, 31}, *host);
  ASSERT_TRUE(receipt);
  auto differing = *receipt;
  // Only the typed copy changes; the signed body still says 0.2.31.
  differing.receipt.release_version.patch = 32;
  EXPECT_EQ(error_of(UpdateLifecycleMessage::encode(differing)), Kind::Malformed);
  auto forged = *receipt;
  // Flipping a bit always changes the byte, whatever the signature holds.
  forged.signature[0] ^= 1;
  EXPECT_EQ(error_of(UpdateLifecycleMessage::encode(forged)), Kind::InvalidSignature);
  // Signing for a host whose key is not the one given.
  EXPECT_EQ(error_of(rs::SignedHostHealthReceipt::sign(b32(1), id(admin), b32(2), b32(3), {0, 2, 31}, *host)),
            Kind::UnauthorizedSigner);
}

TEST(UpdateLifecycleMessage, DecoderRules) {
  using P = tb::LifecyclePayload;
  Bytes four_k(4'097, 0);
  EXPECT_EQ(error_of(UpdateLifecycleMessage::decode(four_k)), Kind::Oversized);  // before the identifier
  // Seven bytes are one short of the root offset and identifier, four bytes each.
  EXPECT_EQ(error_of(UpdateLifecycleMessage::decode(Bytes{0, 0, 0, 0, 'V', 'L', 'V'})), Kind::Malformed);

  auto none = [](tb::Builder&) { return std::optional<tb::TableRef>(); };
  auto challenge = [](tb::Builder& fbb) { return std::optional(tb::empty_table(fbb)); };
  // With no type at all the payload is invalid, whereas a known type without its table is
  // malformed.
  EXPECT_EQ(error_of(UpdateLifecycleMessage::decode(record(std::nullopt, none))), Kind::InvalidPayload);
  EXPECT_EQ(error_of(UpdateLifecycleMessage::decode(record(P::RootStatus, none))), Kind::Malformed);
  // The lowest code that names no variant, here with a real table behind it, so only the code can
  // be the reason.
  EXPECT_EQ(error_of(UpdateLifecycleMessage::decode(record(static_cast<P>(7), challenge))), Kind::InvalidPayload);
  EXPECT_TRUE(UpdateLifecycleMessage::decode(record(P::ChallengeRequest, challenge)));

  auto status_with_rejection = [](std::uint8_t wire) {
    return UpdateLifecycleMessage::decode(record(P::RootStatus, [wire](tb::Builder& fbb) {
      return std::optional(tb::root_status(fbb, {.state = 1, .rejection = wire}));
    }));
  };
  // The wire numbers run from 0 for None to 33 for Cancelled; 34 is the first refused.
  EXPECT_EQ(std::get<rs::RootStatus>(*status_with_rejection(1)).rejection, rs::UpdateRejection::UnauthorizedTransport);
  EXPECT_EQ(std::get<rs::RootStatus>(*status_with_rejection(33)).rejection, rs::UpdateRejection::Cancelled);
  EXPECT_EQ(std::get<rs::RootStatus>(*status_with_rejection(0)).rejection, rs::UpdateRejection::None);
  EXPECT_EQ(error_of(status_with_rejection(34)), Kind::InvalidPayload);

  auto journal_with = [](std::uint8_t state, std::size_t nonce_length) {
    return UpdateLifecycleMessage::decode(record(P::RootJournal, [=](tb::Builder& fbb) {
      // Vectors and versions are all written before the journal table that refers to them is
      // started.
      auto v32 = [&] { return fbb.CreateVector(Bytes(32, 1)); };
      auto m = v32(), pe = v32(), de = v32(), t = v32();
      auto n = fbb.CreateVector(Bytes(nonce_length, 2));
      auto a = tb::version(fbb, {}), b = tb::version(fbb, {.minor = 1}), c = tb::version(fbb, {});
      return std::optional(tb::root_journal(fbb, {.state = state, .manifest_digest = m, .previous_executable_blake3 = pe,
                                                   .desired_executable_blake3 = de, .transfer_id = t, .health_nonce = n,
                                                   .previous_version = a, .desired_version = b,
                                                   .installed_version_floor = c}));
    }));
  };
  EXPECT_TRUE(journal_with(6, 32));
  EXPECT_EQ(error_of(journal_with(0, 32)), Kind::InvalidPayload);
  // A wrong length breaks the shape of the record and gives Malformed, unlike a state out of
  // range.
  EXPECT_EQ(error_of(journal_with(1, 31)), Kind::Malformed);

  auto probe = [](std::uint8_t platform, std::uint16_t version) {
    return UpdateLifecycleMessage::decode(record(P::ExecutableProbe, [=](tb::Builder& fbb) {
      auto release = tb::version(fbb, {.major = 1});
      return std::optional(
          tb::executable_probe(fbb, {.release_version = release, .platform = platform, .management_version = version}));
    }));
  };
  // On the wire the platform is one higher than in memory: 2 decodes to 1, and 3 is refused just
  // as the encoder refuses 2.
  EXPECT_EQ(std::get<rs::ExecutableProbe>(*probe(2, 1)).platform, 1);
  EXPECT_EQ(error_of(probe(3, 1)), Kind::InvalidPayload);
  EXPECT_EQ(error_of(probe(1, 2)), Kind::InvalidPayload);
}

TEST(UpdateLifecycleMessage, HealthReceiptSignerAndSignature) {
  using P = tb::LifecyclePayload;
  auto host = key(), other = key();
  // Joins any body, signer and signature without checking them, which sign() would not do for a
  // signer that is not the host.
  auto receipt_record = [](const Bytes& body, std::span<const std::uint8_t> signer, std::span<const std::uint8_t> sig) {
    return record(P::SignedHostHealthReceipt, [&](tb::Builder& fbb) {
      auto b = fbb.CreateVector(body);
      auto s = fbb.CreateVector(signer.data(), signer.size());
      auto g = fbb.CreateVector(sig.data(), sig.size());
      return std::optional(tb::signed_host_health_receipt(fbb, {.body = b, .signer_identity = s, .signature = g}));
    });
  };
  // A body naming `other`, signed by `host` as signer: the signature verifies, the signer is not the host named.
  auto for_other = rs::SignedHostHealthReceipt::sign(b32(1), id(other), b32(2), b32(3), {0, 2, 31}, *other);
  ASSERT_TRUE(for_other);
  // Receipts are signed over the Blake3 digest of the body, so this signature is valid for the
  // host key and only the identity is wrong.
  auto host_signature = asym::sign(*host, common::Blake3::hash(for_other->body));
  EXPECT_EQ(error_of(UpdateLifecycleMessage::decode(receipt_record(for_other->body, id(host), host_signature))),
            Kind::UnauthorizedSigner);
  // A signature over the body bytes themselves.
  auto over_bytes = asym::sign(*other, for_other->body);
  EXPECT_EQ(error_of(UpdateLifecycleMessage::decode(receipt_record(for_other->body, id(other), over_bytes))),
            Kind::InvalidSignature);
  // 63 of 64 bytes: the length is checked before the signature, which would not verify at full
  // length either.
  EXPECT_EQ(error_of(UpdateLifecycleMessage::decode(
                receipt_record(for_other->body, id(other), std::span(over_bytes).first(63)))),
            Kind::Malformed);
  EXPECT_EQ(error_of(rs::HostHealthReceipt::decode(Bytes{1, 2, 3})), Kind::Malformed);
}

}  // namespace schema_update_lifecycle_test
