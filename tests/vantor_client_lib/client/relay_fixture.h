// A relay client against the test relay with its handshake side on loopback: a runtime with room
// on its blocking pool for the proof-of-work jobs, a circuit manager over the compiled-in relay
// configuration (the client's handshake difficulty may be made cheaper), connected transports and
// local identities with recording pacing. Every wait is bounded.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/rt/runtime.h"
#include "relay_lib/circuit/manager.h"
#include "relay_lib/config/network_config.h"
#include "relay_lib/transport/quic_client/connect.h"
#include "relay_lib/transport/quic_client/quic_client.h"
#include "support/test_relay.h"
#include "support/test_relay_handshake.h"
#include "vantor_client_lib/client/relay_client.h"
#include "vantor_client_lib/network/manager_fixture.h"
#include "vantor_client_lib/network/peer_sessions/peer_sessions.h"

namespace relay_fixture {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace client = vantor_client_lib::client;
namespace quic_client = relay_lib::transport::quic_client;
using relay_lib::pow::difficulty::Difficulty;
using manager_fixture::RecordingDownload;
using manager_fixture::RecordingUpload;

inline Difficulty express(std::uint8_t bits) {
  return {.express = true, .t_cost = 1, .m_cost = 8, .p_cost = 1, .n_bits = bits, .hash_len_chars = 32};
}

// The compiled-in relay configuration, with another client handshake difficulty when given.
inline std::shared_ptr<const relay_lib::config::NetworkConfig> relay_config(std::optional<Difficulty> client_handshake) {
  auto config = relay_lib::config::NetworkConfig::from_toml(relay_lib::config::EMBEDDED_CIRCUIT_CONFIGURATION).value();
  if (client_handshake) config.difficulty.client_handshake = *client_handshake;
  return std::make_shared<const relay_lib::config::NetworkConfig>(std::move(config));
}

struct Identity {
  std::shared_ptr<const relay_lib::crypto::asymmetric::LocalSigningKey> key;
  std::string text;
  std::shared_ptr<RecordingDownload> download = std::make_shared<RecordingDownload>();
  std::shared_ptr<RecordingUpload> upload = std::make_shared<RecordingUpload>();
  std::shared_ptr<vantor_client_lib::network::peer_sessions::PeerSessionEndpoint> sessions;
  client::IdentityInputs inputs() const {
    return {.signing = key, .peer_sessions = sessions, .download_pacing = download, .upload_pacing = upload};
  }
};

inline Identity new_identity() {
  Identity id;
  auto [key, public_key] = relay_lib::crypto::asymmetric::generate_signing_key();
  id.key = key;
  id.text = public_key.text();
  id.sessions = vantor_client_lib::network::peer_sessions::PeerSessionEndpoint::create(key).value();
  return id;
}

struct BenchOptions {
  std::string protocol = "vantorlink-session-v2";
  // The client's handshake difficulty (none: the compiled-in one), which the relay also demands.
  std::optional<Difficulty> client_handshake = express(4);
  std::shared_ptr<const relay_lib::config::NetworkConfig> config = nullptr;  // overrides the above
};

class RelayBench {
 public:
  explicit RelayBench(BenchOptions options = {})
      : config(options.config ? options.config : relay_config(options.client_handshake)),
        circuits(std::make_shared<relay_lib::circuit::CircuitManager>(relay_lib::circuit::manager_settings(*config))),
        side(std::make_shared<support::RelayHandshake>(nullptr, config->difficulty.client_handshake)),
        relay(std::make_unique<support::TestRelay>(
            support::TestRelayOptions{.protocol = options.protocol, .handshake = side})) {}
  ~RelayBench() {
    relay.reset();
    runtime->shutdown(5s);
  }

  template <typename T>
  T run(asio::awaitable<T> task, std::chrono::milliseconds limit = 30s) {
    auto f = start(std::move(task));
    return got(f, limit);
  }
  template <typename T>
  std::future<T> start(asio::awaitable<T> task) {
    return asio::co_spawn(runtime->executor(), std::move(task), asio::use_future);
  }
  template <typename T>
  static T got(std::future<T>& f, std::chrono::milliseconds limit = 30s) {
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("the task did not end in time");
    return f.get();
  }

  // A transport holding a connection to the test relay.
  std::shared_ptr<quic_client::QuicClient> connect() {
    auto settings = config->quic;
    auto address = "127.0.0.1:" + std::to_string(relay->address().port);
    return run([](relay_lib::config::QuicConfig s, std::string at) -> asio::awaitable<std::shared_ptr<quic_client::QuicClient>> {
      auto transport = std::make_shared<quic_client::QuicClient>(quic_client::build_client_config(s).value());
      auto connected = co_await quic_client::connect(*transport, at);
      if (!connected) throw std::runtime_error(connected.error().text());
      co_return transport;
    }(settings, address));
  }

  client::Authentication authentication(const Identity& id, std::shared_ptr<quic_client::QuicClient> transport = nullptr,
                                        std::shared_ptr<common::rt::Clock> clock = common::rt::Clock::steady()) {
    return {.transport = transport ? std::move(transport) : connect(),
            .relay_address = "127.0.0.1:" + std::to_string(relay->address().port),
            .identity = id.inputs(),
            .circuits = circuits,
            .runtime = runtime.get(),
            .clock = std::move(clock)};
  }
  client::RelayClient::ClientResult authenticate(const Identity& id, std::shared_ptr<quic_client::QuicClient> transport = nullptr) {
    return run(client::RelayClient::authenticate(authentication(id, std::move(transport))));
  }

  std::unique_ptr<common::rt::Runtime> runtime =
      common::rt::Runtime::create({.name = "client-test", .worker_threads = 2, .blocking_threads = 6}).value();
  std::shared_ptr<const relay_lib::config::NetworkConfig> config;
  std::shared_ptr<relay_lib::circuit::CircuitManager> circuits;
  std::shared_ptr<support::RelayHandshake> side;
  std::unique_ptr<support::TestRelay> relay;
};

}  // namespace relay_fixture
