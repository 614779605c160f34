/*
 * Converts between typed pairing messages and their flat-table frames, and derives the digest and
 * code that both devices compare. Decoding goes through decode_frame, the version and kind checks
 * and read_message, then encodes the result again and compares it with what arrived. Encoding
 * collects offsets into one builder in a Fields value and hands both to finish, which the
 * transcript uses too. The kind and state numbers are written out separately for reading and
 * writing, so a change to one side needs the same change on the other. Encoded copies can hold the
 * invitation secret, which is why wipes sit next to the copying steps.
 */
#include "mesh_vpn/pairing/frame.h"

#include <openssl/mem.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/blake3.h"
#include "common/random.h"
#include "common/result.h"
#include "flatbuf/verifier.h"
#include "mesh_vpn/config/app_config.h"
#include "mesh_vpn/pairing/pairing.h"
#include "pairing_frame_generated.h"
#include "pairing_frame_tables.h"
#include "relay_lib/schema/display_name.h"

namespace mesh_vpn::pairing {
namespace {

namespace verifier = flatbuf::verifier;
namespace table_reader = flatbuf::table_reader;
using Frame = generated::tables::PairingFrame;
using Offset = flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>>;
using Text = flatbuffers::Offset<flatbuffers::String>;

// The limit for incoming frames. Builders take the same number merely as their starting capacity
// and can grow past it.
constexpr std::size_t kMaxFrame = 2'048;
// Written into transcripts as well as messages, so changing it also changes every digest and
// verification code.
constexpr std::uint16_t kVersion = 2;
// The root is the only table a frame may hold, hence a table limit of one.
const verifier::FrameFormat kFormat{
    .identifier = "VLPA", .max_length = kMaxFrame, .options = {.max_depth = 2, .max_tables = 1, .max_apparent_size = kMaxFrame}};

// The bare unexpected converts to whichever Result the caller returns, so readers with different
// value types can share it.
std::unexpected<VpnError> fail(const char* text) { return std::unexpected(VpnError::protocol(text)); }

// The fixed-length byte fields: present, of their length, and not all zero (`zero_text`).
template <std::size_t N>
common::Result<std::array<std::uint8_t, N>, VpnError> fixed(std::optional<std::span<const std::uint8_t>> field,
                                                           const char* zero_text) {
  // The size must be settled before the copy below, because the output array has room for exactly
  // N bytes. For N = 16, a 15-byte field fails here, while 16 zero bytes fail on the next line
  // with the caller's text.
  if (!field || field->size() != N) return fail("invalid pairing field length");
  if (!nonzero(*field)) return fail(zero_text);
  std::array<std::uint8_t, N> out;
  std::ranges::copy(*field, out.begin());
  return out;
}
auto identifier(std::optional<std::span<const std::uint8_t>> field) { return fixed<16>(field, "pairing identifier is empty"); }
// Nonces and digests come through here, so an all-zero one is also reported as an empty
// identifier.
auto value32(std::optional<std::span<const std::uint8_t>> field) { return fixed<32>(field, "pairing identifier is empty"); }

// Returns an owned copy, so the message does not depend on the frame's buffer staying alive.
common::Result<std::string, VpnError> identity(std::optional<std::string_view> field) {
  if (!field) return fail("missing pairing identity");
  if (auto ok = check_identity(*field); !ok) return std::unexpected(ok.error());
  return std::string(*field);
}

common::Result<std::string, VpnError> device_name(std::optional<std::string_view> field) {
  if (!field) return fail("missing pairing device name");
  if (!relay_lib::schema::validate_display_name(*field)) return fail("invalid pairing device name");
  return std::string(*field);
}

// The code stays text because its leading zeros count: "00000042" passes and "42" does not. The
// length and digit tests are explicit, so no sign, space or non-ASCII digit gets through.
common::Result<std::string, VpnError> code(std::optional<std::string_view> field) {
  if (!field || field->size() != 8 || !std::ranges::all_of(*field, [](char c) { return c >= '0' && c <= '9'; }))
    return fail("invalid verification code");
  return std::string(*field);
}

// Reads the variant's fields in its checking order; `TRY` ends the read at the first failure.
#define TRY(target, expr)                                \
  do {                                                   \
    auto tried_ = (expr);                                \
    if (!tried_) return std::unexpected(tried_.error()); \
    target = std::move(*tried_);                         \
  } while (false)

// Reads the kind 7 frames, where the state selects the variant. Within a state the order of the
// reads decides which error a frame with several bad fields reports; in state 3, for example, a
// bad code is reported before a bad invitation identifier.
common::Result<PairingMessage, VpnError> read_status(const Frame& f) {
  std::uint8_t state = f.state();
  switch (state) {
    case 1: return StatusIdle{};
    case 2: {
      StatusInviting m;
      TRY(m.invitation_id, identifier(f.invitation_id()));
      // The remaining time is taken as it stands; no value of it is refused, zero included.
      m.remaining_millis = f.remaining_millis();
      return m;
    }
    case 3: {
      StatusComparing m;
      TRY(m.code, code(f.code()));
      TRY(m.invitation_id, identifier(f.invitation_id()));
      TRY(m.pair_id, identifier(f.pair_id()));
      TRY(m.client_identity, identity(f.client_identity()));
      TRY(m.client_name, device_name(f.client_name()));
      TRY(m.digest, value32(f.digest()));
      m.host_approved = f.host_approved();
      m.client_approved = f.client_approved();
      m.remaining_millis = f.remaining_millis();
      return m;
    }
    case 4: {
      StatusPaired m;
      // The host name is optional: an absent one leaves the member empty, while a present one must
      // satisfy the Home display-name rule, whose own error is passed on unchanged.
      if (auto name = f.host_name()) {
        if (auto ok = config::validate_home_display_name(*name); !ok) return std::unexpected(ok.error());
        m.host_name = std::string(*name);
      }
      TRY(m.pair_id, identifier(f.pair_id()));
      TRY(m.client_identity, identity(f.client_identity()));
      return m;
    }
    case 5: return StatusRejected{};
    case 6: return StatusExpired{};
    case 7: {
      if (f.failure() > 6) return fail("invalid pairing failure");
      return StatusFailed{.failure = f.failure()};
    }
    default: return fail("invalid pairing state");
  }
}

// Picks the variant by kind and reads just the fields that variant owns. Extra fields are not
// noticed here; process_frame finds them by comparing with the re-encoded frame.
common::Result<PairingMessage, VpnError> read_message(const Frame& f) {
  switch (f.kind()) {
    // Invitation and Begin start with the same three fields, so they share the reads and part at
    // the kind test below.
    case 1:
    case 2: {
      std::string host;
      Id16 invitation;
      Bytes32 secret;
      TRY(host, identity(f.host_identity()));
      TRY(invitation, identifier(f.invitation_id()));
      TRY(secret, fixed<32>(f.secret(), "invalid pairing secret"));
      // From here the secret lives in a type that wipes itself, so the plain array can be cleared
      // at once. The destructor of this copy also runs when the nonce or the name read below
      // fails.
      PairingSecret kept(secret);
      common::random::wipe(secret);
      if (f.kind() == 1) {
        return Invitation{.host_identity = std::move(host), .invitation_id = invitation, .secret = kept,
                          .remaining_millis = f.remaining_millis()};
      }
      Begin m{.host_identity = std::move(host), .invitation_id = invitation, .secret = kept, .client_nonce = {}, .client_name = {}};
      TRY(m.client_nonce, value32(f.client_nonce()));
      TRY(m.client_name, device_name(f.client_name()));
      return m;
    }
    case 3: {
      Challenge m;
      TRY(m.invitation_id, identifier(f.invitation_id()));
      TRY(m.pair_id, identifier(f.pair_id()));
      TRY(m.host_nonce, value32(f.host_nonce()));
      TRY(m.digest, value32(f.digest()));
      m.remaining_millis = f.remaining_millis();
      return m;
    }
    case 4: {
      Approve m;
      TRY(m.pair_id, identifier(f.pair_id()));
      TRY(m.digest, value32(f.digest()));
      return m;
    }
    case 5: {
      Reject m;
      TRY(m.pair_id, identifier(f.pair_id()));
      return m;
    }
    case 6: {
      Cancel m;
      TRY(m.invitation_id, identifier(f.invitation_id()));
      return m;
    }
    case 7: return read_status(f);
    // process_frame has already refused kinds outside 1 to 7, so for its calls this only closes
    // the switch.
    default: return fail("invalid pairing kind");
  }
}

#undef TRY

// Two frames carry the same fields: scalars by value (absent equals the default), vectors and
// strings by presence and content.
bool same_fields(const table_reader::Table& a, const table_reader::Table& b) {
  // Tells the comparison how to read a slot. The type has to match the field's stored width, or
  // the read would take in too few or too many bytes.
  enum class Type { U8, U16, U64, Bytes, String };
  struct Slot {
    std::uint16_t slot;
    Type type;
  };
  // A field without a row here is not compared, so it could be set in a frame whose variant does
  // not use it and still be accepted. A new schema field needs a row and a higher count in the
  // assertion below.
  static constexpr Slot kSlots[] = {
      {Frame::kVersion, Type::U16},        {Frame::kKind, Type::U8},
      {Frame::kState, Type::U8},           {Frame::kInvitationId, Type::Bytes},
      {Frame::kPairId, Type::Bytes},       {Frame::kSecret, Type::Bytes},
      {Frame::kClientNonce, Type::Bytes},  {Frame::kHostNonce, Type::Bytes},
      {Frame::kDigest, Type::Bytes},       {Frame::kHostIdentity, Type::String},
      {Frame::kClientIdentity, Type::String}, {Frame::kCode, Type::String},
      {Frame::kHostApproved, Type::U8},    {Frame::kClientApproved, Type::U8},
      {Frame::kRemainingMillis, Type::U64}, {Frame::kClientName, Type::String},
      {Frame::kFailure, Type::U8},         {Frame::kHostName, Type::String},
  };
  static_assert(std::size(kSlots) == 18);
  // Presence is compared first, so an empty field differs from an absent one. When both are
  // absent, the test of x ends the expression before either optional is dereferenced.
  auto same_bytes = [](auto x, auto y) { return x.has_value() == y.has_value() && (!x || std::ranges::equal(*x, *y)); };
  return std::ranges::all_of(kSlots, [&](const Slot& s) {
    switch (s.type) {
      case Type::U8: return a.scalar<std::uint8_t>(s.slot) == b.scalar<std::uint8_t>(s.slot);
      case Type::U16: return a.scalar<std::uint16_t>(s.slot) == b.scalar<std::uint16_t>(s.slot);
      case Type::U64: return a.scalar<std::uint64_t>(s.slot) == b.scalar<std::uint64_t>(s.slot);
      case Type::Bytes: return same_bytes(a.bytes(s.slot), b.bytes(s.slot));
      case Type::String: return same_bytes(a.string(s.slot), b.string(s.slot));
    }
    // Reached only by a type value outside the enum; it counts as a difference.
    return false;
  });
}

// The fields of one frame before the table is written; absent offsets stay 0.
struct Fields {
  // State stays 0 for every kind but 7, and failure stays 0 for every state but 7. This is what
  // makes a stray value in a received frame differ from its canonical form.
  std::uint8_t kind = 0, state = 0, failure = 0;
  // Offsets are positions inside the builder that produced them and mean nothing to another
  // builder.
  Offset invitation_id, pair_id, secret, client_nonce, host_nonce, digest;
  Text host_identity, client_identity, code, client_name, host_name;
  bool host_approved = false, client_approved = false;
  std::uint64_t remaining_millis = 0;
};

// The finished frame, copied out; the builder's copy is wiped, as it may hold a secret.
std::vector<std::uint8_t> finish(flatbuffers::FlatBufferBuilder& fbb, const Fields& f) {
  // The generated writer adds the fields in its own order: the 64-bit scalar, the offsets by
  // descending slot, then the 16-bit and 8-bit scalars.
  auto root = generated::CreatePairingFrame(fbb, kVersion, f.kind, f.state, f.invitation_id, f.pair_id, f.secret,
                                            f.client_nonce, f.host_nonce, f.digest, f.host_identity, f.client_identity, f.code,
                                            f.host_approved, f.client_approved, f.remaining_millis, f.client_name, f.failure,
                                            f.host_name);
  // Finishing adds the root offset and the identifier that decode_frame demands; the buffer
  // pointer and size below may be read only after it.
  fbb.Finish(root, "VLPA");
  std::span<std::uint8_t> bytes(fbb.GetBufferPointer(), fbb.GetSize());
  std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
  common::random::wipe(bytes);
  return out;
}

// Even empty input yields a present field, so a field that should be absent must keep its zero
// offset instead of passing through here or through str.
Offset vec(flatbuffers::FlatBufferBuilder& fbb, std::span<const std::uint8_t> bytes) { return fbb.CreateVector(bytes.data(), bytes.size()); }
Text str(flatbuffers::FlatBufferBuilder& fbb, std::string_view text) { return fbb.CreateString(text.data(), text.size()); }

}  // namespace

// Copies are independent, and each one wipes its own bytes when it ends.
PairingSecret::~PairingSecret() { common::random::wipe(bytes_); }

// Looks at all 32 bytes wherever the first difference lies, so the time taken does not reveal it.
// The defaulted comparisons of Invitation and Begin use this for their secret member.
bool operator==(const PairingSecret& a, const PairingSecret& b) {
  return CRYPTO_memcmp(a.bytes_.data(), b.bytes_.data(), a.bytes_.size()) == 0;
}

// Keeps the verdict of check_identity_text and drops the parsed key, for callers that carry the
// identity as text.
common::Result<void, VpnError> check_identity(std::string_view text) {
  if (auto key = check_identity_text(text); !key) return std::unexpected(key.error());
  return {};
}

// The returned table reads from the given bytes, so the caller must keep them alive and unchanged
// while using it.
common::Result<table_reader::Table, VpnError> decode_frame(std::span<const std::uint8_t> bytes) {
  // Eight bytes are the root offset and the file identifier, four each, that open a FlatBuffers
  // buffer of this form.
  if (bytes.size() < 8) return fail("invalid pairing frame");
  auto root = verifier::check_frame(bytes, kFormat, Frame::kDescriptor);
  if (root) return table_reader::Table(bytes, *root);
  // Only structural damage gets its own text; the verifier's other refusals share the general one.
  if (root.error().kind == verifier::FrameError::Kind::Malformed) return fail("malformed pairing frame");
  return fail("invalid pairing frame");
}

common::Result<PairingMessage, VpnError> process_frame(std::span<const std::uint8_t> bytes) {
  auto root = decode_frame(bytes);
  if (!root) return std::unexpected(root.error());
  Frame frame(*root);
  // Checked before any other field, so a frame of another version is reported as such and not as a
  // bad field.
  if (frame.version() != kVersion) return fail("unsupported pairing version");
  // Kind 8, used for transcripts, is refused here, so a transcript frame cannot pass as a message.
  if (frame.kind() < 1 || frame.kind() > 7) return fail("invalid pairing kind");
  auto message = read_message(frame);
  if (!message) return message;
  // Only the canonical frame of the message is accepted: any field the variant does not use, or
  // a scalar other than the one its message writes, makes the frames differ.
  auto canonical = encode_frame(*message);
  if (!canonical) return std::unexpected(canonical.error());
  auto canonical_root = decode_frame(*canonical);
  // A Cancel frame that also carries a pair identifier reads without error, but its canonical
  // frame lacks that field, so the two differ. The comparison has to end before the wipe, as
  // canonical_root reads that buffer in place, and the returns come after the wipe so that neither
  // skips it.
  bool same = canonical_root && same_fields(*root, *canonical_root);
  common::random::wipe(*canonical);
  if (!canonical_root) return std::unexpected(canonical_root.error());
  if (!same) return fail("pairing frame contains unexpected fields");
  return message;
}

// FlatBuffers needs vectors and strings written before the table that refers to them is begun. The
// visitor therefore writes those first and keeps their offsets in Fields, and finish builds the
// table last.
common::Result<std::vector<std::uint8_t>, VpnError> encode_frame(const PairingMessage& message) {
  flatbuffers::FlatBufferBuilder fbb(kMaxFrame);
  Fields f;
  auto written = std::visit(
      [&](const auto& m) -> common::Result<void, VpnError> {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Invitation> || std::is_same_v<T, Begin>) {
          // Refuses a bad identity before the secret enters the builder.
          if (auto ok = check_identity(m.host_identity); !ok) return ok;
          f.invitation_id = vec(fbb, m.invitation_id);
          f.secret = vec(fbb, m.secret.bytes());
          f.host_identity = str(fbb, m.host_identity);
          if constexpr (std::is_same_v<T, Invitation>) {
            f.kind = 1;
            f.remaining_millis = m.remaining_millis;
          } else {
            // By now the secret is already in the builder, so a refused name relies on the wipe in
            // the failure branch below.
            if (auto ok = check_device_name(m.client_name); !ok) return ok;
            f.kind = 2;
            f.client_nonce = vec(fbb, m.client_nonce);
            f.client_name = str(fbb, m.client_name);
          }
        } else if constexpr (std::is_same_v<T, Challenge>) {
          f.kind = 3;
          f.invitation_id = vec(fbb, m.invitation_id);
          f.pair_id = vec(fbb, m.pair_id);
          f.host_nonce = vec(fbb, m.host_nonce);
          f.digest = vec(fbb, m.digest);
          f.remaining_millis = m.remaining_millis;
        } else if constexpr (std::is_same_v<T, Approve>) {
          f.kind = 4;
          f.pair_id = vec(fbb, m.pair_id);
          f.digest = vec(fbb, m.digest);
        } else if constexpr (std::is_same_v<T, Reject>) {
          f.kind = 5;
          f.pair_id = vec(fbb, m.pair_id);
        } else if constexpr (std::is_same_v<T, Cancel>) {
          f.kind = 6;
          f.invitation_id = vec(fbb, m.invitation_id);
        } else {
          f.kind = 7;
          if constexpr (std::is_same_v<T, StatusIdle>) {
            f.state = 1;
          } else if constexpr (std::is_same_v<T, StatusInviting>) {
            f.state = 2;
            f.invitation_id = vec(fbb, m.invitation_id);
            f.remaining_millis = m.remaining_millis;
          } else if constexpr (std::is_same_v<T, StatusComparing>) {
            if (auto ok = check_identity(m.client_identity); !ok) return ok;
            if (auto ok = check_device_name(m.client_name); !ok) return ok;
            f.state = 3;
            f.client_name = str(fbb, m.client_name);
            f.invitation_id = vec(fbb, m.invitation_id);
            f.pair_id = vec(fbb, m.pair_id);
            f.client_identity = str(fbb, m.client_identity);
            f.code = str(fbb, m.code);
            f.digest = vec(fbb, m.digest);
            f.host_approved = m.host_approved;
            f.client_approved = m.client_approved;
            f.remaining_millis = m.remaining_millis;
          } else if constexpr (std::is_same_v<T, StatusPaired>) {
            if (m.host_name) {
              if (auto ok = config::validate_home_display_name(*m.host_name); !ok) return ok;
            }
            if (auto ok = check_identity(m.client_identity); !ok) return ok;
            f.state = 4;
            // Without a name the offset stays 0 and no field is written, so the reader gets an
            // absent name and not an empty one.
            if (m.host_name) f.host_name = str(fbb, *m.host_name);
            f.pair_id = vec(fbb, m.pair_id);
            f.client_identity = str(fbb, m.client_identity);
          } else if constexpr (std::is_same_v<T, StatusRejected>) {
            f.state = 5;
          } else if constexpr (std::is_same_v<T, StatusExpired>) {
            f.state = 6;
          } else {
            // A new message type without a branch of its own stops the build here instead of being
            // sent as a failure.
            static_assert(std::is_same_v<T, StatusFailed>);
            f.state = 7;
            f.failure = m.failure;
          }
        }
        return {};
      },
      message);
  // The builder is not finished on this path, so its current pointer is used rather than the
  // finished-buffer one. The size is 0 when the check failed before anything was written, and then
  // there is nothing to wipe.
  if (!written) {
    // A secret may already sit in the builder.
    if (fbb.GetSize() > 0) common::random::wipe(std::span(fbb.GetCurrentBufferPointer(), fbb.GetSize()));
    return std::unexpected(written.error());
  }
  return finish(fbb, f);
}

std::string verification_code(const Bytes32& digest) {
  // Each byte is widened before its shift; a byte of 128 or more moved up by 24 bits would not fit
  // a signed 32-bit int.
  std::uint32_t head = std::uint32_t{digest[0]} << 24 | std::uint32_t{digest[1]} << 16 | std::uint32_t{digest[2]} << 8 | digest[3];
  // A digest starting 12 34 56 78 in hex gives 305,419,896, the remainder is 5,419,896 and the
  // code is "05419896".
  return fmt::format("{:08}", head % 100'000'000);
}

// Both ends must supply identical values: a difference in any name, identity, identifier or nonce
// changes the frame and with it the digest. The secret pointer must not be null, since it is
// dereferenced without a test.
common::Result<TranscriptCode, VpnError> transcript_code(const TranscriptInput& in) {
  if (auto ok = check_identity(in.client_identity); !ok) return std::unexpected(ok.error());
  if (auto ok = check_device_name(in.client_name); !ok) return std::unexpected(ok.error());
  flatbuffers::FlatBufferBuilder fbb(kMaxFrame);
  Fields f;
  f.kind = static_cast<std::uint8_t>(PairingKind::Transcript);
  // The digest covers the frame's bytes, and the builder lays out strings and vectors in the order
  // they are created. Reordering these calls would change the digest and break agreement with a
  // peer that keeps the old order.
  f.host_identity = str(fbb, in.host_identity);
  f.client_identity = str(fbb, in.client_identity);
  f.client_name = str(fbb, in.client_name);
  f.invitation_id = vec(fbb, in.invitation_id);
  f.pair_id = vec(fbb, in.pair_id);
  f.client_nonce = vec(fbb, in.client_nonce);
  f.host_nonce = vec(fbb, in.host_nonce);
  auto frame = finish(fbb, f);
  // The secret enters as the hash key and is not a field of the frame, so the digest cannot be
  // recomputed from the frame alone.
  TranscriptCode out{.digest = common::Blake3::keyed_hash(in.secret->bytes(), frame), .code = {}};
  // process_frame refuses an all-zero digest in the messages that carry one, so such a result is
  // refused here as well.
  if (!nonzero(out.digest)) return fail("pairing identifier is empty");
  out.code = verification_code(out.digest);
  return out;
}

// The identity is checked inside encode_frame, whose error is returned as it is.
common::Result<std::string, VpnError> invitation_text(std::string_view host_identity, const Id16& invitation_id,
                                                     const PairingSecret& secret, std::uint64_t remaining_millis) {
  auto frame = encode_frame(Invitation{.host_identity = std::string(host_identity),
                                       .invitation_id = invitation_id,
                                       .secret = secret,
                                       .remaining_millis = remaining_millis});
  if (!frame) return std::unexpected(frame.error());
  auto text = common::base64::encode(*frame, common::base64::kUrlSafeNoPad);
  // Clears the binary frame once the text exists; the returned text still carries the secret and
  // is the caller's to protect.
  common::random::wipe(*frame);
  return text;
}

}  // namespace mesh_vpn::pairing
