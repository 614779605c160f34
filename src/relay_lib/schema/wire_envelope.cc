#include "relay_lib/schema/wire_envelope.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/kind_table.h"
#include "common/result.h"
#include "relay_envelope_tables.h"
#include "relay_lib/crypto/asymmetric/kept_identity.h"
#include "relay_lib/pow/hashing.h"

namespace relay_lib::schema::wire_envelope {

namespace kind_table = common::kind_table;
namespace table_reader = flatbuf::table_reader;
namespace {

namespace asymmetric = crypto::asymmetric;
using Kind = SessionEnvelopeError::Kind;
using Bytes = std::span<const std::uint8_t>;
using EnvelopeTable = generated::tables::Envelope;
using ProofTable = generated::tables::SessionProof;

constexpr std::size_t kIdentityTextLength = 43;
constexpr std::size_t kMinProofs = 2, kMaxProofs = 13;
constexpr std::uint64_t kBuilderLimit = std::uint64_t{1} << 31;

std::unexpected<SessionEnvelopeError> error(Kind kind) { return std::unexpected(SessionEnvelopeError{.kind = kind}); }
std::unexpected<SessionEnvelopeError> too_large(Kind kind, std::uint64_t actual, std::uint64_t limit) {
  return std::unexpected(SessionEnvelopeError{.kind = kind, .actual = actual, .limit = limit});
}
std::unexpected<SessionEnvelopeError> with_number(Kind kind, std::uint64_t number) {
  return std::unexpected(SessionEnvelopeError{.kind = kind, .number = number});
}
std::unexpected<SessionEnvelopeError> with_text(Kind kind, std::string text) {
  return std::unexpected(SessionEnvelopeError{.kind = kind, .detail = std::move(text)});
}

bool equal_bytes(Bytes a, Bytes b) { return std::ranges::equal(a, b); }

// The envelope checks shared by `decode` and `check_signing`: size, then verification.
common::Result<EnvelopeTable, SessionEnvelopeError> verify_session_envelope(Bytes bytes) {
  if (bytes.size() > kReceiveLimit) return too_large(Kind::EnvelopeTooLarge, bytes.size(), kReceiveLimit);
  auto root = run_verifier(kSessionOptions, bytes);
  if (!root) return with_text(Kind::MalformedEnvelope, root.error().text());
  return EnvelopeTable(table_reader::Table(bytes, *root));
}

// The size rules of the block bytes, then the session block verifier.
common::Result<block::View, SessionEnvelopeError> verify_session_block(std::optional<Bytes> data) {
  if (!data || data->empty()) return error(Kind::MissingBlock);
  if (data->size() > kBlockLimit) return too_large(Kind::BlockTooLarge, data->size(), kBlockLimit);
  auto view = block::run_verifier(block::kSessionBlockOptions, *data);
  if (!view) return with_text(Kind::MalformedBlock, view.error().text());
  return *view;
}

common::Result<void, SessionEnvelopeError> check_block_owner(std::string_view owner, const block::View& view) {
  auto author = view.pub_key();
  if (!author || author->size() != kIdentityTextLength || *author != owner) return error(Kind::OwnerMismatch);
  return {};
}

bool has_legacy_fields(const EnvelopeTable& t) {
  return t.sig() || t.cmd() != 0 || t.csig() || t.cpub() || t.ttl() != 0 || t.circuit_proof();
}

common::Result<void, SessionEnvelopeError> check_recipient_fields(const std::optional<std::string_view>& target,
                                                                  const std::optional<Bytes>& hop) {
  bool ok = hop ? !hop->empty() && !target : target && !target->empty();
  if (!ok) return error(Kind::InvalidRecipientStage);
  return {};
}

}  // namespace

common::Result<std::size_t, flatbuf::verifier::Failure> run_verifier(const flatbuf::verifier::Options& options, std::span<const std::uint8_t> bytes) {
  return flatbuf::verifier::verify_root(bytes, EnvelopeTable::kDescriptor, options);
}

namespace {

constexpr kind_table::Entry<Kind> kErrorKinds[] = {
    {Kind::EnvelopeTooLarge, "EnvelopeTooLarge", "Session envelope exceeds the receive limit: "},
    {Kind::MalformedEnvelope, "MalformedEnvelope", "Malformed session envelope: "},
    {Kind::MissingOwner, "MissingOwner", "Session envelope owner is missing"},
    {Kind::InvalidOwner, "InvalidOwner", "Session envelope owner is invalid"},
    {Kind::MissingBlock, "MissingBlock", "Session envelope block is missing"},
    {Kind::BlockTooLarge, "BlockTooLarge", "Session envelope block exceeds the block limit: "},
    {Kind::MalformedBlock, "MalformedBlock", "Malformed session envelope block: "},
    {Kind::OwnerMismatch, "OwnerMismatch", "Session envelope owner does not match the block author"},
    {Kind::InvalidOriginalRoute, "InvalidOriginalRoute", "Session envelope block must contain exactly one original route"},
    {Kind::EmptyOriginalRoute, "EmptyOriginalRoute", "Session envelope original route is empty"},
    {Kind::InvalidProofCount, "InvalidProofCount", "Session envelope has an invalid proof count: "},
    {Kind::InvalidSessionIdLength, "InvalidSessionIdLength", "Session envelope proof has an invalid session ID length: "},
    {Kind::InvalidTagLength, "InvalidTagLength", "Session envelope proof has an invalid tag length: "},
    {Kind::DuplicateSessionId, "DuplicateSessionId", "Session envelope contains a duplicate session ID"},
    {Kind::MissingEndpointProof, "MissingEndpointProof", "Session envelope endpoint proof is missing"},
    {Kind::LegacyAuthenticationFields, "LegacyAuthenticationFields", "Session envelope contains legacy authentication fields"},
    {Kind::InvalidRecipientStage, "InvalidRecipientStage",
     "Session envelope recipient fields are invalid for the recipient stage"},
    {Kind::FirstHopMismatch, "FirstHopMismatch", "Session envelope first hop does not match the immutable block route"},
    {Kind::SizeOverflow, "SizeOverflow", "Session envelope size calculation overflowed"},
};
static_assert(kind_table::complete(kErrorKinds, Kind::SizeOverflow));

}  // namespace

std::string SessionEnvelopeError::text() const {
  auto out = kind_table::text(kErrorKinds, kind);
  switch (kind) {
    case Kind::EnvelopeTooLarge:
    case Kind::BlockTooLarge: return out + fmt::format("{} > {}", actual, limit);
    case Kind::MalformedEnvelope:
    case Kind::MalformedBlock: return out + detail;
    case Kind::InvalidProofCount:
    case Kind::InvalidSessionIdLength:
    case Kind::InvalidTagLength: return out + std::to_string(number);
    default: return out;
  }
}

std::string SessionEnvelopeError::debug() const {
  auto name = kind_table::name(kErrorKinds, kind);
  switch (kind) {
    case Kind::EnvelopeTooLarge:
    case Kind::BlockTooLarge: return name + fmt::format(" {{ actual: {}, limit: {} }}", actual, limit);
    case Kind::MalformedEnvelope:
    case Kind::MalformedBlock: return kind_table::name_of_carrying(kErrorKinds, kind, kind_table::quoted(detail));
    case Kind::InvalidProofCount:
    case Kind::InvalidSessionIdLength:
    case Kind::InvalidTagLength: return kind_table::name_of_carrying(kErrorKinds, kind, std::to_string(number));
    default: return name;
  }
}

common::Result<void, SessionEnvelopeError> check_original_route(const block::View& view) {
  if (view.route_len() != 1) return error(Kind::InvalidOriginalRoute);
  auto entry = view.route_entry(0);
  if (!entry || entry->empty()) return error(Kind::EmptyOriginalRoute);
  return {};
}

namespace {

// The proof rules with the identifiers gathered into `ids` (room for the most proofs there may be);
// how many there are.
common::Result<std::size_t, SessionEnvelopeError> check_proofs_into(const table_reader::TableVector& proofs,
                                                                     std::span<SessionId, kMaxProofs> ids) {
  if (proofs.size() < kMinProofs || proofs.size() > kMaxProofs) return with_number(Kind::InvalidProofCount, proofs.size());
  std::size_t count = 0;
  for (std::size_t i = 0; i < proofs.size(); ++i) {
    ProofTable proof(proofs.at(i));
    auto id = proof.session_id();
    auto tag = proof.tag();
    if (id.size() != 32) return with_number(Kind::InvalidSessionIdLength, id.size());
    if (tag.size() != 32) return with_number(Kind::InvalidTagLength, tag.size());
    SessionId copy;
    std::ranges::copy(id, copy.begin());
    const auto seen = ids.first(count);
    if (std::ranges::find(seen, copy) != seen.end()) return error(Kind::DuplicateSessionId);
    ids[count++] = copy;
  }
  return count;
}

}  // namespace

common::Result<std::vector<SessionId>, SessionEnvelopeError> check_proofs(const table_reader::TableVector& proofs) {
  std::array<SessionId, kMaxProofs> ids;
  auto count = check_proofs_into(proofs, ids);
  if (!count) return std::unexpected(std::move(count.error()));
  return std::vector<SessionId>(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(*count));
}

namespace {

common::Result<block::View, SessionEnvelopeError> check_block_rules(std::string_view owner, const block::View& view) {
  if (auto ok = check_block_owner(owner, view); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_original_route(view); !ok) return std::unexpected(std::move(ok.error()));
  return view;
}

}  // namespace

common::Result<block::View, SessionEnvelopeError> check_session_block(std::string_view owner, Bytes bytes) {
  auto view = verify_session_block(bytes);
  if (!view) return std::unexpected(std::move(view.error()));
  return check_block_rules(owner, *view);
}

common::Result<block::View, SessionEnvelopeError> check_session_block(std::string_view owner, Bytes bytes,
                                                                      const block::SessionReading& reading) {
  if (bytes.empty()) return error(Kind::MissingBlock);
  if (bytes.size() > kBlockLimit) return too_large(Kind::BlockTooLarge, bytes.size(), kBlockLimit);
  return check_block_rules(owner, reading.view(bytes));
}

common::Result<std::optional<SessionEnvelope>, SessionEnvelopeError> decode(Bytes bytes) {
  return decode(bytes, BlockDigest::Computed);
}

common::Blake3::Digest block_digest_of(const SessionEnvelope& envelope) {
  return envelope.block_digest_computed ? envelope.block_digest : common::Blake3::hash(envelope.block_bytes);
}

common::Result<std::optional<SessionEnvelope>, SessionEnvelopeError> decode(Bytes bytes, BlockDigest digest) {
  auto env = verify_session_envelope(bytes);
  if (!env) return std::unexpected(std::move(env.error()));
  auto auth = env->session_authentication();
  if (!auth) return std::optional<SessionEnvelope>();
  if (has_legacy_fields(*env)) return error(Kind::LegacyAuthenticationFields);

  auto owner = env->pub_key();
  if (!owner || owner->empty()) return error(Kind::MissingOwner);
  if (owner->size() != kIdentityTextLength) return error(Kind::InvalidOwner);
  // Only the key's own text: a lenient reading of it is another owner text for the same key.
  const auto* kept = asymmetric::kept_verifying_key(*owner);
  if (!kept || !kept->canonical) return error(Kind::InvalidOwner);
  const asymmetric::IdentityKey key = kept->key;

  auto data = env->data();
  auto view = verify_session_block(data);
  if (!view) return std::unexpected(std::move(view.error()));
  if (auto ok = check_block_owner(*owner, *view); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_original_route(*view); !ok) return std::unexpected(std::move(ok.error()));

  auto target = env->target();
  auto hop = env->circuit_hop();
  if (auto ok = check_recipient_fields(target, hop); !ok) return std::unexpected(std::move(ok.error()));

  auto proofs = auth->proofs().raw();
  std::array<SessionId, kMaxProofs> ids;
  if (auto ok = check_proofs_into(proofs, ids); !ok) return std::unexpected(std::move(ok.error()));

  return SessionEnvelope{.owner = *owner,
                         .owner_key = key,
                         .block = *view,
                         .block_bytes = *data,
                         .block_digest = digest == BlockDigest::Computed ? common::Blake3::hash(*data) : common::Blake3::Digest{},
                         .block_digest_computed = digest == BlockDigest::Computed,
                         .session_authentication = auth->raw(),
                         .proofs = proofs,
                         .target = target,
                         .circuit_hop = hop};
}

common::Result<std::int64_t, SessionEnvelopeError> check_signing(Bytes bytes) {
  auto env = verify_session_envelope(bytes);
  if (!env) return std::unexpected(std::move(env.error()));
  if (!env->session_authentication()) return with_text(Kind::MalformedEnvelope, "session authentication is missing");
  auto view = verify_session_block(env->data());
  if (!view) return std::unexpected(std::move(view.error()));
  return view->timestamp();
}

common::Result<EndpointProof, SessionEnvelopeError> endpoint_proof(const SessionEnvelope& envelope) {
  if (envelope.proofs.size() == 0) return error(Kind::MissingEndpointProof);
  ProofTable proof(envelope.proofs.at(envelope.proofs.size() - 1));
  auto id = proof.session_id();
  auto tag = proof.tag();
  if (id.size() != 32) return with_number(Kind::InvalidSessionIdLength, id.size());
  if (tag.size() != 32) return with_number(Kind::InvalidTagLength, tag.size());
  EndpointProof out{};
  std::ranges::copy(id, out.session_id.begin());
  std::ranges::copy(tag, out.tag.begin());
  out.sequence = proof.sequence();
  return out;
}

common::Result<void, SessionEnvelopeError> check_recipient_stage(const SessionEnvelope& envelope, const RecipientStage& stage) {
  if (auto* target = std::get_if<TargetStage>(&stage)) {
    if (envelope.circuit_hop || !envelope.target || envelope.target->empty() || *envelope.target != target->identity)
      return error(Kind::InvalidRecipientStage);
    return {};
  }
  const auto& hop = std::get<HopStage>(stage);
  if (!envelope.circuit_hop || envelope.target) return error(Kind::InvalidRecipientStage);
  if (hop.index == 0) {
    auto entry = envelope.block.first_route_entry();
    if (!entry || !equal_bytes(*entry, *envelope.circuit_hop)) return error(Kind::FirstHopMismatch);
  }
  return {};
}

OwnedEnvelope EnvelopeView::to_owned() const {
  auto copy = [](Bytes b) { return std::vector<std::uint8_t>(b.begin(), b.end()); };
  auto copy_opt = [&](const std::optional<Bytes>& b) {
    return b ? std::optional<std::vector<std::uint8_t>>(copy(*b)) : std::nullopt;
  };
  auto text_opt = [](const std::optional<std::string_view>& s) {
    return s ? std::optional<std::string>(std::string(*s)) : std::nullopt;
  };
  return OwnedEnvelope{.has_ttl = has_ttl,
                       .ttl = ttl,
                       .pub_key = std::string(pub_key),
                       .sig = copy(sig),
                       .data = copy(data),
                       .target = text_opt(target),
                       .csig = copy_opt(csig),
                       .cpub = text_opt(cpub),
                       .circuit_hop = copy_opt(circuit_hop),
                       .circuit_proof = copy_opt(circuit_proof),
                       .has_cmd = has_cmd,
                       .cmd = cmd,
                       .pow_verdict = PowVerdict::NotEvaluated};
}

std::optional<common::Blake3::Digest> carried_block_digest(Bytes bytes) {
  if (bytes.size() > kReceiveLimit) return std::nullopt;
  auto root = run_verifier({}, bytes);
  if (!root) return std::nullopt;
  auto data = EnvelopeTable(table_reader::Table(bytes, *root)).data();
  if (!data || data->empty()) return std::nullopt;
  return common::Blake3::hash(*data);
}

common::Result<EnvelopeView, std::string> decode_block(Bytes bytes) {
  auto root = run_verifier({}, bytes);
  if (!root) return std::unexpected("FlatBuffer envelope error: " + root.error().text());
  EnvelopeTable t(table_reader::Table(bytes, *root));
  if (t.session_authentication())
    return std::unexpected(std::string("session-authenticated envelope requires session validation"));
  EnvelopeView v;
  v.ttl = t.ttl();
  v.has_ttl = v.ttl != 0;
  v.pub_key = t.pub_key().value_or("");
  v.sig = t.sig().value_or(Bytes());
  v.data = t.data().value_or(Bytes());
  v.target = t.target();
  v.csig = t.csig();
  v.cpub = t.cpub();
  v.circuit_hop = t.circuit_hop();
  v.circuit_proof = t.circuit_proof();
  v.cmd = t.cmd();
  v.has_cmd = v.cmd != 0;
  return v;
}

common::Result<ExpiringEnvelope, std::string> envelope_expiry(Bytes bytes) {
  auto view = decode_block(bytes);
  if (!view) return std::unexpected(std::move(view.error()));
  if (view->ttl < 0) return std::unexpected(std::string("negative envelope TTL"));
  std::optional<std::uint32_t> ttl;
  if (view->ttl > 0) ttl = static_cast<std::uint32_t>(view->ttl);
  return ExpiringEnvelope{*view, ttl};
}

common::Result<OwnedEnvelope, std::string> decode_owned_plain(Bytes bytes) {
  auto view = decode_block(bytes);
  if (!view) return std::unexpected("Serializer error: " + view.error());
  return view->to_owned();
}

common::Result<std::uint64_t, std::string> routed_size_bound(const block_record::BlockRecord& record) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  auto add = [](std::uint64_t& total, std::uint64_t more) {
    if (more > kMax - total) return false;
    total += more;
    return true;
  };
  std::size_t n = record.route.size();
  if (n == 0 || record.route.front().empty()) return std::unexpected(std::string("signed routed packet has no outer hop"));
  if (n >= 7) return std::unexpected(std::string("signed routed packet exceeds the route length limit"));

  const std::string block_overflow = "routed block size bound overflow";
  const std::string packet_overflow = "signed routed packet size bound overflow";
  std::uint64_t signature_len = record.signature ? record.signature->size() : 0;
  std::uint64_t g = 0;
  for (std::uint64_t part : {std::uint64_t{record.pub_key.size()}, std::uint64_t{record.prev_hash.size()}, std::uint64_t{13},
                             std::uint64_t{record.data.size()}, signature_len})
    if (!add(g, part)) return std::unexpected(block_overflow);
  std::uint64_t b = record.route.front().size();
  std::uint64_t m = record.difficulty.express ? 16 : 0;
  if (!add(m, g) || !add(m, record.signature ? 120 : 112)) return std::unexpected(block_overflow);
  std::uint64_t r = m;
  for (const auto& entry : record.route) {
    if (!add(r, entry.size()) || !add(r, 16) || !add(g, entry.size())) return std::unexpected(block_overflow);
  }
  if (g > kBuilderLimit || m > kBuilderLimit || r > kBuilderLimit) return std::unexpected(block_overflow);

  std::uint64_t raw = g;
  if (!add(raw, record.pub_key.size()) || !add(raw, b) || !add(raw, 64) || raw > kBuilderLimit)
    return std::unexpected(packet_overflow);
  if (raw > kReceiveLimit)
    return std::unexpected(std::string("signed routed packet raw payload exceeds the wire size limit"));
  std::uint64_t result = b;
  if (!add(result, record.pub_key.size()) || !add(result, r) || !add(result, 144) || result > kBuilderLimit)
    return std::unexpected(packet_overflow);
  return result;
}

}  // namespace relay_lib::schema::wire_envelope
