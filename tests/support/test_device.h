// A device as a host meets it on the relay network, for the tests of a host that admits devices
// (and of whatever later talks to one): its own signing identity, a peer session with the host's
// registered identity, the payloads it sends as live session packets built as the relay client's
// direct send builds them (one relay hop before the host, over the hop session the device set up
// once and keeps, as a device with a live circuit sends) and handed to the host's relay
// connection by the test relay, and the payloads the host sends back to it.
//
//   support::TestDevice device;
//   device.attach(road);                                                // announced by the relay
//   ASSERT_TRUE(device.establish(*engine->network_manager(), engine->registered_identity()));
//   device.send(*relay_side, engine->registered_identity(), request);   // pushed by the relay
//   auto answers = device.received(1);                                  // what the host sent it
//
// A device attached to the relay can also set up its session with the host over the relay
// (`establish_over`), as one in another process than the host must.
//
// A device that pairs with the host: `pairing()` reads the invitation text, writes the begin,
// approve, reject and cancel frames that `send` carries, and reads the host's answers, deriving
// and printing its verification code from the challenge (support/pairing_peer.h).
//
//   ASSERT_EQ(device.pairing().read_invitation(text), std::nullopt);
//   device.send(*relay_side, host, device.pairing().begin());
//
// The way back: attached to the test relay (support/test_relay_road.h), the device is announced
// to the host as a client of that relay, answers the host's own peer-session controls with its
// endpoint (its answers go to the host as the relay delivers a peer's control), and opens the
// host's live session packets that the relay hands it with the session the host set up: what
// opens is what the device `received`. Without an attachment, whatever plays the host's send can
// hand payloads to `take`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/crypto/asymmetric/session_authentication/session_authentication.h"
#include "relay_lib/transport/peer_authentication/peer_authentication.h"
#include "relay_lib/circuit/hop_layers.h"
#include "relay_lib/circuit/hop_plan.h"
#include "relay_lib/config/network_config.h"
#include "relay_lib/crypto/payload_encryption.h"
#include "relay_lib/pow/controller.h"
#include "relay_lib/pow/policy.h"
#include "relay_lib/pow/pow.h"
#include "relay_lib/schema/block.h"
#include "relay_lib/schema/block_record.h"
#include "relay_lib/schema/envelope.h"
#include "support/pairing_peer.h"
#include "support/test_relay_handshake.h"
#include "support/test_relay_road.h"
#include "vantor_client_lib/network/delivery_tables.h"
#include "vantor_client_lib/network/peer_sessions/control.h"
#include "vantor_client_lib/network/peer_sessions/peer_sessions.h"
#include "vantor_client_lib/network/receiver/live_fixture.h"
#include "vantor_client_lib/network/receiver/session_packet.h"

namespace support {

class TestDevice {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using SessionKey = std::array<std::uint8_t, 32>;

  TestDevice() = default;
  TestDevice(const TestDevice&) = delete;
  TestDevice& operator=(const TestDevice&) = delete;

  // The device's identity text (43 characters), as the host sees the sender.
  std::string identity() const { return std::string(recipient_.identity.view()); }

  // The device's side of a pairing, made on first use (held by pointer, so that a test that
  // never pairs needs nothing of the VPN runtime's).
  PairingPeer& pairing() {
    std::lock_guard lock(mutex_);
    if (!pairing_) pairing_ = std::make_shared<PairingPeer>(identity());
    return *pairing_;
  }

  // Attaches the device to the relay of `road` (see the header comment). The road must outlive
  // the attachment's use; the device must outlive the road.
  void attach(RelayRoad& road) {
    road.attach(identity(), {.control = [this, &road](const relay_lib::schema::wire_envelope::OwnedEnvelope& c) { answer(road, c); },
                             .packet = [this](const Bytes& packet) { open(packet); },
                             .delivery = [this](const relay_lib::schema::wire_envelope::OwnedEnvelope& d) { take_delivery(d); }});
  }

  // A routed delivery the relay handed the device: its author and what opened with the device's key.
  struct Delivery {
    std::string from;
    Bytes plaintext;
  };
  // The deliveries that opened, in order, once `count` arrived or `limit` passed.
  std::vector<Delivery> deliveries(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, limit, [&] { return deliveries_.size() >= count; });
    return deliveries_;
  }
  // Sends `plaintext`, sealed for `target`, as a routed delivery of the device's own through the
  // relay of `road` (a block without a command over the device's one-relay circuit, with the
  // longest time to live), as a relay client's managed delivery leaves it.
  bool deliver(RelayRoad& road, const std::string& target, const Bytes& plaintext) {
    namespace asym = relay_lib::crypto::asymmetric;
    auto key = asym::parse_verifying_key(target);
    if (!key) return false;
    auto sealed = asym::encrypt_to_recipient(*key, plaintext);
    if (!sealed) return false;
    auto routed = routed_envelope(road.relay_identity(), target, std::move(*sealed), std::nullopt);
    if (!routed) {
      refuse("delivery not sent: " + routed.error());
      return false;
    }
    road.send(std::move(*routed));
    return true;
  }
  // What the relay handed the device and it could not open or answer, in order.
  std::vector<std::string> refusals() const {
    std::lock_guard lock(mutex_);
    return refusals_;
  }

  // Establishes the device's peer session with `host`, an identity registered in `manager`: the
  // device's control frames go straight to the host's peer-session endpoint and its answers
  // straight back (the road of the session's set-up is not under test here). False when the host
  // is not registered or the establishment failed.
  bool establish(vantor_client_lib::network::NetworkManager& manager, const std::string& host) {
    auto entry = vantor_client_lib::network::tables_of(manager).identities.get(host);
    if (!entry) return false;
    live_fixture::DirectControls controls(owner_, entry->peer_sessions, entry->identity->identity());
    return run_establishment(controls, host, std::chrono::seconds(20));
  }

  // Establishes the device's peer session with `host` over the relay it is attached to, as a
  // device sets one up: each of its controls goes as a routed control of its own through the
  // relay to the host's connection, and the host's answers come back through the relay to the
  // device's endpoint. False when the establishment failed or took longer than 30 s.
  bool establish_over(RelayRoad& road, const std::string& host) {
    RoadControls controls(*this, road);
    return run_establishment(controls, host, std::chrono::seconds(30));
  }
  // As `establish_over`, after dropping the device's live session with `peer`, which an
  // establishment would otherwise hand back while it is fresh: for a peer that started again and
  // no longer knows it.
  bool establish_anew_over(RelayRoad& road, const std::string& peer) {
    if (auto removed = owner_.endpoint->live().remove_peer(peer); !removed) return false;
    return establish_over(road, peer);
  }

  // The id of the peer's session that opened the `index`th payload the device received (from 0);
  // none when that payload was handed to `take` or has not arrived. The device cannot send over
  // it (a peer session carries its owner's packets only): a responder that sees a new one knows
  // its peer started again and sets up its own session anew.
  std::optional<SessionKey> opened_over(std::size_t index) const {
    std::lock_guard lock(mutex_);
    if (index >= opened_over_.size()) return std::nullopt;
    return opened_over_[index];
  }

  // The key of the established session (the host's peer-session key of the device); none before.
  std::optional<SessionKey> session_key() const {
    std::lock_guard lock(mutex_);
    if (!session_) return std::nullopt;
    return session_->session_id();
  }

  // One payload as the live session packet for `host` that the host's relay hands on (an
  // envelope addressed to the host, the relay hop's layer, mined, authenticated by the session).
  Bytes packet(const std::string& host, Bytes payload) const {
    std::shared_ptr<relay_lib::crypto::asymmetric::session_authentication::LiveSession> session;
    {
      std::lock_guard lock(mutex_);
      session = session_;
    }
    return live_fixture::direct_send_packet(owner_, session, host, std::move(payload));
  }

  // Sends `payload` to `host` through the test relay: pushed on a new stream of every connection
  // the relay serves.
  void send(RelayHandshake& relay, const std::string& host, Bytes payload) const { relay.push(packet(host, std::move(payload))); }

  // A payload the host sent to the device.
  void take(Bytes payload) { take_over(std::move(payload), std::nullopt); }

  // What the host sent to the device, in order, once `count` arrived or `limit` passed.
  std::vector<Bytes> received(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, limit, [&] { return received_.size() >= count; });
    return received_;
  }
  // Hands each payload the host sends from now on to `consumer` (on the relay's thread, in order)
  // instead of keeping it, for a bulk transfer whose packets `received` would all keep; an empty
  // consumer keeps them again.
  void forward_received(std::function<void(Bytes)> consumer) {
    std::lock_guard lock(mutex_);
    consumer_ = consumer ? std::make_shared<const std::function<void(Bytes)>>(std::move(consumer)) : nullptr;
  }

  // The `index`th payload the host sent to the device (from 0) once it arrived; none when `limit`
  // passed first. Copies that payload only, for callers that wait on many in turn.
  std::optional<Bytes> received_at(std::size_t index, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, limit, [&] { return received_.size() > index; })) return std::nullopt;
    return received_[index];
  }

 private:
  // The device's side of its controls: sealed for the peer, routed through the road's relay.
  class RoadControls final : public relay_lib::transport::peer_authentication::ControlTransport {
   public:
    RoadControls(TestDevice& device, RelayRoad& road) : device_(device), road_(road) {}
    boost::asio::awaitable<common::Result<void, relay_lib::transport::peer_authentication::PeerSessionError>> send(
        const std::string& peer, Bytes frame) override {
      using Error = relay_lib::transport::peer_authentication::PeerSessionError;
      namespace asym = relay_lib::crypto::asymmetric;
      auto key = asym::parse_verifying_key(peer);
      auto sealed = key ? asym::encrypt_to_recipient(*key, frame) : common::Result<Bytes, std::string>(std::unexpected(key.error()));
      auto routed = sealed ? device_.routed_envelope(road_.relay_identity(), peer, std::move(*sealed), std::uint16_t{37})
                           : common::Result<Bytes, std::string>(std::unexpected(sealed.error()));
      if (!routed) {
        device_.refuse("control not sent: " + routed.error());
        co_return std::unexpected(Error{.kind = Error::Kind::StateUnavailable});
      }
      road_.send(std::move(*routed));
      co_return common::Result<void, Error>();
    }

   private:
    TestDevice& device_;
    RelayRoad& road_;
  };

  // The device's side of the establishment over `controls`, run here for at most `limit`; the
  // session is kept when it formed.
  bool run_establishment(relay_lib::transport::peer_authentication::ControlTransport& controls, const std::string& host,
                         std::chrono::seconds limit) {
    namespace pa = relay_lib::transport::peer_authentication;
    auto task = [](std::shared_ptr<vantor_client_lib::network::peer_sessions::PeerSessionManager> m, std::string peer,
                   pa::ControlTransport& c) -> boost::asio::awaitable<pa::Result> {
      co_return co_await pa::establish(std::move(m), std::move(peer), c);
    };
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, task(owner_.endpoint->manager(), host, controls), boost::asio::use_future);
    io.run_for(limit);
    if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
    auto session = done.get();
    if (!session || !*session) return false;
    std::lock_guard lock(mutex_);
    session_ = *session;
    return true;
  }

  void refuse(std::string why) {
    std::lock_guard lock(mutex_);
    refusals_.push_back(std::move(why));
  }
  // A peer's control: opened with the device's key, answered by its endpoint, the answer sealed
  // for the peer and handed to the relay.
  void answer(RelayRoad& road, const relay_lib::schema::wire_envelope::OwnedEnvelope& control) {
    namespace asym = relay_lib::crypto::asymmetric;
    auto sender = asym::parse_verifying_key(control.pub_key);
    if (!sender) return refuse("control sender: " + sender.error());
    auto block = relay_lib::schema::block::verify(control.data);
    if (!block || !block->data()) return refuse("control block does not verify");
    auto frame = asym::decrypt_from_sender(*owner_.keys.first, *block->data());
    if (!frame) return refuse("control does not open: " + frame.error());
    auto reply = owner_.endpoint->handle_control(*sender, *frame);
    if (!reply) return refuse("control refused: " + reply.error().text());
    if (!*reply) return;
    auto sealed = asym::encrypt_to_recipient(*sender, **reply);
    if (!sealed) return refuse("answer not sealed: " + sealed.error());
    auto routed = routed_envelope(road.relay_identity(), control.pub_key, std::move(*sealed), std::uint16_t{37});
    if (!routed) return refuse("answer not routed: " + routed.error());
    road.send(std::move(*routed));
  }
  // A control (`command` 37) or a delivery (no command) of the device's for `target` over its
  // one-relay circuit to `relay`, as the device's sends write them: a block carrying `sealed`, its
  // onion signed by the device, mined at what the relay network's rules ask of command 37, signed
  // (and bound to the command; a delivery carries the longest time to live instead).
  common::Result<Bytes, std::string> routed_envelope(const std::string& relay, const std::string& target, Bytes sealed,
                                                     std::optional<std::uint16_t> command) const {
    namespace block_record = relay_lib::schema::block_record;
    auto config = relay_lib::config::NetworkConfig::from_toml(relay_lib::config::EMBEDDED_CIRCUIT_CONFIGURATION);
    if (!config) return std::unexpected(config.error());
    auto rules = relay_lib::pow::policy::PowPolicy::build(config->difficulty);
    if (!rules) return std::unexpected(rules.error().text());
    auto difficulty = vantor_client_lib::network::peer_sessions::control_difficulty(
        *rules, relay_lib::pow::controller::default_difficulty());
    if (!difficulty) return std::unexpected(difficulty.error().text());
    const std::vector<std::string> others{relay, target};
    auto plan = relay_lib::circuit::plan_hops(identity(), others, true);
    if (!plan) return std::unexpected(plan.error());
    auto record = block_record::new_circuit_record(0, Bytes(32, 0), *difficulty, {}, std::move(sealed), identity());
    const auto digest = block_record::circuit_block_digest(record);
    auto layers = relay_lib::circuit::build_hop_layers(*plan, digest, *owner_.keys.first);
    if (!layers) return std::unexpected(layers.error());
    record.route = std::move(*layers);
    std::atomic<bool> abandon{false};
    if (auto mined = relay_lib::pow::mine_block(record, abandon); !mined) return std::unexpected(mined.error());
    return relay_lib::schema::envelope::build_signed({.signer = owner_.keys.first.get(),
                                                      .record = &record,
                                                      .target = target,
                                                      .command = command,
                                                      .ttl = command ? std::nullopt : std::optional<std::uint32_t>(172'800)});
  }
  // A delivery the relay handed on: the block verified, opened with the device's key.
  void take_delivery(const relay_lib::schema::wire_envelope::OwnedEnvelope& delivery) {
    auto block = relay_lib::schema::block::verify(delivery.data);
    if (!block || !block->data()) return refuse("delivery block does not verify");
    auto plain = relay_lib::crypto::asymmetric::decrypt_from_sender(*owner_.keys.first, *block->data());
    if (!plain) return refuse("delivery does not open: " + plain.error());
    {
      std::lock_guard lock(mutex_);
      deliveries_.push_back({.from = delivery.pub_key, .plaintext = std::move(*plain)});
    }
    arrived_.notify_all();
  }
  // A live session packet of a peer: opened as the receive path opens it, with the device's
  // peer-session bindings; its payload is what the device received.
  void open(const Bytes& packet) {
    namespace receiver = vantor_client_lib::network::receiver;
    auto decoded = relay_lib::schema::wire_envelope::decode(packet);
    if (!decoded || !*decoded) return refuse("not a session envelope");
    auto opened = receiver::open_session_packet(recipient_, **decoded);
    if (!opened) return refuse(opened.error());
    if (auto committed = relay_lib::crypto::asymmetric::session_authentication::replay::check_and_set(*opened->session,
                                                                                                     opened->sequence);
        !committed)
      return refuse(committed.error().text());
    take_over(std::move(opened->payload), opened->session->session_id());
  }
  void take_over(Bytes payload, std::optional<SessionKey> session) {
    {
      std::unique_lock lock(mutex_);
      if (consumer_) {
        auto consumer = consumer_;  // a counted copy: the consumer may be replaced meanwhile
        lock.unlock();
        (*consumer)(std::move(payload));
        return;
      }
      received_.push_back(std::move(payload));
      opened_over_.push_back(session);
    }
    arrived_.notify_all();
  }

  live_fixture::Owner owner_;
  // The device as the receive path sees it, made once: its identity text and keys.
  const vantor_client_lib::network::receiver::Recipient recipient_{
      .identity = relay_lib::crypto::asymmetric::IdentityText(owner_.keys.first->identity()), .entry = {.identity = owner_.keys.first, .peer_sessions = owner_.endpoint}};
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::shared_ptr<relay_lib::crypto::asymmetric::session_authentication::LiveSession> session_;
  std::vector<Bytes> received_;
  // The peer session each received payload opened with (none for one handed to `take`).
  std::vector<std::optional<SessionKey>> opened_over_;
  std::vector<Delivery> deliveries_;
  std::vector<std::string> refusals_;
  std::shared_ptr<const std::function<void(Bytes)>> consumer_;
  std::shared_ptr<PairingPeer> pairing_;
};

}  // namespace support
