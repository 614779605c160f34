/*
 * Encodes, signs, decodes and checks management messages, which travel as a signed frame around an
 * inner message body. Decoding a frame checks its structure, decodes the body into a typed record,
 * and then verifies the signature and whether the signer has the role the message's domain
 * demands. A request to begin an update carries a whole signed manifest frame, so decoding can
 * enter itself once, with a flag that stops it going deeper. Encoding writes the record without
 * judging it and then decodes the result, which keeps the rules in the readers. Chunks are later
 * matched against their manifest by a separate check.
 */
#include "relay_lib/schema/vpn_management.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "common/blake3.h"
#include "flatbuf/verifier.h"
#include "relay_lib/schema/management_fields.h"
#include "update_lifecycle_generated.h"
#include "update_lifecycle_tables.h"

namespace relay_lib::schema {
namespace {

namespace gen = relay_lib::schema::generated;
namespace views = relay_lib::schema::generated::tables;
namespace v = flatbuf::verifier;
namespace asym = crypto::asymmetric;
using Kind = ManagementError::Kind;
using management_fields::bytes32;
using management_fields::fail;
using management_fields::optional_bytes32;
using management_fields::read_version;
using management_fields::Span;

// Applied both to the outer frame and to the body inside it, which is a FlatBuffers buffer of its
// own and is verified separately.
constexpr v::Options kLimits{.max_depth = 8, .max_tables = 32, .max_apparent_size = 65'536};
constexpr v::FrameFormat kFrameFormat{.identifier = "VLVM", .max_length = SignedManagementMessage::kMaxFrame,
                                      .options = kLimits};
// Written by encode and required to be equal by decode_body, so raising it makes messages of the
// earlier number undecodable.
constexpr std::uint8_t kProtocolVersion = 1;

// Narrows a parsed key to its 32 bytes, so an identity in a record is known to be a key and not
// merely of the right length.
ManagementResult<Bytes32> identity32(Span bytes) {
  auto key = management::identity_from_bytes(bytes);
  if (!key) return std::unexpected(key.error());
  return key->bytes();
}

// The platform's wire code (1 or 2) as its typed value (0 or 1).
ManagementResult<std::uint8_t> read_platform(std::uint8_t wire) {
  if (wire != 1 && wire != 2) return fail(Kind::InvalidPayload);
  return static_cast<std::uint8_t>(wire - 1);
}

// The lowest state that counts as finished. A host's report about its last finished transfer must
// be at or above it.
constexpr std::uint8_t kFirstTerminalState = 6;
// The upper bound follows the enumerator Aborted, so a state added after it would be refused until
// this line changes.
constexpr std::uint8_t kLastTransferState = std::to_underlying(TransferState::Aborted);

// A transfer state byte, the unnamed values with the named ones.
ManagementResult<TransferState> read_transfer_state(std::uint8_t wire) {
  // Values within the range are cast even where no enumerator exists, so code that switches over
  // the state has to cope with unnamed values.
  if (wire > kLastTransferState) return fail(Kind::InvalidPayload);
  return static_cast<TransferState>(wire);
}

// A rejection byte that may be 0 (none).
ManagementResult<ManagementRejection> read_rejection(std::uint8_t wire) {
  auto r = rejection_from_wire(wire);
  if (!r) return fail(Kind::InvalidPayload);
  return *r;
}

ManagementResult<HostInfo> read_host_info(const views::HostInfo& t) {
  // The role and version are fixed at 1. PayloadWriter writes the role as a literal, but takes the
  // version from the record, so a different version is caught here.
  if (t.role() != 1 || t.management_version() != 1) return fail(Kind::InvalidPayload);
  HostInfo info;
  TRY_ASSIGN(info.platform, read_platform(t.platform()));
  TRY_ASSIGN(info.apply_challenge, optional_bytes32(t.apply_challenge()));
  // The challenge and its remaining time come together or not at all: 0 seconds with a challenge
  // fails, and so does a positive time without one.
  if ((t.challenge_remaining_seconds() != 0) != info.apply_challenge.has_value()) return fail(Kind::InvalidPayload);
  // A challenge also requires the helper to be reported as available.
  if (info.apply_challenge && !t.helper_available()) return fail(Kind::InvalidPayload);
  // The transfer identifier decides whether the other two fields may be set. With one, the state
  // must be terminal: 5 is refused and 6 accepted, while the rejection may still be 0.
  if (auto id = t.last_terminal_transfer_id()) {
    TerminalTransfer last;
    TRY_ASSIGN(last.transfer_id, bytes32(*id));
    if (t.last_terminal_state() < kFirstTerminalState) return fail(Kind::InvalidPayload);
    TRY_ASSIGN(last.state, read_transfer_state(t.last_terminal_state()));
    TRY_ASSIGN(last.rejection, read_rejection(t.last_terminal_rejection()));
    info.last_terminal = last;
  } else if (t.last_terminal_state() != 0 || t.last_terminal_rejection() != 0) {
    return fail(Kind::InvalidPayload);
  }
  info.release_version = read_version(t.release_version());
  TRY_ASSIGN(info.update_state, read_transfer_state(t.update_state()));
  info.helper_available = t.helper_available();
  info.helper_generation = t.helper_generation();
  info.challenge_remaining_seconds = t.challenge_remaining_seconds();
  return info;
}

// Serves the resume, commit and abort requests, which carry the same two fields. Command is the
// record type to fill and View the generated table it is read from.
template <class Command, class View>
ManagementResult<Command> read_command(const View& t) {
  Command command;
  TRY_ASSIGN(command.transfer_id, bytes32(t.transfer_id()));
  TRY_ASSIGN(command.manifest_digest, bytes32(t.manifest_digest()));
  return command;
}

// Just the state and the rejection have ranges to check. The sequence and byte counters pass
// through as sent, so whoever uses them has to compare them with the transfer they belong to.
ManagementResult<UpdateAck> read_ack(const views::UpdateAck& t) {
  UpdateAck ack;
  TRY_ASSIGN(ack.transfer_id, bytes32(t.transfer_id()));
  TRY_ASSIGN(ack.manifest_digest, bytes32(t.manifest_digest()));
  ack.next_sequence = t.next_sequence();
  ack.received_bytes = t.received_bytes();
  TRY_ASSIGN(ack.state, read_transfer_state(t.state()));
  TRY_ASSIGN(ack.rejection, read_rejection(t.rejection()));
  return ack;
}

ManagementResult<Reject> read_reject(const views::Reject& t) {
  // Zero means no rejection, which an acknowledgement may report but a Reject may not, since it
  // would give no reason.
  if (t.rejection() == 0) return fail(Kind::InvalidPayload);
  Reject reject;
  TRY_ASSIGN(reject.rejection, read_rejection(t.rejection()));
  return reject;
}

// Checks sizes and versions before it reads identities and digests, so a manifest with several
// errors reports the bounds first. It compares the manifest with nothing outside itself;
// check_domain, decode_frame and check_binding do that.
ManagementResult<ArtifactManifest> read_manifest(const views::ArtifactManifest& t) {
  if (t.artifact_kind() != 1 || t.compression() != 1) return fail(Kind::InvalidPayload);
  ArtifactManifest m;
  TRY_ASSIGN(m.platform, read_platform(t.platform()));

  const std::uint64_t compressed = t.compressed_size(), uncompressed = t.uncompressed_size();
  const std::uint32_t chunk = t.chunk_size();
  // Zero is tested first, as it would make chunk - 1 wrap and the division below fail. The second
  // test keeps compressed + chunk - 1 from overflowing 64 bits.
  if (chunk == 0 || compressed > std::numeric_limits<std::uint64_t>::max() - (chunk - 1))
    return fail(Kind::InvalidArtifactBounds);
  // Division rounded up, so a partial last chunk counts. By the arithmetic alone, 10 bytes in
  // chunks of 4 give (10 + 3) / 4 = 3.
  const std::uint64_t chunks = (compressed + chunk - 1) / chunk;
  // Chunk sequences are 32-bit values, so a count beyond that range couldn't be addressed.
  if (chunks > std::numeric_limits<std::uint32_t>::max()) return fail(Kind::InvalidArtifactBounds);
  // Now the real limits apply: both sizes from 1 to kMaxSize, the one permitted chunk size, and a
  // chunk count that equals the computed one. check_chunk builds on these when it works out the
  // length of the last chunk.
  if (compressed < 1 || compressed > ArtifactManifest::kMaxSize || uncompressed < 1 ||
      uncompressed > ArtifactManifest::kMaxSize || chunk != ArtifactManifest::kChunkSize || t.total_chunks() == 0 ||
      t.total_chunks() != chunks) {
    return fail(Kind::InvalidArtifactBounds);
  }
  m.compressed_size = compressed;
  m.uncompressed_size = uncompressed;
  m.chunk_size = chunk;
  m.total_chunks = t.total_chunks();

  m.desired_version = read_version(t.desired_version());
  m.expected_version = read_version(t.expected_version());
  // Strictly newer is required, so a manifest that expects 1.2.0 and also desires 1.2.0 is
  // refused.
  if (!(m.desired_version > m.expected_version)) return fail(Kind::InvalidReleaseVersion);

  TRY_ASSIGN(m.transfer_id, bytes32(t.transfer_id()));
  TRY_ASSIGN(m.admin_signing_identity, identity32(t.admin_signing_identity()));
  TRY_ASSIGN(m.helper_challenge, bytes32(t.helper_challenge()));
  m.helper_generation = t.helper_generation();
  TRY_ASSIGN(m.compressed_blake3, bytes32(t.compressed_blake3()));
  TRY_ASSIGN(m.executable_blake3, bytes32(t.executable_blake3()));
  return m;
}

ManagementResult<ArtifactChunk> read_chunk(const views::ArtifactChunk& t) {
  auto data = t.data();
  // Both ends are checked before hashing, which bounds the work spent on a chunk.
  if (data.empty() || data.size() > ArtifactChunk::kMaxData) return fail(Kind::InvalidArtifactBounds);
  ArtifactChunk chunk;
  TRY_ASSIGN(chunk.chunk_blake3, bytes32(t.chunk_blake3()));
  // Shows that the data matches the digest sent with it. Whether the sequence, offset and length
  // fit the manifest is left to manifest::check_chunk, because no manifest is at hand here.
  if (common::Blake3::hash(data) != chunk.chunk_blake3) return fail(Kind::InvalidArtifactBounds);
  TRY_ASSIGN(chunk.transfer_id, bytes32(t.transfer_id()));
  TRY_ASSIGN(chunk.manifest_digest, bytes32(t.manifest_digest()));
  chunk.sequence = t.sequence();
  chunk.offset = t.offset();
  chunk.data.assign(data.begin(), data.end());
  return chunk;
}

// Declared ahead because the calls form a loop: decode_frame, decode_body, read_payload,
// read_begin and back to decode_frame.
ManagementResult<SignedManagementRecord> decode_frame(Span frame, bool nested);

// A BeginUpdate's manifest. Inside a manifest that is itself nested (only a manifest frame of
// the Command domain can hold one, and it is refused with InvalidDomain anyway) a further
// BeginUpdate is refused without decoding it, so one frame decodes at most one nested frame.
ManagementResult<BeginUpdate> read_begin(const views::BeginUpdate& t, const Bytes32& host, const Bytes32& transport,
                                         bool nested) {
  auto bytes = t.signed_manifest();
  // The size is tested before the nested decode, so an overlong manifest costs no verification.
  if (bytes.size() > SignedManagementMessage::kMaxNonChunkFrame) return fail(Kind::Oversized);
  if (nested) return fail(Kind::InvalidDomain);
  // Passing true is what ends the recursion: a BeginUpdate found inside this frame is refused by
  // the test above.
  auto manifest = decode_frame(bytes, true);
  if (!manifest) return std::unexpected(manifest.error());
  // The nested frame has a valid signature by now, but it could be meant for another pair. The
  // outer message's host and transport identities must equal those inside it.
  auto bound = ArtifactManifest::check_binding(*manifest, host, transport);
  if (!bound) return std::unexpected(bound.error());
  // The frame is kept as bytes and not as parsed fields, so its signature can still be verified
  // later.
  return BeginUpdate{std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

// The payload, through the reader of the variant its type code names. The code comes first: the
// verifier checks the value of a known code only, so the value of any other code is never read.
// Beside a known code the verifier has seen the value, so the readers below find it.
ManagementResult<ManagementPayload> read_payload(const views::ManagementMessage& m, const Bytes32& host,
                                                 const Bytes32& transport, bool nested) {
  // The readers return results of different types; this lifts each into a result of the payload
  // variant and carries an error over unchanged.
  auto wrap = [](auto result) -> ManagementResult<ManagementPayload> {
    if (!result) return std::unexpected(result.error());
    return ManagementPayload(std::move(*result));
  };
  using Code = views::ManagementPayload;
  switch (static_cast<Code>(m.payload_type())) {
    case Code::InfoRequest: return ManagementPayload(InfoRequest{});
    case Code::HostInfo: return wrap(read_host_info(m.payload_as_host_info().value()));
    case Code::BeginUpdate: return wrap(read_begin(m.payload_as_begin_update().value(), host, transport, nested));
    case Code::ResumeUpdate: return wrap(read_command<ResumeUpdate>(m.payload_as_resume_update().value()));
    case Code::ArtifactChunk: return wrap(read_chunk(m.payload_as_artifact_chunk().value()));
    case Code::CommitUpdate: return wrap(read_command<CommitUpdate>(m.payload_as_commit_update().value()));
    case Code::UpdateAck: return wrap(read_ack(m.payload_as_update_ack().value()));
    case Code::AbortUpdate: return wrap(read_command<AbortUpdate>(m.payload_as_abort_update().value()));
    case Code::Reject: return wrap(read_reject(m.payload_as_reject().value()));
    case Code::ArtifactManifest: return wrap(read_manifest(m.payload_as_artifact_manifest().value()));
    // Code 0, the empty union, ends here too, so a message without a payload is refused.
    default: return fail(Kind::InvalidPayload);
  }
}

// Ties the domain to the payload: the Manifest domain holds an ArtifactManifest, and the other
// domain holds anything else. decode_frame relies on the first half when it takes the manifest out
// of the variant without testing for it.
ManagementResult<void> check_domain(const ManagementRecord& r) {
  const auto* manifest = std::get_if<ArtifactManifest>(&r.payload);
  if (r.domain == ManagementDomain::Manifest) {
    if (!manifest) return fail(Kind::InvalidDomain);
    // A manifest stands for its transfer, so its request identifier repeats the transfer
    // identifier and its sequence is 0. It also needs a boot nonce.
    if (manifest->transfer_id != r.request_id || r.request_sequence != 0 || !r.boot_nonce)
      return fail(Kind::InvalidPayload);
    return {};
  }
  if (manifest) return fail(Kind::InvalidDomain);
  // An InfoRequest is the one payload that may come without a boot nonce, and then only with
  // sequence 0. With a nonce its sequence is free; the other command payloads are stale without
  // one.
  if (std::holds_alternative<InfoRequest>(r.payload)) {
    if (!r.boot_nonce && r.request_sequence != 0) return fail(Kind::StaleBoot);
  } else if (!r.boot_nonce) {
    return fail(Kind::StaleBoot);
  }
  return {};
}

// Works on the bare body, with no signature involved. Version and domain are checked before the
// identities and the payload, so a message of another version reports UnsupportedProtocol and not
// some error about its contents.
ManagementResult<ManagementRecord> decode_body(Span body, bool nested) {
  if (body.size() > ManagementMessage::kMaxBody) return fail(Kind::Oversized);
  auto root = v::verify_root(body, views::ManagementMessage::kDescriptor, kLimits);
  if (!root) return fail(Kind::Malformed);
  views::ManagementMessage m(flatbuf::table_reader::Table(body, *root));
  if (m.protocol_version() != kProtocolVersion) return fail(Kind::UnsupportedProtocol);
  // The test has to precede the cast below, which would otherwise give a domain without a meaning.
  if (m.domain() != 1 && m.domain() != 2) return fail(Kind::InvalidDomain);
  ManagementRecord record;
  record.domain = static_cast<ManagementDomain>(m.domain());
  TRY_ASSIGN(record.host_identity, identity32(m.host_identity()));
  TRY_ASSIGN(record.transport_identity, identity32(m.transport_identity()));
  TRY_ASSIGN(record.request_id, bytes32(m.request_id()));
  TRY_ASSIGN(record.boot_nonce, optional_bytes32(m.boot_nonce()));
  // Both identities must be filled in by now, because read_begin compares the nested manifest with
  // them.
  TRY_ASSIGN(record.payload, read_payload(m, record.host_identity, record.transport_identity, nested));
  // Has to be set before check_domain, which reads the sequence; left at its initial value, a bad
  // one would go unnoticed.
  record.request_sequence = m.request_sequence();
  if (auto ok = check_domain(record); !ok) return std::unexpected(ok.error());
  return record;
}

// Decodes the body before it verifies the signature, so a bad body is reported ahead of a bad
// signature. The record reaches the caller only after the signature and the signer's role have
// been checked.
ManagementResult<SignedManagementRecord> decode_frame(Span frame, bool nested) {
  auto root = v::check_frame(frame, kFrameFormat, views::SignedManagementMessage::kDescriptor);
  if (!root) {
    return fail(root.error().kind == v::FrameError::Kind::Oversized ? Kind::Oversized : Kind::Malformed);
  }
  views::SignedManagementMessage signed_message(flatbuf::table_reader::Table(frame, *root));
  auto body = signed_message.body();
  auto record = decode_body(body, nested);
  if (!record) return std::unexpected(record.error());
  // The frame format allows the larger limit meant for chunks. Which limit applies depends on the
  // payload, so the tighter one can't be enforced until the body is decoded.
  if (!std::holds_alternative<ArtifactChunk>(record->payload) && frame.size() > SignedManagementMessage::kMaxNonChunkFrame)
    return fail(Kind::Oversized);

  auto signer_bytes = signed_message.signer_identity();
  auto signature = signed_message.signature();
  // Beyond refusing odd lengths, this meets the precondition of first<64>() below.
  if (signer_bytes.size() != 32 || signature.size() != 64) return fail(Kind::Malformed);
  auto signer = asym::verifying_key_from_bytes(signer_bytes);
  if (!signer) return fail(Kind::InvalidIdentity);
  // Hashes the body as it arrived, since encoding the same values again could give different bytes
  // and so a different digest.
  auto digest = common::Blake3::hash(body);
  if (!asym::signature_is_valid(*signer, digest, signature.first<64>())) return fail(Kind::InvalidSignature);

  // Who may sign depends on the domain: a manifest must be signed by the administrator it names,
  // any other message by its transport identity. The std::get can't throw here, because
  // check_domain refused a Manifest domain without a manifest.
  if (record->domain == ManagementDomain::Manifest) {
    if (std::get<ArtifactManifest>(record->payload).admin_signing_identity != signer->bytes())
      return fail(Kind::UnauthorizedSigner);
  } else if (record->transport_identity != signer->bytes()) {
    return fail(Kind::UnauthorizedTransport);
  }
  // The body is a view into the frame, and the frame belongs to the caller. Copying both lets the
  // record outlive that buffer.
  return SignedManagementRecord{.frame = std::vector<std::uint8_t>(frame.begin(), frame.end()),
                                .body = std::vector<std::uint8_t>(body.begin(), body.end()),
                                .message = std::move(*record),
                                .signer_identity = signer->bytes()};
}

// Encoding.
using Builder = flatbuffers::FlatBufferBuilder;
using BytesOffset = flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>>;

// An empty span gives a vector of length zero, not an absent field. Callers that want a field left
// out must not call this and pass a null offset instead.
BytesOffset vec(Builder& fbb, Span bytes) { return fbb.CreateVector(bytes.data(), bytes.size()); }

flatbuffers::Offset<gen::ReleaseVersion> version(Builder& fbb, const ReleaseVersion& v) {
  return gen::CreateReleaseVersion(fbb, v.major, v.minor, v.patch);
}

// The writing counterpart of read_command. The table to build is chosen by the function passed in,
// and Union() drops its type so that the visitor's overloads can share one return type.
template <class Command, class Create>
flatbuffers::Offset<void> command(Builder& fbb, const Command& c, Create create) {
  auto id = vec(fbb, c.transfer_id);
  auto digest = vec(fbb, c.manifest_digest);
  return create(fbb, id, digest).Union();
}

// Visitor over the payload variant that writes values without validating them; the decode in
// ManagementMessage::encode does that. The alternatives are written in one shared builder, and
// child vectors are finished before the table that refers to them is started.
struct PayloadWriter {
  Builder& fbb;

  flatbuffers::Offset<void> operator()(const InfoRequest&) { return gen::CreateInfoRequest(fbb).Union(); }
  flatbuffers::Offset<void> operator()(const HostInfo& h) {
    auto release = version(fbb, h.release_version);
    // These start as null offsets, and the generated create function leaves out a field whose
    // offset is null. That is how a missing challenge or last transfer reaches the wire.
    BytesOffset challenge, last_id;
    if (h.apply_challenge) challenge = vec(fbb, *h.apply_challenge);
    if (h.last_terminal) last_id = vec(fbb, h.last_terminal->transfer_id);
    // The literal 1 is the role that read_host_info insists on. The platform goes from 0 or 1 to 1
    // or 2, and without a last transfer its state and rejection are written as 0, as the reader
    // requires.
    return gen::CreateHostInfo(fbb, 1, release, static_cast<std::uint8_t>(h.platform + 1), h.management_version,
                               h.helper_available, std::to_underlying(h.update_state), challenge, h.helper_generation,
                               h.challenge_remaining_seconds, last_id,
                               h.last_terminal ? std::to_underlying(h.last_terminal->state) : std::uint8_t{0},
                               h.last_terminal ? rejection_to_wire(h.last_terminal->rejection) : std::uint8_t{0})
        .Union();
  }
  flatbuffers::Offset<void> operator()(const BeginUpdate& b) {
    // The vector is an argument of the call, so it is complete before the table begins.
    return gen::CreateBeginUpdate(fbb, vec(fbb, b.signed_manifest)).Union();
  }
  flatbuffers::Offset<void> operator()(const ResumeUpdate& c) {
    // The generated functions are separate for each table, so a small lambda adapts the one needed
    // here to the shared helper.
    return command(fbb, c, [](Builder& f, auto id, auto d) { return gen::CreateResumeUpdate(f, id, d); });
  }
  flatbuffers::Offset<void> operator()(const CommitUpdate& c) {
    return command(fbb, c, [](Builder& f, auto id, auto d) { return gen::CreateCommitUpdate(f, id, d); });
  }
  flatbuffers::Offset<void> operator()(const AbortUpdate& c) {
    return command(fbb, c, [](Builder& f, auto id, auto d) { return gen::CreateAbortUpdate(f, id, d); });
  }
  // The digest is written as the record has it and isn't recomputed. If the data was changed
  // without it, read_chunk refuses the chunk when encode decodes the body.
  flatbuffers::Offset<void> operator()(const ArtifactChunk& c) {
    auto id = vec(fbb, c.transfer_id);
    auto digest = vec(fbb, c.manifest_digest);
    auto data = vec(fbb, c.data);
    auto hash = vec(fbb, c.chunk_blake3);
    return gen::CreateArtifactChunk(fbb, id, digest, c.sequence, c.offset, data, hash).Union();
  }
  flatbuffers::Offset<void> operator()(const UpdateAck& a) {
    auto id = vec(fbb, a.transfer_id);
    auto digest = vec(fbb, a.manifest_digest);
    return gen::CreateUpdateAck(fbb, id, digest, a.next_sequence, a.received_bytes, std::to_underlying(a.state),
                                rejection_to_wire(a.rejection))
        .Union();
  }
  flatbuffers::Offset<void> operator()(const Reject& r) {
    // A record without a rejection would be written as 0 and then be refused by read_reject during
    // encode.
    return gen::CreateReject(fbb, rejection_to_wire(r.rejection)).Union();
  }
  flatbuffers::Offset<void> operator()(const ArtifactManifest& m) {
    auto id = vec(fbb, m.transfer_id);
    auto admin = vec(fbb, m.admin_signing_identity);
    auto challenge = vec(fbb, m.helper_challenge);
    auto compressed = vec(fbb, m.compressed_blake3);
    auto executable = vec(fbb, m.executable_blake3);
    auto desired = version(fbb, m.desired_version);
    auto expected = version(fbb, m.expected_version);
    // The first literal 1 is the artifact kind and the one after the platform is the compression,
    // the sole values that read_manifest accepts. The chunk count is copied from the record, so
    // the caller has to have computed it.
    return gen::CreateArtifactManifest(fbb, 1, id, admin, challenge, m.helper_generation, desired, expected,
                                       static_cast<std::uint8_t>(m.platform + 1), 1, m.compressed_size,
                                       m.uncompressed_size, m.chunk_size, m.total_chunks, compressed, executable)
        .Union();
  }
};

// The builder must be finished before this is called. The bytes are copied because the builder
// frees its buffer when it is destroyed.
std::vector<std::uint8_t> finished(const Builder& fbb) {
  return std::vector<std::uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

}  // namespace

// Accepts exactly three decimal numbers separated by dots, with no sign, space or suffix.
ManagementResult<ReleaseVersion> ReleaseVersion::parse(std::string_view text) {
  std::array<std::uint32_t, 3> parts{};
  std::size_t start = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    auto end = i < 2 ? text.find('.', start) : text.size();
    if (end == std::string_view::npos) return fail(Kind::InvalidReleaseVersion);
    auto part = text.substr(start, end - start);
    bool digits = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    // A lone "0" is fine but "01" is not, so a version has one spelling. An empty part, as in
    // "1..3", fails the digit test.
    if (!digits || (part.size() > 1 && part[0] == '0')) return fail(Kind::InvalidReleaseVersion);
    // from_chars reports overflow: 4294967295 still fits the 32 bits, and 4294967296 is refused.
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
    if (ec != std::errc() || ptr != part.data() + part.size()) return fail(Kind::InvalidReleaseVersion);
    start = end + 1;
  }
  return ReleaseVersion{parts[0], parts[1], parts[2]};
}

// Doesn't verify the signature; it expects a record that came from decode_signed or a nested
// decode. What it adds is that the manifest is meant for this host and this transport, with a
// separate WrongTarget error when it isn't.
ManagementResult<ArtifactManifest> ArtifactManifest::check_binding(const SignedManagementRecord& manifest,
                                                                   const Bytes32& host_identity,
                                                                   const Bytes32& transport_identity) {
  const auto& m = manifest.message;
  if (m.domain != ManagementDomain::Manifest) return fail(Kind::InvalidDomain);
  if (m.host_identity != host_identity || m.transport_identity != transport_identity) return fail(Kind::WrongTarget);
  const auto* payload = std::get_if<ArtifactManifest>(&m.payload);
  if (!payload) return fail(Kind::InvalidPayload);
  // Compares against the signer stored in the record, so the rule also holds for a record that was
  // put together by hand.
  if (payload->admin_signing_identity != manifest.signer_identity) return fail(Kind::UnauthorizedSigner);
  return *payload;
}

ManagementResult<std::vector<std::uint8_t>> ManagementMessage::encode(const ManagementRecord& record) {
  Builder fbb(4096);
  auto host = vec(fbb, record.host_identity);
  auto transport = vec(fbb, record.transport_identity);
  auto request = vec(fbb, record.request_id);
  // Stays null when the record has no boot nonce, which leaves the field out of the message.
  BytesOffset nonce;
  if (record.boot_nonce) nonce = vec(fbb, *record.boot_nonce);
  auto payload = std::visit(PayloadWriter{fbb}, record.payload);
  // The type code is the variant index plus one, as 0 stands for an empty union. The order of the
  // variant and of the schema's union therefore have to stay the same.
  auto type = static_cast<gen::ManagementPayload>(record.payload.index() + 1);
  // No identifier is written, because decode_body verifies a bare root. The identifier belongs to
  // the signed frame around the body.
  fbb.Finish(gen::CreateManagementMessage(fbb, kProtocolVersion, static_cast<std::uint8_t>(record.domain), host,
                                          transport, request, nonce, record.request_sequence, type, payload));
  auto body = finished(fbb);
  // Applies all the readers' rules to the finished bytes, down to the signature of a manifest
  // nested in a BeginUpdate. A record that can't be read back yields its decoding error and no
  // bytes.
  if (auto again = decode_body(body, false); !again) return std::unexpected(again.error());
  return body;
}

ManagementResult<ManagementRecord> ManagementMessage::decode(std::span<const std::uint8_t> body) {
  return decode_body(body, false);
}

// Returns the digest of the exact bytes given, which is the value that gets signed and that
// decode_frame recomputes.
ManagementResult<Bytes32> ManagementMessage::validate(std::span<const std::uint8_t> body) {
  if (auto record = decode_body(body, false); !record) return std::unexpected(record.error());
  return common::Blake3::hash(body);
}

// The key isn't compared with the record here. The final decode does that, so the wrong key gives
// UnauthorizedSigner for a manifest and UnauthorizedTransport for another message.
ManagementResult<SignedManagementRecord> SignedManagementMessage::sign(const ManagementRecord& record,
                                                                       const asym::LocalSigningKey& key) {
  auto body = ManagementMessage::encode(record);
  if (!body) return std::unexpected(body.error());
  auto digest = ManagementMessage::validate(*body);
  if (!digest) return std::unexpected(digest.error());
  auto signature = asym::sign(key, *digest);
  return encode(*body, key.identity().as_span().first<32>(), signature);
}

// Takes a signature that already exists. It is verified when the finished frame is decoded at the
// end, so a signature that doesn't fit the body or the signer comes back as InvalidSignature.
ManagementResult<SignedManagementRecord> SignedManagementMessage::encode(std::span<const std::uint8_t> body,
                                                                         std::span<const std::uint8_t, 32> signer,
                                                                         std::span<const std::uint8_t, 64> signature) {
  // Refuses a bad body before a frame is built around it.
  if (auto ok = ManagementMessage::validate(body); !ok) return std::unexpected(ok.error());
  Builder fbb(4096);
  auto body_vector = vec(fbb, body);
  auto signer_vector = vec(fbb, signer);
  auto signature_vector = vec(fbb, signature);
  fbb.Finish(gen::CreateSignedManagementMessage(fbb, body_vector, signer_vector, signature_vector), "VLVM");
  // The temporary vector lives until this call returns, and the record holds its own copies of the
  // frame and the body, so nothing in the result points into it.
  return vpn_management::decode_signed(finished(fbb));
}

namespace vpn_management {

// Entry point for an outermost frame, where a BeginUpdate may still hold a manifest.
ManagementResult<SignedManagementRecord> decode_signed(std::span<const std::uint8_t> frame) {
  return decode_frame(frame, false);
}

// Looks at the identifier alone, which is enough to route a payload but says nothing about whether
// it decodes.
bool is_management_frame(std::span<const std::uint8_t> payload) { return v::has_identifier(payload, "VLVM"); }

}  // namespace vpn_management

namespace management {

// Separates two failures: a wrong length is Malformed, while 32 bytes that aren't a verifying key
// give InvalidIdentity.
ManagementResult<asym::IdentityKey> identity_from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 32) return fail(Kind::Malformed);
  auto key = asym::verifying_key_from_bytes(bytes);
  if (!key) return fail(Kind::InvalidIdentity);
  return *key;
}

}  // namespace management

namespace manifest {

// Works from the position and the data alone, so matching the chunk's transfer and manifest digest
// is up to the caller.
ManagementResult<void> check_chunk(const ArtifactManifest& m, std::uint32_t sequence, std::uint64_t offset,
                                   std::span<const std::uint8_t> data, std::span<const std::uint8_t> chunk_blake3) {
  // The product is taken in 64 bits so that it can't wrap. Testing the offset against the size
  // first keeps the unsigned subtraction from going below zero. With chunk size 4, 10 bytes and 3
  // chunks, sequence 1 needs offset 4 and 4 bytes, and sequence 2 needs offset 8 and min(4, 10 -
  // 8) = 2 bytes.
  if (sequence >= m.total_chunks || offset != std::uint64_t{sequence} * m.chunk_size || offset > m.compressed_size ||
      data.size() != std::min<std::uint64_t>(m.chunk_size, m.compressed_size - offset)) {
    return fail(Kind::InvalidArtifactBounds);
  }
  auto digest = common::Blake3::hash(data);
  // The length is compared first because std::equal reads as many bytes from the second range as
  // the digest has.
  if (chunk_blake3.size() != digest.size() || !std::equal(digest.begin(), digest.end(), chunk_blake3.begin()))
    return fail(Kind::InvalidArtifactBounds);
  return {};
}

}  // namespace manifest
}  // namespace relay_lib::schema
