#include "vantor_client_lib/network/peer_sessions/manager_routes.h"

#include "common/result.h"
#include "common/rt/runtime.h"
#include "relay_lib/transport/quic_client/quic_client.h"
#include "relay_lib/transport/setup_relay.h"
#include "vantor_client_lib/client/relay_client.h"
#include "vantor_client_lib/client/session/session.h"
#include "vantor_client_lib/network/delivery_tables.h"

namespace vantor_client_lib::network::peer_sessions {
namespace {

namespace quic_client = relay_lib::transport::quic_client;
using Failure = std::unexpected<std::string>;

class RelayFirstHop final : public ControlFirstHop {
 public:
  RelayFirstHop(std::shared_ptr<NetworkManager> manager, FirstHop hop) : manager_(std::move(manager)), hop_(std::move(hop)) {}

  std::optional<std::string> relay_identity() const override {
    const auto& slot = client().relay_identity;
    return slot ? slot->read() : std::nullopt;
  }
  Difficulty assigned_difficulty() const override { return client::relay_client::identity_slot_read(client()); }
  std::shared_ptr<relay_lib::circuit::CircuitManager> circuits() const override { return tables_of(*manager_).circuits; }
  std::shared_ptr<const relay_lib::crypto::asymmetric::LocalSigningKey> signing() const override { return client().signing; }
  common::rt::Runtime& runtime() const override { return tables_of(*manager_).blocking_runtime(); }

  boost::asio::awaitable<common::Result<void, std::string>> establish_session_circuit(std::string circuit_id) override {
    auto relay = relay_identity();
    if (!relay) co_return Failure("session circuit first hop is unavailable");
    auto setup = std::make_shared<relay_lib::transport::setup_relay::QuicSetupRelay>(
        relay_lib::transport::setup_relay::Connection{
            .client = client().transport, .relay_identity = *relay, .runtime = &tables_of(*manager_).blocking_runtime()});
    // Named, not a braced temporary: g++ 12 destroys such temporaries of a co_await twice.
    client::session::RelayClientView view{
        .manager = tables_of(*manager_).circuits, .identity = client().identity, .signing_key = client().signing, .snapshot = setup};
    auto verifying = client::session::ensure_verified_circuit(std::move(view), std::move(circuit_id));
    co_return co_await std::move(verifying);
  }

  boost::asio::awaitable<common::Result<void, std::string>> send_uni_payload(std::vector<std::uint8_t> bytes) override {
    auto transport = client().transport;
    if (!transport) co_return Failure("Not connected");
    auto stream = co_await quic_client::open_uni_stream(*transport);
    if (!stream) co_return Failure(stream.error().text());
    if (auto p = stream->set_priority(kControlStreamPriority); !p) co_return Failure(std::string(p.error().text()));
    if (auto w = co_await stream->write_all(bytes); !w) co_return Failure(w.error().text());
    if (auto f = stream->finish(); !f) co_return Failure(std::string(f.error().text()));
    co_return common::Result<void, std::string>{};
  }

 private:
  const client::RelayClient& client() const { return *hop_.view.client; }
  std::shared_ptr<NetworkManager> manager_;
  FirstHop hop_;
};

class ManagerRoutes final : public ControlRoutes {
 public:
  ManagerRoutes(std::weak_ptr<NetworkManager> manager, std::shared_ptr<CircuitProbes> probes)
      : manager_(std::move(manager)), probes_(std::move(probes)) {}

  common::Result<std::string, std::string> build_identity_route(std::string_view local, std::string_view target,
                                                               std::uint64_t size) override {
    auto manager = manager_.lock();
    if (!manager) return Failure("route identity is not registered");
    return peer_sessions::build_identity_route(tables_of(*manager), local, target, size);
  }
  void refresh_identity_circuits(std::string_view local) override {
    if (auto manager = manager_.lock(); manager && probes_) network::refresh_identity_circuits(*manager, local, *probes_);
  }
  common::Result<std::shared_ptr<ControlFirstHop>, std::string> resolve_first_hop(const std::string& circuit_id,
                                                                                 std::string_view local) override {
    auto manager = manager_.lock();
    if (!manager) return Failure("session circuit first hop is unavailable");
    auto hop = peer_sessions::resolve_first_hop(tables_of(*manager), circuit_id, local);
    if (!hop) return Failure(hop.error().text());
    return relay_first_hop(manager, std::move(*hop));
  }

 private:
  std::weak_ptr<NetworkManager> manager_;
  std::shared_ptr<CircuitProbes> probes_;
};

}  // namespace

std::shared_ptr<ControlRoutes> manager_routes(const std::shared_ptr<NetworkManager>& manager,
                                              std::shared_ptr<CircuitProbes> probes) {
  return std::make_shared<ManagerRoutes>(manager, std::move(probes));
}

std::shared_ptr<ControlFirstHop> relay_first_hop(const std::shared_ptr<NetworkManager>& manager, FirstHop hop) {
  return std::make_shared<RelayFirstHop>(manager, std::move(hop));
}

ResponseSender reply_sender(std::shared_ptr<ControlRoutes> routes, std::shared_ptr<common::rt::Clock> clock) {
  // Not a coroutine itself: the send may outlive the sender, so the control's frame gets copies
  // of what the lambda captured rather than a reference to the lambda.
  return {.send = [routes, clock](std::shared_ptr<NetworkManager> manager, std::string local, std::string peer,
                                  std::vector<std::uint8_t> frame) {
            ControlContext context{.manager = tables_of(manager), .routes = routes, .clock = clock};
            return control(std::move(context), std::move(local), std::move(peer), std::move(frame), ControlExchange::Reply);
          },
          .clock = clock};
}

}  // namespace vantor_client_lib::network::peer_sessions
