/*
 * Builds tables with the hand-written builders and reads them back through the generated
 * FlatBuffers accessors, which serve as the reference for the format. Child strings, vectors and
 * tables are created first, then the payload table, then the message around it, because
 * FlatBuffers can't nest one table's construction inside another. Transfer and lifecycle messages
 * go through a helper that finishes the buffer, verifies it and keeps its bytes for reading.
 * Further tests check that default values take up no slot, that equal input gives equal bytes, and
 * that a missing required field ends the process.
 */
#include "relay_lib/schema/table_builders.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "file_transfer_generated.h"
#include "mailbox_generated.h"
#include "relay_envelope_generated.h"
#include "update_lifecycle_generated.h"

namespace schema_table_builders_test {
namespace tb = relay_lib::schema::table_builders;
namespace gen = relay_lib::schema::generated;
using Bytes = std::vector<std::uint8_t>;

// Copies the bytes out, because the builder owns its buffer and frees it when it goes out of
// scope. Without an identifier none is written.
Bytes finish(flatbuffers::FlatBufferBuilder& fbb, tb::TableRef root, const char* identifier = nullptr) {
  fbb.Finish(root, identifier);
  return Bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

// The slots present in a table (vtable byte offsets 4, 6, ...).
std::vector<int> present_slots(const flatbuffers::Table* table, int slots) {
  // Slot 3, for example, has its entry at byte 4 + 2 * 3 = 10 of the vtable. An offset of 0 means
  // that the field was not written, which a plain accessor would hide behind the default.
  std::vector<int> present;
  for (int s = 0; s < slots; ++s)
    if (table->GetOptionalFieldOffset(static_cast<flatbuffers::voffset_t>(4 + 2 * s)) != 0) present.push_back(s);
  return present;
}

// A verified frame that keeps its bytes.
struct Frame {
  Bytes bytes;
  // Finds the root anew from the bytes on each use, so moving the frame does no harm. Pointers
  // read through it are good only while the frame lives.
  const gen::FileTransferMessage* operator->() const { return gen::GetFileTransferMessage(bytes.data()); }
};
Frame transfer(Bytes bytes) {
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  // Verification comes before the move, as the verifier points into the vector. A failure is
  // recorded but doesn't stop the test.
  EXPECT_TRUE(gen::VerifyFileTransferMessageBuffer(verifier));
  return {std::move(bytes)};
}

Bytes transfer_frame(tb::TransferPayload type, const std::function<tb::TableRef(flatbuffers::FlatBufferBuilder&)>& payload) {
  flatbuffers::FlatBufferBuilder fbb;
  auto id = fbb.CreateVector(Bytes(16, 0xAB));
  // The payload is complete before the message table is started; the callback can create the
  // strings and vectors it needs in the same builder.
  auto p = payload(fbb);
  return finish(fbb, tb::file_transfer_message(fbb, {.version = 1, .transfer_id = id, .payload_type = type, .payload = p}),
                "VLFT");
}

TEST(TableBuilders, FileTransferVariantsReadBack) {
  auto offer = transfer(transfer_frame(tb::TransferPayload::Offer, [](auto& fbb) {
    auto name = fbb.CreateString("photo.jpg");
    // The numbers agree with each other: 20 chunks of 49,152 bytes hold 983,040, so a size of
    // 1,000,000 needs a 21st for the remaining 16,960. The builder is simply given the count.
    return tb::offer(fbb, {.name = name, .size = 1'000'000, .chunk_bytes = 49'152, .chunk_count = 21});
  }));
  EXPECT_EQ(offer->version(), 1);
  EXPECT_EQ(offer->transfer_id()->size(), 16u);
  // The accessor gives null unless the message's payload type is Offer, so this checks the type
  // and guards the reads below it.
  ASSERT_NE(offer->payload_as_Offer(), nullptr);
  EXPECT_EQ(offer->payload_as_Offer()->name()->str(), "photo.jpg");
  // An optional string that was not given reads as null, not as an empty string.
  EXPECT_EQ(offer->payload_as_Offer()->media_type(), nullptr);
  EXPECT_EQ(offer->payload_as_Offer()->size(), 1'000'000u);
  EXPECT_EQ(offer->payload_as_Offer()->chunk_count(), 21u);

  auto chunk = transfer(transfer_frame(tb::TransferPayload::Chunk, [](auto& fbb) {
    auto data = fbb.CreateVector(Bytes{1, 2, 3});
    return tb::chunk(fbb, {.index = 7, .data = data});
  }));
  ASSERT_NE(chunk->payload_as_Chunk(), nullptr);
  EXPECT_EQ(chunk->payload_as_Chunk()->index(), 7u);
  EXPECT_EQ(chunk->payload_as_Chunk()->data()->size(), 3u);

  // Refuse and Stop share one builder.
  auto stop = transfer(transfer_frame(tb::TransferPayload::Stop, [](auto& fbb) { return tb::refuse_or_stop(fbb, 4); }));
  // Both payloads have the same layout, so only the type in the message decides which accessor
  // answers.
  ASSERT_NE(stop->payload_as_Stop(), nullptr);
  EXPECT_EQ(stop->payload_as_Stop()->reason(), 4);
  auto refuse = transfer(transfer_frame(tb::TransferPayload::Refuse, [](auto& fbb) { return tb::refuse_or_stop(fbb, 9); }));
  ASSERT_NE(refuse->payload_as_Refuse(), nullptr);
  EXPECT_EQ(refuse->payload_as_Refuse()->reason(), 9);

  auto finished = transfer(transfer_frame(tb::TransferPayload::Finish, [](auto& fbb) {
    return tb::finish(fbb, fbb.CreateVector(Bytes(32, 0x11)));
  }));
  ASSERT_NE(finished->payload_as_Finish(), nullptr);
  EXPECT_EQ(finished->payload_as_Finish()->content_blake3()->size(), 32u);

  // This variant has no fields, but the message still needs a payload table, which the empty one
  // provides.
  auto received = transfer(transfer_frame(tb::TransferPayload::OfferReceived, [](auto& fbb) { return tb::empty_table(fbb); }));
  EXPECT_NE(received->payload_as_OfferReceived(), nullptr);
}

TEST(TableBuilders, DefaultScalarsAreNotWritten) {
  auto zero_ack = transfer(transfer_frame(tb::TransferPayload::Ack, [](auto& fbb) { return tb::ack(fbb, {}); }));
  const auto* ack = zero_ack->payload_as_Ack();
  ASSERT_NE(ack, nullptr);
  // The generated types inherit privately from flatbuffers::Table, so a cast is needed to look at
  // the slots. No slot is present, and the two zeros below come from the accessors' defaults.
  EXPECT_TRUE(present_slots(reinterpret_cast<const flatbuffers::Table*>(ack), 3).empty());
  EXPECT_EQ(ack->next_index(), 0u);
  EXPECT_EQ(ack->window_chunks(), 0);

  auto full_ack = transfer(transfer_frame(tb::TransferPayload::Ack, [](auto& fbb) {
    auto after = fbb.CreateVector(Bytes{3});
    return tb::ack(fbb, {.next_index = 5, .received_after = after, .window_chunks = 64});
  }));
  // With values other than the defaults, all three slots are written, which also shows that the
  // empty result above is not a fault of the helper.
  EXPECT_EQ(present_slots(reinterpret_cast<const flatbuffers::Table*>(full_ack->payload_as_Ack()), 3),
            (std::vector<int>{0, 1, 2}));

  // False and 0 are both defaults, so the verdict is a table without any slots, and it is still a
  // valid payload.
  auto empty_verdict = transfer(transfer_frame(tb::TransferPayload::Verdict, [](auto& fbb) { return tb::verdict(fbb, false, 0); }));
  ASSERT_NE(empty_verdict->payload_as_Verdict(), nullptr);
  EXPECT_TRUE(present_slots(reinterpret_cast<const flatbuffers::Table*>(empty_verdict->payload_as_Verdict()), 2).empty());
  auto committed = transfer(transfer_frame(tb::TransferPayload::Verdict, [](auto& fbb) { return tb::verdict(fbb, true, 0); }));
  EXPECT_TRUE(committed->payload_as_Verdict()->committed());
}

TEST(TableBuilders, SameOfferArgumentsGiveIdenticalBytes) {
  // Each call starts with a new builder and creates the strings in the same order, since that
  // order decides where they lie in the buffer.
  auto build = [] {
    return transfer_frame(tb::TransferPayload::Offer, [](auto& fbb) {
      auto name = fbb.CreateString("notes.txt");
      auto media = fbb.CreateString("text/plain");
      return tb::offer(fbb, {.name = name, .media_type = media, .size = 12, .chunk_bytes = 49'152, .chunk_count = 1});
    });
  };
  EXPECT_EQ(build(), build());
}

// Holds the builder and the finished bytes of one lifecycle message. The pointer from finish_as
// leads into those bytes, so the object must outlive it, and each message gets its own object.
struct Lifecycle {
  flatbuffers::FlatBufferBuilder fbb;
  tb::BytesRef bytes32(std::uint8_t fill) { return fbb.CreateVector(Bytes(32, fill)); }
  // Major and patch are fixed, so versions in one message are told apart by their minor number.
  tb::TableRef version(std::uint32_t minor) { return tb::version(fbb, {.major = 1, .minor = minor, .patch = 3}); }
  const gen::UpdateLifecycleMessage* finish_as(tb::LifecyclePayload type, tb::TableRef payload) {
    bytes = schema_table_builders_test::finish(fbb, tb::update_lifecycle_message(fbb, {.payload_type = type, .payload = payload}), "VLVU");
    // The verifier and the returned root both work on the copied bytes, not on the builder's
    // buffer.
    flatbuffers::Verifier verifier(bytes.data(), bytes.size());
    EXPECT_TRUE(gen::VerifyUpdateLifecycleMessageBuffer(verifier));
    return gen::GetUpdateLifecycleMessage(bytes.data());
  }
  Bytes bytes;
};

TEST(TableBuilders, RootJournalCarriesOnlyItsRequiredOffsetsAndState) {
  Lifecycle l;
  // Braced initializers run in order, so every vector and version table is finished before
  // root_journal starts its own table.
  tb::RootJournalFields f{.state = 2,
                          .manifest_digest = l.bytes32(1),
                          .previous_executable_blake3 = l.bytes32(2),
                          .desired_executable_blake3 = l.bytes32(3),
                          .transfer_id = l.bytes32(4),
                          .health_nonce = l.bytes32(5),
                          .previous_version = l.version(1),
                          .desired_version = l.version(2),
                          .installed_version_floor = l.version(0)};
  const auto* journal = l.finish_as(tb::LifecyclePayload::RootJournal, tb::root_journal(l.fbb, f))->payload_as_RootJournal();
  ASSERT_NE(journal, nullptr);
  // Nine fields were set and nine slots are present; slots 0 and 10 stay out, and a field that was
  // not set reads as its default.
  EXPECT_EQ(present_slots(reinterpret_cast<const flatbuffers::Table*>(journal), 11),
            (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(journal->state(), 2);
  EXPECT_EQ(journal->desired_version()->minor(), 2u);
  // The version table is present even though its minor number is 0, since the offset to a table is
  // not a default scalar.
  EXPECT_EQ(journal->installed_version_floor()->minor(), 0u);
  EXPECT_FALSE(journal->rollback_attempted());
}

TEST(TableBuilders, LifecycleVariantsAndHealthReceiptReadBack) {
  {
    Lifecycle l;
    auto challenge = l.bytes32(9);
    auto status = tb::root_status(l.fbb, {.generation = 42, .state = 3, .challenge = challenge, .challenge_remaining_seconds = 30});
    const auto* s = l.finish_as(tb::LifecyclePayload::RootStatus, status)->payload_as_RootStatus();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->generation(), 42u);
    EXPECT_EQ(s->challenge()->size(), 32u);
    // A vector that was not given reads as null and a scalar as 0, so a reader must check the
    // first before using it.
    EXPECT_EQ(s->transfer_id(), nullptr);
    EXPECT_EQ(s->rejection(), 0);
  }
  {
    Lifecycle l;
    auto probe = tb::executable_probe(l.fbb, {.release_version = l.version(4), .platform = 2, .management_version = 7});
    const auto* p = l.finish_as(tb::LifecyclePayload::ExecutableProbe, probe)->payload_as_ExecutableProbe();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->release_version()->minor(), 4u);
    EXPECT_EQ(p->management_version(), 7);
  }
  {
    // The body is a buffer of its own, carried as bytes by the signed receipt.
    flatbuffers::FlatBufferBuilder body_fbb;
    // Each vector has its own fill value, so swapped offsets would show: the nonce is made of 3s,
    // and a 3 is what reads back below.
    auto t = body_fbb.CreateVector(Bytes(32, 1)), h = body_fbb.CreateVector(Bytes(32, 2)),
         n = body_fbb.CreateVector(Bytes(32, 3)), e = body_fbb.CreateVector(Bytes(32, 4));
    auto v = tb::version(body_fbb, {.major = 2});
    Bytes body = finish(body_fbb, tb::host_health_receipt_body(
                                      body_fbb, {.transfer_id = t, .host_identity = h, .health_nonce = n,
                                                 .executable_blake3 = e, .release_version = v}));
    flatbuffers::Verifier verifier(body.data(), body.size());
    // The body was finished without an identifier, so null is passed to leave that check out.
    ASSERT_TRUE(verifier.VerifyBuffer<gen::HostHealthReceiptBody>(nullptr));
    const auto* read = flatbuffers::GetRoot<gen::HostHealthReceiptBody>(body.data());
    EXPECT_EQ(read->health_nonce()->Get(0), 3);
    EXPECT_EQ(read->release_version()->major(), 2u);

    Lifecycle l;
    // The finished body is copied into the second builder as plain bytes, so it keeps its own root
    // and offsets.
    auto body_ref = l.fbb.CreateVector(body);
    auto signer = l.bytes32(7);
    // The signature is filler; this test covers how the receipt is carried, not whether it was
    // signed.
    auto signature = l.fbb.CreateVector(Bytes(64, 8));
    auto receipt = tb::signed_host_health_receipt(l.fbb, {.body = body_ref, .signer_identity = signer, .signature = signature});
    const auto* r = l.finish_as(tb::LifecyclePayload::SignedHostHealthReceipt, receipt)->payload_as_SignedHostHealthReceipt();
    ASSERT_NE(r, nullptr);
    // The body must come back byte for byte, because a signature over it would not match a body
    // that was built again.
    EXPECT_EQ(Bytes(r->body()->begin(), r->body()->end()), body);
  }
  {
    Lifecycle l;
    auto manifest = l.fbb.CreateVector(Bytes{5, 6});
    EXPECT_NE(l.finish_as(tb::LifecyclePayload::ApplyRequest, tb::apply_request(l.fbb, manifest))->payload_as_ApplyRequest(), nullptr);
  }
  {
    Lifecycle l;
    // A request without fields is told apart by its payload type alone.
    EXPECT_NE(l.finish_as(tb::LifecyclePayload::ChallengeRequest, tb::empty_table(l.fbb))->payload_as_ChallengeRequest(), nullptr);
  }
}

TEST(TableBuilders, MailboxAckAndSessionAuthentication) {
  flatbuffers::FlatBufferBuilder fbb;
  Bytes ack = finish(fbb, tb::mailbox_ack(fbb, fbb.CreateVector(Bytes(32, 0x5A))));
  flatbuffers::Verifier verifier(ack.data(), ack.size());
  ASSERT_TRUE(gen::VerifyMailboxAckBuffer(verifier));
  EXPECT_EQ(gen::GetMailboxAck(ack.data())->message_id()->size(), 32u);

  flatbuffers::FlatBufferBuilder env;
  auto id = env.CreateVector(Bytes(32, 1));
  auto tag = env.CreateVector(Bytes(32, 2));
  std::vector<flatbuffers::Offset<gen::SessionProof>> proofs{gen::CreateSessionProof(env, id, 9, tag)};
  // The vector's typed offset is turned into the builders' own reference through its raw number.
  // The version is left out and reads back as 0.
  auto auth = tb::session_authentication(env, {.proofs = tb::TablesRef(env.CreateVector(proofs).o)});
  auto owner = env.CreateString("owner");
  // Proofs, authentication and owner string are all finished by now, so the envelope table has
  // only offsets and scalars to store.
  Bytes bytes = finish(env, tb::envelope(env, {.pub_key = owner, .ttl = 60, .session_authentication = auth}));
  const auto* e = gen::GetEnvelope(bytes.data());
  EXPECT_EQ(e->pub_key()->str(), "owner");
  EXPECT_EQ(e->ttl(), 60);
  EXPECT_EQ(e->session_authentication()->version(), 0);
  EXPECT_EQ(e->session_authentication()->proofs()->Get(0)->sequence(), 9u);
}

TEST(TableBuildersDeathTest, MissingRequiredFieldIsAnInternalError) {
  // In this style the child process runs the test program again from the start, which avoids
  // forking while other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  flatbuffers::FlatBufferBuilder fbb;
  // The process has to die and print the named field. It dies in the child, so the builder shared
  // by these checks is not changed in the parent.
  EXPECT_DEATH(tb::offer(fbb, {.size = 1}), "missing required field name");
  EXPECT_DEATH(tb::chunk(fbb, {.index = 1}), "missing required field data");
  EXPECT_DEATH(tb::finish(fbb, std::nullopt), "missing required field content_blake3");
  EXPECT_DEATH(tb::file_transfer_message(fbb, {.version = 1}), "missing required field transfer_id");
  EXPECT_DEATH(tb::session_authentication(fbb, {.version = 1}), "missing required field proofs");
  // With nothing set, the message names one field, the first that the builder finds missing, so
  // the order of its checks matters here.
  EXPECT_DEATH(tb::root_journal(fbb, {}), "missing required field manifest_digest");
  EXPECT_DEATH(tb::signed_host_health_receipt(fbb, {}), "missing required field body");
  EXPECT_DEATH(tb::executable_probe(fbb, {.platform = 1}), "missing required field release_version");
  EXPECT_DEATH(tb::host_health_receipt_body(fbb, {}), "missing required field transfer_id");
  EXPECT_DEATH(tb::apply_request(fbb, std::nullopt), "missing required field signed_manifest");
}

}  // namespace schema_table_builders_test
