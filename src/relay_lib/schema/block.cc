#include "relay_lib/schema/block.h"

#include <algorithm>

#include "common/result.h"
#include "relay_block_tables.h"
#include "relay_lib/pow/hashing.h"

namespace relay_lib::schema::block {
namespace verifier = flatbuf::verifier;
namespace {

using BlockTable = generated::tables::Block;
using RouteEntry = generated::tables::RouteEntry;

std::span<const std::uint8_t> or_empty(std::optional<std::span<const std::uint8_t>> b) {
  return b.value_or(std::span<const std::uint8_t>());
}

Bytes copy(std::span<const std::uint8_t> b) { return Bytes(b.begin(), b.end()); }

}  // namespace

std::optional<std::string_view> View::pub_key() const { return BlockTable(table_).pub_key(); }
std::optional<std::span<const std::uint8_t>> View::data() const { return BlockTable(table_).data(); }
std::optional<std::span<const std::uint8_t>> View::prev_hash() const { return BlockTable(table_).prev_hash(); }
std::optional<std::span<const std::uint8_t>> View::signature() const { return BlockTable(table_).signature(); }
std::optional<std::span<const std::uint8_t>> View::diff_bytes() const { return BlockTable(table_).diff(); }
std::uint64_t View::index() const { return BlockTable(table_).index(); }
std::uint64_t View::nonce() const { return BlockTable(table_).nonce(); }
std::int64_t View::timestamp() const { return BlockTable(table_).timestamp(); }
std::uint8_t View::express() const { return BlockTable(table_).express(); }
bool View::has_route() const { return BlockTable(table_).route().has_value(); }

std::size_t View::route_len() const {
  auto route = BlockTable(table_).route();
  return route ? route->size() : 0;
}

std::optional<std::span<const std::uint8_t>> View::route_entry(std::size_t i) const {
  return (*BlockTable(table_).route())[i].data();
}

std::optional<std::span<const std::uint8_t>> View::first_route_entry() const {
  if (route_len() == 0) return std::nullopt;
  return route_entry(0);
}

common::Result<Difficulty, std::string> View::diff() const {
  auto bytes = diff_bytes();
  if (!bytes) return std::unexpected(std::string("Missing difficulty"));
  return pow::difficulty::from_block_bytes(*bytes, express());
}

common::Result<View, verifier::Failure> run_verifier(const verifier::Options& options, std::span<const std::uint8_t> bytes) {
  auto root = verifier::verify_root(bytes, BlockTable::kDescriptor, options);
  if (!root) return std::unexpected(std::move(root.error()));
  View view(bytes, *root);
  // Route entries may share one `data` vector, so a small block can name gigabytes of route that
  // readers would copy and hash. Distinct entries never add up to more than the block itself.
  std::size_t routed = 0;
  for (std::size_t i = 0, n = view.route_len(); i < n; ++i) {
    routed += or_empty(view.route_entry(i)).size();
    if (routed > bytes.size()) return std::unexpected(verifier::Failure{.kind = verifier::FailureKind::ApparentSizeTooLarge});
  }
  return view;
}

common::Result<View, std::string> verify(std::span<const std::uint8_t> bytes) {
  auto view = run_verifier({}, bytes);
  if (!view) return std::unexpected("FlatBuffer block error: " + view.error().text());
  return *view;
}

common::Result<block_record::BlockRecord, std::string> from_bytes(std::span<const std::uint8_t> bytes) {
  auto view = verify(bytes);
  if (!view) return std::unexpected(std::move(view.error()));
  block_record::BlockRecord r;
  std::size_t entries = view->route_len();
  r.route.reserve(entries);
  for (std::size_t i = 0; i < entries; ++i) r.route.push_back(copy(or_empty(view->route_entry(i))));
  r.pub_key = std::string(view->pub_key().value_or(""));
  auto d = view->diff();
  if (!d) return std::unexpected(std::move(d.error()));
  r.difficulty = *d;
  r.index = view->index();
  r.prev_hash = copy(or_empty(view->prev_hash()));
  r.data = copy(or_empty(view->data()));
  r.timestamp = static_cast<std::uint64_t>(view->timestamp());
  r.nonce = view->nonce();
  if (auto sig = view->signature()) r.signature = copy(*sig);
  return r;
}

namespace {

// The challenge under a difficulty the caller read from the view.
Challenge challenge_under(const View& view, const Difficulty& difficulty) {
  std::size_t entries = view.route_len();
  block_record::PerRouteEntry<std::span<const std::uint8_t>> views(entries);
  for (std::size_t i = 0; i < entries; ++i) views.span()[i] = or_empty(view.route_entry(i));
  const std::span<const std::span<const std::uint8_t>> route = views.span();
  return block_record::mining_challenge({.index = view.index(),
                                        .difficulty = difficulty,
                                        .prev_hash = or_empty(view.prev_hash()),
                                        .timestamp = view.timestamp(),
                                        .data = or_empty(view.data()),
                                        .pub_key = view.pub_key().value_or(""),
                                        .route = route});
}

bool meets(const View& view, const Difficulty& difficulty) {
  return pow::hashing::verify_work({challenge_under(view, difficulty), difficulty}, view.nonce());
}

}  // namespace

common::Result<ChallengeReading, std::string> read_challenge(const View& view) {
  auto d = view.diff();
  if (!d) return std::unexpected(std::move(d.error()));
  return ChallengeReading{challenge_under(view, *d), *d, view.nonce()};
}

common::Result<bool, pow::policy::PowClaimError> check_proof(const View& view, const std::optional<Difficulty>& required,
                                                           const pow::policy::ClaimLimits& limits) {
  using pow::policy::PowClaimError;
  auto claimed = view.diff();
  if (!claimed) return std::unexpected(PowClaimError{PowClaimError::Kind::InvalidClaim, std::move(claimed.error())});
  if (auto ok = pow::policy::check_claim(*claimed, required, limits); !ok) return std::unexpected(std::move(ok.error()));
  // The challenge is made under the claim just read, not under a second reading of its bytes.
  return meets(view, *claimed);
}

bool proof_meets_claim(const View& view, const Difficulty& claimed) { return meets(view, claimed); }

bool decode_express(const View& view) {
  auto reading = read_challenge(view);
  return reading && pow::hashing::verify_work({reading->challenge, reading->difficulty}, reading->nonce);
}

common::Result<Challenge, std::string> circuit_digest_of(const View& view) {
  auto d = view.diff();
  if (!d) return std::unexpected(std::move(d.error()));
  return block_record::circuit_block_digest(view.index(), *d, or_empty(view.prev_hash()),
                                            static_cast<std::uint64_t>(view.timestamp()), or_empty(view.data()),
                                            view.pub_key().value_or(""));
}

common::Result<Challenge, std::string> circuit_digest(std::span<const std::uint8_t> bytes) {
  auto view = verify(bytes);
  if (!view) return std::unexpected(std::move(view.error()));
  return circuit_digest_of(*view);
}

bool route_matches(const View& view, std::span<const Bytes> route) {
  if (view.route_len() != route.size()) return false;
  for (std::size_t i = 0; i < route.size(); ++i) {
    auto entry = view.route_entry(i);
    if (!entry || !std::ranges::equal(*entry, route[i])) return false;
  }
  return true;
}

namespace {

// What a block was mined over, borrowed from the immutable copy or from the record itself.
struct MinedFields {
  std::uint64_t index;
  std::uint64_t timestamp;
  std::string_view pub_key;
  std::span<const std::uint8_t> prev_hash;
  std::span<const std::uint8_t> data;
  std::optional<std::span<const std::uint8_t>> signature;
  std::span<const Bytes> route;
  std::uint64_t nonce;
  const Difficulty& difficulty;
};

constexpr std::string_view kProofDiffers = "serialized block does not match its mined proof";

// `read`, when given, is the bytes' verification already made; else they are verified here.
common::Result<void, std::string> check_against(const MinedFields& m, std::span<const std::uint8_t> bytes,
                                                const View* read = nullptr) {
  auto view = read ? common::Result<View, std::string>(*read) : verify(bytes);
  if (!view) return std::unexpected(std::move(view.error()));
  constexpr std::string_view fields_differ = "serialized fields do not match the immutable mined block";
  auto same = [](std::optional<std::span<const std::uint8_t>> got, std::span<const std::uint8_t> want) {
    return got && std::ranges::equal(*got, want);
  };
  auto diff = view->diff_bytes();
  auto mined_diff = m.difficulty.wire_bytes();
  bool fields_match = view->index() == m.index && static_cast<std::uint64_t>(view->timestamp()) == m.timestamp &&
                      view->pub_key() == std::optional<std::string_view>(m.pub_key) && same(view->prev_hash(), m.prev_hash) &&
                      same(view->data(), m.data) && diff && diff->size() == pow::difficulty::kWireSize &&
                      same(diff, mined_diff) &&
                      (m.signature ? same(view->signature(), *m.signature) : !view->signature().has_value());
  if (!fields_match) return std::unexpected(std::string(fields_differ));
  if (!view->has_route() || !route_matches(*view, m.route)) return std::unexpected(std::string(kProofDiffers));
  auto decoded = view->diff();
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  if (*decoded != m.difficulty || view->nonce() != m.nonce) return std::unexpected(std::string(kProofDiffers));
  return {};
}

}  // namespace

common::Result<void, std::string> check_mined_bytes(const block_record::BlockRecord& record,
                                                  std::span<const std::uint8_t> bytes) {
  if (!record.mined) {
    // The bytes are read first, as they always were: their own failure comes before this one.
    if (auto view = verify(bytes); !view) return std::unexpected(std::move(view.error()));
    return std::unexpected(std::string(kProofDiffers));
  }
  const block_record::MinedBlock& m = *record.mined;
  std::optional<std::span<const std::uint8_t>> signature;
  if (m.signature) signature = *m.signature;
  return check_against({.index = m.index, .timestamp = m.timestamp, .pub_key = m.pub_key, .prev_hash = m.prev_hash,
                        .data = m.data, .signature = signature, .route = m.route, .nonce = m.mined_nonce,
                        .difficulty = m.mined_difficulty},
                       bytes);
}

namespace {

common::Result<void, std::string> check_record_fields(const block_record::BlockRecord& record,
                                                      std::span<const std::uint8_t> bytes, const View* read) {
  if (!record.nonce || !record.challenge) {
    if (!read)
      if (auto view = verify(bytes); !view) return std::unexpected(std::move(view.error()));
    return std::unexpected(std::string(kProofDiffers));
  }
  std::optional<std::span<const std::uint8_t>> signature;
  if (record.signature) signature = *record.signature;
  return check_against({.index = record.index, .timestamp = record.timestamp, .pub_key = record.pub_key,
                        .prev_hash = record.prev_hash, .data = record.data, .signature = signature,
                        .route = record.route, .nonce = *record.nonce, .difficulty = record.challenge->second},
                       bytes, read);
}

}  // namespace

common::Result<void, std::string> check_serialized_record(const block_record::BlockRecord& record,
                                                          std::span<const std::uint8_t> bytes) {
  return check_record_fields(record, bytes, nullptr);
}

common::Result<std::optional<SessionReading>, std::string> check_serialized_session_record(
    const block_record::BlockRecord& record, std::span<const std::uint8_t> bytes) {
  auto session = run_verifier(kSessionBlockOptions, bytes);
  if (!session) {
    if (auto checked = check_record_fields(record, bytes, nullptr); !checked) return std::unexpected(std::move(checked.error()));
    return std::optional<SessionReading>();
  }
  if (auto checked = check_record_fields(record, bytes, &*session); !checked) return std::unexpected(std::move(checked.error()));
  return std::optional<SessionReading>(SessionReading(session->root()));
}

}  // namespace relay_lib::schema::block
