// Table builders of the inner and variant tables of the relay envelope, the file-transfer message,
// the update lifecycle record, the host health receipt body and the mailbox acknowledgement. Each
// writes one table into a caller's builder from already written offsets and scalars and returns
// the table's offset; the caller finishes the buffer (and adds the file identifier). A scalar equal
// to its default and an absent offset are not written. A missing required field is a fault of the
// calling program, never of its input: the builder stops the process with "missing required field "
// and the field's name. Include from .cc files that write these formats only.
//
//   auto data = fbb.CreateVector(chunk);
//   auto chunk = table_builders::chunk(fbb, {.index = 7, .data = data});
//   auto message = table_builders::file_transfer_message(fbb, {.version = 1, .transfer_id = id,
//       .payload_type = table_builders::TransferPayload::Chunk, .payload = chunk});
//   fbb.Finish(message, "VLFT");
#pragma once

#include <cstdint>
#include <optional>

#include <flatbuffers/flatbuffers.h>

namespace relay_lib::schema::table_builders {

using Builder = flatbuffers::FlatBufferBuilder;
using StringRef = flatbuffers::Offset<flatbuffers::String>;
using BytesRef = flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>>;
using TableRef = flatbuffers::Offset<void>;
using TablesRef = flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<void>>>;

// Relay envelope.
struct EnvelopeFields {
  std::optional<StringRef> pub_key{};
  std::optional<BytesRef> sig{};
  std::optional<BytesRef> data{};
  std::optional<StringRef> target{};
  std::uint16_t cmd = 0;
  std::optional<BytesRef> csig{};
  std::optional<StringRef> cpub{};
  std::int32_t ttl = 0;
  std::optional<BytesRef> circuit_hop{};
  std::optional<BytesRef> circuit_proof{};
  std::optional<TableRef> session_authentication{};
};
TableRef envelope(Builder& fbb, const EnvelopeFields& fields);

struct SessionAuthenticationFields {
  std::uint16_t version = 0;
  std::optional<TablesRef> proofs{};  // required
};
TableRef session_authentication(Builder& fbb, const SessionAuthenticationFields& fields);

// File-transfer message ("VLFT") and its payload variants.
enum class TransferPayload : std::uint8_t {
  Offer = 1,
  OfferReceived = 2,
  Accept = 3,
  Refuse = 4,
  Chunk = 5,
  Ack = 6,
  Finish = 7,
  Verdict = 8,
  Stop = 9,
};
struct FileTransferMessageFields {
  std::uint16_t version = 0;
  std::optional<BytesRef> transfer_id{};  // required
  std::optional<TransferPayload> payload_type{};
  std::optional<TableRef> payload{};  // required
};
TableRef file_transfer_message(Builder& fbb, const FileTransferMessageFields& fields);

struct OfferFields {
  std::optional<StringRef> name{};  // required
  std::optional<StringRef> media_type{};
  std::uint64_t size = 0;
  std::uint32_t chunk_bytes = 0;
  std::uint32_t chunk_count = 0;
};
TableRef offer(Builder& fbb, const OfferFields& fields);
// `Refuse` and `Stop`: the reason number plus one, 0 for none.
TableRef refuse_or_stop(Builder& fbb, std::uint8_t reason);
struct ChunkFields {
  std::uint32_t index = 0;
  std::optional<BytesRef> data{};  // required
};
TableRef chunk(Builder& fbb, const ChunkFields& fields);
struct AckFields {
  std::uint32_t next_index = 0;
  std::optional<BytesRef> received_after{};
  std::uint16_t window_chunks = 0;
};
TableRef ack(Builder& fbb, const AckFields& fields);
TableRef finish(Builder& fbb, std::optional<BytesRef> content_blake3);  // required
TableRef verdict(Builder& fbb, bool committed, std::uint8_t stop);

// Update lifecycle record ("VLVU") and its payload variants.
enum class LifecyclePayload : std::uint8_t {
  RootJournal = 1,
  RootStatus = 2,
  ApplyRequest = 3,
  SignedHostHealthReceipt = 4,
  ExecutableProbe = 5,
  ChallengeRequest = 6,
};
struct UpdateLifecycleMessageFields {
  std::optional<LifecyclePayload> payload_type{};
  std::optional<TableRef> payload{};
};
TableRef update_lifecycle_message(Builder& fbb, const UpdateLifecycleMessageFields& fields);

struct VersionFields {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
};
TableRef version(Builder& fbb, const VersionFields& fields);

// Slots 2 to 9 are required.
struct RootJournalFields {
  std::uint64_t generation = 0;
  std::uint8_t state = 0;
  std::optional<BytesRef> manifest_digest{};
  std::optional<BytesRef> previous_executable_blake3{};
  std::optional<BytesRef> desired_executable_blake3{};
  std::optional<BytesRef> transfer_id{};
  std::optional<BytesRef> health_nonce{};
  std::optional<TableRef> previous_version{};
  std::optional<TableRef> desired_version{};
  std::optional<TableRef> installed_version_floor{};
  bool rollback_attempted = false;
};
TableRef root_journal(Builder& fbb, const RootJournalFields& fields);

struct RootStatusFields {
  std::uint64_t generation = 0;
  std::uint8_t state = 0;
  std::optional<BytesRef> challenge{};
  std::uint32_t challenge_remaining_seconds = 0;
  std::optional<BytesRef> transfer_id{};
  std::optional<BytesRef> health_nonce{};
  std::uint8_t rejection = 0;
};
TableRef root_status(Builder& fbb, const RootStatusFields& fields);

TableRef apply_request(Builder& fbb, std::optional<BytesRef> signed_manifest);  // required

// All three are required.
struct SignedHostHealthReceiptFields {
  std::optional<BytesRef> body{};
  std::optional<BytesRef> signer_identity{};
  std::optional<BytesRef> signature{};
};
TableRef signed_host_health_receipt(Builder& fbb, const SignedHostHealthReceiptFields& fields);

struct ExecutableProbeFields {
  std::optional<TableRef> release_version{};  // required
  std::uint8_t platform = 0;
  std::uint16_t management_version = 0;
};
TableRef executable_probe(Builder& fbb, const ExecutableProbeFields& fields);

// `ChallengeRequest`, and the file transfer's `OfferReceived`: a table without fields.
TableRef empty_table(Builder& fbb);

// The host health receipt body (the bytes `SignedHostHealthReceipt.body` carries); all required.
struct HostHealthReceiptBodyFields {
  std::optional<BytesRef> transfer_id{};
  std::optional<BytesRef> host_identity{};
  std::optional<BytesRef> health_nonce{};
  std::optional<BytesRef> executable_blake3{};
  std::optional<TableRef> release_version{};
};
TableRef host_health_receipt_body(Builder& fbb, const HostHealthReceiptBodyFields& fields);

// The mailbox acknowledgement: the 32-byte id of the message it confirms.
TableRef mailbox_ack(Builder& fbb, std::optional<BytesRef> message_id);

}  // namespace relay_lib::schema::table_builders
