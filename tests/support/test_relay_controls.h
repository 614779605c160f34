// The test relay as the one relay of two clients' session circuits, carrying their peer-session
// controls: each client writes its routed blocks of command 37 on streams of its own QUIC
// connection to the relay; the relay checks the envelope, peels the block's route with its own
// key and hands the envelope to the identity that the onion's last layer names, as a plain
// session control addressed to it (target set, no circuit fields), the way a relay delivers to a
// client attached to it. A fault set for the next control drops it, hands it on with its routing
// fields, addresses it to another identity than the one it reaches, or hands it on twice. The
// relay also answers the clients' circuit set-ups (test_relay_setup.h); each answer goes to the
// set-up sink. A live session packet (a session envelope addressed to the relay's hop) is checked
// as the relay of its circuit checks it: the hop proof verified with the hop session the relay
// accepted (for this block, layer and position, never twice), the layer opened with the relay's
// key; then it is handed to the identity the layer names, re-addressed to it. Seeded payload
// faults per (sender, recipient) pair, none unless a test sets them, lose such packets, hand them
// on twice, hold them back behind up to 8 later ones, or flip one byte of one packet's sealed data.
//
//   support::ControlRelay relay(relay_key);
//   auto quic = relay.connect();                         // one client's connection
//   relay.attach(b_text, [](const OwnedEnvelope& control) { /* the receive path's part */ });
//   relay.fault_next(support::ControlRelay::Fault::Drop);
//   co_await relay.send(*quic, block_bytes);             // from any runtime
//
// Deliveries run on the relay's runtime, one at a time, in order of arrival.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/runtime.h"
#include "relay_lib/schema/wire_envelope.h"
#include "relay_lib/transport/quic_client/quic_client.h"
#include "support/test_relay.h"
#include "support/test_relay_setup.h"

namespace support {

class ControlRelay {
 public:
  enum class Fault : std::uint8_t { None, Drop, RouteFields, WrongTarget, Duplicate };
  using Delivery = std::function<void(const relay_lib::schema::wire_envelope::OwnedEnvelope&)>;

  // One control as the relay saw it: its signer, the identity the onion named, what was done.
  struct Arrival {
    std::string from;
    std::string to;
    Fault fault = Fault::None;
    std::optional<std::string> refused;  // why it was not handed on (checks, no such identity)
  };

  // A live session packet as the relay handed it on (the envelope bytes), or why it did not.
  using PacketDelivery = std::function<void(const std::vector<std::uint8_t>&)>;
  struct PacketArrival {
    std::string from;
    std::string to;
    std::optional<std::string> refused;
    std::optional<std::string> fault = std::nullopt;  // "dropped", "duplicated", "held", "flipped"
  };
  // What the relay does to the live session packets it hands on from one identity to another,
  // each packet drawn from the pair's own seeded generator: lost, held back until up to 8 later
  // packets of the pair passed it (or 20 ms went by), or handed on twice; the `flip`-th packet
  // of the pair (counted from 1) goes with one byte of its block's sealed data flipped.
  struct PayloadFaults {
    double drop = 0;
    double duplicate = 0;
    double reorder = 0;
    std::optional<std::uint64_t> flip = std::nullopt;
    std::uint64_t seed = 1;
  };

  explicit ControlRelay(RelayKey key);
  ~ControlRelay();
  ControlRelay(const ControlRelay&) = delete;
  ControlRelay& operator=(const ControlRelay&) = delete;

  // A new client connection to the relay; the relay keeps it while it lives.
  std::shared_ptr<relay_lib::transport::quic_client::QuicClient> connect();
  // Where the relay's answers to circuit set-ups go (on the relay's threads).
  void on_setup_answer(std::function<void(const SetupAnswer&)> sink);
  common::rt::Runtime& runtime() { return *runtime_; }
  // Where controls for `identity` go.
  void attach(std::string identity, Delivery deliver);
  // Where live session packets for `identity` go.
  void attach_packets(std::string identity, PacketDelivery deliver);
  std::vector<PacketArrival> packets() const;
  void payload_faults(const std::string& from, const std::string& to, PayloadFaults faults);
  // The fault for the next control that arrives (then None again).
  void fault_next(Fault fault);
  // The bytes on a stream of their own of `client`, run on the relay's client runtime.
  boost::asio::awaitable<common::Result<void, std::string>> send(relay_lib::transport::quic_client::QuicClient& client,
                                                                std::vector<std::uint8_t> bytes);

  std::vector<Arrival> arrivals() const;
  // The length of the longest stream read so far, counted as the relay reads its bytes: a cheap
  // look, where relay()'s connections() copies every stream's bytes under the relay's lock.
  std::uint64_t longest_stream_read() const { return relay_.longest_stream_received(); }
  TestRelay& relay() { return relay_; }

 private:
  void arrived(const RelayStream& stream);
  void forward_packet(const relay_lib::schema::wire_envelope::SessionEnvelope& envelope);
  struct FaultyPair {
    PayloadFaults faults;
    std::mt19937_64 random;
    std::uint64_t packets = 0;
  };
  struct HeldPacket {
    std::pair<std::string, std::string> pair;
    std::uint64_t release_after = 0;
    std::vector<std::uint8_t> bytes;
    PacketDelivery deliver;
  };
  // The faults of the pair applied to one packet (under the lock): what goes now, in order.
  std::vector<std::vector<std::uint8_t>> apply_faults(FaultyPair& pair, const std::pair<std::string, std::string>& key,
                                                      std::vector<std::uint8_t> bytes, const PacketDelivery& deliver,
                                                      PacketArrival& arrival, std::vector<HeldPacket>& released);
  void release_later(std::uint64_t held_id);

  RelayKey key_;
  HopLayerKeys layer_keys_{key_};
  std::shared_ptr<RelaySetupSide> setup_;
  TestRelay relay_;
  std::unique_ptr<common::rt::Runtime> runtime_;
  std::vector<std::shared_ptr<relay_lib::transport::quic_client::QuicClient>> clients_;
  mutable std::mutex mutex_;
  std::map<std::string, Delivery> attached_;
  std::map<std::string, PacketDelivery> packet_sinks_;
  std::vector<PacketArrival> packets_;
  Fault next_ = Fault::None;
  std::map<std::pair<std::string, std::string>, FaultyPair> faulty_;
  std::map<std::uint64_t, HeldPacket> held_;
  std::uint64_t next_held_ = 0;
  std::vector<Arrival> arrivals_;
};

// A view over an owned envelope, for the checks that read views.
relay_lib::schema::wire_envelope::EnvelopeView view_of(const relay_lib::schema::wire_envelope::OwnedEnvelope& envelope);

}  // namespace support
