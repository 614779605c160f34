/*
 * Carries traffic between clients over a single relay hop. Finished streams from the test relay
 * and envelopes given to send() meet in arrived(), which separates live session packets from
 * signed, routed blocks. Session packets pass through relay_live_packet(), which authenticates the
 * hop, opens its layer and re-addresses the packet; routed blocks go to the next hop of the last
 * layer peeled. A recipient is reached through sinks attached in the process or by a push on the
 * relay's connections. One mutex guards the sinks and the logs, and it is released before a sink
 * or push runs.
 */
#include "support/test_relay_road.h"

#include <algorithm>
#include <utility>

#include "common/blake3.h"
#include "relay_envelope_tables.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/crypto/asymmetric/session_authentication/session_authentication.h"
#include "relay_lib/crypto/payload_encryption.h"
#include "relay_lib/schema/block.h"
#include "relay_lib/schema/envelope.h"
#include "relay_lib/schema/onion_layer.h"
#include "relay_lib/schema/session_envelope.h"

namespace support {

namespace wire_envelope = relay_lib::schema::wire_envelope;

// Runs the checks in a fixed order: addressing, hop session, proof, replay, and only then
// decryption. The first failure ends it with a text that arrived() records as a refusal.
common::Result<HandedPacket, std::string> relay_live_packet(const HopLayerKeys& keys, const RelaySetupSide& setup,
                                                           const wire_envelope::SessionEnvelope& envelope) {
  namespace sa = relay_lib::crypto::asymmetric::session_authentication;
  namespace se = relay_lib::schema::session_envelope;
  namespace onion = relay_lib::schema::onion_layer;
  using Failed = std::unexpected<std::string>;
  if (envelope.target || !envelope.circuit_hop) return Failed("not addressed to the relay's hop");
  auto layer = onion::decode_layer(*envelope.circuit_hop);
  if (!layer) return Failed("onion layer: " + layer.error().text());
  // The length check guards the copy below, which writes into a fixed 32-byte id without a bound
  // of its own.
  if (!layer->hop_session || layer->hop_session->size() != 32) return Failed("the layer names no hop session");
  sa::Bytes32 id{};
  std::ranges::copy(*layer->hop_session, id.begin());
  auto session = setup.session(id);
  if (!session) return Failed("no hop session of this relay has that id");

  // The hop's proof comes first; the relay checks it and keeps the rest for the recipient.
  std::vector<se::SessionProofEntry> proofs;
  for (std::size_t i = 0; i < envelope.proofs.size(); ++i) {
    relay_lib::schema::generated::tables::SessionProof p(envelope.proofs.at(i));
    se::SessionProofEntry entry{.session_id = {}, .tag = {}, .sequence = p.sequence()};
    if (p.session_id().size() != 32 || p.tag().size() != 32) return Failed("a proof of the wrong shape");
    std::ranges::copy(p.session_id(), entry.session_id.begin());
    std::ranges::copy(p.tag(), entry.tag.begin());
    proofs.push_back(entry);
  }
  // One proof is for this hop and at least one more must be there for the recipient, so a lone
  // proof is refused.
  if (proofs.size() < 2) return Failed("no hop proof");
  const sa::SessionProof hop{.session_id = proofs[0].session_id, .tag = proofs[0].tag, .sequence = proofs[0].sequence};
  // These fields tie the tag to this packet: the hop index, the block digest and the hash of the
  // whole encoded hop entry. A proof moved to another block or layer therefore fails to verify.
  const sa::PacketAuthenticationFields fields{.value32 = std::nullopt,
                                              .value16 = std::nullopt,
                                              .second16 = layer->hop_index,
                                              .binding = envelope.block_digest,
                                              .value_bytes = common::Blake3::hash(*envelope.circuit_hop)};
  if (auto verified = sa::verify_packet(*session, hop, &fields); !verified) return Failed(verified.error().text());
  // The sequence is committed only after the tag verifies, so a forged packet cannot use up a
  // number the real sender still needs. A packet that fails further down has already spent its
  // sequence and cannot be sent again unchanged.
  if (auto committed = sa::replay::check_and_set(*session, hop.sequence); !committed) return Failed(committed.error().text());

  auto opened = keys.open(layer->encrypted_layer);
  if (!opened) return Failed("the layer does not open: " + opened.error());
  auto next = onion::decode_hop_instruction(*opened);
  if (!next) return Failed("hop instruction: " + next.error().text());
  // A payload here would be another sealed layer for a further relay.
  if (next->payload) return Failed("the relay serves one-relay circuits only");

  // Handed on as the relay delivers to an attached client: addressed to it, no longer routed.
  HandedPacket out{.to = std::string(next->next_hop), .bytes = {}};
  auto prepared = se::prepare(envelope.owner_key, envelope.block_bytes, proofs);
  if (!prepared) return Failed(prepared.error().text());
  prepared->target = out.to;
  prepared->circuit_hop.reset();
  auto bytes = se::encode(*prepared);
  if (!bytes) return Failed(bytes.error().text());
  out.bytes = std::move(*bytes);
  return out;
}

// The relay is held by reference and must outlive this object. The stream callback captures
// `this`, while the answer callback shares ownership of the handshake side and needs nothing else
// from here.
RelayRoad::RelayRoad(TestRelay& relay, std::shared_ptr<RelayHandshake> side, std::shared_ptr<RelaySetupSide> setup,
                     RelayKey key)
    : relay_(relay), side_(std::move(side)), setup_(std::move(setup)), key_(std::move(key)) {
  setup_->on_answer([side = side_](const SetupAnswer& answer) {
    // command_frame() has no parameter for the circuit proof, so the signed frame is decoded and
    // written again with the answer's block in that field. The signatures are carried over as they
    // are. The fields point into the answer, which must stay alive until write_envelope() returns.
    auto frame = side->command_frame(36, answer.response);
    auto v = wire_envelope::decode_block(frame).value();
    relay_lib::schema::envelope::Fields f{.pub_key = v.pub_key,
                                          .sig = v.sig,
                                          .data = v.data,
                                          .target = v.target,
                                          .cmd = v.cmd,
                                          .csig = v.csig,
                                          .cpub = v.cpub,
                                          .ttl = v.ttl,
                                          .circuit_hop = v.circuit_hop,
                                          .circuit_proof = std::span<const std::uint8_t>(answer.block)};
    side->push(relay_lib::schema::envelope::write_envelope(f));
  });
  relay_.on_finished_stream([this](const RelayStream& stream) { arrived(stream); });
}

// Takes both callbacks back, as the relay and the set-up side can live on and would otherwise call
// into a destroyed road.
RelayRoad::~RelayRoad() {
  relay_.on_finished_stream(nullptr);
  setup_->on_answer(nullptr);
}

// The sinks are in place before notice 25 goes out, so a client that sends as soon as it reads the
// notice finds them. Attaching an identity again replaces its sinks and repeats the notice.
void RelayRoad::attach(const std::string& identity, Sinks sinks) {
  {
    std::lock_guard lock(mutex_);
    attached_[identity] = std::move(sinks);
  }
  side_->push(side_->notice_frame(25, {.pub_key = identity}));
}

// The sinks go first, then notice 26. An identity that was not attached still gets the notice.
void RelayRoad::detach(const std::string& identity) {
  {
    std::lock_guard lock(mutex_);
    attached_.erase(identity);
  }
  side_->push(side_->notice_frame(26, {.pub_key = identity}));
}

// An entry is written before the sink or push runs, so it shows that a packet passed the checks,
// not that the recipient has finished with it.
std::vector<std::string> RelayRoad::handed() const {
  std::lock_guard lock(mutex_);
  return handed_;
}

std::vector<std::string> RelayRoad::delivered() const {
  std::lock_guard lock(mutex_);
  return delivered_;
}

std::vector<std::string> RelayRoad::controls() const {
  std::lock_guard lock(mutex_);
  return controls_;
}

std::string RelayRoad::relay_identity() const { return key_->identity().text(); }

// Feeds an envelope in without a connection, by building the finished stream and the single
// verdict that arrived() expects. An envelope that does not verify ends as a refusal and never
// reaches arrived().
void RelayRoad::send(std::vector<std::uint8_t> envelope) {
  // The relay's own check of what arrives (verify_signed, the onion peeled with its key).
  RelayStream stream;
  stream.bytes = std::move(envelope);
  stream.fin = true;
  auto verified = relay_lib::schema::envelope::verify_signed(stream.bytes);
  if (!verified) return refuse("a client's control does not verify: " + verified.error());
  // An absent command stays nullopt instead of becoming 0, because arrived() recognises a delivery
  // by its having none.
  EnvelopeVerdict verdict{.error = std::nullopt,
                          .cmd = verified->envelope.has_cmd ? std::optional<std::uint16_t>(verified->envelope.cmd) : std::nullopt,
                          .onion = std::nullopt};
  const RelayKey keys[] = {key_};
  // With one key, at most one layer is peeled; a second layer for this same relay comes back as an
  // error.
  verdict.onion = peel_block_route(keys, verified->block);
  stream.verdicts.push_back(std::move(verdict));
  arrived(stream);
}

std::vector<std::string> RelayRoad::refusals() const {
  std::lock_guard lock(mutex_);
  return refusals_;
}

// Takes the mutex itself, so it must be called without it held.
void RelayRoad::refuse(std::string why) {
  std::lock_guard lock(mutex_);
  refusals_.push_back(std::move(why));
}

void RelayRoad::arrived(const RelayStream& stream) {
  // Returns a copy, so sinks run without the lock and may call attach() or detach() themselves. A
  // copy taken just before a detach() can still be called after it.
  const auto sinks_of = [this](const std::string& identity) -> std::optional<Sinks> {
    std::lock_guard lock(mutex_);
    auto found = attached_.find(identity);
    if (found == attached_.end()) return std::nullopt;
    return found->second;
  };
  // Both a decoding error and an empty result mean this is no session packet, and the stream goes
  // on to the verdict checks below.
  if (auto session = wire_envelope::decode(stream.bytes); session && *session) {
    auto handed = relay_live_packet(layer_keys_, *setup_, **session);
    if (!handed) return refuse(std::move(handed.error()));
    auto sinks = sinks_of(handed->to);
    // A client the relay serves (one with a connection of its own) gets it pushed on its
    // connections, re-addressed to it, as a control.
    const bool served = !sinks && side_->serves(handed->to);
    // Attached sinks win over a connection: an identity that has both gets the packet through its
    // sink, and one attached without a packet sink is refused, not pushed to.
    if (!served && (!sinks || !sinks->packet)) return refuse("no client is attached for " + handed->to);
    {
      std::lock_guard lock(mutex_);
      handed_.push_back(handed->to);
    }
    if (served) return side_->push(std::move(handed->bytes));
    return sinks->packet(handed->bytes);
  }
  // Set-ups are the set-up side's, hellos the handshake side's; a control names its recipient in
  // its onion, and so does a routed delivery (no command).
  if (stream.verdicts.size() != 1) return;
  const EnvelopeVerdict& verdict = stream.verdicts[0];
  // No command plus an onion is a delivery, and command 37 is a control. Anything else, such as
  // command 36 or a block without command or onion, is left alone without a refusal.
  const bool delivery = !verdict.error && !verdict.cmd && verdict.onion;
  if (!delivery && (!verdict.cmd || *verdict.cmd != 37)) return;
  if (verdict.error) return refuse(*verdict.error);
  if (!verdict.onion || verdict.onion->error || verdict.onion->hops.empty())
    return refuse(verdict.onion && verdict.onion->error ? *verdict.onion->error : std::string("not a routed block"));
  // The last peeled hop names the recipient: for one layer opened by the relay, that is the client
  // behind it.
  const std::string to = verdict.onion->hops.back().next_hop;
  auto owned = wire_envelope::decode_owned_plain(stream.bytes);
  if (!owned) return refuse(owned.error());
  // An owned copy, so the addressing can be changed while the stream stays as it arrived. Only the
  // target and the circuit fields change; the block and signatures pass through.
  wire_envelope::OwnedEnvelope control = std::move(*owned);
  control.target = to;
  control.circuit_hop.reset();
  control.circuit_proof.reset();
  auto sinks = sinks_of(to);
  {
    std::lock_guard lock(mutex_);
    (delivery ? delivered_ : controls_).push_back(to);
  }
  if (sinks && delivery) {
    if (!sinks->delivery) return refuse("the client attached for " + to + " takes no deliveries");
    return sinks->delivery(control);
  }
  // Without a control sink the envelope falls through to the push, unlike a delivery to an
  // attached client, which is refused when its sink is missing.
  if (sinks && sinks->control) return sinks->control(control);
  // For a client the relay serves: pushed on its connection.
  relay_lib::schema::envelope::Fields f{.pub_key = control.pub_key,
                                        .sig = control.sig,
                                        .data = control.data,
                                        .target = control.target,
                                        .cmd = control.cmd,
                                        .csig = control.csig ? std::optional<std::span<const std::uint8_t>>(*control.csig) : std::nullopt,
                                        .cpub = control.cpub ? std::optional<std::string_view>(*control.cpub) : std::nullopt,
                                        .ttl = control.ttl,
                                        .circuit_hop = std::nullopt,
                                        .circuit_proof = std::nullopt};
  // The push goes out on every served connection, so the target set above is what tells the
  // clients whose it is.
  side_->push(relay_lib::schema::envelope::write_envelope(f));
}

}  // namespace support
