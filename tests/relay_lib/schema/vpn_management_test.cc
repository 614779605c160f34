#include "relay_lib/schema/vpn_management.h"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "relay_lib/schema/management_fixtures.h"

namespace schema_vpn_management_test {

using namespace management_fixtures;
using rs::ManagementError;
using rs::ManagementRejection;
using Kind = ManagementError::Kind;
namespace gen = relay_lib::schema::generated;
namespace vm = relay_lib::schema::vpn_management;

struct Parties {
  Key host = key(), admin_transport = key(), admin_signer = key(), other = key();
};

Kind error_of(const auto& result) {
  EXPECT_FALSE(result.has_value());
  return result.has_value() ? Kind::Busy : result.error().kind();
}

// Where `needle` sits in `haystack` (it must be there once).
std::size_t find(const Bytes& haystack, std::span<const std::uint8_t> needle) {
  auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
  EXPECT_NE(it, haystack.end());
  return static_cast<std::size_t>(it - haystack.begin());
}

TEST(ManagementError, TextsNamesAndRejectionCodes) {
  EXPECT_EQ(ManagementError(Kind::Malformed).text(), "management record is malformed");
  EXPECT_EQ(ManagementError(Kind::InvalidArtifactBounds).text(), "management artifact bounds are invalid");
  EXPECT_EQ(ManagementError(Kind::Busy).text(), "management host is busy");
  auto transport = ManagementError::transport("VPN send cancelled");
  EXPECT_EQ(fmt::format("{}", transport), "management transport is unavailable: VPN send cancelled");
  EXPECT_EQ(transport.debug(), "Transport(\"VPN send cancelled\")");
  EXPECT_EQ(ManagementError(Kind::UnauthorizedSigner).debug(), "UnauthorizedSigner");

  EXPECT_EQ(static_cast<int>(ManagementRejection::StorageFailure), 27);
  EXPECT_EQ(static_cast<int>(ManagementRejection::TimedOut), 31);
  EXPECT_EQ(fmt::format("{}", ManagementRejection::Cancelled), "Cancelled");
  EXPECT_EQ(rs::rejection_to_wire(ManagementRejection::UnauthorizedTransport), 1);
  EXPECT_EQ(rs::rejection_to_wire(ManagementRejection::Cancelled), 33);
  EXPECT_EQ(rs::rejection_to_wire(ManagementRejection::None), 0);
  EXPECT_EQ(rs::rejection_from_wire(0), ManagementRejection::None);
  EXPECT_EQ(rs::rejection_from_wire(33), ManagementRejection::Cancelled);
  EXPECT_FALSE(rs::rejection_from_wire(34));
  EXPECT_EQ(rs::rejection_from_code(255), ManagementRejection::None);
  EXPECT_FALSE(rs::rejection_from_code(33));

  using R = ManagementRejection;
  for (auto [kind, code] : {std::pair{Kind::Oversized, R::Oversized}, {Kind::InvalidSignature, R::InvalidSignature},
                            {Kind::WrongTarget, R::WrongTarget}, {Kind::UnauthorizedTransport, R::UnauthorizedTransport},
                            {Kind::UnauthorizedSigner, R::UnauthorizedSigner}, {Kind::StaleBoot, R::StaleBoot},
                            {Kind::ReplayRejected, R::ReplayRejected}, {Kind::Busy, R::Busy},
                            {Kind::UnsupportedProtocol, R::Malformed}, {Kind::InvalidDomain, R::Malformed},
                            {Kind::TimedOut, R::Malformed}}) {
    EXPECT_EQ(rs::management::rejection_for_error(kind), code) << rs::name(kind);
  }
}

TEST(SignedManagementMessage, SignThenDecodeRoundTripsEveryPayloadKind) {
  Parties p;
  auto host = id(p.host), admin = id(p.admin_transport);
  rs::HostInfo info{.release_version = {0, 2, 31},
                    .platform = 1,
                    .helper_available = true,
                    .update_state = rs::TransferState::Aborted,
                    .apply_challenge = b32(1),
                    .helper_generation = 12,
                    .challenge_remaining_seconds = 30,
                    .last_terminal = rs::TerminalTransfer{b32(2), rs::TransferState::Aborted, ManagementRejection::None}};
  Bytes data(49'152, 0xA5);
  rs::ArtifactChunk chunk{.transfer_id = b32(3), .manifest_digest = b32(4), .sequence = 2, .offset = 98'304,
                          .data = data, .chunk_blake3 = common::Blake3::hash(data)};
  auto manifest_frame =
      rs::SignedManagementMessage::sign(manifest_record(host, admin, manifest(id(p.admin_signer))), *p.admin_signer);
  ASSERT_TRUE(manifest_frame) << manifest_frame.error().text();

  std::vector<rs::ManagementPayload> payloads = {
      rs::InfoRequest{}, info, rs::BeginUpdate{manifest_frame->frame}, rs::ResumeUpdate{{b32(5), b32(6)}}, chunk,
      rs::CommitUpdate{{b32(7), b32(8)}},
      rs::UpdateAck{b32(9), b32(10), 4, 147'456, rs::TransferState::Staged, ManagementRejection::SizeMismatch},
      rs::AbortUpdate{{b32(11), b32(12)}},
      rs::Reject{ManagementRejection::Cancelled}};
  for (const auto& payload : payloads) {
    auto record = command(host, admin, payload);
    auto signed_record = rs::SignedManagementMessage::sign(record, *p.admin_transport);
    ASSERT_TRUE(signed_record) << payload.index() << ": " << signed_record.error().text();
    EXPECT_EQ(signed_record->message, record);
    EXPECT_EQ(signed_record->signer_identity, admin);
    EXPECT_TRUE(vm::is_management_frame(signed_record->frame));
    auto decoded = vm::decode_signed(signed_record->frame);
    ASSERT_TRUE(decoded) << payload.index();
    EXPECT_EQ(*decoded, *signed_record);
  }
  // A session start: an information request without a boot nonce at sequence 0.
  auto start = command(host, admin, rs::InfoRequest{});
  start.boot_nonce.reset();
  start.request_sequence = 0;
  EXPECT_TRUE(rs::SignedManagementMessage::sign(start, *p.admin_transport));
  // The manifest alone, in its own domain, signed by the admin signing key.
  EXPECT_EQ(std::get<rs::ArtifactManifest>(manifest_frame->message.payload), manifest(id(p.admin_signer)));
}

TEST(SignedManagementMessage, EncodeOfAcceptedPartsReturnsTheDecodedFrame) {
  Parties p;
  auto body = rs::ManagementMessage::encode(command(id(p.host), id(p.admin_transport), rs::CommitUpdate{{b32(1), b32(2)}}));
  ASSERT_TRUE(body);
  auto digest = rs::ManagementMessage::validate(*body);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, common::Blake3::hash(*body));
  auto signature = asym::sign(*p.admin_transport, *digest);
  auto encoded = rs::SignedManagementMessage::encode(*body, p.admin_transport->identity().as_span().first<32>(), signature);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(vm::decode_signed(encoded->frame), encoded);
  EXPECT_EQ(encoded->body, *body);
}

TEST(SignedManagementMessage, SignatureAndSignerBinding) {
  Parties p;
  auto host = id(p.host), admin = id(p.admin_transport);
  auto record = command(host, admin, rs::CommitUpdate{{b32(1), b32(2)}});
  auto good = rs::SignedManagementMessage::sign(record, *p.admin_transport);
  ASSERT_TRUE(good);

  // One byte of `request_id` flipped inside the signed body.
  Bytes flipped = good->frame;
  flipped[find(flipped, record.request_id) + 5] ^= 0x01;
  EXPECT_EQ(error_of(vm::decode_signed(flipped)), Kind::InvalidSignature);

  // A valid signature by a key other than the command's transport identity.
  EXPECT_EQ(error_of(vm::decode_signed(frame(good->body, *p.other))), Kind::UnauthorizedTransport);
  EXPECT_EQ(error_of(rs::SignedManagementMessage::sign(record, *p.other)), Kind::UnauthorizedTransport);
  // The signer claims the transport identity but another key signed.
  auto other_signature = asym::sign(*p.other, common::Blake3::hash(good->body));
  EXPECT_EQ(error_of(vm::decode_signed(frame(good->body, admin, other_signature))), Kind::InvalidSignature);
  // A signature over the body bytes themselves, not their digest.
  auto over_bytes = asym::sign(*p.admin_transport, good->body);
  EXPECT_EQ(error_of(vm::decode_signed(frame(good->body, admin, over_bytes))), Kind::InvalidSignature);
  // Signer and signature lengths, and a signer that is no key.
  EXPECT_EQ(error_of(vm::decode_signed(frame(good->body, std::span(admin).first(31), over_bytes))), Kind::Malformed);
  EXPECT_EQ(error_of(vm::decode_signed(frame(good->body, admin, std::span(over_bytes).first(63)))), Kind::Malformed);
  rs::Bytes32 not_a_point{};
  not_a_point[0] = 2;  // y = 2 has no x on the curve
  ASSERT_FALSE(asym::verifying_key_from_bytes(not_a_point));
  EXPECT_EQ(error_of(vm::decode_signed(frame(good->body, not_a_point, over_bytes))), Kind::InvalidIdentity);
}

// Pads a valid frame with trailing bytes up to `size`: the verifier reads from the root offset and
// the signature covers the body only, so the padded frame is otherwise as valid.
Bytes padded(Bytes frame, std::size_t size) {
  EXPECT_LE(frame.size(), size);
  frame.resize(size, 0);
  return frame;
}

TEST(SignedManagementMessage, FrameSizeBounds) {
  Parties p;
  auto host = id(p.host), admin = id(p.admin_transport);
  Bytes data(49'152, 0x3C);
  auto chunk = rs::SignedManagementMessage::sign(
      command(host, admin, rs::ArtifactChunk{.transfer_id = b32(1), .manifest_digest = b32(2), .data = data,
                                             .chunk_blake3 = common::Blake3::hash(data)}),
      *p.admin_transport);
  ASSERT_TRUE(chunk);
  EXPECT_TRUE(vm::decode_signed(padded(chunk->frame, 65'536)));
  EXPECT_EQ(error_of(vm::decode_signed(padded(chunk->frame, 65'537))), Kind::Oversized);

  auto info = rs::SignedManagementMessage::sign(command(host, admin, rs::InfoRequest{}), *p.admin_transport);
  ASSERT_TRUE(info);
  EXPECT_TRUE(vm::decode_signed(padded(info->frame, 4'096)));
  EXPECT_EQ(error_of(vm::decode_signed(padded(info->frame, 4'097))), Kind::Oversized);
  // The body is decoded before the size rule: a 4,097-byte frame whose body does not verify.
  Bytes broken_body = info->body;
  broken_body[0] = 0xFF;
  EXPECT_EQ(error_of(vm::decode_signed(padded(frame(broken_body, *p.admin_transport), 4'097))), Kind::Malformed);

  // Too short, another identifier, cut short anywhere.
  Bytes seven(info->frame.begin(), info->frame.begin() + 7);
  EXPECT_EQ(error_of(vm::decode_signed(seven)), Kind::Malformed);
  EXPECT_FALSE(vm::is_management_frame(seven));
  Bytes other_id = info->frame;
  other_id[7] = 'U';
  EXPECT_EQ(error_of(vm::decode_signed(other_id)), Kind::Malformed);
  EXPECT_FALSE(vm::is_management_frame(other_id));
  for (std::size_t n = 0; n < info->frame.size(); ++n) {
    EXPECT_FALSE(vm::decode_signed(std::span(info->frame).first(n))) << n;
  }
}

// A body written field by field, flaws included.
struct BodySpec {
  std::uint16_t protocol_version = 1;
  std::uint8_t domain = 1;
  Bytes host_identity;
  Bytes transport_identity;
  Bytes request_id = Bytes(32, 0x40);
  std::optional<Bytes> boot_nonce = Bytes(32, 0x60);
  std::uint64_t request_sequence = 1;
  std::uint8_t payload_type = 1;
  bool payload = true;
};

Bytes body(const BodySpec& s) {
  flatbuffers::FlatBufferBuilder fbb;
  auto host = fbb.CreateVector(s.host_identity);
  auto transport = fbb.CreateVector(s.transport_identity);
  auto request = fbb.CreateVector(s.request_id);
  flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> nonce;
  if (s.boot_nonce) nonce = fbb.CreateVector(*s.boot_nonce);
  flatbuffers::Offset<void> payload;
  if (s.payload) payload = gen::CreateInfoRequest(fbb).Union();
  fbb.Finish(gen::CreateManagementMessage(fbb, s.protocol_version, s.domain, host, transport, request, nonce,
                                          s.request_sequence, static_cast<gen::ManagementPayload>(s.payload_type),
                                          payload));
  return Bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

TEST(ManagementMessage, BodyFieldRules) {
  Parties p;
  auto host_key = id(p.host), admin_key = id(p.admin_transport);
  Bytes host(host_key.begin(), host_key.end()), admin(admin_key.begin(), admin_key.end());
  Bytes not_a_point(32, 0);
  not_a_point[0] = 2;
  struct Case {
    const char* name;
    void (*edit)(BodySpec&, const Bytes&);
    Kind expected;
  };
  Case cases[] = {
      {"protocol_version absent", [](BodySpec& s, const Bytes&) { s.protocol_version = 0; }, Kind::UnsupportedProtocol},
      {"protocol_version 2", [](BodySpec& s, const Bytes&) { s.protocol_version = 2; }, Kind::UnsupportedProtocol},
      {"domain 0", [](BodySpec& s, const Bytes&) { s.domain = 0; }, Kind::InvalidDomain},
      {"domain 3", [](BodySpec& s, const Bytes&) { s.domain = 3; }, Kind::InvalidDomain},
      {"host identity 31 bytes", [](BodySpec& s, const Bytes&) { s.host_identity.pop_back(); }, Kind::Malformed},
      {"host identity no point", [](BodySpec& s, const Bytes& no_point) { s.host_identity = no_point; }, Kind::InvalidIdentity},
      {"transport identity 33 bytes", [](BodySpec& s, const Bytes&) { s.transport_identity.push_back(0); },
       Kind::Malformed},
      {"request_id 31 bytes", [](BodySpec& s, const Bytes&) { s.request_id.pop_back(); }, Kind::Malformed},
      {"boot nonce 16 bytes", [](BodySpec& s, const Bytes&) { s.boot_nonce = Bytes(16, 1); }, Kind::Malformed},
      {"payload type 11", [](BodySpec& s, const Bytes&) { s.payload_type = 11; }, Kind::InvalidPayload},
      {"payload type 200", [](BodySpec& s, const Bytes&) { s.payload_type = 200; }, Kind::InvalidPayload},
      {"no payload", [](BodySpec& s, const Bytes&) { s.payload_type = 0, s.payload = false; }, Kind::InvalidPayload},
      {"type without value", [](BodySpec& s, const Bytes&) { s.payload = false; }, Kind::Malformed},
      {"info request, no nonce, sequence 5",
       [](BodySpec& s, const Bytes&) { s.boot_nonce.reset(), s.request_sequence = 5; }, Kind::StaleBoot},
      {"manifest domain with an information request", [](BodySpec& s, const Bytes&) { s.domain = 2; },
       Kind::InvalidDomain},
  };
  for (const auto& c : cases) {
    BodySpec spec{.host_identity = host, .transport_identity = admin};
    c.edit(spec, not_a_point);
    EXPECT_EQ(error_of(rs::ManagementMessage::decode(body(spec))), c.expected) << c.name;
  }
  BodySpec start{.host_identity = host, .transport_identity = admin, .boot_nonce = std::nullopt, .request_sequence = 0};
  EXPECT_TRUE(rs::ManagementMessage::decode(body(start)));
  EXPECT_EQ(error_of(rs::ManagementMessage::decode(Bytes{1, 0, 0})), Kind::Malformed);
  EXPECT_EQ(error_of(rs::ManagementMessage::decode(Bytes(65'537, 0))), Kind::Oversized);
}

TEST(ManagementMessage, PayloadRulesRefusedByTheEncoderAsByTheReader) {
  Parties p;
  auto host = id(p.host), admin = id(p.admin_transport);
  rs::HostInfo base{.release_version = {1, 0, 0}, .platform = 0};
  auto info = [&](auto edit) {
    auto h = base;
    edit(h);
    return rs::ManagementPayload(h);
  };
  struct Case {
    const char* name;
    rs::ManagementPayload payload;
    std::optional<Kind> expected;  // none: accepted
    bool drop_nonce = false;
  };
  std::vector<Case> cases = {
      {"host info", base, std::nullopt},
      {"host info management version 2", info([](auto& h) { h.management_version = 2; }), Kind::InvalidPayload},
      {"host info platform wire 3", info([](auto& h) { h.platform = 2; }), Kind::InvalidPayload},
      {"challenge without seconds", info([](auto& h) { h.apply_challenge = b32(1), h.helper_available = true; }),
       Kind::InvalidPayload},
      {"seconds without challenge", info([](auto& h) { h.challenge_remaining_seconds = 30; }), Kind::InvalidPayload},
      {"challenge without helper",
       info([](auto& h) { h.apply_challenge = b32(1), h.challenge_remaining_seconds = 30; }), Kind::InvalidPayload},
      {"terminal state 5", info([](auto& h) { h.last_terminal = rs::TerminalTransfer{b32(1), rs::TransferState{5}}; }),
       Kind::InvalidPayload},
      {"terminal state 10", info([](auto& h) { h.last_terminal = rs::TerminalTransfer{b32(1), rs::TransferState{10}}; }),
       Kind::InvalidPayload},
      {"terminal state 9 without reason",
       info([](auto& h) { h.last_terminal = rs::TerminalTransfer{b32(1), rs::TransferState::Aborted}; }),
       std::nullopt},
      {"update state 9", info([](auto& h) { h.update_state = rs::TransferState::Aborted; }), std::nullopt},
      {"update state 10", info([](auto& h) { h.update_state = rs::TransferState{10}; }), Kind::InvalidPayload},
      {"ack state 10", rs::UpdateAck{.state = rs::TransferState{10}}, Kind::InvalidPayload},
      {"reject without reason", rs::Reject{ManagementRejection::None}, Kind::InvalidPayload},
      {"commit without boot nonce", rs::CommitUpdate{}, Kind::StaleBoot, true},
      {"manifest in the command domain", manifest(admin), Kind::InvalidDomain},
      {"empty chunk", rs::ArtifactChunk{.chunk_blake3 = common::Blake3::hash({})}, Kind::InvalidArtifactBounds},
  };
  for (auto& c : cases) {
    auto record = command(host, admin, c.payload);
    if (c.drop_nonce) record.boot_nonce.reset();
    auto encoded = rs::ManagementMessage::encode(record);
    if (c.expected) {
      EXPECT_EQ(error_of(encoded), *c.expected) << c.name;
    } else {
      ASSERT_TRUE(encoded) << c.name << ": " << encoded.error().text();
      EXPECT_EQ(rs::ManagementMessage::decode(*encoded), record) << c.name;
    }
  }
}

TEST(ArtifactManifest, BoundsVersionsAndDomainBinding) {
  Parties p;
  auto host = id(p.host), admin = id(p.admin_transport), signer = id(p.admin_signer);
  struct Case {
    const char* name;
    void (*edit)(rs::ArtifactManifest&);
    std::optional<Kind> expected;
  };
  Case cases[] = {
      {"one full chunk", [](auto& m) { m.compressed_size = 49'152, m.total_chunks = 1; }, std::nullopt},
      {"one byte more needs two", [](auto& m) { m.compressed_size = 49'153, m.total_chunks = 2; }, std::nullopt},
      {"one byte more in one chunk", [](auto& m) { m.compressed_size = 49'153, m.total_chunks = 1; },
       Kind::InvalidArtifactBounds},
      {"no chunks", [](auto& m) { m.total_chunks = 0; }, Kind::InvalidArtifactBounds},
      {"compressed 0", [](auto& m) { m.compressed_size = 0, m.total_chunks = 0; }, Kind::InvalidArtifactBounds},
      {"compressed at the bound", [](auto& m) { m.compressed_size = 268'435'456, m.total_chunks = 5'462; },
       std::nullopt},
      {"compressed over the bound", [](auto& m) { m.compressed_size = 268'435'457, m.total_chunks = 5'462; },
       Kind::InvalidArtifactBounds},
      {"uncompressed 0", [](auto& m) { m.uncompressed_size = 0; }, Kind::InvalidArtifactBounds},
      {"uncompressed over the bound", [](auto& m) { m.uncompressed_size = 268'435'457; }, Kind::InvalidArtifactBounds},
      {"chunk size 65,536 with its count", [](auto& m) { m.chunk_size = 65'536, m.total_chunks = 2; },
       Kind::InvalidArtifactBounds},
      {"chunk size 0", [](auto& m) { m.chunk_size = 0; }, Kind::InvalidArtifactBounds},
      {"count overflow", [](auto& m) { m.compressed_size = ~std::uint64_t{0}, m.chunk_size = 1; },
       Kind::InvalidArtifactBounds},
      {"1.2.3 over 1.2.3", [](auto& m) { m.desired_version = {1, 2, 3}, m.expected_version = {1, 2, 3}; },
       Kind::InvalidReleaseVersion},
      {"2.0.0 over 10.0.0", [](auto& m) { m.desired_version = {2, 0, 0}, m.expected_version = {10, 0, 0}; },
       Kind::InvalidReleaseVersion},
      {"1.3.0 over 1.2.9", [](auto& m) { m.desired_version = {1, 3, 0}, m.expected_version = {1, 2, 9}; },
       std::nullopt},
      {"platform wire 3", [](auto& m) { m.platform = 2; }, Kind::InvalidPayload},
  };
  for (const auto& c : cases) {
    auto m = manifest(signer);
    c.edit(m);
    auto signed_manifest = rs::SignedManagementMessage::sign(manifest_record(host, admin, m), *p.admin_signer);
    if (c.expected) {
      EXPECT_EQ(error_of(signed_manifest), *c.expected) << c.name;
    } else {
      EXPECT_TRUE(signed_manifest) << c.name << ": " << signed_manifest.error().text();
    }
  }

  auto m = manifest(signer);
  auto record = manifest_record(host, admin, m);
  auto edited = [&](auto edit) {
    auto r = record;
    edit(r);
    return rs::SignedManagementMessage::sign(r, *p.admin_signer);
  };
  EXPECT_EQ(error_of(edited([](auto& r) { r.request_id = b32(0x99); })), Kind::InvalidPayload);
  EXPECT_EQ(error_of(edited([](auto& r) { r.request_sequence = 1; })), Kind::InvalidPayload);
  EXPECT_EQ(error_of(edited([](auto& r) { r.boot_nonce.reset(); })), Kind::InvalidPayload);
  // Signed by a key other than its admin signing identity.
  EXPECT_EQ(error_of(rs::SignedManagementMessage::sign(record, *p.admin_transport)), Kind::UnauthorizedSigner);
}

TEST(BeginUpdate, ManifestBoundToTheEnclosingMessage) {
  Parties p;
  auto host = id(p.host), admin = id(p.admin_transport), signer = id(p.admin_signer);
  auto sign_manifest = [&](const rs::ManagementRecord& r) {
    auto s = rs::SignedManagementMessage::sign(r, *p.admin_signer);
    EXPECT_TRUE(s) << s.error().text();
    return s->frame;
  };
  auto begin = [&](Bytes manifest_frame) {
    return rs::SignedManagementMessage::sign(command(host, admin, rs::BeginUpdate{std::move(manifest_frame)}),
                                             *p.admin_transport);
  };
  auto good = sign_manifest(manifest_record(host, admin, manifest(signer)));
  EXPECT_TRUE(begin(good));
  EXPECT_EQ(error_of(begin(sign_manifest(manifest_record(id(p.other), admin, manifest(signer))))), Kind::WrongTarget);
  EXPECT_EQ(error_of(begin(sign_manifest(manifest_record(host, id(p.other), manifest(signer))))), Kind::WrongTarget);
  // A command in place of a manifest (signed by its own transport key, so it decodes).
  auto command_frame = rs::SignedManagementMessage::sign(command(host, signer, rs::InfoRequest{}), *p.admin_signer);
  ASSERT_TRUE(command_frame);
  EXPECT_EQ(error_of(begin(command_frame->frame)), Kind::InvalidDomain);
  // A broken manifest signature.
  Bytes broken = good;
  broken[broken.size() - 1] ^= 0x80;  // the last byte of the signature vector
  EXPECT_EQ(error_of(begin(broken)), Kind::InvalidSignature);
  EXPECT_EQ(error_of(begin(padded(good, 4'097))), Kind::Oversized);
  // A command frame whose own BeginUpdate holds a manifest: refused without going deeper.
  auto nested = rs::SignedManagementMessage::sign(command(host, signer, rs::BeginUpdate{good}), *p.admin_signer);
  EXPECT_EQ(error_of(nested), Kind::WrongTarget);  // the manifest names `admin`, not `signer`, as transport
  auto inner = rs::SignedManagementMessage::sign(command(host, admin, rs::BeginUpdate{good}), *p.admin_transport);
  ASSERT_TRUE(inner);
  EXPECT_EQ(error_of(begin(inner->frame)), Kind::InvalidDomain);
}

TEST(ArtifactChunk, DataBoundsAndDigest) {
  Parties p;
  auto host = id(p.host), admin = id(p.admin_transport);
  auto chunk_record = [&](Bytes data) {
    auto digest = common::Blake3::hash(data);
    return command(host, admin, rs::ArtifactChunk{.transfer_id = b32(1), .manifest_digest = b32(2),
                                                  .data = std::move(data), .chunk_blake3 = digest});
  };
  EXPECT_TRUE(rs::ManagementMessage::encode(chunk_record(Bytes(49'152, 7))));
  EXPECT_EQ(error_of(rs::ManagementMessage::encode(chunk_record(Bytes(49'153, 7)))), Kind::InvalidArtifactBounds);

  auto good = rs::SignedManagementMessage::sign(chunk_record(Bytes(1'000, 9)), *p.admin_transport);
  ASSERT_TRUE(good);
  Bytes flipped = good->frame;
  flipped[find(flipped, Bytes(1'000, 9)) + 500] ^= 0x10;
  EXPECT_EQ(error_of(vm::decode_signed(flipped)), Kind::InvalidArtifactBounds);
}

TEST(CheckChunk, AgainstTheManifest) {
  auto m = manifest(b32(1));  // 100,000 bytes: 49,152 + 49,152 + 1,696
  Bytes full(49'152, 1), last(1'696, 2);
  auto digest = [](const Bytes& b) { return common::Blake3::hash(b); };
  auto check = [&](std::uint32_t sequence, std::uint64_t offset, const Bytes& data, rs::Bytes32 hash) {
    return rs::manifest::check_chunk(m, sequence, offset, data, hash);
  };
  EXPECT_TRUE(check(0, 0, full, digest(full)));
  EXPECT_TRUE(check(1, 49'152, full, digest(full)));
  EXPECT_TRUE(check(2, 98'304, last, digest(last)));
  EXPECT_EQ(error_of(check(3, 147'456, last, digest(last))), Kind::InvalidArtifactBounds);  // past the count
  EXPECT_EQ(error_of(check(1, 49'151, full, digest(full))), Kind::InvalidArtifactBounds);   // offset off
  EXPECT_EQ(error_of(check(2, 98'304, full, digest(full))), Kind::InvalidArtifactBounds);   // too long
  EXPECT_EQ(error_of(check(0, 0, last, digest(last))), Kind::InvalidArtifactBounds);        // too short
  EXPECT_EQ(error_of(check(0, 0, full, digest(last))), Kind::InvalidArtifactBounds);        // digest
  EXPECT_EQ(error_of(rs::manifest::check_chunk(m, 0, 0, full, std::span(digest(full).data(), 31))),
            Kind::InvalidArtifactBounds);
}

TEST(CheckChunk, OnlyTheLastChunkMayBeShort) {
  rs::ArtifactManifest m;
  m.compressed_size = 10;
  m.chunk_size = 4;
  m.total_chunks = 3;
  auto check = [&](std::uint32_t sequence, std::uint64_t offset, std::size_t length) {
    Bytes data(length, static_cast<std::uint8_t>(sequence));
    return rs::manifest::check_chunk(m, sequence, offset, data, common::Blake3::hash(data));
  };
  EXPECT_TRUE(check(0, 0, 4));
  EXPECT_TRUE(check(2, 8, 2));
  EXPECT_EQ(error_of(check(2, 8, 4)), Kind::InvalidArtifactBounds);
  EXPECT_EQ(error_of(check(2, 8, 1)), Kind::InvalidArtifactBounds);
  EXPECT_EQ(error_of(check(3, 12, 0)), Kind::InvalidArtifactBounds);
  EXPECT_EQ(error_of(check(1, 8, 4)), Kind::InvalidArtifactBounds);
}

TEST(IdentityFromBytes, LengthThenCurvePoint) {
  auto [key, identity] = relay_lib::crypto::asymmetric::generate_signing_key();
  auto raw = identity.bytes();
  auto read = rs::management::identity_from_bytes(raw);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text(), identity.text());
  EXPECT_EQ(error_of(rs::management::identity_from_bytes(std::span(raw).first(31))), Kind::Malformed);
  Bytes longer(raw.begin(), raw.end());
  longer.push_back(0);
  EXPECT_EQ(error_of(rs::management::identity_from_bytes(longer)), Kind::Malformed);
  // 32 bytes that are no point of the curve.
  std::optional<Bytes> off_curve;
  for (int y = 2; y < 256 && !off_curve; ++y) {
    Bytes candidate(32, 0);
    candidate[0] = static_cast<std::uint8_t>(y);
    if (!relay_lib::crypto::asymmetric::verifying_key_from_bytes(candidate)) off_curve = candidate;
  }
  ASSERT_TRUE(off_curve);
  EXPECT_EQ(error_of(rs::management::identity_from_bytes(*off_curve)), Kind::InvalidIdentity);
}

TEST(ReleaseVersion, Parse) {
  EXPECT_EQ(rs::ReleaseVersion::parse("0.0.0"), (rs::ReleaseVersion{0, 0, 0}));
  EXPECT_EQ(rs::ReleaseVersion::parse("0.2.31"), (rs::ReleaseVersion{0, 2, 31}));
  EXPECT_EQ(rs::ReleaseVersion::parse("4294967295.0.10"), (rs::ReleaseVersion{4294967295u, 0, 10}));
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.03", "+1.2.3", "-1.2.3", "1.2.3 ", " 1.2.3", "1..3",
                          "1.2.", "4294967296.0.0", "1.2.x", "1.2.3\n", "1.2.3-rc1", "1.2.3+build", "1"}) {
    EXPECT_EQ(error_of(rs::ReleaseVersion::parse(bad)), Kind::InvalidReleaseVersion) << '"' << bad << '"';
  }
  EXPECT_LT((rs::ReleaseVersion{2, 0, 0}), (rs::ReleaseVersion{10, 0, 0}));
}

TEST(SignedManagementMessage, DecodesOnManyThreadsAtOnce) {
  Parties p;
  auto good = rs::SignedManagementMessage::sign(command(id(p.host), id(p.admin_transport), rs::InfoRequest{}),
                                                *p.admin_transport);
  ASSERT_TRUE(good);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) ok += vm::decode_signed(good->frame).has_value();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 200);
}

}  // namespace schema_vpn_management_test
