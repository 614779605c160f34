// What the application installs for each registered identity besides its events handler: the
// receiver of live-session payloads and the budgets that pace the identity's traffic (made by the
// send path's pacing for each registration), and the hook that prepares a relay's underlay.
//
//   manager->set_live_sink(identity, std::make_shared<MySink>(), policy);
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace relay_lib::transport::quic_client {
class QuicClient;
}

namespace vantor_client_lib::network {

// One payload of a live session, handed to the recipient identity's sink.
struct ReceivedPayload {
  std::string sender;
  std::string recipient;
  std::vector<std::uint8_t> payload;
};

class LiveReceiveSink {
 public:
  virtual ~LiveReceiveSink() = default;
  // False when the sink cannot take the payload.
  virtual bool deliver(ReceivedPayload item) = 0;
};

// The per-identity pacing budgets; the manager holds them for each registration.
class UploadPacing {
 public:
  virtual ~UploadPacing() = default;
  // The budget's first two counters, read under its lock.
  virtual std::pair<std::uint64_t, std::uint64_t> snapshot() const = 0;
};
class DownloadPacing {
 public:
  virtual ~DownloadPacing() = default;
};
class PacingFactory {
 public:
  virtual ~PacingFactory() = default;
  virtual std::shared_ptr<DownloadPacing> download(std::string_view identity) = 0;
  virtual std::shared_ptr<UploadPacing> upload(std::string_view identity) = 0;
};

// The application's preparation of a relay's network path, awaited before the pool dials it,
// and its own way of connecting a relay transport.
class RelayUnderlayHook {
 public:
  virtual ~RelayUnderlayHook() = default;
  virtual boost::asio::awaitable<std::expected<void, std::string>> prepare(std::string relay_key) = 0;
  virtual boost::asio::awaitable<std::expected<std::shared_ptr<relay_lib::transport::quic_client::QuicClient>, std::string>>
  connect(std::string address) = 0;
};

}  // namespace vantor_client_lib::network
