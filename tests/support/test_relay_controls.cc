#include "support/test_relay_controls.h"

#include <algorithm>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "common/result.h"
#include "relay_lib/config/network_config.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "support/test_relay_road.h"

namespace support {

namespace asio = boost::asio;
namespace quic_client = relay_lib::transport::quic_client;
namespace wire_envelope = relay_lib::schema::wire_envelope;

ControlRelay::ControlRelay(RelayKey key)
    : key_(key),
      setup_(std::make_shared<RelaySetupSide>(std::vector<RelayKey>{key})),
      relay_(TestRelayOptions{.setup = setup_, .relay_keys = {key}}),
      runtime_(common::rt::Runtime::create({.name = "control-relay", .worker_threads = 2}).value()) {
  relay_.on_finished_stream([this](const RelayStream& stream) { arrived(stream); });
}

ControlRelay::~ControlRelay() {
  relay_.on_finished_stream(nullptr);
  runtime_->shutdown(std::chrono::seconds(5));
}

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
  if (!client) throw std::runtime_error("the client did not connect to the control relay: " + client.error());
  std::lock_guard lock(mutex_);
  clients_.push_back(*client);
  return *client;
}

void ControlRelay::attach(std::string identity, Delivery deliver) {
  std::lock_guard lock(mutex_);
  attached_[std::move(identity)] = std::move(deliver);
}

void ControlRelay::on_setup_answer(std::function<void(const SetupAnswer&)> sink) { setup_->on_answer(std::move(sink)); }

void ControlRelay::fault_next(Fault fault) {
  std::lock_guard lock(mutex_);
  next_ = fault;
}

asio::awaitable<common::Result<void, std::string>> ControlRelay::send(quic_client::QuicClient& client,
                                                                     std::vector<std::uint8_t> bytes) {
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

void ControlRelay::forward_packet(const wire_envelope::SessionEnvelope& envelope) {
  PacketArrival arrival{.from = std::string(envelope.owner), .to = {}, .refused = std::nullopt};
  auto handed = relay_live_packet(*key_, *setup_, envelope);
  PacketDelivery deliver;
  {
    std::lock_guard lock(mutex_);
    if (!handed) {
      arrival.refused = handed.error();
    } else {
      arrival.to = handed->to;
      if (auto found = packet_sinks_.find(arrival.to); found != packet_sinks_.end()) deliver = found->second;
      if (!deliver) arrival.refused = "no client is attached for " + arrival.to;
    }
    packets_.push_back(arrival);
  }
  if (deliver) deliver(handed->bytes);
}

void ControlRelay::arrived(const RelayStream& stream) {
  if (auto session = wire_envelope::decode(stream.bytes); session && *session) return forward_packet(**session);
  // Circuit set-ups are the set-up side's; every other stream is taken for a control.
  if (std::ranges::any_of(stream.verdicts, [](const EnvelopeVerdict& v) { return v.cmd && *v.cmd != 37; })) return;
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
  arrival.from = owned->pub_key;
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
  arrival.to = peel.hops.back().next_hop;
  {
    std::lock_guard lock(mutex_);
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
  if (arrival.fault == Fault::WrongTarget)
    control.target = relay_lib::crypto::asymmetric::generate_signing_key().second.text();
  if (arrival.fault != Fault::RouteFields) {
    control.circuit_hop.reset();
    control.circuit_proof.reset();
  }
  deliver(control);
  if (arrival.fault == Fault::Duplicate) deliver(control);
}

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
