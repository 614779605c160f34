/*
 * Runs a test relay that passes controls and live packets between attached clients, and damages,
 * delays or loses them on request. A stream read to its end enters at arrived(), which sends
 * session envelopes to forward_packet() and treats other non-set-up streams as controls, delivered
 * to the sink attached for the last hop's next node. Sinks, faults, held packets and the records
 * of what came are shared between the test's thread, the relay's threads and the timers of
 * runtime_, so they are touched under mutex_. Sinks are called after that lock is released. A
 * recipient must be attached before its traffic arrives, or the traffic is recorded as refused.
 */
#include "support/test_relay_controls.h"

#include <algorithm>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "common/result.h"
#include "relay_lib/config/network_config.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/transport/quic_client/client_socket.h"
#include "support/test_relay_road.h"

namespace support {

namespace asio = boost::asio;
namespace quic_client = relay_lib::transport::quic_client;
namespace wire_envelope = relay_lib::schema::wire_envelope;

ControlRelay::ControlRelay(RelayKey key)
    : key_(key),
      setup_(std::make_shared<RelaySetupSide>(std::vector<RelayKey>{key})),
      // The relay client's own receive buffer: a relay that two busy clients feed through one
      // socket drops less at the kernel's default.
      relay_(TestRelayOptions{.setup = setup_,
                              .relay_keys = {key},
                              .receive_buffer_bytes = quic_client::client_socket::kReceiveBufferRequest}),
      runtime_(common::rt::Runtime::create({.name = "control-relay", .worker_threads = 2}).value()) {
  // Registered in the body, once the members are built, because a stream may arrive on a relay
  // thread as soon as the handler is set.
  relay_.on_finished_stream([this](const RelayStream& stream) { arrived(stream); });
}

ControlRelay::~ControlRelay() {
  // The handler and the timers of release_later() both hold a bare this, so new streams are cut
  // off first and the runtime that drives the timers is stopped next.
  relay_.on_finished_stream(nullptr);
  runtime_->shutdown(std::chrono::seconds(5));
}

// Blocks the calling thread for up to 20 seconds and throws when the client is late or fails, so a
// test never gets a client without an installed connection.
std::shared_ptr<quic_client::QuicClient> ControlRelay::connect() {
  // The client's endpoint is made on the runtime that drives it.
  auto connected = asio::co_spawn(
      runtime_->executor(),
      [this]() -> asio::awaitable<common::Result<std::shared_ptr<quic_client::QuicClient>, std::string>> {
        auto settings =
            relay_lib::config::NetworkConfig::from_toml(relay_lib::config::EMBEDDED_CIRCUIT_CONFIGURATION).value();
        auto built = quic_client::build_client_config(settings.quic);
        if (!built) co_return std::unexpected(built.error());
        auto client = std::make_shared<quic_client::QuicClient>(std::move(*built));
        auto endpoint = client->endpoint_for(relay_.address());
        if (!endpoint) co_return std::unexpected(std::string("no endpoint for the relay"));
        auto connecting = endpoint->connect(relay_.address(), "relay");
        auto established = co_await connecting->established();
        if (!established) co_return std::unexpected(std::string("the handshake with the relay failed"));
        client->install_connection(std::move(*established));
        co_return client;
      },
      asio::use_future);
  if (connected.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
    throw std::runtime_error("the client did not connect to the control relay in time");
  auto client = connected.get();
  // get() has already rethrown anything the coroutine threw, such as the value() of a
  // configuration that does not parse; this test covers the errors it returned.
  if (!client) throw std::runtime_error("the client did not connect to the control relay: " + client.error());
  std::lock_guard lock(mutex_);
  // This reference keeps the client alive after the caller drops its own.
  clients_.push_back(*client);
  return *client;
}

void ControlRelay::attach(std::string identity, Delivery deliver) {
  std::lock_guard lock(mutex_);
  // A second attach for one identity replaces the first, and an empty function counts as not
  // attached.
  attached_[std::move(identity)] = std::move(deliver);
}

void ControlRelay::on_setup_answer(std::function<void(const SetupAnswer&)> sink) { setup_->on_answer(std::move(sink)); }

void ControlRelay::fault_next(Fault fault) {
  std::lock_guard lock(mutex_);
  // One slot: a second call before a control takes the fault overwrites it. Controls refused
  // before their recipient is known leave it in place.
  next_ = fault;
}

asio::awaitable<common::Result<void, std::string>> ControlRelay::send(quic_client::QuicClient& client,
                                                                     std::vector<std::uint8_t> bytes) {
  // The write runs on runtime_, whichever executor the caller awaits from. The bytes move into the
  // coroutine, but the client is held by reference and must outlive the send.
  auto sending = asio::co_spawn(
      runtime_->executor(),
      [&client, bytes = std::move(bytes)]() -> asio::awaitable<common::Result<void, std::string>> {
        auto sent = co_await quic_client::send_on_stream(client, bytes);
        if (!sent) co_return std::unexpected(sent.error().text());
        co_return common::Result<void, std::string>{};
      },
      asio::use_awaitable);
  co_return co_await std::move(sending);
}

std::vector<ControlRelay::Arrival> ControlRelay::arrivals() const {
  std::lock_guard lock(mutex_);
  return arrivals_;
}

void ControlRelay::attach_packets(std::string identity, PacketDelivery deliver) {
  std::lock_guard lock(mutex_);
  packet_sinks_[std::move(identity)] = std::move(deliver);
}

std::vector<ControlRelay::PacketArrival> ControlRelay::packets() const {
  std::lock_guard lock(mutex_);
  return packets_;
}

void ControlRelay::payload_faults(const std::string& from, const std::string& to, PayloadFaults faults) {
  std::lock_guard lock(mutex_);
  // Faults apply to one direction, from sender to recipient. Setting them again restarts the
  // packet count and the random sequence, so the same seed makes the same choices for the same run
  // of packets.
  faulty_.insert_or_assign({from, to}, FaultyPair{.faults = faults, .random = std::mt19937_64(faults.seed), .packets = 0});
}

namespace {
// Flips the middle byte of the sealed data of the packet's block; false when it has none.
bool flip_sealed_byte(std::vector<std::uint8_t>& bytes) {
  auto decoded = wire_envelope::decode(bytes);
  if (!decoded || !*decoded) return false;
  auto data = (*decoded)->block.data();
  if (!data || data->empty()) return false;
  // data points into bytes, which gives its offset: sealed data of 40 bytes starting at offset 100
  // has byte 120 changed. The length stays the same.
  const auto at = static_cast<std::size_t>(data->data() - bytes.data()) + data->size() / 2;
  bytes[at] ^= 0x01;
  return true;
}
}  // namespace

// The caller holds mutex_, so nothing is delivered here: packets to send now are returned, and
// held ones that are due go into released.
std::vector<std::vector<std::uint8_t>> ControlRelay::apply_faults(FaultyPair& pair,
                                                                  const std::pair<std::string, std::string>& key,
                                                                  std::vector<std::uint8_t> bytes,
                                                                  const PacketDelivery& deliver, PacketArrival& arrival,
                                                                  std::vector<HeldPacket>& released) {
  // Counted before the checks below, so the first packet is number 1 and a flip of 1 hits it.
  ++pair.packets;
  // Packets held back that this one has now passed often enough go after it.
  for (auto it = held_.begin(); it != held_.end();)
    if (it->second.pair == key && it->second.release_after <= pair.packets) {
      released.push_back(std::move(it->second));
      it = held_.erase(it);
    } else {
      ++it;
    }
  std::vector<std::vector<std::uint8_t>> out;
  // The flipped packet goes on once and otherwise untouched, so that its refusal is the flip's.
  if (pair.faults.flip && *pair.faults.flip == pair.packets && flip_sealed_byte(bytes)) {
    arrival.fault = "flipped";
    out.push_back(std::move(bytes));
    return out;
  }
  std::uniform_real_distribution<double> coin(0, 1);
  // The draws are made in turn, each only if the one before did not fire: with drop 0.1 and
  // reorder 0.2, about 0.18 of the packets are held. The strict comparison means a probability of
  // 0 never fires.
  if (coin(pair.random) < pair.faults.drop) {
    arrival.fault = "dropped";
  } else if (coin(pair.random) < pair.faults.reorder) {
    arrival.fault = "held";
    const std::uint64_t id = next_held_++;
    // Waits for one to eight later packets of the pair: if packet 5 is held and the remainder is
    // 3, it is released by packet 9. The sink is copied along, so a later attach does not redirect
    // it.
    held_.emplace(id, HeldPacket{.pair = key, .release_after = pair.packets + 1 + pair.random() % 8,
                                 .bytes = std::move(bytes), .deliver = deliver});
    release_later(id);
  } else {
    // Copied, not moved, since the duplicate below still needs the bytes.
    out.push_back(bytes);
    if (coin(pair.random) < pair.faults.duplicate) {
      arrival.fault = "duplicated";
      out.push_back(std::move(bytes));
    }
  }
  return out;
}

// A held packet goes after 20 ms at the latest, so that the last packets of a burst still arrive.
void ControlRelay::release_later(std::uint64_t held_id) {
  // The handler's own copy of the pointer keeps the timer alive until it fires.
  auto timer = std::make_shared<asio::steady_timer>(runtime_->executor(), std::chrono::milliseconds(20));
  timer->async_wait([this, timer, held_id](const boost::system::error_code& error) {
    if (error) return;
    HeldPacket held;
    {
      std::lock_guard lock(mutex_);
      auto found = held_.find(held_id);
      // A later packet has already released it. Both ways take the entry out under mutex_, so a
      // held packet is delivered once.
      if (found == held_.end()) return;
      held = std::move(found->second);
      held_.erase(found);
    }
    held.deliver(held.bytes);
  });
}

void ControlRelay::forward_packet(const wire_envelope::SessionEnvelope& envelope) {
  PacketArrival arrival{.from = std::string(envelope.owner), .to = {}, .refused = std::nullopt};
  auto handed = relay_live_packet(layer_keys_, *setup_, envelope);
  PacketDelivery deliver;
  std::vector<std::vector<std::uint8_t>> now;
  std::vector<HeldPacket> released;
  {
    std::lock_guard lock(mutex_);
    if (!handed) {
      arrival.refused = handed.error();
    } else {
      arrival.to = handed->to;
      // The sink is copied so that it can be called after the lock is gone, even if it is replaced
      // meanwhile.
      if (auto found = packet_sinks_.find(arrival.to); found != packet_sinks_.end()) deliver = found->second;
      if (!deliver) {
        arrival.refused = "no client is attached for " + arrival.to;
      } else if (auto faulty = faulty_.find({arrival.from, arrival.to}); faulty != faulty_.end()) {
        now = apply_faults(faulty->second, faulty->first, std::move(handed->bytes), deliver, arrival, released);
      } else {
        now.push_back(std::move(handed->bytes));
      }
    }
    // Recorded before delivery, so a sink that looks at packets() finds its own packet there. A
    // held packet is listed at its arrival, not its release.
    packets_.push_back(arrival);
  }
  // The new packet goes before the released ones, which is what puts them out of order. If it was
  // itself dropped or held, the released ones still go.
  for (const auto& bytes : now) deliver(bytes);
  for (const auto& held : released) held.deliver(held.bytes);
}

void ControlRelay::arrived(const RelayStream& stream) {
  if (auto session = wire_envelope::decode(stream.bytes); session && *session) return forward_packet(**session);
  // Circuit set-ups are the set-up side's; every other stream is taken for a control.
  if (std::ranges::any_of(stream.verdicts, [](const EnvelopeVerdict& v) { return v.cmd && *v.cmd != 37; })) return;
  // From here each way out records one Arrival, whether the control is refused, dropped or
  // delivered.
  Arrival arrival;
  Delivery deliver;
  auto record = [&] {
    std::lock_guard lock(mutex_);
    arrivals_.push_back(arrival);
  };
  auto owned = wire_envelope::decode_owned_plain(stream.bytes);
  if (!owned) {
    arrival.refused = owned.error();
    return record();
  }
  // Set before the checks, so a refused control still names its sender.
  arrival.from = owned->pub_key;
  // Exactly one verdict is wanted: a batch of two verified envelopes is refused as not a routed
  // block.
  if (stream.verdicts.size() != 1 || stream.verdicts[0].error || !stream.verdicts[0].onion) {
    arrival.refused = stream.verdicts.empty()    ? std::string("no verdict")
                      : stream.verdicts[0].error ? *stream.verdicts[0].error
                                                 : std::string("not a routed block");
    return record();
  }
  const OnionPeel& peel = *stream.verdicts[0].onion;
  if (peel.error || peel.hops.empty()) {
    arrival.refused = peel.error.value_or("an empty onion");
    return record();
  }
  // Peeling ends at the first node whose key this relay does not hold, so the last hop's next node
  // is the recipient.
  arrival.to = peel.hops.back().next_hop;
  {
    std::lock_guard lock(mutex_);
    // Taken even if the recipient turns out not to be attached, so the fault does not carry over
    // to the following control.
    arrival.fault = std::exchange(next_, Fault::None);
    if (auto found = attached_.find(arrival.to); found != attached_.end()) deliver = found->second;
  }
  if (!deliver) {
    arrival.refused = "no client is attached for " + arrival.to;
    return record();
  }
  record();
  if (arrival.fault == Fault::Drop) return;
  // Handed on as the relay delivers to an attached client: addressed to it, no longer routed.
  wire_envelope::OwnedEnvelope control = std::move(*owned);
  control.target = arrival.to;
  // A fresh identity goes into the envelope alone: the control still reaches the sink of
  // arrival.to, which sees one addressed to somebody else.
  if (arrival.fault == Fault::WrongTarget)
    control.target = relay_lib::crypto::asymmetric::generate_signing_key().second.text();
  // RouteFields leaves the two circuit fields in, so the recipient gets a control that still looks
  // routed.
  if (arrival.fault != Fault::RouteFields) {
    control.circuit_hop.reset();
    control.circuit_proof.reset();
  }
  deliver(control);
  if (arrival.fault == Fault::Duplicate) deliver(control);
}

// The view borrows from e, which must outlive it and stay unchanged, so do not pass a temporary.
// Optional fields that e lacks keep the view's defaults.
wire_envelope::EnvelopeView view_of(const wire_envelope::OwnedEnvelope& e) {
  wire_envelope::EnvelopeView view;
  view.has_ttl = e.has_ttl;
  view.ttl = e.ttl;
  view.pub_key = e.pub_key;
  view.sig = e.sig;
  view.data = e.data;
  if (e.target) view.target = *e.target;
  if (e.csig) view.csig = std::span<const std::uint8_t>(*e.csig);
  if (e.cpub) view.cpub = *e.cpub;
  if (e.circuit_hop) view.circuit_hop = std::span<const std::uint8_t>(*e.circuit_hop);
  if (e.circuit_proof) view.circuit_proof = std::span<const std::uint8_t>(*e.circuit_proof);
  view.has_cmd = e.has_cmd;
  view.cmd = e.cmd;
  return view;
}

}  // namespace support
