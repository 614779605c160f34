// Debian's gtlsserver as the far end of a loopback test: started on a free port of the test's
// network namespace with a fresh self-signed certificate and a document root of its own, ready
// once its socket is bound; and the TLS side of our client towards it (ALPN h3).
//
//   GtlsServer server({"--htdocs"});
//   write_seeded_file(server.htdocs() / "f", 1 << 20, 7);
//   auto endpoint = gtls_client_endpoint(adapter);
//   auto connection = co_await endpoint.connect(server.address(), "localhost")->established();
//   h3::Session h3(*connection);
//   auto fetched = co_await h3.get("localhost", "/f", check);
#pragma once

#include <openssl/pem.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quic/core/config.h"
#include "quic/core/crypto/tls_peer.h"
#include "quic/core/crypto/tls_session.h"
#include "quic/runtime/connection/connection.h"
#include "quic/runtime/endpoint.h"
#include "quic/runtime/recv_stream.h"
#include "quic/runtime/h3_client.h"
#include "quic/runtime/seeded_bytes.h"
#include "quic/runtime/send_stream.h"
#include "quic/udp/loopback.h"
#include "support/child_process.h"
#include "support/free_port.h"
#include "support/temp_dir.h"

namespace quic_runtime_test {

namespace fs = std::filesystem;

inline constexpr const char* kGtlsServer = "/usr/sbin/gtlsserver";
inline constexpr const char* kGtlsClient = "/usr/bin/gtlsclient";

// Whether a UDP socket of this namespace is bound to `port` (read from /proc/net/udp).
inline bool udp_port_bound(std::uint16_t port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    if (local.size() > 5 && local.ends_with(hex)) return true;
  }
  return false;
}

inline void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class GtlsServer {
 public:
  // `extra` are further options (loss, -V, ...); the document root is always given. A server that
  // is not `quiet` writes its frame log to its error stream (a file: wait_for_log reads it).
  explicit GtlsServer(std::vector<std::string> extra = {}, bool quiet = true)
      : key_((dir_.path() / "key.pem").string()),
        cert_((dir_.path() / "cert.pem").string()),
        htdocs_(dir_.path() / "htdocs"),
        port_((prepare(), support::free_udp_port())),
        server_(kGtlsServer, arguments(std::move(extra), quiet), support::child_environment({})) {
    // Ready once its socket is bound.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!udp_port_bound(port_) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    listening_ = udp_port_bound(port_);
  }

  bool listening() const { return server_.started() && listening_; }
  const fs::path& htdocs() const { return htdocs_; }
  std::uint16_t port() const { return port_; }
  quic::core::SocketAddress address() const { return quic::core::SocketAddress::v4({127, 0, 0, 1}, port_); }
  support::ChildProcess& process() { return server_; }
  // Waits until a line of the server's log (its error stream) holds `text`; that line, or none
  // after `timeout`.
  std::optional<std::string> wait_for_log(std::string_view text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const std::string log = server_.errors();
      if (auto at = log.find(text); at != std::string::npos) {
        const auto begin = log.rfind('\n', at);
        const std::size_t from = begin == std::string::npos ? 0 : begin + 1;
        const auto end = log.find('\n', at);
        return log.substr(from, (end == std::string::npos ? log.size() : end) - from);
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  void prepare() {
    fs::create_directories(htdocs_);
    const auto s = quic_test::make_self_signed("localhost");
    bssl::UniquePtr<BIO> key(BIO_new_file(key_.c_str(), "w"));
    PEM_write_bio_PrivateKey(key.get(), s.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    bssl::UniquePtr<BIO> cert(BIO_new_file(cert_.c_str(), "w"));
    PEM_write_bio_X509(cert.get(), s.cert.get());
  }
  std::vector<std::string> arguments(std::vector<std::string> extra, bool quiet) const {
    std::vector<std::string> args = {"--htdocs=" + htdocs_.string()};
    if (quiet) args.insert(args.begin(), "-q");
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"127.0.0.1", std::to_string(port_), key_, cert_});
    return args;
  }

  support::TempDir dir_;
  std::string key_, cert_;
  fs::path htdocs_;
  std::uint16_t port_;
  support::ChildProcess server_;
  bool listening_ = false;
};

// The TLS side of our client towards gtlsserver: ALPN h3, any certificate accepted.
class GtlsClientTls {
 public:
  GtlsClientTls() : ctx_(quic_test::client_context(quic_test::accept_any, "h3")) {}
  quic::core::ClientConfig client(std::shared_ptr<quic::core::TransportConfig> transport = nullptr) const {
    auto client = quic::core::ClientConfig::make(*quic::core::crypto::QuicClientConfig::make(ctx_.get()));
    if (transport) client.transport = std::move(transport);
    return client;
  }
  SSL_CTX* context() const { return ctx_.get(); }

 private:
  bssl::UniquePtr<SSL_CTX> ctx_;
};



}  // namespace quic_runtime_test
