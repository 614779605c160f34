/*
 * Turns lifecycle records into framed FlatBuffers bytes and back. Decoding checks the whole frame
 * first, then picks a reader by the payload's type code, and that reader copies the wire table
 * into a plain struct while checking its values. Encoding runs the other way: a visitor builds the
 * table for the record, the frame is finished, and the result goes through the decoder before it
 * is returned, so a value the writers pass over is still refused there. The signed parts, a
 * manifest frame and a health receipt, have their signatures checked in both directions, and a
 * receipt can also be created and signed here.
 */
#include "relay_lib/schema/update_lifecycle.h"

#include <algorithm>

#include "common/blake3.h"
#include "flatbuf/verifier.h"
#include "relay_lib/schema/management_fields.h"
#include "relay_lib/schema/table_builders.h"
#include "update_lifecycle_tables.h"

namespace relay_lib::schema {
namespace {

namespace views = relay_lib::schema::generated::tables;
namespace v = flatbuf::verifier;
namespace tb = table_builders;
namespace asym = crypto::asymmetric;
using Kind = ManagementError::Kind;
using management_fields::bytes32;
using management_fields::fail;
using management_fields::optional_bytes32;
using management_fields::read_version;
using management_fields::Span;

// Shared by the frame check and by the bare receipt body in HostHealthReceipt::decode. The
// apparent size limit is the same 4,096 as UpdateLifecycleMessage::kMaxLength, so the two have to
// move together.
constexpr v::Options kLimits{.max_depth = 8, .max_tables = 32, .max_apparent_size = 4'096};
// The identifier must equal the one that encode passes to Finish; if they differed, encode would
// fail on its own output when it decodes it again.
constexpr v::FrameFormat kFormat{.identifier = "VLVU", .max_length = UpdateLifecycleMessage::kMaxLength,
                                 .options = kLimits};

// A journal needs a state from 1 to 6. State 0, which a status may carry, is refused here before
// any field is copied.
ManagementResult<UpdateLifecycleRecord> read_journal(const views::RootJournal& t) {
  if (t.state() < 1 || t.state() > 6) return fail(Kind::InvalidPayload);
  RootJournal j;
  TRY_ASSIGN(j.manifest_digest, bytes32(t.manifest_digest()));
  TRY_ASSIGN(j.previous_executable_blake3, bytes32(t.previous_executable_blake3()));
  TRY_ASSIGN(j.desired_executable_blake3, bytes32(t.desired_executable_blake3()));
  TRY_ASSIGN(j.transfer_id, bytes32(t.transfer_id()));
  TRY_ASSIGN(j.health_nonce, bytes32(t.health_nonce()));
  j.generation = t.generation();
  j.state = t.state();
  j.previous_version = read_version(t.previous_version());
  j.desired_version = read_version(t.desired_version());
  j.installed_version_floor = read_version(t.installed_version_floor());
  j.rollback_attempted = t.rollback_attempted();
  return j;
}

// The consistency rules that the decoder and the encoder both apply, in this order.
bool status_consistent(const RootStatus& s) {
  // Presence and value have to agree both ways: a challenge with 0 seconds fails, and so do 30
  // seconds without a challenge. The nonce is tied to state 3 in the same way, but the transfer
  // identifier is looser: state 3 demands it and other states may carry it. The upper bound of the
  // state is not tested here.
  return s.challenge.has_value() == (s.challenge_remaining_seconds != 0) && s.health_nonce.has_value() == (s.state == 3) &&
         (s.state != 3 || s.transfer_id.has_value());
}

// The optional fields are read first because the consistency check looks at which of them are
// present.
ManagementResult<UpdateLifecycleRecord> read_status(const views::RootStatus& t) {
  RootStatus s;
  TRY_ASSIGN(s.challenge, optional_bytes32(t.challenge()));
  TRY_ASSIGN(s.transfer_id, optional_bytes32(t.transfer_id()));
  TRY_ASSIGN(s.health_nonce, optional_bytes32(t.health_nonce()));
  s.generation = t.generation();
  s.state = t.state();
  s.challenge_remaining_seconds = t.challenge_remaining_seconds();
  // The limit of 6 stands beside the shared rules, so the writer doesn't apply it itself: encoding
  // a status with state 7 passes RecordWriter and fails here when encode decodes its result.
  if (!status_consistent(s) || s.state > 6) return fail(Kind::InvalidPayload);
  auto rejection = rejection_from_wire(t.rejection());
  if (!rejection) return fail(Kind::InvalidPayload);
  s.rejection = *rejection;
  return s;
}

// A signed manifest frame in the Manifest domain: the management decoder's error, else InvalidDomain.
ManagementResult<void> check_manifest_frame(Span bytes) {
  // decode_signed has already verified the signature and matched the signer to the role the domain
  // gives it. A well-signed command frame passes that too, which is why the domain still has to be
  // tested afterwards.
  auto manifest = vpn_management::decode_signed(bytes);
  if (!manifest) return std::unexpected(manifest.error());
  if (manifest->message.domain != ManagementDomain::Manifest) return fail(Kind::InvalidDomain);
  return {};
}

ManagementResult<UpdateLifecycleRecord> read_apply(const views::ApplyRequest& t) {
  auto bytes = t.signed_manifest();
  // The request owns a copy of the frame, so it stays valid after the decoded input buffer is
  // gone. The check below runs on that copy, the very bytes that are returned.
  ApplyRequest request{std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
  if (auto ok = check_manifest_frame(request.signed_manifest); !ok) return std::unexpected(ok.error());
  return request;
}

// The signature and signer of a receipt over `body`, in the decoder's order.
ManagementResult<HostHealthReceipt> check_receipt(Span body, Span signer_bytes, Span signature) {
  if (signer_bytes.size() != 32) return fail(Kind::Malformed);
  auto signer = asym::verifying_key_from_bytes(signer_bytes);
  if (!signer) return fail(Kind::InvalidIdentity);
  // The length has to be settled before first<64>() below, which requires at least 64 bytes in the
  // span.
  if (signature.size() != 64) return fail(Kind::Malformed);
  if (!asym::signature_is_valid(*signer, common::Blake3::hash(body), signature.first<64>()))
    return fail(Kind::InvalidSignature);
  auto receipt = HostHealthReceipt::decode(body);
  if (!receipt) return std::unexpected(receipt.error());
  // A valid signature shows just that the signer signed these bytes. This comparison ties the
  // signer to the host named in the body; without it a receipt naming one host could carry the
  // signature of another.
  if (receipt->host_identity != signer->bytes()) return fail(Kind::UnauthorizedSigner);
  return *receipt;
}

// Keeps the raw body next to its parsed form. The raw bytes are what the signature covers, and the
// writer later compares the two.
ManagementResult<UpdateLifecycleRecord> read_receipt(const views::SignedHostHealthReceipt& t) {
  auto body = t.body();
  auto receipt = check_receipt(body, t.signer_identity(), t.signature());
  if (!receipt) return std::unexpected(receipt.error());
  SignedHostHealthReceipt out;
  out.body.assign(body.begin(), body.end());
  // The copy has no bound of its own; it relies on check_receipt having refused any signature that
  // isn't 64 bytes long.
  std::copy(t.signature().begin(), t.signature().end(), out.signature.begin());
  out.receipt = *receipt;
  return out;
}

ManagementResult<UpdateLifecycleRecord> read_probe(const views::ExecutableProbe& t) {
  // Both codes are tested before the conversion below, which maps wire platform 1 to 0 and 2 to 1.
  // An unchecked 0 would wrap to 255 in the byte.
  if (t.management_version() != 1 || (t.platform() != 1 && t.platform() != 2)) return fail(Kind::InvalidPayload);
  return ExecutableProbe{.release_version = read_version(t.release_version()),
                         .management_version = 1,
                         .platform = static_cast<std::uint8_t>(t.platform() - 1)};
}

// Encoding.
using Builder = tb::Builder;

// FlatBuffers can't start a vector while a table is being built, so the writers below create their
// vectors and versions first and then hand the finished references to the table.
tb::BytesRef vec(Builder& fbb, Span bytes) { return fbb.CreateVector(bytes.data(), bytes.size()); }
// An empty optional yields no reference instead of a zero-length vector, which keeps an absent
// field distinct from one of the wrong length.
std::optional<tb::BytesRef> optional_vec(Builder& fbb, const std::optional<Bytes32>& bytes) {
  if (!bytes) return std::nullopt;
  return vec(fbb, *bytes);
}
tb::TableRef version(Builder& fbb, const ReleaseVersion& r) {
  return tb::version(fbb, {.major = r.major, .minor = r.minor, .patch = r.patch});
}

// The visitor that encode applies to the record variant. It needs an overload for every
// alternative, so a new record type without one doesn't compile. It borrows the caller's builder,
// and the references it returns mean something just within that builder.
struct RecordWriter {
  Builder& fbb;

  // Checks nothing itself: a state of 0 or 7 is written as it is and refused by read_journal when
  // encode decodes the frame again.
  ManagementResult<tb::TableRef> operator()(const RootJournal& j) {
    auto manifest = vec(fbb, j.manifest_digest);
    auto previous_exe = vec(fbb, j.previous_executable_blake3);
    auto desired_exe = vec(fbb, j.desired_executable_blake3);
    auto transfer = vec(fbb, j.transfer_id);
    auto nonce = vec(fbb, j.health_nonce);
    auto previous = version(fbb, j.previous_version);
    auto desired = version(fbb, j.desired_version);
    auto floor = version(fbb, j.installed_version_floor);
    return tb::root_journal(fbb, {.generation = j.generation,
                                  .state = j.state,
                                  .manifest_digest = manifest,
                                  .previous_executable_blake3 = previous_exe,
                                  .desired_executable_blake3 = desired_exe,
                                  .transfer_id = transfer,
                                  .health_nonce = nonce,
                                  .previous_version = previous,
                                  .desired_version = desired,
                                  .installed_version_floor = floor,
                                  .rollback_attempted = j.rollback_attempted});
  }
  ManagementResult<tb::TableRef> operator()(const RootStatus& s) {
    // Tested before anything is added to the builder, with the same rules that read_status
    // applies.
    if (!status_consistent(s)) return fail(Kind::InvalidPayload);
    auto challenge = optional_vec(fbb, s.challenge);
    auto transfer = optional_vec(fbb, s.transfer_id);
    auto nonce = optional_vec(fbb, s.health_nonce);
    return tb::root_status(fbb, {.generation = s.generation,
                                 .state = s.state,
                                 .challenge = challenge,
                                 .challenge_remaining_seconds = s.challenge_remaining_seconds,
                                 .transfer_id = transfer,
                                 .health_nonce = nonce,
                                 .rejection = rejection_to_wire(s.rejection)});
  }
  ManagementResult<tb::TableRef> operator()(const ApplyRequest& a) {
    // A coarse limit that avoids decoding a manifest which can't fit. A manifest of exactly 4,096
    // bytes gets past this line, but with the table around it the frame is longer than that, so
    // even if the manifest is accepted the size test in encode refuses it.
    if (a.signed_manifest.size() > UpdateLifecycleMessage::kMaxLength) return fail(Kind::Oversized);
    if (auto ok = check_manifest_frame(a.signed_manifest); !ok) return std::unexpected(ok.error());
    return tb::apply_request(fbb, vec(fbb, a.signed_manifest));
  }
  ManagementResult<tb::TableRef> operator()(const SignedHostHealthReceipt& r) {
    // The body and the parsed receipt are separate public fields and could disagree. Parsing the
    // body again and comparing makes sure that the record a caller sees is the one that was
    // signed.
    auto body = HostHealthReceipt::decode(r.body);
    if (!body) return std::unexpected(body.error());
    if (*body != r.receipt) return fail(Kind::Malformed);
    // The record stores no signer of its own: the host identity in the receipt serves as the
    // verifying key here and is written as the signer below, so the two can't differ on the wire.
    auto host = management::identity_from_bytes(r.receipt.host_identity);
    if (!host) return fail(Kind::InvalidIdentity);
    if (!asym::signature_is_valid(*host, common::Blake3::hash(r.body), r.signature)) return fail(Kind::InvalidSignature);
    auto body_vector = vec(fbb, r.body);
    auto signer = vec(fbb, r.receipt.host_identity);
    auto signature = vec(fbb, r.signature);
    return tb::signed_host_health_receipt(fbb, {.body = body_vector, .signer_identity = signer, .signature = signature});
  }
  ManagementResult<tb::TableRef> operator()(const ExecutableProbe& p) {
    if (p.management_version != 1) return fail(Kind::InvalidPayload);
    auto release = version(fbb, p.release_version);
    // Platform 0 is written as 1 and 1 as 2. A platform of 2 would become 3, and 255 would wrap to
    // 0; read_probe refuses both when encode decodes again.
    return tb::executable_probe(
        fbb, {.release_version = release, .platform = static_cast<std::uint8_t>(p.platform + 1), .management_version = 1});
  }
  // The request has no fields, yet the union still needs a table behind its type code.
  ManagementResult<tb::TableRef> operator()(const ChallengeRequest&) { return tb::empty_table(fbb); }
};

}  // namespace

ManagementResult<HostHealthReceipt> HostHealthReceipt::decode(std::span<const std::uint8_t> body) {
  // A FlatBuffers buffer starts with a four-byte root offset, so anything shorter can't hold one.
  if (body.size() < 4) return fail(Kind::Malformed);
  auto root = v::verify_root(body, views::HostHealthReceiptBody::kDescriptor, kLimits);
  if (!root) return fail(Kind::Malformed);
  views::HostHealthReceiptBody t(flatbuf::table_reader::Table(body, *root));
  HostHealthReceipt r;
  TRY_ASSIGN(r.transfer_id, bytes32(t.transfer_id()));
  // The key is parsed and its bytes are then taken back from it, as check_receipt does for the
  // signer, so both sides of that comparison come from a parsed key.
  auto host = management::identity_from_bytes(t.host_identity());
  if (!host) return std::unexpected(host.error());
  r.host_identity = host->bytes();
  TRY_ASSIGN(r.health_nonce, bytes32(t.health_nonce()));
  TRY_ASSIGN(r.executable_blake3, bytes32(t.executable_blake3()));
  r.release_version = read_version(t.release_version());
  return r;
}

ManagementResult<SignedHostHealthReceipt> SignedHostHealthReceipt::sign(
    const Bytes32& transfer_id, const Bytes32& host_identity, const Bytes32& health_nonce,
    const Bytes32& executable_blake3, const ReleaseVersion& release_version, const asym::LocalSigningKey& key) {
  // Refused up front, since check_receipt would turn down a receipt whose signer isn't the host it
  // names.
  if (key.identity().bytes() != host_identity) return fail(Kind::UnauthorizedSigner);
  // 4,096 is the starting capacity and no limit, because the builder grows when it needs to.
  Builder fbb(4096);
  auto transfer = vec(fbb, transfer_id);
  auto host = vec(fbb, host_identity);
  auto nonce = vec(fbb, health_nonce);
  auto executable = vec(fbb, executable_blake3);
  auto release = version(fbb, release_version);
  // Finished without an identifier because the body is read with verify_root, not as a frame.
  fbb.Finish(flatbuffers::Offset<void>(
      tb::host_health_receipt_body(fbb, {.transfer_id = transfer,
                                         .host_identity = host,
                                         .health_nonce = nonce,
                                         .executable_blake3 = executable,
                                         .release_version = release})
          .o));
  SignedHostHealthReceipt out;
  // The bytes are copied out first and the digest is taken over the copy, so the signature covers
  // exactly what the record keeps.
  out.body.assign(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
  out.signature = asym::sign(key, common::Blake3::hash(out.body));
  out.receipt = {transfer_id, host_identity, health_nonce, executable_blake3, release_version};
  return out;
}

ManagementResult<UpdateLifecycleRecord> UpdateLifecycleMessage::decode(std::span<const std::uint8_t> bytes) {
  auto root = v::check_frame(bytes, kFormat, views::UpdateLifecycleMessage::kDescriptor);
  // The caller can tell an oversized frame from the rest; the other frame errors all become
  // Malformed.
  if (!root) return fail(root.error().kind == v::FrameError::Kind::Oversized ? Kind::Oversized : Kind::Malformed);
  views::UpdateLifecycleMessage message(flatbuf::table_reader::Table(bytes, *root));
  // The code comes first: the verifier checks the value of a known code only, so the value of
  // any other code is never read. Beside a known code the verifier has seen the value.
  using Code = views::LifecyclePayload;
  switch (static_cast<Code>(message.payload_type())) {
    case Code::RootJournal: return read_journal(message.payload_as_root_journal().value());
    case Code::RootStatus: return read_status(message.payload_as_root_status().value());
    case Code::ApplyRequest: return read_apply(message.payload_as_apply_request().value());
    case Code::SignedHostHealthReceipt: return read_receipt(message.payload_as_signed_host_health_receipt().value());
    case Code::ExecutableProbe: return read_probe(message.payload_as_executable_probe().value());
    case Code::ChallengeRequest: return ChallengeRequest{};
    // Takes in code 0, which FlatBuffers uses for an empty union, as well as codes with no reader
    // above.
    default: return fail(Kind::InvalidPayload);
  }
}

ManagementResult<std::vector<std::uint8_t>> UpdateLifecycleMessage::encode(const UpdateLifecycleRecord& record) {
  Builder fbb(4096);
  auto payload = std::visit(RecordWriter{fbb}, record);
  if (!payload) return std::unexpected(payload.error());
  // The type code comes from the position in the variant: RootJournal at index 0 gets 1 and
  // ApplyRequest at index 2 gets 3. Reordering the variant would change the wire codes without a
  // compile error here.
  auto type = static_cast<tb::LifecyclePayload>(record.index() + 1);
  fbb.Finish(flatbuffers::Offset<void>(tb::update_lifecycle_message(fbb, {.payload_type = type, .payload = *payload}).o),
             "VLVU");
  // The length is known only once the frame is finished, and testing it before the copy spares an
  // allocation.
  if (fbb.GetSize() > kMaxLength) return fail(Kind::Oversized);
  std::vector<std::uint8_t> bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
  // This is where the ranges that the writers skip are enforced. The price is that an apply
  // request or a receipt has its signatures verified twice for one encode.
  if (auto again = decode(bytes); !again) return std::unexpected(again.error());
  return bytes;
}

}  // namespace relay_lib::schema
