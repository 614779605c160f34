// The endpoint tests' fixture: an endpoint with a counting connection-ID generator and a known
// reset key, a client configuration over BoringSSL, a factory that keeps each ConnectionStart,
// captured log events, and builders of unprotected test packets.
#pragma once

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/result.h"
#include "quic/core/endpoint.h"
#include "quic/core/test_util.h"
#include "support/temp_dir.h"

namespace quic_test {

using namespace quic::core;
using namespace std::chrono_literals;
namespace log = common::log;

// IDs 01 00 .. 00, 02 00 .. 00, ... of a fixed length, so that tests know them in advance.
class CountingCidGenerator final : public CidGenerator {
 public:
  // The length is fixed for the generator's lifetime, and validate() relies on that: it checks the
  // size and accepts any content.
  explicit CountingCidGenerator(std::size_t length) : length_(length) {}
  // The counter is raised before use, so the first ID is nth(1) and a test can name it as cid(1).
  ConnectionId generate_cid() override { return nth(++count_, length_); }
  bool validate(const ConnectionId& cid) const override { return cid.size() == length_; }
  std::size_t cid_len() const override { return length_; }
  std::optional<Duration> cid_lifetime() const override { return std::nullopt; }
  static ConnectionId nth(std::uint64_t n, std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    // The number is written least significant byte first: 258 at length 8 becomes 02 01 and six
    // zeros. The bound of 8 keeps the shift below 64 bits, where it would be undefined, and longer
    // IDs keep zeros at the end. A length of 0 gives the empty ID, and at length 1 the IDs repeat
    // after 256.
    for (std::size_t i = 0; i < length && i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
    return ConnectionId(bytes);
  }

 private:
  std::size_t length_;
  std::uint64_t count_ = 0;
};

// What the factory of the tests makes: the start of a connection, kept for inspection.
struct FakeConnection {
  ConnectionStart start;
};
inline FakeConnection make_fake(ConnectionStart start) { return FakeConnection{std::move(start)}; }

inline const std::vector<std::uint8_t> kResetSecret = unhex("5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed");
inline const SocketAddress kRelay = SocketAddress::v4({192, 0, 2, 10}, 4433);
inline const SocketAddress kOther = SocketAddress::v4({198, 51, 100, 3}, 9000);
inline const ConnectionId kInitialDcid(unhex("d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4"));

class EndpointTest : public ::testing::Test {
 protected:
  EndpointTest() {
    // The log setup is global to the process. It is installed first so that messages from the rest
    // of the test reach capture_, which already exists because members are initialized before this
    // body runs.
    log::install(log::Filter::parse("quic::core::endpoint=trace").value(), {capture_});
    ctx_.reset(SSL_CTX_new(TLS_method()));
    // ALPN protocols are listed in wire form, each preceded by its length: 7 for the seven letters
    // of "vl-test".
    static constexpr std::uint8_t kAlpn[] = {7, 'v', 'l', '-', 't', 'e', 's', 't'};
    SSL_CTX_set_alpn_protos(ctx_.get(), kAlpn, sizeof kAlpn);
  }
  // Replacing the global setup with an empty one lets go of this test's sink, so the next test
  // does not write into it.
  ~EndpointTest() override { log::install(log::Filter::parse("off").value(), {}); }

  std::shared_ptr<EndpointConfig> endpoint_config(std::size_t cid_len) {
    auto config = std::make_shared<EndpointConfig>(EndpointConfig::make(std::make_shared<MacKey>(kResetSecret)));
    // The factory makes a new generator per call, so counting starts again at 1 for a new
    // endpoint.
    config->connection_id_generator_factory = std::make_shared<const std::function<std::unique_ptr<CidGenerator>()>>(
        [cid_len] { return std::make_unique<CountingCidGenerator>(cid_len); });
    // A fixed seed makes the endpoint's random choices the same from run to run.
    config->rng_seed = ChaChaRng::Seed{7};
    return config;
  }
  // This must run before connect() or receive(), which use endpoint_ unchecked. A second call in
  // the same test destroys the earlier endpoint and its state, while captured log messages stay.
  Endpoint& endpoint(std::size_t cid_len = 8, std::shared_ptr<const ServerConfig> server = nullptr) {
    endpoint_.emplace(endpoint_config(cid_len), std::move(server), true, std::nullopt);
    return *endpoint_;
  }
  ClientConfig client_config() {
    auto client = ClientConfig::make(*crypto::QuicClientConfig::make(ctx_.get()));
    // All connections get the same first destination ID, so a test can recognize it in the
    // ConnectionStart.
    client.initial_dst_cid_provider = std::make_shared<const std::function<ConnectionId()>>([] { return kInitialDcid; });
    return client;
  }
  common::Result<std::pair<ConnectionSlot, FakeConnection>, ConnectError> connect(
      const SocketAddress& remote = kRelay, std::string_view name = "relay.test") {
    return endpoint_->connect(now_, client_config(), remote, name, make_fake);
  }
  std::optional<DatagramOutcome> receive(std::vector<std::uint8_t> datagram, const SocketAddress& from = kRelay,
                                         std::optional<IpAddress> local_ip = std::nullopt) {
    // Clearing first means that whatever is in response_ afterwards was written for this datagram.
    response_.clear();
    return endpoint_->handle(now_, from, local_ip, std::nullopt, Bytes::adopt(std::move(datagram)), response_);
  }
  // The slot a datagram was routed to; none when it reached no connection.
  std::optional<std::size_t> routed(std::vector<std::uint8_t> datagram, const SocketAddress& from = kRelay,
                                    std::optional<IpAddress> local_ip = std::nullopt) {
    auto outcome = receive(std::move(datagram), from, local_ip);
    if (!outcome) return std::nullopt;
    auto* input = std::get_if<DatagramOutcome::ConnectionInput>(&outcome->kind);
    if (!input) return std::nullopt;
    return input->slot.value;
  }
  std::optional<Transmit> response(std::vector<std::uint8_t> datagram, const SocketAddress& from = kRelay) {
    auto outcome = receive(std::move(datagram), from);
    if (!outcome) return std::nullopt;
    auto* r = std::get_if<DatagramOutcome::Response>(&outcome->kind);
    if (!r) return std::nullopt;
    // The returned Transmit describes the bytes left in response_, and its size must cover all of
    // them. Read them before the next receive(), which empties the buffer.
    EXPECT_EQ(r->transmit.size, response_.size());
    return r->transmit;
  }
  bool logged(std::string_view message) const { return capture_->contains(message); }

  std::shared_ptr<log::CaptureSink> capture_ = std::make_shared<log::CaptureSink>();
  bssl::UniquePtr<SSL_CTX> ctx_;
  // Declared after ctx_, so it is destroyed before the TLS context.
  std::optional<Endpoint> endpoint_;
  Instant now_ = Instant(1000s);
  std::vector<std::uint8_t> response_;
};

// A 1-RTT packet to `dst` of `size` bytes in all (the bytes after the header are arbitrary).
inline std::vector<std::uint8_t> short_packet(const ConnectionId& dst, std::size_t size, std::uint8_t fill = 0x5c) {
  // The clear top bit marks a short header and 0x40 is the fixed bit QUIC requires.
  std::vector<std::uint8_t> p = {0x41};
  p.insert(p.end(), dst.span().begin(), dst.span().end());
  // The size never cuts into the ID: with an 8-byte ID, a size of 5 still gives 9 bytes.
  p.resize(std::max(size, p.size()), fill);
  return p;
}

// An unprotected long header of `type` (0 Initial, 2 Handshake) with a Length covering the rest.
inline std::vector<std::uint8_t> long_packet(std::uint8_t type, std::uint32_t version, const ConnectionId& dst,
                                             const ConnectionId& src, std::size_t size) {
  // Type 0 gives 0xc3 and type 2 gives 0xe3. The low bits, 3, stand for a four-byte packet number.
  std::vector<std::uint8_t> p = {static_cast<std::uint8_t>(0xc0 | type << 4 | 3)};
  for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<std::uint8_t>(version >> s));
  p.push_back(static_cast<std::uint8_t>(dst.size()));
  p.insert(p.end(), dst.span().begin(), dst.span().end());
  p.push_back(static_cast<std::uint8_t>(src.size()));
  p.insert(p.end(), src.span().begin(), src.span().end());
  if (type == 0) p.push_back(0);  // no token
  // Two bytes are set aside for the Length field. An Initial of 1200 bytes with IDs of 8 and 4
  // bytes has 20 bytes before it, so the rest is 1178 (0x49a) and is written as 44 9a, 0x40 being
  // the mark of a two-byte integer. That form holds up to 16383. A size too small for the header
  // gives a Length of 0.
  const std::size_t rest = size > p.size() + 2 ? size - p.size() - 2 : 0;
  p.push_back(static_cast<std::uint8_t>(0x40 | rest >> 8));
  p.push_back(static_cast<std::uint8_t>(rest));
  p.resize(p.size() + rest, 0x33);
  return p;
}

inline ConnectionId cid(std::uint64_t n, std::size_t length = 8) { return CountingCidGenerator::nth(n, length); }

}  // namespace quic_test
