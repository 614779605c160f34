// What the endpoint and connection-driver tests share: a client configuration over BoringSSL
// with a short initial RTT (so that probes and the closing period pass quickly), a socket whose
// sends answer as a test scripts them, a capture of the log, and a bounded wait for a condition.
#pragma once

#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "quic/core/config.h"
#include "quic/core/congestion/bbr3.h"
#include "quic/core/crypto/tls_session.h"
#include "quic/core/connection/connection.h"
#include "quic/core/endpoint.h"
#include "quic/runtime/connection/connection.h"
#include "quic/runtime/connection/state.h"
#include "quic/runtime/runtime/udp_socket.h"
#include "quic/runtime/support.h"

namespace quic_runtime_test {

namespace core = quic::core;
namespace rt = quic::runtime::runtime;
using namespace std::chrono_literals;

// Installs a filter and keeps every event it lets through while it lives.
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter) { common::log::install(*common::log::Filter::parse(filter), {sink_}); }
  ~LogCapture() { common::log::install(*common::log::Filter::parse("off"), {}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::size_t count(std::string_view message) const {
    std::size_t n = 0;
    for (const auto& r : sink_->records()) n += r.message == message ? 1 : 0;
    return n;
  }
  std::vector<common::log::CaptureSink::Record> records(std::string_view message) const {
    std::vector<common::log::CaptureSink::Record> found;
    for (auto& r : sink_->records())
      if (r.message == message) found.push_back(r);
    return found;
  }

 private:
  std::shared_ptr<common::log::CaptureSink> sink_ = std::make_shared<common::log::CaptureSink>();
};

// Polls `condition` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class ClientConfigs {
 public:
  ClientConfigs() {
    ctx_.reset(SSL_CTX_new(TLS_method()));
    static constexpr std::uint8_t kAlpn[] = {7, 'v', 'l', '-', 't', 'e', 's', 't'};
    SSL_CTX_set_alpn_protos(ctx_.get(), kAlpn, sizeof kAlpn);
  }
  // A client with a 5 ms initial RTT; BBRv3 when `bbr3`.
  core::ClientConfig client(bool bbr3 = false) {
    auto client = core::ClientConfig::make(*core::crypto::QuicClientConfig::make(ctx_.get()));
    auto transport = std::make_shared<core::TransportConfig>(*client.transport);
    transport->initial_rtt = 5ms;
    if (bbr3) transport->set_congestion_controller_factory(std::make_shared<core::congestion::Bbr3Config>());
    client.transport = std::move(transport);
    return client;
  }

 private:
  bssl::UniquePtr<SSL_CTX> ctx_;
};

// A socket whose sends answer as scripted: each answer is taken in turn, and when none is left
// the whole transmit is accepted. A would-block answer makes the socket unwritable until
// make_writable(). Receives stay pending unless a receive is scripted.
class ScriptedSocket final : public rt::SocketOps {
 public:
  using Answer = std::function<rt::Result<std::size_t>(const quic::udp::Transmit&)>;
  using ReceiveAnswer = std::function<rt::Result<std::size_t>(std::span<const std::span<std::uint8_t>>,
                                                              std::span<quic::udp::ReceiveMeta>)>;
  struct Sent {
    std::size_t size = 0;
    std::optional<std::size_t> segment_size;
    core::SocketAddress destination;
  };

  static Answer error(int code) {
    return [code](const quic::udp::Transmit&) -> rt::Result<std::size_t> { return std::unexpected(common::IoError(code)); };
  }
  static Answer accept(std::size_t bytes) {
    return [bytes](const quic::udp::Transmit&) -> rt::Result<std::size_t> { return bytes; };
  }

  void script(std::vector<Answer> answers) {
    std::lock_guard lock(mutex_);
    for (auto& a : answers) answers_.push_back(std::move(a));
  }
  void script_receive(ReceiveAnswer answer) {
    std::optional<rt::Waker> waker;
    {
      std::lock_guard lock(mutex_);
      receives_.push_back(std::move(answer));
      waker = recv_waker_;
    }
    if (waker) waker->wake();
  }
  // Every receive answers with `answer` until flood(nullptr).
  void flood(ReceiveAnswer answer) {
    std::optional<rt::Waker> waker;
    {
      std::lock_guard lock(mutex_);
      flood_ = std::move(answer);
      waker = recv_waker_;
    }
    if (waker) waker->wake();
  }
  void make_writable() {
    std::optional<rt::Waker> waker;
    {
      std::lock_guard lock(mutex_);
      full_ = false;
      waker = std::move(write_waker_);
    }
    if (waker) waker->wake();
  }
  // Every try_send offered, answered or not.
  std::vector<Sent> offered() const {
    std::lock_guard lock(mutex_);
    return offered_;
  }
  std::vector<std::vector<std::uint8_t>> responses() const {
    std::lock_guard lock(mutex_);
    return responses_;
  }

  std::unique_ptr<rt::UdpPollHelper> writable_poller() override { return std::make_unique<Poller>(this); }
  rt::Result<void> send_logged(const quic::udp::Transmit& t) override {
    std::lock_guard lock(mutex_);
    responses_.emplace_back(t.contents.begin(), t.contents.end());
    return {};
  }
  rt::Result<std::size_t> try_send(const quic::udp::Transmit& t) override {
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      offered_.push_back(Sent{t.contents.size(), t.segment_size, t.destination});
      if (!answers_.empty()) {
        answer = std::move(answers_.front());
        answers_.pop_front();
      }
    }
    if (!answer) return t.contents.size();
    auto result = answer(t);
    if (!result && result.error().code() == EAGAIN) {
      std::lock_guard lock(mutex_);
      full_ = true;
    }
    return result;
  }
  rt::Poll<rt::Result<std::size_t>> poll_recv(const rt::Waker& waker, std::span<const std::span<std::uint8_t>> buffers,
                                              std::span<quic::udp::ReceiveMeta> meta) override {
    ReceiveAnswer answer;
    {
      std::lock_guard lock(mutex_);
      if (flood_) {
        answer = flood_;
      } else if (receives_.empty()) {
        recv_waker_ = waker;
        return rt::kPending;
      } else {
        answer = std::move(receives_.front());
        receives_.pop_front();
      }
    }
    return answer(buffers, meta);
  }
  rt::Result<core::SocketAddress> local_addr() const override { return core::SocketAddress::v4({127, 0, 0, 1}, 4433); }
  std::size_t max_send_segments() const override { return 10; }

 private:
  struct Poller final : rt::UdpPollHelper {
    explicit Poller(ScriptedSocket* socket) : socket(socket) {}
    rt::Poll<rt::Result<void>> poll_writable(const rt::Waker& waker) override {
      std::lock_guard lock(socket->mutex_);
      if (!socket->full_) return rt::Result<void>{};
      socket->write_waker_ = waker;
      return rt::kPending;
    }
    ScriptedSocket* socket;
  };

  mutable std::mutex mutex_;
  std::deque<Answer> answers_;
  std::deque<ReceiveAnswer> receives_;
  ReceiveAnswer flood_;
  std::vector<Sent> offered_;
  std::vector<std::vector<std::uint8_t>> responses_;
  bool full_ = false;
  std::optional<rt::Waker> write_waker_;
  std::optional<rt::Waker> recv_waker_;
};

// Reads what a connection sends its endpoint, without a task.
class EndpointInbox {
 public:
  explicit EndpointInbox(quic::runtime::runtime::UnboundedReceiver<quic::runtime::EndpointMessage> receiver)
      : receiver_(std::move(receiver)) {}
  // The notices received so far, taken.
  std::vector<quic::runtime::EndpointMessage> take() {
    std::vector<quic::runtime::EndpointMessage> taken;
    for (;;) {
      std::optional<quic::runtime::EndpointMessage> message;
      if (receiver_.poll_recv(signal_.waker(), message) != rt::Received::Message) return taken;
      taken.push_back(std::move(*message));
    }
  }

 private:
  quic::runtime::runtime::UnboundedReceiver<quic::runtime::EndpointMessage> receiver_;
  rt::WakeSignal signal_;
};

inline bool is_drained(const quic::runtime::EndpointMessage& message) {
  return std::holds_alternative<core::EndpointNotice::Drained>(message.second.kind);
}

// A client connection started by hand as the runtime endpoint starts one: made by the core
// `endpoint`, its record built and its driver spawned over `socket`, while the test holds the
// endpoint's ends of both channels. With `endpoint_gone` the channel to the connection is closed
// before its driver first runs.
struct StartedConnection {
  std::optional<quic::runtime::Connecting> connecting;
  std::unique_ptr<EndpointInbox> inbox;
  std::optional<rt::UnboundedSender<quic::runtime::ConnectionEvent>> to_connection;
  quic::runtime::ConnectionState* state = nullptr;  // valid while a handle lives
};

inline StartedConnection start_connection(core::Endpoint& endpoint, const std::shared_ptr<rt::RuntimeAdapter>& runtime,
                                          std::shared_ptr<rt::SocketOps> socket, core::ClientConfig config,
                                          const core::SocketAddress& remote, std::string_view server_name,
                                          bool endpoint_gone = false) {
  StartedConnection started;
  auto made = endpoint.connect(runtime->now(), std::move(config), remote, server_name, core::make_connection);
  EXPECT_TRUE(made) << made.error().text();
  if (!made) return started;
  auto [endpoint_tx, endpoint_rx] = rt::unbounded_channel<quic::runtime::EndpointMessage>();
  auto [connection_tx, connection_rx] = rt::unbounded_channel<quic::runtime::ConnectionEvent>();
  if (endpoint_gone) {
    auto gone = std::move(connection_tx);  // closed here, before the driver can first run
  } else {
    started.to_connection.emplace(std::move(connection_tx));
  }
  started.inbox = std::make_unique<EndpointInbox>(std::move(endpoint_rx));
  started.connecting.emplace(quic::runtime::Connecting::create(made->first, std::move(made->second),
                                                               std::move(endpoint_tx), std::move(connection_rx),
                                                               std::move(socket), runtime));
  started.state = started.connecting->state();
  return started;
}

}  // namespace quic_runtime_test
