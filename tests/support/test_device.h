// A device as a host meets it on the relay network, for the tests of a host that admits devices
// (and of whatever later talks to one): its own signing identity, a peer session with the host's
// registered identity, the payloads it sends as live session packets built as the relay client's
// direct send builds them (one relay hop before the host) and handed to the host's relay
// connection by the test relay, and the payloads the host sends back to it.
//
//   support::TestDevice device;
//   ASSERT_TRUE(device.establish(*engine->network_manager(), engine->registered_identity()));
//   device.send(*relay_side, engine->registered_identity(), request);   // pushed by the relay
//   auto answers = device.received(1);                                  // what the host sent it
//
// The way back: the relay client has no send to a peer over its live session yet (issues 69/70),
// so whatever plays the host's send hands each payload for the device to `take` (a mesh VPN test
// installs a `mesh::DirectSend` on the engine that does so).
#pragma once

#include <chrono>
#include <condition_variable>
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
#include "support/test_relay_handshake.h"
#include "vantor_client_lib/network/network_manager.h"
#include "vantor_client_lib/network/peer_sessions/peer_sessions.h"
#include "vantor_client_lib/network/receiver/live_fixture.h"

namespace support {

class TestDevice {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using SessionKey = std::array<std::uint8_t, 32>;

  TestDevice() = default;
  TestDevice(const TestDevice&) = delete;
  TestDevice& operator=(const TestDevice&) = delete;

  // The device's identity text (43 characters), as the host sees the sender.
  std::string identity() const { return owner_.text(); }

  // Establishes the device's peer session with `host`, an identity registered in `manager`: the
  // device's control frames go straight to the host's peer-session endpoint and its answers
  // straight back (the road of the session's set-up is not under test here). False when the host
  // is not registered or the establishment failed.
  bool establish(vantor_client_lib::network::NetworkManager& manager, const std::string& host) {
    auto entry = manager.identities.get(host);
    if (!entry) return false;
    live_fixture::DirectControls controls(owner_, entry->peer_sessions, entry->identity->identity());
    auto task = [](std::shared_ptr<vantor_client_lib::network::peer_sessions::PeerSessionManager> m, std::string peer,
                   live_fixture::DirectControls& c) -> boost::asio::awaitable<relay_lib::transport::peer_authentication::Result> {
      co_return co_await relay_lib::transport::peer_authentication::establish(std::move(m), std::move(peer), c);
    };
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, task(owner_.endpoint->manager(), host, controls), boost::asio::use_future);
    io.run_for(std::chrono::seconds(20));
    if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
    auto session = done.get();
    if (!session || !*session) return false;
    std::lock_guard lock(mutex_);
    session_ = *session;
    return true;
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
  void take(Bytes payload) {
    {
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(payload));
    }
    arrived_.notify_all();
  }

  // What the host sent to the device, in order, once `count` arrived or `limit` passed.
  std::vector<Bytes> received(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, limit, [&] { return received_.size() >= count; });
    return received_;
  }

 private:
  live_fixture::Owner owner_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::shared_ptr<relay_lib::crypto::asymmetric::session_authentication::LiveSession> session_;
  std::vector<Bytes> received_;
};

}  // namespace support
