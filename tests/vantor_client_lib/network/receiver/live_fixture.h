// Live session packets towards identities registered in a network manager: an owner that
// establishes peer sessions with them (its controls handed straight to the recipient's endpoint),
// the packets it sends as the direct send builds them (a relay hop's layer, mined, authenticated
// by the session) and, for the refusals, the same packets with one part changed.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application_payload_generated.h"
#include "relay_block_generated.h"
#include "relay_envelope_tables.h"
#include "common/random.h"
#include "relay_lib/api/session_packet.h"
#include "relay_lib/circuit/session_envelope.h"
#include "relay_lib/crypto/asymmetric/session_authentication/session_authentication.h"
#include "relay_lib/crypto/payload_encryption.h"
#include "relay_lib/schema/block.h"
#include "relay_lib/schema/fixtures.h"
#include "relay_lib/schema/session_envelope.h"
#include "relay_lib/schema/wire_envelope.h"
#include "relay_lib/transport/peer_authentication/peer_authentication.h"
#include "support/test_clock.h"
#include "vantor_client_lib/network/manager_fixture.h"
#include "vantor_client_lib/network/peer_sessions/peer_sessions.h"
#include "vantor_client_lib/network/receiver/live/frame.h"
#include "vantor_client_lib/network/receiver/session_packet.h"

namespace live_fixture {

using namespace manager_fixture;
namespace sa = relay_lib::crypto::asymmetric::session_authentication;
namespace asym = relay_lib::crypto::asymmetric;
namespace pa = relay_lib::transport::peer_authentication;
namespace ps = vantor_client_lib::network::peer_sessions;
namespace receiver = vantor_client_lib::network::receiver;
namespace live = vantor_client_lib::network::receiver::live;
namespace wire_envelope = relay_lib::schema::wire_envelope;
namespace routed = relay_lib::circuit::session_envelope;
using Bytes = std::vector<std::uint8_t>;
using Difficulty = relay_lib::pow::difficulty::Difficulty;

// A bench whose hand-moved clock starts at the steady clock's now, where the peer-session
// registries put their session deadlines.
inline std::shared_ptr<support::TestClock> clock_at_now() {
  return std::make_shared<support::TestClock>(std::chrono::steady_clock::now());
}

namespace detail {
// The circuit of one relay before the recipient, with a session of `owner`'s to it.
inline std::shared_ptr<relay_lib::circuit::CircuitSession> one_relay_hops(const asym::IdentityKey& owner,
                                                                          const fixtures::Identity& relay) {
  auto sealer = asym::prepare_sender(relay.key->identity(), common::random::bytes<32>(), asym::NonceMode::Random).value();
  return std::make_shared<relay_lib::circuit::CircuitSession>(
      std::vector<relay_lib::dht::routing::RoutingEntry>{},
      std::vector<std::shared_ptr<sa::LiveSession>>{std::make_shared<sa::LiveSession>(
          std::move(sealer), common::Instant::now().saturating_add(common::Duration::from_secs(3600)),
          common::random::bytes<32>(), owner, relay.key->identity(), common::random::bytes<32>(),
          common::random::bytes<32>(), sa::SessionBinding{.role = 1})},
      0);
}
}  // namespace detail

// The owner of peer sessions with the bench's identities, on an endpoint of its own. Like a
// device on the relay network it sends through one first-hop relay over a hop session it set up
// once and keeps (for an hour here), not one made anew for every packet.
struct Owner {
  std::pair<std::shared_ptr<const asym::LocalSigningKey>, asym::IdentityKey> keys = asym::generate_signing_key();
  std::shared_ptr<ps::PeerSessionEndpoint> endpoint = ps::PeerSessionEndpoint::create(keys.first).value();
  fixtures::Identity relay = fixtures::identity();
  std::shared_ptr<relay_lib::circuit::CircuitSession> hops = detail::one_relay_hops(keys.second, relay);
  std::string text() const { return asym::encode_identity(keys.second); }
};

// The owner's controls handed to the recipient's endpoint, its answers back to the owner's.
class DirectControls final : public pa::ControlTransport {
 public:
  DirectControls(Owner& owner, std::shared_ptr<ps::PeerSessionEndpoint> recipient, asym::IdentityKey recipient_key)
      : owner_(owner), recipient_(std::move(recipient)), recipient_key_(recipient_key) {}
  boost::asio::awaitable<common::Result<void, pa::PeerSessionError>> send(const std::string&, Bytes frame) override {
    auto reply = recipient_->handle_control(owner_.keys.second, frame);
    if (reply && *reply) (void)owner_.endpoint->handle_control(recipient_key_, **reply);
    co_return common::Result<void, pa::PeerSessionError>();
  }

 private:
  Owner& owner_;
  std::shared_ptr<ps::PeerSessionEndpoint> recipient_;
  asym::IdentityKey recipient_key_;
};

// The owner's side of a new session with `recipient`, registered in `bench`.
inline std::shared_ptr<sa::LiveSession> establish(ManagerBench& bench, Owner& owner, const std::string& recipient) {
  auto entry = bench.manager->identities.get(recipient);
  EXPECT_TRUE(entry);
  if (!entry) return nullptr;
  auto controls = std::make_shared<DirectControls>(owner, entry->peer_sessions, entry->identity->identity());
  auto task = [](std::shared_ptr<ps::PeerSessionManager> m, std::string peer,
                 std::shared_ptr<DirectControls> c) -> boost::asio::awaitable<pa::Result> {
    co_return co_await pa::establish(std::move(m), std::move(peer), *c);
  };
  auto f = bench.start(task(owner.endpoint->manager(), recipient, controls));
  auto session = ManagerBench::got(f);
  EXPECT_TRUE(session) << (session ? "" : session.error().text());
  return session.value_or(nullptr);
}

// How a packet differs from what the direct send makes.
struct PacketSpec {
  Bytes payload = {1, 2, 3};
  std::optional<std::string> target{};          // the recipient unless given
  std::optional<Bytes> data{};                  // in place of the sealed payload
  Difficulty difficulty = fixtures::express(4);
  bool mine = true;                             // false: written with nonce 0
  bool without_data = false;
  bool without_difficulty = false;
  bool wrong_nonce = false;
  std::optional<std::uint64_t> sequence{};      // the endpoint proof's, unless the session's next
  bool wrong_tag = false;
  std::chrono::nanoseconds signed_ahead{};     // the block's signed time this far past the wall clock
};

// An application packet of `kind` (0 data, 1 media, which nobody keeps) around `bytes`.
inline Bytes data_packet(const Bytes& bytes, std::uint8_t kind = 0) {
  using T = relay_lib::schema::generated::DataPacket;
  flatbuffers::FlatBufferBuilder fbb;
  auto data = fbb.CreateVector(bytes);
  auto start = fbb.StartTable();
  fbb.AddOffset(T::VT_DATA, data);
  fbb.AddElement<std::uint8_t>(T::VT_PACKET_TYPE, kind);
  fbb.Finish(flatbuffers::Offset<T>(fbb.EndTable(start)));
  return fixtures::finished(fbb);
}

namespace detail {
inline Bytes block_without(const Bytes& block, const PacketSpec& spec) {
  namespace gen = relay_lib::schema::generated;
  auto record = relay_lib::schema::block::from_bytes(block).value();
  std::uint64_t nonce = record.nonce.value_or(0);
  if (spec.wrong_nonce) {
    // The next nonce that falls short of the difficulty.
    for (std::uint64_t n = nonce + 1;; ++n) {
      record.nonce = n;
      auto bytes = record.serialize().value();
      if (!relay_lib::schema::block::decode_express(relay_lib::schema::block::verify(bytes).value())) {
        nonce = n;
        break;
      }
    }
  }
  flatbuffers::FlatBufferBuilder fbb;
  std::vector<flatbuffers::Offset<gen::RouteEntry>> entries;
  for (const auto& e : record.route) entries.push_back(gen::CreateRouteEntry(fbb, fbb.CreateVector(e)));
  auto route = fbb.CreateVector(entries);
  auto key = fbb.CreateString(record.pub_key);
  auto diff_bytes = record.difficulty.wire_bytes();
  auto diff = spec.without_difficulty ? 0 : fbb.CreateVector(diff_bytes.data(), diff_bytes.size());
  auto prev = fbb.CreateVector(record.prev_hash);
  auto data = spec.without_data ? 0 : fbb.CreateVector(record.data);
  fbb.Finish(gen::CreateBlock(fbb, route, key, record.index, flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>>(diff),
                              prev, nonce, static_cast<std::int64_t>(record.timestamp),
                              flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>>(data), 0,
                              record.difficulty.express ? 1 : 0));
  return fixtures::finished(fbb);
}
}  // namespace detail

// One session envelope of `session` towards `recipient`, as the last relay hands it over:
// addressed to the recipient, without routing fields.
inline Bytes make_packet(const Owner& owner, const std::shared_ptr<sa::LiveSession>& session, const std::string& recipient,
                         PacketSpec spec = {}) {
  const std::uint64_t sequence = spec.sequence ? *spec.sequence : *asym::take_sequence(session->uses());
  Bytes data = spec.data ? *spec.data : asym::seal_prepared(session->sender(), spec.payload).value();
  // One relay before the recipient, with a session of the owner's.
  auto relay = fixtures::identity();
  auto hops = detail::one_relay_hops(owner.keys.second, relay);
  const std::vector<std::string> entries{owner.text(), relay.text, recipient};
  auto built = routed::build_routed({.entries = entries, .target = recipient, .sessions = hops}, data, owner.keys.second,
                                    spec.difficulty, common::Instant::now);
  EXPECT_TRUE(built) << (built ? "" : built.error());
  built->record.timestamp += static_cast<std::uint64_t>(spec.signed_ahead.count());
  std::vector<fixtures::ProofSpec> proofs;
  Bytes block;
  if (spec.mine) {
    const std::atomic<bool> abandon{false};
    auto transfer = routed::build_for_transfer(
        std::move(*built), abandon, [](std::span<const routed::HopProof> hop_proofs, const std::array<std::uint8_t, 32>& digest) {
          std::vector<routed::SessionProofEntry> out;
          for (const auto& p : hop_proofs) out.push_back({.session_id = p.session->session_id(), .tag = digest, .sequence = p.sequence});
          return common::Result<std::vector<routed::SessionProofEntry>, std::string>(out);
        });
    EXPECT_TRUE(transfer) << (transfer ? "" : transfer.error());
    block = std::move(transfer->block);
    for (const auto& t : transfer->tags)
      proofs.push_back({Bytes(t.session_id.begin(), t.session_id.end()), t.sequence, Bytes(t.tag.begin(), t.tag.end())});
  } else {
    block = built->record.serialize().value();
    proofs.push_back({fixtures::filled(32, 0x31), 0, fixtures::filled(32, 0x32)});
  }
  if (spec.without_data || spec.without_difficulty || spec.wrong_nonce) block = detail::block_without(block, spec);

  auto proof = sa::authenticate_packet(*session, sequence, nullptr);
  sa::Bytes32 tag = proof ? proof->tag : sa::Bytes32{};
  if (spec.wrong_tag) tag[0] ^= 0x01;
  proofs.push_back({Bytes(session->session_id().begin(), session->session_id().end()), sequence, Bytes(tag.begin(), tag.end())});
  return fixtures::envelope({.pub_key = owner.text(),
                             .data = block,
                             .target = spec.target.value_or(recipient),
                             .session = true,
                             .proofs = proofs});
}

// Which hop sessions a direct send packet travels over: the owner's kept circuit (as a device
// with a live circuit sends), or one set up for this packet alone.
enum class Hops : std::uint8_t { Kept, Fresh };

// A packet of the direct send itself (its endpoint envelope builder), addressed to the recipient
// as the last relay hands it on.
inline Bytes direct_send_packet(const Owner& owner, const std::shared_ptr<sa::LiveSession>& session,
                                const std::string& recipient, Bytes payload, Hops over = Hops::Kept) {
  namespace sp = relay_lib::api::session_packet;
  const fixtures::Identity relay = over == Hops::Kept ? owner.relay : fixtures::identity();
  auto hops = over == Hops::Kept ? owner.hops : detail::one_relay_hops(owner.keys.second, relay);
  sp::PacketRoute route{.entries = {owner.text(), relay.text, recipient},
                        .target = recipient,
                        .sessions = hops,
                        .hop_tags = [](std::span<const routed::HopProof> hop_proofs, const std::array<std::uint8_t, 32>& digest) {
                          std::vector<routed::SessionProofEntry> out;
                          for (const auto& p : hop_proofs)
                            out.push_back({.session_id = p.session->session_id(), .tag = digest, .sequence = p.sequence});
                          return common::Result<std::vector<routed::SessionProofEntry>, std::string>(out);
                        }};
  auto built = sp::endpoint_envelope::build_blocking(session, {.owner = owner.keys.second, .difficulty = fixtures::express(4)},
                                                     route, std::move(payload));
  EXPECT_TRUE(built) << (built ? "" : built.error().text());
  // Re-addressed as the last relay hands it on, with the envelope builder a relay uses: every
  // proof kept, the recipient as its target, no circuit hop.
  namespace se = relay_lib::schema::session_envelope;
  auto decoded = wire_envelope::decode(*built, wire_envelope::BlockDigest::Deferred).value();
  std::vector<se::SessionProofEntry> proofs;
  for (std::size_t i = 0; i < decoded->proofs.size(); ++i) {
    relay_lib::schema::generated::tables::SessionProof p(decoded->proofs.at(i));
    se::SessionProofEntry& entry = proofs.emplace_back(se::SessionProofEntry{.session_id = {}, .tag = {}, .sequence = p.sequence()});
    std::ranges::copy(p.session_id(), entry.session_id.begin());
    std::ranges::copy(p.tag(), entry.tag.begin());
  }
  auto prepared = se::prepare(decoded->owner_key, decoded->block_bytes, proofs).value();
  prepared.target = recipient;
  prepared.circuit_hop.reset();
  return se::encode(prepared).value();
}

// The packet opened for the registered recipient.
inline common::Result<receiver::OpenedSessionPacket, std::string> open(const network::NetworkManager& manager,
                                                                      const std::string& recipient, const Bytes& bytes,
                                                                      const relay_lib::signed_timestamp::Clocks& clocks = {}) {
  auto decoded = wire_envelope::decode(bytes);
  if (!decoded) return std::unexpected("decode: " + decoded.error().text());
  if (!*decoded) return std::unexpected(std::string("no session envelope"));
  auto to = receiver::recipient_of(manager, recipient);
  if (!to) return std::unexpected(std::string("not registered"));
  return receiver::open_session_packet(*to, **decoded, clocks);
}

}  // namespace live_fixture
