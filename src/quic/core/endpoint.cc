/*
 * Routes received datagrams to connection slots or to waiting connection attempts, and answers the
 * rest with a stateless reset, version negotiation or an Initial-level close appended to the
 * caller's response buffer. A first Initial passes handle and handle_first_initial and becomes an
 * Incoming with its own buffer index; accepting, refusing or ignoring it goes through
 * clean_up_incoming, which frees that index. New connections have two stages: a prepare step picks
 * the slot, local ID and TLS session, then insert_connection fills the slot and adds the address
 * routes. Slots and buffer indices are reused, so teardown compares most routes with the index
 * before erasing them.
 */
#include "quic/core/endpoint.h"

#include <openssl/siphash.h>

#include <algorithm>
#include <limits>

#include "common/log.h"
#include "common/random.h"
#include "common/result.h"
#include "quic/core/assert.h"
#include "quic/core/frame.h"
#include "quic/core/frame_encode.h"
#include "quic/core/transport_parameters.h"
#include "quic/core/varint.h"

namespace quic::core {
namespace {

namespace log = common::log;
constexpr std::string_view kEndpointTarget = "quic::core::endpoint";
// Serves as both a floor and a ceiling: smaller datagrams neither start a connection nor get
// version negotiation, and initial_close keeps its packet within this size.
constexpr std::size_t kMinInitialSize = 1200;
constexpr std::size_t kMinResetSize = 21;  // a reset must be shorter than what triggered it
// Up to this much room a reset fills all of it; with more room the length is drawn at random,
// starting from this value.
constexpr std::size_t kMaxResetRandomBytes = 25;

// Callers test this before building messages with hex() or fmt::format, so that the strings are
// not made when the level is off.
bool debug_on() { return log::enabled(log::Level::Debug, kEndpointTarget); }
bool trace_on() { return log::enabled(log::Level::Trace, kEndpointTarget); }

// Adds without wrapping; none when the sum does not fit.
std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  // Compares before adding, since an unsigned sum would wrap silently. With b = 10 the largest
  // accepted a is the maximum minus 10, and the subtraction itself cannot go below zero.
  if (a > std::numeric_limits<std::uint64_t>::max() - b) return std::nullopt;
  return a + b;
}

// The bytes of addresses as hash input, without allocating.
class HashInput {
 public:
  // Has no bounds check, so callers must stay within the array. The longest input is an IPv6 pair:
  // 1 + 16 + 2 + 4 + 4 = 27 bytes for the remote and 17 for the local IP, 44 in all.
  void add(std::uint8_t b) { bytes_[len_++] = b; }
  void add_u32(std::uint32_t v) {
    // Most significant byte first, so 0x01020304 is added as 1, 2, 3, 4 whatever the byte order of
    // the machine.
    for (int shift = 24; shift >= 0; shift -= 8) add(static_cast<std::uint8_t>(v >> shift));
  }
  void add_ip(const IpAddress& ip) {
    // The family byte comes first, so the octets of an IPv4 and an IPv6 address cannot run
    // together into the same input.
    add(ip.is_v4() ? 4 : 6);
    for (std::uint8_t b : ip.octets()) add(b);
  }
  void add_address(const SocketAddress& a) {
    add_ip(a.ip);
    add(static_cast<std::uint8_t>(a.port >> 8));
    add(static_cast<std::uint8_t>(a.port));
    add_u32(a.flowinfo);
    add_u32(a.scope_id);
  }
  // Covers only the bytes added so far, not the zeros behind them.
  std::uint64_t hash(const std::array<std::uint64_t, 2>& key) const { return SIPHASH_24(key.data(), bytes_.data(), len_); }

 private:
  std::array<std::uint8_t, 64> bytes_{};  // two addresses at most
  std::size_t len_ = 0;
};

}  // namespace

std::size_t Endpoint::KeyedHash::operator()(const ConnectionId& cid) const {
  return SIPHASH_24(key.data(), cid.span().data(), cid.size());
}

std::size_t Endpoint::KeyedHash::operator()(const SocketAddress& address) const {
  HashInput input;
  input.add_address(address);
  return input.hash(key);
}

std::size_t Endpoint::KeyedHash::operator()(const AddressPair& pair) const {
  HashInput input;
  input.add_address(pair.remote);
  // Without a local IP the input equals that of the remote address alone. That is harmless for
  // lookups, because the table still compares whole pairs for equality.
  if (pair.local_ip) input.add_ip(*pair.local_ip);
  return input.hash(key);
}

std::size_t Endpoint::KeyedHash::operator()(const ResetToken& token) const {
  return SIPHASH_24(key.data(), token.bytes.data(), token.bytes.size());
}

// --- Incoming ---

Incoming::Incoming(Instant received_at, AddressPair addresses, std::optional<EcnCodepoint> ecn, InitialPacket packet,
                   std::optional<Bytes> rest, crypto::Keys keys, InitialTokenCheck token_check,
                   std::size_t buffer_index)
    : received_at_(received_at),
      addresses_(std::move(addresses)),
      ecn_(ecn),
      packet_(std::move(packet)),
      rest_(std::move(rest)),
      keys_(std::move(keys)),
      token_check_(std::move(token_check)),
      buffer_index_(buffer_index) {}

// Disarms the source, so that of all the objects an attempt moves through only the last holder can
// warn. Passing an Incoming by value to refuse or ignore relies on this.
Incoming::Incoming(Incoming&& other) noexcept
    : received_at_(other.received_at_),
      addresses_(std::move(other.addresses_)),
      ecn_(other.ecn_),
      packet_(std::move(other.packet_)),
      rest_(std::move(other.rest_)),
      keys_(std::move(other.keys_)),
      token_check_(std::move(other.token_check_)),
      buffer_index_(other.buffer_index_),
      armed_(std::exchange(other.armed_, false)) {}

Incoming::~Incoming() {
  // Only a warning is possible here: the object has no link to its endpoint, so the buffer, the
  // route and the count against max_incoming stay taken. clean_up_incoming clears the flag on the
  // regular paths.
  if (armed_) {
    log::warn(kEndpointTarget,
              "quic_core::Incoming dropped without passing to Endpoint::accept/refuse/retry/ignore (may cause memory "
              "leak and eventual inability to accept new connections)");
  }
}

// --- Endpoint ---

Endpoint::Endpoint(std::shared_ptr<const EndpointConfig> config, std::shared_ptr<const ServerConfig> server_config,
                   bool allow_mtu_discovery, std::optional<ChaChaRng::Seed> rng_seed)
    : config_(std::move(config)),
      server_config_(std::move(server_config)),
      rng_(rng_seed ? *rng_seed : config_->rng_seed ? *config_->rng_seed : ChaChaRng::system_seed()),
      cid_generator_((*config_->connection_id_generator_factory)()),
      allow_mtu_discovery_(allow_mtu_discovery),
      keyed_{{common::random::u64(), common::random::u64()}},
      by_initial_cid_(0, keyed_),
      incoming_by_addresses_(0, keyed_),
      outgoing_by_remote_(0, keyed_),
      reset_tokens_(0, keyed_) {
  // Every reset token is derived by dereferencing this key, so its absence is caught at
  // construction and not at the first issued ID.
  check(config_->reset_key != nullptr, "endpoint configuration without a reset key");
}

// Only looks and reserves nothing; insert_connection does the taking. Two calls with no insertion
// between them give the same slot. With 3 records and free slots {0, 2} the answer is 2, the most
// recently freed; with none free it is 3.
ConnectionSlot Endpoint::next_slot() const {
  return {free_connection_slots_.empty() ? connections_.size() : free_connection_slots_.back()};
}

// Gives each connection a seed of its own from the endpoint's generator, so a fixed endpoint seed
// also fixes the sequence of connection seeds.
ChaChaRng::Seed Endpoint::draw_seed() {
  ChaChaRng::Seed seed{};
  rng_.fill(seed);
  return seed;
}

bool Endpoint::cids_exhausted() const {
  const std::size_t len = cid_generator_->cid_len();
  // Zero-length IDs are not routed and so cannot run out; from 5 bytes on the space is treated as
  // inexhaustible. The limit of 4 also keeps the shift below at 32 bits or less.
  if (len < 1 || len > 4) return false;
  const std::uint64_t space = std::uint64_t{1} << (8 * len);
  // Capped at the size of the space, so that the subtraction below cannot wrap.
  const std::uint64_t used = std::min<std::uint64_t>(by_cid_.size(), space);
  // For 1-byte IDs the space is 256 and a quarter is 64: with 192 in use 64 are free and the
  // answer is false, with 193 it turns true.
  return space - used < (std::uint64_t{1} << (8 * len - 2));
}

// Draws until an ID is not yet routed and enters its route in the same step; emplace leaves an
// existing route untouched. The loop ends only if the generator can still produce an unused ID,
// which is why new connections are turned away by cids_exhausted well before the space is full.
ConnectionId Endpoint::new_cid(ConnectionSlot slot) {
  for (;;) {
    ConnectionId cid = cid_generator_->generate_cid();
    if (cid.empty()) return cid;  // zero-length IDs are not routed
    if (by_cid_.emplace(cid, slot).second) return cid;
  }
}

// Issues `count` IDs, each routed to the slot, recorded under the next sequence number and paired
// with its reset token. Numbering goes on from insert_connection: sequence 0 is the handshake ID,
// so the first one issued here is 1, or 2 when a preferred-address ID took 1.
ConnectionInput Endpoint::send_new_identifiers(Instant now, ConnectionSlot slot, std::uint64_t count) {
  std::vector<IssuedConnectionId> ids;
  for (std::uint64_t i = 0; i < count; ++i) {
    const ConnectionId cid = new_cid(slot);
    auto& record = live_record(slot);
    const std::uint64_t sequence = record.cids_issued++;
    record.local_cids[sequence] = cid;
    ids.push_back({sequence, cid, ResetToken::make(*config_->reset_key, cid)});
  }
  return {ConnectionInput::IssuedCids{std::move(ids), now}};
}

// The gate for notices that need a living connection: a slot that is out of range or already
// drained fails the check. The reference points into connections_, so it must not be kept across
// an insertion or a drain.
Endpoint::ConnectionRecord& Endpoint::live_record(ConnectionSlot slot) {
  check(slot.value < connections_.size() && connections_[slot.value].has_value(), "invalid key");
  return *connections_[slot.value];
}

common::Result<Endpoint::Prepared, ConnectError> Endpoint::prepare_connect(Instant, const ClientConfig& config,
                                                                          const SocketAddress& remote,
                                                                          std::string_view server_name) {
  // All refusals that need no state come first; from new_cid on a route exists and a failure has
  // to undo it.
  if (cids_exhausted()) return std::unexpected(ConnectError::of(ConnectError::Kind::CidsExhausted));
  if (remote.port == 0 || remote.ip.is_unspecified()) {
    return std::unexpected(ConnectError::invalid_remote_address(remote));
  }
  const auto& versions = config_->supported_versions;
  if (std::ranges::find(versions, config.version) == versions.end()) {
    return std::unexpected(ConnectError::of(ConnectError::Kind::UnsupportedVersion));
  }
  check(config.crypto != nullptr && config.transport != nullptr && config.initial_dst_cid_provider != nullptr,
        "client configuration without crypto, transport settings or initial-ID provider");

  const ConnectionId dst_cid = (*config.initial_dst_cid_provider)();
  if (trace_on()) log::trace(kEndpointTarget, "", {{"initial_dcid", dst_cid.hex()}});
  const ConnectionSlot slot = next_slot();
  // Already routes the ID to a slot that has no record yet. The caller must therefore go on to
  // insert_connection at this slot before any other connection is inserted.
  const ConnectionId local_cid = new_cid(slot);
  const auto params = TransportParameters::make(*config.transport, *config_, cid_generator_->cid_len(), local_cid,
                                                std::nullopt, [this](std::span<std::uint8_t> out) { rng_.fill(out); });
  auto tls = config.crypto->start_session(config.version, server_name, params);
  if (!tls) {
    // Nothing may keep pointing at the slot the next connection takes.
    if (!local_cid.empty()) by_cid_.erase(local_cid);
    return std::unexpected(tls.error());
  }
  return Prepared{slot, dst_cid, local_cid, std::move(*tls)};
}

void Endpoint::insert_connection(ConnectionSlot slot, const ConnectionId& initial_cid, const ConnectionId& local_cid,
                                 const AddressPair& addresses, bool server,
                                 const std::optional<ConnectionId>& preferred) {
  // Slot numbers were handed out earlier, in the prepare step. If another connection had been
  // inserted since, routes and TLS session would belong to one slot and the record to another.
  check(slot == next_slot(), "connection inserted at a slot other than the next free one");
  ConnectionRecord record;
  record.initial_cid = initial_cid;
  // The handshake ID has sequence number 0, and cids_issued is both the count and the next number
  // to give out.
  record.local_cids[0] = local_cid;
  record.cids_issued = 1;
  if (server && preferred) {
    record.local_cids[1] = *preferred;
    record.cids_issued = 2;
  }
  record.addresses = addresses;
  record.server = server;
  // Mirrors the two cases of next_slot: a slot equal to the size is appended, any other one is the
  // back of the free list, which is what pop_back removes.
  if (slot.value == connections_.size()) {
    connections_.emplace_back(std::move(record));
  } else {
    free_connection_slots_.pop_back();
    connections_[slot.value] = std::move(record);
  }
  // Exactly one kind of route is made here. For an outgoing connection the ID route repeats what
  // new_cid entered; for an accepted one this is where it first appears. Without a local ID,
  // servers are found by the address pair and clients by the remote address alone, so a later
  // connection to the same address takes the route over.
  if (!local_cid.empty()) {
    by_cid_[local_cid] = slot;
  } else if (server) {
    incoming_by_addresses_[addresses] = slot;
  } else {
    outgoing_by_remote_[addresses.remote] = slot;
  }
}

// Tokens are grouped by the remote address that reported them, so the same 16 bytes from another
// address do not match. `last16` must hold no more than the token's size, as it is copied over the
// token array.
std::optional<ConnectionSlot> Endpoint::find_reset_token(const SocketAddress& remote,
                                                         std::span<const std::uint8_t> last16) const {
  auto table = reset_tokens_.find(remote);
  if (table == reset_tokens_.end()) return std::nullopt;
  ResetToken token;
  std::ranges::copy(last16, token.bytes.begin());
  auto hit = table->second.find(token);  // ResetToken compares in constant time
  if (hit == table->second.end()) return std::nullopt;
  return hit->second;
}

std::optional<DatagramOutcome> Endpoint::handle(Instant now, const SocketAddress& remote,
                                                std::optional<IpAddress> local_ip, std::optional<EcnCodepoint> ecn,
                                                Bytes datagram, std::vector<std::uint8_t>& response) {
  // Taken before the bytes are moved into the parser, because the size of the whole datagram
  // decides about answers, reset length and buffer accounting.
  const std::size_t datagram_len = datagram.size();
  const AddressPair addresses{remote, local_ip};
  auto parsed = PartialDecode::parse(std::move(datagram), cid_generator_->cid_len(), config_->supported_versions,
                                     config_->grease_quic_bit);
  if (!parsed) {
    if (parsed.error().kind == PacketParseError::Kind::UnsupportedVersion) {
      if (auto transmit = version_negotiation(parsed.error(), datagram_len, addresses, response)) {
        return DatagramOutcome{DatagramOutcome::Response{*transmit}};
      }
      return std::nullopt;
    }
    if (trace_on()) log::trace(kEndpointTarget, "malformed header: " + parsed.error().text());
    return std::nullopt;
  }
  // A reference into `parsed`, valid until the packet is moved into `routed` below; the ID is
  // copied because it is needed after that.
  PartialDecode& first = parsed->decode;
  const ConnectionId dst_cid = first.dst_cid();

  std::optional<RouteTarget> target;
  if (!dst_cid.empty()) {
    if (auto it = by_cid_.find(dst_cid); it != by_cid_.end()) target = RouteTarget{false, it->second.value};
  }
  // A client addresses its first packets to an ID of its own choice, which by_cid_ does not know.
  // Only Initial and 0-RTT packets may be matched that way.
  if (!target && (first.is_initial() || first.is_0rtt())) {
    if (auto it = by_initial_cid_.find(dst_cid); it != by_initial_cid_.end()) target = it->second;
  }
  // Address routes serve only packets without a destination ID. A packet with an unknown ID is not
  // handed to whichever connection shares its address.
  if (!target && dst_cid.empty()) {
    if (auto it = incoming_by_addresses_.find(addresses); it != incoming_by_addresses_.end()) {
      target = RouteTarget{false, it->second.value};
    } else if (auto out = outgoing_by_remote_.find(remote); out != outgoing_by_remote_.end()) {
      target = RouteTarget{false, out->second.value};
    }
  }
  // Comes last because a reset looks like an ordinary packet with an unknown ID. The length test
  // is also what allows taking the last 16 bytes.
  if (!target && first.len() >= ResetToken::kSize) {
    if (auto slot = find_reset_token(remote, first.data().span().last(ResetToken::kSize))) {
      target = RouteTarget{false, slot->value};
    }
  }

  RoutedDatagram routed{now, remote, ecn, std::move(first), std::move(parsed->rest)};
  if (target && !target->incoming) {
    return DatagramOutcome{DatagramOutcome::ConnectionInput{
        ConnectionSlot{target->index}, core::ConnectionInput{ConnectionInput::Datagram{std::move(routed)}}}};
  }
  if (target) {
    // Early datagrams of an unresolved attempt wait in its buffer, within both byte limits.
    auto& buffer = incoming_buffers_[target->index];
    check(buffer.has_value() && server_config_ != nullptr, "route to a resolved connection attempt");
    const auto own = checked_add(buffer->total_bytes, datagram_len);
    // Counts whole datagrams, and both limits are inclusive: with a per-attempt limit of 3000,
    // datagrams of 1200 and 1200 fit, a third of 1200 is dropped and one of 600 still fits. A
    // dropped datagram leaves both totals unchanged.
    const auto all = checked_add(incoming_bytes_total_, datagram_len);
    if (own && all && *own <= server_config_->incoming_buffer_size && *all <= server_config_->incoming_buffer_size_total) {
      buffer->datagrams.push_back(std::move(routed));
      buffer->total_bytes = *own;
      incoming_bytes_total_ = *all;
    }
    return std::nullopt;
  }

  // Refers into `routed`, so it must not be used once `routed` has been moved; the call on the
  // next line therefore returns at once.
  const PartialDecode& packet = routed.first;
  if (packet.is_initial()) return handle_first_initial(now, datagram_len, std::move(routed), addresses, response);
  if (packet.has_long_header()) {
    if (debug_on()) log::debug(kEndpointTarget, "ignoring non-initial packet for unknown connection " + dst_cid.hex());
    return std::nullopt;
  }
  // From here on only short-header packets remain. An ID the generator rejects gets no reset, and
  // an empty one cannot get one, since the token is derived from the ID.
  if (!dst_cid.empty() && !cid_generator_->validate(dst_cid)) {
    log::debug(kEndpointTarget, "dropping packet with invalid CID");
    return std::nullopt;
  }
  if (dst_cid.empty()) {
    log::trace(kEndpointTarget, "dropping unrecognized short packet without ID");
    return std::nullopt;
  }
  if (auto transmit = stateless_reset(now, datagram_len, addresses, dst_cid, response)) {
    return DatagramOutcome{DatagramOutcome::Response{*transmit}};
  }
  return std::nullopt;
}

std::optional<ConnectionInput> Endpoint::handle_event(ConnectionSlot slot, const EndpointNotice& notice) {
  // The slot is checked up front, because with a count of zero the issuing loop would never look
  // at it.
  if (const auto* need = std::get_if<EndpointNotice::NeedCids>(&notice.kind)) {
    (void)live_record(slot);
    return send_new_identifiers(need->now, slot, need->count);
  }
  if (const auto* changed = std::get_if<EndpointNotice::ResetTokenChanged>(&notice.kind)) {
    auto& record = live_record(slot);
    // A connection has at most one token registered. The old one goes first, or it would keep
    // routing resets here after the peer's ID changed.
    if (record.reset_token) remove_reset_token(record.reset_token->first, record.reset_token->second, slot);
    record.reset_token = std::pair{changed->remote, changed->token};
    auto& table = reset_tokens_.try_emplace(changed->remote, TokenTable(0, keyed_)).first->second;
    auto [it, inserted] = table.try_emplace(changed->token, slot);
    // When two connections report the same token for one address, the latest wins.
    // remove_reset_token allows for this and leaves the entry alone when the earlier owner gives
    // its token up.
    if (!inserted) {
      log::warn(kEndpointTarget, "duplicate reset token");
      it->second = slot;
    }
    return std::nullopt;
  }
  if (const auto* retire = std::get_if<EndpointNotice::RetireConnectionId>(&notice.kind)) {
    auto& record = live_record(slot);
    auto it = record.local_cids.find(retire->sequence);
    // An unknown or already retired sequence number is ignored, and no replacement is issued for
    // it.
    if (it == record.local_cids.end()) return std::nullopt;
    // Copied before the erase, which destroys the map entry it comes from.
    const ConnectionId cid = it->second;
    record.local_cids.erase(it);
    if (trace_on()) log::trace(kEndpointTarget, fmt::format("peer retired CID {}: {}", retire->sequence, cid.hex()));
    by_cid_.erase(cid);
    if (retire->issue_replacement) return send_new_identifiers(retire->now, slot, 1);
    return std::nullopt;
  }
  // Every other kind of notice means that the connection is finished.
  drain(slot);
  return std::nullopt;
}

void Endpoint::remove_reset_token(const SocketAddress& remote, const ResetToken& token, ConnectionSlot slot) {
  auto table = reset_tokens_.find(remote);
  if (table == reset_tokens_.end()) return;
  // Only this connection's entry: another connection may have reported the same token since.
  if (auto it = table->second.find(token); it != table->second.end() && it->second == slot) table->second.erase(it);
  // Drops the table of an address with its last token, so that addresses no longer in use do not
  // pile up.
  if (table->second.empty()) reset_tokens_.erase(table);
}

void Endpoint::drain(ConnectionSlot slot) {
  // A repeated drain is logged and changes nothing; pushing the slot a second time would hand it
  // to two connections.
  if (slot.value >= connections_.size() || !connections_[slot.value]) {
    log::error(kEndpointTarget, "unknown connection drained", {{"id", slot.value}});
    return;
  }
  // The record is moved out before the slot is emptied, as the routes to remove are read from it
  // below.
  ConnectionRecord record = std::move(*connections_[slot.value]);
  connections_[slot.value].reset();
  free_connection_slots_.push_back(slot.value);

  // Routes are removed only where they still lead to this slot: a later connection may have taken
  // the same address or initial ID over.
  if (record.server) {
    auto it = by_initial_cid_.find(record.initial_cid);
    if (it != by_initial_cid_.end() && !it->second.incoming && it->second.index == slot.value) by_initial_cid_.erase(it);
  }
  for (const auto& [sequence, cid] : record.local_cids) {
    auto it = by_cid_.find(cid);
    if (it != by_cid_.end() && it->second == slot) by_cid_.erase(it);
  }
  if (auto it = incoming_by_addresses_.find(record.addresses); it != incoming_by_addresses_.end() && it->second == slot) {
    incoming_by_addresses_.erase(it);
  }
  if (auto it = outgoing_by_remote_.find(record.addresses.remote); it != outgoing_by_remote_.end() && it->second == slot) {
    outgoing_by_remote_.erase(it);
  }
  if (record.reset_token) remove_reset_token(record.reset_token->first, record.reset_token->second, slot);
}

// --- Stateless answers ---

std::optional<Transmit> Endpoint::version_negotiation(const PacketParseError& error, std::size_t datagram_len,
                                                      const AddressPair& addresses,
                                                      std::vector<std::uint8_t>& response) {
  // An endpoint without a server configuration accepts no connections, so it has no versions to
  // offer.
  if (!server_config_) {
    log::debug(kEndpointTarget, "dropping packet with unsupported version");
    return std::nullopt;
  }
  // Only a datagram that could start a connection gets an answer (RFC 9000 section 5.2.2): a
  // short one with a spoofed source would make us send more than we received.
  if (datagram_len < kMinInitialSize) {
    if (debug_on()) {
      log::debug(kEndpointTarget, fmt::format("ignoring {} byte packet with unsupported version: shorter than an Initial",
                                      datagram_len));
    }
    return std::nullopt;
  }
  log::trace(kEndpointTarget, "sending version negotiation");
  // The packet is appended to whatever `response` already holds, and the transmit size counts only
  // the bytes added after this point.
  const std::size_t start = response.size();
  Header header{Header::VersionNegotiation{static_cast<std::uint8_t>(rng_.next_byte() | 0x40), error.dst_cid,
                                           error.src_cid}};
  (void)header.encode(response);
  // A reserved version that greases the peer's version negotiation, never the one it sent.
  put_uint_be(error.version == 0x0a1a2a3a ? 0x0a1a2a4a : 0x0a1a2a3a, 4, response);
  for (std::uint32_t version : config_->supported_versions) put_uint_be(version, 4, response);
  return Transmit{addresses.remote, std::nullopt, response.size() - start, std::nullopt, addresses.local_ip};
}

std::optional<Transmit> Endpoint::stateless_reset(Instant now, std::size_t datagram_len, const AddressPair& addresses,
                                                  const ConnectionId& dst_cid, std::vector<std::uint8_t>& response) {
  // The interval is shared by the whole endpoint, not kept per peer. The time is stored only once
  // a reset is really built, so suppressed packets do not prolong the wait.
  if (last_stateless_reset_ && *last_stateless_reset_ + config_->min_reset_interval > now) {
    log::debug(kEndpointTarget, "ignoring unexpected packet within minimum stateless reset interval");
    return std::nullopt;
  }
  if (datagram_len <= kMinResetSize) {
    if (debug_on()) {
      log::debug(kEndpointTarget, fmt::format("ignoring unexpected {} byte packet: not larger than minimum stateless reset size",
                                      datagram_len));
    }
    return std::nullopt;
  }
  if (debug_on()) {
    log::debug(kEndpointTarget, fmt::format("sending stateless reset for {} to {}", dst_cid.hex(), addresses.remote));
  }
  last_stateless_reset_ = now;

  // One byte of header and the token, and always shorter than the trigger.
  const std::size_t room = datagram_len - 1 - ResetToken::kSize;
  // A trigger of 22 bytes leaves room for 5, giving a reset of 21; one of 42 leaves 25 and gives
  // 41. Above that the length varies. Staying shorter than the trigger keeps two endpoints from
  // answering each other's resets forever.
  const std::size_t random_len = room > kMaxResetRandomBytes
                                     ? static_cast<std::size_t>(rng_.uniform(kMaxResetRandomBytes, room))
                                     : room;
  const std::size_t start = response.size();
  response.resize(start + random_len);
  rng_.fill(std::span(response).subspan(start));
  // The shift clears the top two bits and 0x40 sets the lower of them, which makes a short header
  // with the fixed bit; the six bits below stay random. 0xff becomes 0x7f.
  response[start] = static_cast<std::uint8_t>(0x40 | response[start] >> 2);
  const ResetToken token = ResetToken::make(*config_->reset_key, dst_cid);
  response.insert(response.end(), token.bytes.begin(), token.bytes.end());
  return Transmit{addresses.remote, std::nullopt, random_len + ResetToken::kSize, std::nullopt, addresses.local_ip};
}

// Builds the packet in place: header, close frame, room for the tag, then the Length field, and
// encryption last. The keys must be those derived from the client's destination ID, as the client
// knows no others yet.
Transmit Endpoint::initial_close(std::uint32_t version, const AddressPair& addresses, const crypto::Keys& keys,
                                 const ConnectionId& remote_cid, const TransportError& reason,
                                 std::vector<std::uint8_t>& response) {
  const std::size_t start = response.size();
  const ConnectionId local_cid = cid_generator_->generate_cid();  // not routed: nothing follows
  Header header{Header::Initial{remote_cid, local_cid, Bytes(), PacketNumber{1, 0}, version}};
  const auto layout = header.encode(response);
  const std::size_t tag_len = keys.packet.local->tag_len();
  const std::size_t header_len = response.size() - start;
  // Also keeps the frame's byte budget below from wrapping: a 40-byte header and a 16-byte tag
  // leave 1200 - 56 = 1144 bytes for the close frame.
  check(header_len + tag_len < kMinInitialSize, "Initial close header too long");
  frame::Close close{frame::ConnectionClose{reason.code, reason.frame, Bytes::copy_of(reason.reason)}};
  frame::encode_application_close(close, response, kMinInitialSize - header_len - tag_len);
  response.resize(response.size() + tag_len, 0);

  const std::size_t pn_len = layout.number->width;
  // Length covers the packet number, the payload and the tag. In a packet of 1200 bytes with a
  // 40-byte header and a 1-byte packet number it is 1200 - 40 + 1 = 1161.
  const std::size_t length = response.size() - start - header_len + pn_len;
  check(length < (std::size_t{1} << 14), "Initial close longer than its Length field");
  // Length is a two-byte varint right before the packet number, with 0x40 marking the width and 14
  // bits left for the value. 1161 is 0x0489 and is written as 0x44 0x89. It must be in place
  // before encryption, which authenticates the header.
  response[start + header_len - pn_len - 2] = static_cast<std::uint8_t>(0x40 | length >> 8);
  response[start + header_len - pn_len - 1] = static_cast<std::uint8_t>(length);
  const auto packet = std::span(response).subspan(start);
  // The payload is encrypted first, because header protection takes its sample from the
  // ciphertext.
  keys.packet.local->encrypt(0, packet, header_len);
  keys.header.local->encrypt(header_len - pn_len, packet);
  return Transmit{addresses.remote, std::nullopt, packet.size(), std::nullopt, addresses.local_ip};
}

// --- Connection attempts ---

std::optional<DatagramOutcome> Endpoint::handle_first_initial(Instant now, std::size_t datagram_len,
                                                              RoutedDatagram datagram, const AddressPair& addresses,
                                                              std::vector<std::uint8_t>& response) {
  // Runs cheap checks before costly ones and claims a buffer only after the last of them, so no
  // early return has anything to release.
  const auto& invariant = std::get<InvariantHeader::Initial>(datagram.first.header().kind);
  const ConnectionId dst_cid = invariant.dst_cid;
  if (!server_config_) {
    if (debug_on()) log::debug(kEndpointTarget, "packet for unrecognized connection " + dst_cid.hex());
    if (auto transmit = stateless_reset(now, datagram_len, addresses, dst_cid, response)) {
      return DatagramOutcome{DatagramOutcome::Response{*transmit}};
    }
    return std::nullopt;
  }
  if (datagram_len < kMinInitialSize) {
    if (debug_on()) log::debug(kEndpointTarget, "ignoring short initial for connection " + dst_cid.hex());
    return std::nullopt;
  }
  // At saturation the client gets no answer, so its retransmitted Initial can still succeed once
  // there is capacity again.
  if (cids_exhausted() || incoming_count_ >= server_config_->max_incoming) {
    if (debug_on()) log::debug(kEndpointTarget, "ignoring initial for connection " + dst_cid.hex() + " due to saturation");
    return std::nullopt;
  }
  auto keys = server_config_->crypto->initial_keys(invariant.version, dst_cid);
  if (!keys) {
    if (debug_on()) {
      log::debug(kEndpointTarget, fmt::format("ignoring initial packet version {:#x} unsupported by cryptographic layer",
                                      invariant.version));
    }
    return std::nullopt;
  }
  const bool has_token = invariant.token_end > invariant.token_start;
  // A client must choose at least 8 bytes for its first ID. The exception is for a client that
  // returns a token and addresses an ID this endpoint gave it: with 4-byte local IDs, a 4-byte ID
  // passes with a token and is closed without one.
  if (dst_cid.size() < 8 && !(has_token && dst_cid.size() == cid_generator_->cid_len())) {
    if (debug_on()) log::debug(kEndpointTarget, fmt::format("rejecting connection due to invalid DCID length {}", dst_cid.size()));
    return DatagramOutcome{DatagramOutcome::Response{
        initial_close(invariant.version, addresses, *keys, invariant.src_cid,
                      TransportError::PROTOCOL_VIOLATION("invalid destination CID length"), response)}};
  }
  // Copied because `invariant` refers into the packet that finish consumes on the way to the
  // decoded header.
  const std::uint32_t version = invariant.version;
  const ConnectionId src_cid = invariant.src_cid;
  auto packet = std::move(datagram.first).finish(keys->header.remote.get());
  if (!packet) {
    if (trace_on()) log::trace(kEndpointTarget, "unable to decode initial packet: " + packet.error().text());
    return std::nullopt;
  }
  // The reserved bits are covered by header protection and can be read only after finish has
  // removed it.
  if ((packet->header_data[0] & 0x0c) != 0) {
    log::debug(kEndpointTarget, "dropping connection attempt with invalid reserved bits");
    return std::nullopt;
  }
  const auto& header = std::get<Header::Initial>(packet->header.kind);
  auto token_check = InitialTokenCheck::from_header(header, *server_config_, addresses.remote);
  if (!token_check) {
    log::debug(kEndpointTarget, "rejecting invalid retry token");
    return DatagramOutcome{DatagramOutcome::Response{
        initial_close(version, addresses, *keys, src_cid, TransportError::INVALID_TOKEN(""), response)}};
  }

  std::size_t index = incoming_buffers_.size();
  // A freed index is reused before the vector grows. emplace starts it with an empty buffer and a
  // total of zero.
  if (!free_incoming_slots_.empty()) {
    index = free_incoming_slots_.back();
    free_incoming_slots_.pop_back();
    incoming_buffers_[index].emplace();
  } else {
    incoming_buffers_.emplace_back(std::in_place);
  }
  ++incoming_count_;
  // Later Initial and 0-RTT packets with this ID now reach the attempt's buffer instead of
  // starting a second attempt.
  if (!dst_cid.empty()) by_initial_cid_[dst_cid] = RouteTarget{true, index};
  InitialPacket initial{header, std::move(packet->header_data), std::move(packet->payload)};
  return DatagramOutcome{DatagramOutcome::NewConnection{Incoming(now, addresses, datagram.ecn, std::move(initial),
                                                                 std::move(datagram.rest), std::move(*keys),
                                                                 std::move(*token_check), index)}};
}

void Endpoint::clean_up_incoming(Incoming& incoming) {
  const ConnectionId& dst_cid = incoming.packet_.header.dst_cid;
  if (!dst_cid.empty()) {
    auto it = by_initial_cid_.find(dst_cid);
    // The ID may lead elsewhere by now, so the route goes only if it still names this very
    // attempt.
    if (it != by_initial_cid_.end() && it->second.incoming && it->second.index == incoming.buffer_index_) {
      by_initial_cid_.erase(it);
    }
  }
  check(incoming.buffer_index_ < incoming_buffers_.size() && incoming_buffers_[incoming.buffer_index_].has_value(),
        "invalid key");
  // Gives back the attempt's share of the common limit, and must therefore come before the buffer
  // is reset.
  incoming_bytes_total_ -= incoming_buffers_[incoming.buffer_index_]->total_bytes;
  incoming_buffers_[incoming.buffer_index_].reset();
  free_incoming_slots_.push_back(incoming.buffer_index_);
  --incoming_count_;
  incoming.armed_ = false;
}

Transmit Endpoint::refuse(Incoming incoming, std::vector<std::uint8_t>& response) {
  // Releases only the endpoint's state; the packet and keys inside `incoming` stay intact for the
  // close built below.
  clean_up_incoming(incoming);
  const auto& header = incoming.packet_.header;
  return initial_close(header.version, incoming.addresses_, incoming.keys_, header.src_cid,
                       TransportError::CONNECTION_REFUSED(""), response);
}

void Endpoint::ignore(Incoming incoming) { clean_up_incoming(incoming); }

std::optional<Endpoint::PreparedAccept> Endpoint::prepare_accept(Incoming& incoming, const TransportConfig& transport) {
  const Header::Initial& header = incoming.packet_.header;
  const InitialTokenCheck& check_result = incoming.token_check_;
  // The datagrams that reached the attempt meanwhile follow its first one.
  std::vector<RoutedDatagram> buffered;
  // Must come before the clean-up, which destroys the buffer. Moving the datagrams out leaves
  // total_bytes as it was, so the common total is still reduced correctly.
  if (incoming.buffer_index_ < incoming_buffers_.size() && incoming_buffers_[incoming.buffer_index_])
    buffered = std::move(incoming_buffers_[incoming.buffer_index_]->datagrams);
  // Done ahead of every failure below, so a return without a result also leaves the attempt
  // resolved.
  clean_up_incoming(incoming);
  if (!server_config_ || !server_config_->crypto) return std::nullopt;

  // Not routed yet; insert_connection enters it, so a failed session start leaves no route behind.
  const ConnectionId local = cid_generator_->generate_cid();
  auto params = TransportParameters::make(transport, *config_, cid_generator_->cid_len(), local, server_config_->migration);
  params.original_destination_connection_id = check_result.orig_dst_cid;
  params.retry_source_connection_id = check_result.retry_src_cid;
  params.stateless_reset_token = ResetToken::make(*config_->reset_key, local);
  auto tls = server_config_->crypto->start_session(header.version, params);
  if (!tls) return std::nullopt;

  // The first packet lost its header protection when the attempt was checked; protecting it
  // again with the same key gives back the bytes that arrived.
  std::vector<std::uint8_t> raw;
  raw.reserve(incoming.packet_.header_data.size() + incoming.packet_.payload.size());
  raw.insert(raw.end(), incoming.packet_.header_data.span().begin(), incoming.packet_.header_data.span().end());
  raw.insert(raw.end(), incoming.packet_.payload.span().begin(), incoming.packet_.payload.span().end());
  // header_data ends with the packet number, so its offset is the size less the width: 40 bytes
  // with a 2-byte number give 38.
  const std::size_t pn_offset = incoming.packet_.header_data.size() - header.number.width;
  incoming.keys_.header.remote->encrypt(pn_offset, raw);

  PreparedAccept prepared{next_slot(), local, std::move(tls), {}};
  auto parsed = PartialDecode::parse(Bytes::adopt(std::move(raw)), cid_generator_->cid_len(),
                                     config_->supported_versions, config_->grease_quic_bit);
  if (parsed) {
    // Keeps the time, address and ECN mark of the first arrival, and the coalesced remainder of
    // its datagram. It goes ahead of the buffered datagrams, so the connection sees them in the
    // order they came.
    prepared.inputs.push_back(ConnectionInput{ConnectionInput::Datagram{RoutedDatagram{
        incoming.received_at_, incoming.addresses_.remote, incoming.ecn_, std::move(parsed->decode),
        incoming.rest_}}});
  }
  for (auto& d : buffered) prepared.inputs.push_back(ConnectionInput{ConnectionInput::Datagram{std::move(d)}});
  return prepared;
}

}  // namespace quic::core
