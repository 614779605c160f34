/*
 * Presents a QUIC connection through the TlsSession interface, so that its users need no QUIC
 * types; tls_session() builds a separate adapter around the connection on each call.
 */
#include "relay_lib/transport/quic_client/connection_session.h"

namespace relay_lib::transport::quic_client {
namespace {

class ConnectionSession final : public crypto::tls_session::TlsSession {
 public:
  explicit ConnectionSession(::quic::runtime::Connection connection) : connection_(std::move(connection)) {}

  std::optional<std::string> alpn() const override {
    auto data = connection_.handshake_data();
    // Missing handshake data and a handshake without a protocol give the same empty answer.
    if (!data || !data->protocol) return std::nullopt;
    return std::string(data->protocol->begin(), data->protocol->end());
  }

  std::optional<std::array<std::uint8_t, 32>> export_keying_material(std::string_view label,
                                                                     std::span<const std::uint8_t> context) const override {
    std::array<std::uint8_t, 32> out{};
    const std::span<const std::uint8_t> label_bytes(reinterpret_cast<const std::uint8_t*>(label.data()), label.size());
    // The buffer is handed out only after a successful export, so its initial zeros are never
    // returned in place of keying material after a failure.
    if (!connection_.export_keying_material(out, label_bytes, context)) return std::nullopt;
    return out;
  }

 private:
  ::quic::runtime::Connection connection_;
};

}  // namespace

std::shared_ptr<crypto::tls_session::TlsSession> tls_session(const ::quic::runtime::Connection& connection) {
  return std::make_shared<ConnectionSession>(connection);
}

}  // namespace relay_lib::transport::quic_client
