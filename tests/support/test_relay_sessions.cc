#include "support/test_relay_sessions.h"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/result.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/schema/peer_session.h"

namespace support {

namespace asio = boost::asio;
namespace pa = relay_lib::transport::peer_authentication;
namespace quic_client = relay_lib::transport::quic_client;

namespace {

bool is_control_frame(const std::vector<std::uint8_t>& bytes) {
  return bytes.size() >= 8 && bytes[4] == 'V' && bytes[5] == 'L' && bytes[6] == 'P' && bytes[7] == 'S';
}

template <typename T>
T block_on(common::rt::Runtime& runtime, asio::awaitable<T> task) {
  auto done = asio::co_spawn(runtime.executor(), std::move(task), asio::use_future);
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
    throw std::runtime_error("the task did not end in time");
  return done.get();
}

}  // namespace

SessionRelay::SessionRelay(std::shared_ptr<Endpoint> owner, IdentityKey owner_key, std::shared_ptr<Endpoint> peer,
                           IdentityKey peer_key)
    : owner_(std::move(owner)),
      peer_(std::move(peer)),
      owner_key_(owner_key),
      peer_key_(peer_key),
      runtime_(common::rt::Runtime::create({.name = "session-relay", .worker_threads = 2}).value()) {
  relay_.on_finished_stream([this](const RelayStream& stream) { arrived(stream); });
}

SessionRelay::~SessionRelay() {
  relay_.on_finished_stream(nullptr);
  runtime_->shutdown(std::chrono::seconds(5));
}

void SessionRelay::connect() {
  block_on(*runtime_, [this]() -> asio::awaitable<bool> {
    auto settings = relay_lib::config::NetworkConfig::from_toml(relay_lib::config::EMBEDDED_CIRCUIT_CONFIGURATION).value();
    client_.emplace(quic_client::build_client_config(settings.quic).value());
    auto endpoint = client_->endpoint_for(relay_.address()).value();
    auto connecting = endpoint.connect(relay_.address(), "relay");
    client_->install_connection((co_await connecting->established()).value());
    co_return true;
  }());
}

pa::Result SessionRelay::establish(const std::string& peer) {
  return block_on(*runtime_, pa::establish(owner_->manager(), peer, *this));
}

asio::awaitable<common::Result<void, pa::PeerSessionError>> SessionRelay::send(const std::string&,
                                                                              std::vector<std::uint8_t> frame) {
  auto sent = co_await quic_client::send_on_stream(*client_, frame);
  if (!sent) co_return std::unexpected(pa::PeerSessionError{.kind = pa::PeerSessionError::Kind::Transport, .detail = sent.error().text()});
  co_return common::Result<void, pa::PeerSessionError>();
}

void SessionRelay::arrived(const RelayStream& stream) {
  if (!is_control_frame(stream.bytes)) {
    std::lock_guard lock(mutex_);
    envelopes_.push_back(stream.bytes);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    ++control_frames_;
  }
  // The peer's responder answers; its reply reaches the owner as the receive path hands it on.
  auto reply = peer_->handle_control(owner_key_, stream.bytes);
  if (reply && *reply) (void)owner_->handle_control(peer_key_, **reply);
}

std::vector<std::vector<std::uint8_t>> SessionRelay::envelopes() const {
  std::lock_guard lock(mutex_);
  return envelopes_;
}

std::size_t SessionRelay::control_frames() const {
  std::lock_guard lock(mutex_);
  return control_frames_;
}

}  // namespace support
