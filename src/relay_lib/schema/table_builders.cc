#include "relay_lib/schema/table_builders.h"

#include <cstdio>
#include <cstdlib>

#include "file_transfer_generated.h"
#include "mailbox_generated.h"
#include "relay_envelope_generated.h"
#include "update_lifecycle_generated.h"

namespace relay_lib::schema::table_builders {
namespace {

namespace gen = relay_lib::schema::generated;

[[noreturn]] void missing_required_field(const char* name) {
  std::fprintf(stderr, "missing required field %s\n", name);
  std::abort();
}

template <class T, class U>
flatbuffers::Offset<T> optional(const std::optional<flatbuffers::Offset<U>>& offset) {
  return offset ? flatbuffers::Offset<T>(offset->o) : flatbuffers::Offset<T>();
}

template <class T, class U>
flatbuffers::Offset<T> required(const std::optional<flatbuffers::Offset<U>>& offset, const char* name) {
  if (!offset) missing_required_field(name);
  return flatbuffers::Offset<T>(offset->o);
}

template <class T>
TableRef erase(flatbuffers::Offset<T> offset) {
  return TableRef(offset.o);
}

using Bytes = flatbuffers::Vector<std::uint8_t>;

}  // namespace

TableRef envelope(Builder& fbb, const EnvelopeFields& f) {
  return erase(gen::CreateEnvelope(fbb, optional<flatbuffers::String>(f.pub_key), optional<Bytes>(f.sig),
                                   optional<Bytes>(f.data), optional<flatbuffers::String>(f.target), f.cmd,
                                   optional<Bytes>(f.csig), optional<flatbuffers::String>(f.cpub), f.ttl,
                                   optional<Bytes>(f.circuit_hop), optional<Bytes>(f.circuit_proof),
                                   optional<gen::SessionAuthentication>(f.session_authentication)));
}

TableRef session_authentication(Builder& fbb, const SessionAuthenticationFields& f) {
  auto proofs = required<flatbuffers::Vector<flatbuffers::Offset<gen::SessionProof>>>(f.proofs, "proofs");
  return erase(gen::CreateSessionAuthentication(fbb, f.version, proofs));
}

TableRef file_transfer_message(Builder& fbb, const FileTransferMessageFields& f) {
  auto id = required<Bytes>(f.transfer_id, "transfer_id");
  auto payload = required<void>(f.payload, "payload");
  auto type = static_cast<gen::TransferPayload>(f.payload_type ? static_cast<std::uint8_t>(*f.payload_type) : 0);
  return erase(gen::CreateFileTransferMessage(fbb, f.version, id, type, payload));
}

TableRef offer(Builder& fbb, const OfferFields& f) {
  auto name = required<flatbuffers::String>(f.name, "name");
  return erase(gen::CreateOffer(fbb, name, optional<flatbuffers::String>(f.media_type), f.size, f.chunk_bytes,
                                f.chunk_count));
}

TableRef refuse_or_stop(Builder& fbb, std::uint8_t reason) { return erase(gen::CreateRefuse(fbb, reason)); }

TableRef chunk(Builder& fbb, const ChunkFields& f) {
  auto data = required<Bytes>(f.data, "data");
  return erase(gen::CreateChunk(fbb, f.index, data));
}

TableRef ack(Builder& fbb, const AckFields& f) {
  return erase(gen::CreateAck(fbb, f.next_index, optional<Bytes>(f.received_after), f.window_chunks));
}

TableRef finish(Builder& fbb, std::optional<BytesRef> content_blake3) {
  return erase(gen::CreateTransferFinish(fbb, required<Bytes>(content_blake3, "content_blake3")));
}

TableRef verdict(Builder& fbb, bool committed, std::uint8_t stop) {
  return erase(gen::CreateVerdict(fbb, committed, stop));
}

TableRef update_lifecycle_message(Builder& fbb, const UpdateLifecycleMessageFields& f) {
  auto type = static_cast<gen::LifecyclePayload>(f.payload_type ? static_cast<std::uint8_t>(*f.payload_type) : 0);
  return erase(gen::CreateUpdateLifecycleMessage(fbb, type, optional<void>(f.payload)));
}

TableRef version(Builder& fbb, const VersionFields& f) {
  return erase(gen::CreateReleaseVersion(fbb, f.major, f.minor, f.patch));
}

TableRef root_journal(Builder& fbb, const RootJournalFields& f) {
  auto manifest = required<Bytes>(f.manifest_digest, "manifest_digest");
  auto previous_exe = required<Bytes>(f.previous_executable_blake3, "previous_executable_blake3");
  auto desired_exe = required<Bytes>(f.desired_executable_blake3, "desired_executable_blake3");
  auto transfer = required<Bytes>(f.transfer_id, "transfer_id");
  auto nonce = required<Bytes>(f.health_nonce, "health_nonce");
  auto previous = required<gen::ReleaseVersion>(f.previous_version, "previous_version");
  auto desired = required<gen::ReleaseVersion>(f.desired_version, "desired_version");
  auto floor = required<gen::ReleaseVersion>(f.installed_version_floor, "installed_version_floor");
  return erase(gen::CreateRootJournal(fbb, f.generation, f.state, manifest, previous_exe, desired_exe, transfer, nonce,
                                      previous, desired, floor, f.rollback_attempted));
}

TableRef root_status(Builder& fbb, const RootStatusFields& f) {
  return erase(gen::CreateRootStatus(fbb, f.generation, f.state, optional<Bytes>(f.challenge),
                                     f.challenge_remaining_seconds, optional<Bytes>(f.transfer_id),
                                     optional<Bytes>(f.health_nonce), f.rejection));
}

TableRef apply_request(Builder& fbb, std::optional<BytesRef> signed_manifest) {
  return erase(gen::CreateApplyRequest(fbb, required<Bytes>(signed_manifest, "signed_manifest")));
}

TableRef signed_host_health_receipt(Builder& fbb, const SignedHostHealthReceiptFields& f) {
  auto body = required<Bytes>(f.body, "body");
  auto signer = required<Bytes>(f.signer_identity, "signer_identity");
  auto signature = required<Bytes>(f.signature, "signature");
  return erase(gen::CreateSignedHostHealthReceipt(fbb, body, signer, signature));
}

TableRef executable_probe(Builder& fbb, const ExecutableProbeFields& f) {
  auto release = required<gen::ReleaseVersion>(f.release_version, "release_version");
  return erase(gen::CreateExecutableProbe(fbb, release, f.platform, f.management_version));
}

TableRef empty_table(Builder& fbb) { return erase(gen::CreateChallengeRequest(fbb)); }

TableRef host_health_receipt_body(Builder& fbb, const HostHealthReceiptBodyFields& f) {
  auto transfer = required<Bytes>(f.transfer_id, "transfer_id");
  auto host = required<Bytes>(f.host_identity, "host_identity");
  auto nonce = required<Bytes>(f.health_nonce, "health_nonce");
  auto executable = required<Bytes>(f.executable_blake3, "executable_blake3");
  auto release = required<gen::ReleaseVersion>(f.release_version, "release_version");
  return erase(gen::CreateHostHealthReceiptBody(fbb, transfer, host, nonce, executable, release));
}

TableRef mailbox_ack(Builder& fbb, std::optional<BytesRef> message_id) {
  return erase(gen::CreateMailboxAck(fbb, optional<Bytes>(message_id)));
}

}  // namespace relay_lib::schema::table_builders
