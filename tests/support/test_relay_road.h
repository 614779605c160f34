// The test relay as the relay a host and its devices are attached to. A client that attaches
// (a test device: support/test_device.h) is announced to every client the relay serves (JOINED,
// signed by the relay, on the connection), and what arrives at the relay for it is handed to it:
// the peer-session controls whose onion names it (peeled with the relay's key, re-addressed to
// it, no longer routed) and the live session packets whose hop layer names it (the hop proof
// verified once with the relay's side of the hop session, then re-addressed to it). What an
// attached client sends a served client is pushed on the served client's connection as the relay
// delivers it (addressed to it, signed by its author). The relay's answers to circuit set-ups go
// back on the connection as command 36 with the set-up's block as proof, as a relay returns them.
// A routed delivery (a block without a command, routed over a one-relay circuit) goes the same way
// as a control: to the attached identity its onion names, or pushed on the connections served.
// A live session packet for a served client (one whose hello passed on a connection of its own)
// is pushed on the connections served too, so that clients in their own processes or engines
// reach one another.
//
//   support::RelayRoad road(relay, side, setup, relay_key);   // the relay's handshake and set-up sides
//   device.attach(road);                                      // announced; packets handed to it
//   road.refusals();                                          // what the relay would not hand on
//
// One road per relay: it holds the relay's finished-stream handler until it goes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"
#include "relay_lib/schema/wire_envelope.h"
#include "support/test_relay.h"
#include "support/test_relay_handshake.h"
#include "support/test_relay_setup.h"

namespace support {

// A live session packet as the relay of its one-relay circuit hands it on: for whom, and the
// envelope re-addressed to it.
struct HandedPacket {
  std::string to;
  std::vector<std::uint8_t> bytes;
};
// The relay's check of a live session packet addressed to its hop: the layer's hop session found
// among those `setup` accepted, the first proof verified for this block digest, hop index and
// layer hash and committed in its replay window, the layer opened with `keys`; one-relay circuits
// only. Why it is not handed on, otherwise.
common::Result<HandedPacket, std::string> relay_live_packet(const HopLayerKeys& keys, const RelaySetupSide& setup,
                                                           const relay_lib::schema::wire_envelope::SessionEnvelope& envelope);

class RelayRoad {
 public:
  struct Sinks {
    std::function<void(const relay_lib::schema::wire_envelope::OwnedEnvelope&)> control;
    std::function<void(const std::vector<std::uint8_t>&)> packet;
    // Routed deliveries (no command), re-addressed to the identity.
    std::function<void(const relay_lib::schema::wire_envelope::OwnedEnvelope&)> delivery = nullptr;
  };

  RelayRoad(TestRelay& relay, std::shared_ptr<RelayHandshake> side, std::shared_ptr<RelaySetupSide> setup, RelayKey key);
  ~RelayRoad();
  RelayRoad(const RelayRoad&) = delete;
  RelayRoad& operator=(const RelayRoad&) = delete;

  // Announces `identity` to every client served now and hands it what arrives for it.
  void attach(const std::string& identity, Sinks sinks);
  // The identity leaves the relay: LEFT announced to every client served, nothing more handed to it.
  void detach(const std::string& identity);
  // The live session packets handed to attached clients so far, by recipient, in order.
  std::vector<std::string> handed() const;
  // The routed deliveries handed on so far (to attached or served clients), by recipient, in order.
  std::vector<std::string> delivered() const;
  // The peer-session controls (command 37) handed on so far, by recipient, in order: each
  // set-up of a peer session with a client shows here, so a session dropped and set up anew
  // counts again.
  std::vector<std::string> controls() const;
  // The relay's identity text.
  std::string relay_identity() const;
  // What an attached client writes to the relay (a routed control or delivery): taken as if it
  // had arrived on a stream of the client's own connection.
  void send(std::vector<std::uint8_t> envelope);
  // What arrived and was not handed on, and why, in order.
  std::vector<std::string> refusals() const;

 private:
  void arrived(const RelayStream& stream);
  void refuse(std::string why);

  TestRelay& relay_;
  std::shared_ptr<RelayHandshake> side_;
  std::shared_ptr<RelaySetupSide> setup_;
  RelayKey key_;
  HopLayerKeys layer_keys_{key_};
  mutable std::mutex mutex_;
  std::map<std::string, Sinks> attached_;
  std::vector<std::string> refusals_;
  std::vector<std::string> handed_;
  std::vector<std::string> delivered_;
  std::vector<std::string> controls_;
};

}  // namespace support
