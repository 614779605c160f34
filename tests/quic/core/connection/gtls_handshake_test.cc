// A handshake with Debian's gtlsserver (ngtcp2 over GnuTLS) on loopback, driven by a test-only
// loop over the connection record's operations: the endpoint starts the connection, the packet
// builder writes and protects every packet (the first Initial padded to 1,200 bytes), and packet
// unprotection opens the server's Initial, Handshake and 1-RTT packets, up to HANDSHAKE_DONE.
// The loop stands in for the transmit and receive paths: CRYPTO data by level, acknowledgements
// of what arrived, the first flight repeated until the server answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "quic/core/connection/connection.h"
#include "quic/core/connection/fixture.h"
#include "quic/core/connection/tx_support.h"
#include "quic/core/connection/packet_builder.h"
#include "quic/core/endpoint.h"
#include "quic/core/frame_encode.h"
#include "support/child_process.h"
#include "support/free_port.h"
#include "support/temp_dir.h"

namespace connection_gtls_handshake_test {

using namespace quic::core;
using namespace std::chrono_literals;

Instant clock_now() { return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now()); }

std::size_t index(SpaceId s) { return static_cast<std::size_t>(s); }

// Writes the key and its certificate as PEM files for the server.
void write_pem(const quic_test::SelfSigned& s, const std::string& key_path, const std::string& cert_path) {
  bssl::UniquePtr<BIO> key(BIO_new_file(key_path.c_str(), "w"));
  ASSERT_TRUE(key && PEM_write_bio_PrivateKey(key.get(), s.key.get(), nullptr, nullptr, 0, nullptr, nullptr));
  bssl::UniquePtr<BIO> cert(BIO_new_file(cert_path.c_str(), "w"));
  ASSERT_TRUE(cert && PEM_write_bio_X509(cert.get(), s.cert.get()));
}

// A UDP socket on 127.0.0.1 connected to the server's port.
class UdpSocket {
 public:
  explicit UdpSocket(std::uint16_t server_port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in remote = local;
    remote.sin_port = htons(server_port);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
  }
  ~UdpSocket() { ::close(fd_); }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  void send(std::span<const std::uint8_t> datagram) { (void)::send(fd_, datagram.data(), datagram.size(), 0); }
  // One datagram, or none within `wait` (a refused send shows up here as an error: ignored).
  std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    std::vector<std::uint8_t> buf(65536);
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

 private:
  int fd_ = -1;
};

// The loop that plays the connection's transmit and receive paths for one handshake.
class Driver {
 public:
  Driver(Connection& c, UdpSocket& socket) : c_(c), socket_(socket) {}

  // The connection moves the TLS session's output into its spaces' CRYPTO queues and installs
  // the keys of each new level; the driver sends what was queued.
  void write_crypto() {
    c_.write_crypto();
    for (SpaceId space : {SpaceId::Initial, SpaceId::Handshake, SpaceId::Data}) {
      auto& queued = c_.space(space).pending.crypto;
      for (auto& f : queued) {
        if (space == SpaceId::Initial && f.offset == 0) hello_ = f.data;
        if (space == SpaceId::Handshake) finished_sent_ = true;
        outgoing_[index(space)].push_back(std::move(f));
      }
      queued.clear();
    }
  }

  // One datagram of whatever is owed: an Initial and a Handshake packet (ACKs and CRYPTO),
  // padded to 1,200 bytes when it holds an Initial.
  std::size_t flush(Instant now) {
    std::vector<std::uint8_t> buf;
    buf.reserve(1200);
    bool initial = false;
    std::optional<PacketBuilder> last;
    for (SpaceId space : {SpaceId::Initial, SpaceId::Handshake}) {
      const auto i = index(space);
      if (outgoing_[i].empty() && !ack_owed_[i]) continue;
      if (!c_.space(space).keys) continue;
      if (last) std::move(*last).finish_and_record(now, c_, PacketContents{}, buf);
      const bool eliciting = !outgoing_[i].empty();
      last = PacketBuilder::make(now, space, c_.rem_cids.active(), buf, 1200, 0, eliciting, c_);
      EXPECT_TRUE(last);
      if (!last) return 0;
      if (ack_owed_[i]) frame::encode_ack(0, received_[i], std::nullopt, buf);
      ack_owed_[i] = false;
      for (auto& crypto : outgoing_[i]) frame::encode_crypto(crypto.offset, crypto.data.span(), buf);
      outgoing_[i].clear();
      initial = initial || space == SpaceId::Initial;
    }
    if (!last) return 0;
    if (initial) last->pad_datagram_to(1200);
    std::move(*last).finish_and_record(now, c_, PacketContents{}, buf);
    socket_.send(buf);
    return buf.size();
  }

  // Before the server answers: the ClientHello again, in a new Initial packet.
  void repeat_hello() { outgoing_[0].push_back(frame::Crypto{0, hello_}); }

  // Opens every packet of a datagram routed by the endpoint and applies its frames.
  void receive(Instant now, Endpoint& endpoint, std::vector<std::uint8_t> datagram) {
    std::vector<std::uint8_t> response;
    auto outcome = endpoint.handle(now, quic_test::kServerAddress, std::nullopt, std::nullopt,
                                   Bytes::adopt(std::move(datagram)), response);
    ASSERT_TRUE(outcome);
    auto& routed = std::get<ConnectionInput::Datagram>(
                       std::get<DatagramOutcome::ConnectionInput>(outcome->kind).input.kind)
                       .datagram;
    std::optional<PartialDecode> next(std::move(routed.first));
    std::optional<Bytes> rest = std::move(routed.rest);
    while (next) {
      packet(*next);
      next.reset();
      if (rest) {
        auto parsed = PartialDecode::parse(std::move(*rest), c_.handshake_cid.size(),
                                           std::array<std::uint32_t, 1>{c_.version}, false);
        rest.reset();
        if (parsed) {
          next.emplace(std::move(parsed->decode));
          rest = std::move(parsed->rest);
        }
      }
    }
    feed_crypto();
    write_crypto();
  }

  bool handshake_done = false;
  bool finished_sent_ = false;
  std::array<int, 3> opened{};

 private:
  void packet(PartialDecode& partial) {
    const bool initial = partial.is_initial();
    ConnectionId server_cid;
    if (initial) server_cid = std::get<InvariantHeader::Initial>(partial.header().kind).src_cid;
    auto head = Connection::decrypt_packet(std::move(partial), c_.spaces, c_.zero_rtt_crypto, std::nullopt);
    if (!head || !head->packet) return;  // keys not there yet: a 0.5-RTT packet
    auto outcome = packet_crypto::unprotect(*head->packet, c_.spaces, c_.zero_rtt_crypto, c_.key_phase,
                                            c_.prev_crypto, c_.next_crypto);
    const auto* d = std::get_if<packet_crypto::DecryptResult>(&outcome);
    ASSERT_TRUE(d) << "a packet of the server did not open";
    const SpaceId space = initial ? SpaceId::Initial
                          : std::holds_alternative<Header::Short>(head->packet->header.kind) ? SpaceId::Data
                                                                                             : SpaceId::Handshake;
    // The client adopts the server's chosen connection ID from its first Initial.
    if (initial && !std::exchange(adopted_cid_, true)) c_.rem_cids.replace_initial(server_cid);
    ++opened[index(space)];
    PacketSpace& s = c_.space(space);
    s.rx_packet = std::max(s.rx_packet, d->number);
    received_[index(space)].insert(d->number, d->number + 1);
    frame::Iter it(head->packet->payload);
    while (auto f = it.next()) {
      ASSERT_TRUE(*f) << f->error().text();
      if (auto* crypto = std::get_if<frame::Crypto>(&**f)) {
        incoming_[index(space)].emplace(crypto->offset, crypto->data);
      } else if (std::holds_alternative<frame::HandshakeDone>(**f)) {
        handshake_done = true;
      }
      if (!std::holds_alternative<frame::Padding>(**f) && !std::holds_alternative<frame::Ack>(**f)) {
        ack_owed_[index(space)] = space != SpaceId::Data;
      }
    }
  }

  // Contiguous CRYPTO data of each level, in level order.
  void feed_crypto() {
    for (std::size_t i = 0; i < 3; ++i) {
      auto& pieces = incoming_[i];
      while (!pieces.empty() && pieces.begin()->first <= crypto_read_[i]) {
        Bytes data = pieces.begin()->second;
        const std::uint64_t offset = pieces.begin()->first;
        pieces.erase(pieces.begin());
        if (offset + data.size() <= crypto_read_[i]) continue;
        data.advance(static_cast<std::size_t>(crypto_read_[i] - offset));
        auto read = c_.crypto->read_handshake(data.span());
        ASSERT_TRUE(read.has_value()) << read.error().text();
        crypto_read_[i] += data.size();
      }
    }
  }

  Connection& c_;
  UdpSocket& socket_;
  std::array<std::vector<frame::Crypto>, 3> outgoing_;
  std::array<std::multimap<std::uint64_t, Bytes>, 3> incoming_;
  std::array<std::uint64_t, 3> crypto_read_{};
  std::array<ArrayRangeSet, 3> received_;
  std::array<bool, 3> ack_owed_{};
  Bytes hello_;
  bool adopted_cid_ = false;
};

// gtlsserver on a free loopback port with a fresh self-signed certificate, a client socket
// connected to it, and a client connection (ALPN h3) that the endpoint started for it.
struct GtlsPeer {
  explicit GtlsPeer(std::uint8_t seed)
      : key(dir.path() / "key.pem"),
        cert(dir.path() / "cert.pem"),
        port((write_pem(quic_test::make_self_signed("localhost"), key, cert), support::free_udp_port())),
        server("/usr/sbin/gtlsserver", {"-q", "127.0.0.1", std::to_string(port), key, cert},
               support::child_environment({})),
        socket(port),
        ctx(quic_test::client_context(quic_test::accept_any, "h3")),
        endpoint(std::make_shared<const EndpointConfig>(EndpointConfig::defaults()), nullptr, true,
                 quic_test::seed_of(seed)) {
    EXPECT_TRUE(server.started());
    auto tls = crypto::QuicClientConfig::make(ctx.get());
    EXPECT_TRUE(tls);
    if (!tls) return;
    ClientConfig client = ClientConfig::make(*tls);
    SocketAddress remote = quic_test::kServerAddress;
    remote.port = port;
    auto started = endpoint.connect(clock_now(), client, remote, "localhost",
                                    [](ConnectionStart&& s) { return std::make_unique<Connection>(std::move(s)); });
    EXPECT_TRUE(started) << started.error().text();
    if (started) connection = std::move(started->second);
  }

  support::TempDir dir;
  std::string key, cert;
  std::uint16_t port;
  support::ChildProcess server;
  UdpSocket socket;
  bssl::UniquePtr<SSL_CTX> ctx;
  Endpoint endpoint;
  std::unique_ptr<Connection> connection;
};

TEST(GtlsServer, HandshakeWithAlpnH3UpToHandshakeDone) {
  GtlsPeer peer(7);
  ASSERT_TRUE(peer.connection);
  Connection& c = *peer.connection;
  UdpSocket& socket = peer.socket;
  Endpoint& endpoint = peer.endpoint;

  Driver driver(c, socket);
  driver.write_crypto();
  EXPECT_EQ(driver.flush(clock_now()), 1200u);  // the padded first Initial

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  auto last_send = std::chrono::steady_clock::now();
  bool answered = false;
  while (!driver.handshake_done && std::chrono::steady_clock::now() < deadline) {
    auto datagram = socket.receive(100ms);
    if (!datagram) {
      // The server may not have been listening yet: the first flight again.
      if (!answered && std::chrono::steady_clock::now() - last_send > 250ms) {
        driver.repeat_hello();
        EXPECT_EQ(driver.flush(clock_now()), 1200u);
        last_send = std::chrono::steady_clock::now();
      }
      continue;
    }
    answered = true;
    driver.receive(clock_now(), endpoint, std::move(*datagram));
    if (::testing::Test::HasFatalFailure()) return;
    driver.flush(clock_now());
  }
  EXPECT_TRUE(driver.handshake_done);
  EXPECT_GE(driver.opened[0], 1);
  EXPECT_GE(driver.opened[1], 1);
  EXPECT_GE(driver.opened[2], 1);
  EXPECT_TRUE(driver.finished_sent_);
  auto data = c.crypto->handshake_data();
  ASSERT_TRUE(data && data->protocol);
  EXPECT_EQ(std::string(data->protocol->begin(), data->protocol->end()), "h3");
  EXPECT_FALSE(c.crypto->is_handshaking());
}

// The first datagram of the transmit path itself: padded, its Initial (opened with keys derived
// from the destination ID alone) carrying the ClientHello, which gtlsserver answers with a
// ServerHello in its Initial.
TEST(GtlsServer, FirstDatagramOfPollTransmitIsAnsweredWithAServerHello) {
  GtlsPeer peer(9);
  ASSERT_TRUE(peer.connection);
  Connection& c = *peer.connection;
  UdpSocket& socket = peer.socket;

  std::vector<std::uint8_t> first;
  const auto t = c.poll_transmit(clock_now(), 10, first);
  ASSERT_TRUE(t);
  EXPECT_GE(t->size, 1200u);
  EXPECT_EQ(t->size, first.size());
  quic_test::PeerView as_server = quic_test::initial_peer(c.initial_dst_cid);
  auto sent = quic_test::open_all(as_server, first, c.initial_dst_cid.size());
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].space, SpaceId::Initial);
  const frame::Crypto* hello = nullptr;
  for (const auto& f : sent[0].frames) {
    if (const auto* cf = std::get_if<frame::Crypto>(&f)) hello = cf;
  }
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->offset, 0u);
  ASSERT_FALSE(hello->data.empty());
  EXPECT_EQ(hello->data.span()[0], 0x01);  // ClientHello

  // The server may not listen yet: the same datagram again until it answers (10 s at most).
  std::optional<std::vector<std::uint8_t>> answer;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!answer && std::chrono::steady_clock::now() < deadline) {
    socket.send(first);
    answer = socket.receive(250ms);
  }
  ASSERT_TRUE(answer) << "gtlsserver never answered";
  quic_test::PeerView as_client;
  as_client.spaces[0].keys = crypto::initial_keys(crypto::Family::V1, c.initial_dst_cid, Side::Client);
  auto received = quic_test::open_all(as_client, *answer, c.handshake_cid.size());
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received[0].space, SpaceId::Initial);
  const frame::Crypto* server_hello = nullptr;
  for (const auto& f : received[0].frames) {
    if (const auto* cf = std::get_if<frame::Crypto>(&f)) server_hello = cf;
  }
  ASSERT_TRUE(server_hello);
  ASSERT_FALSE(server_hello->data.empty());
  EXPECT_EQ(server_hello->data.span()[0], 0x02);  // ServerHello
}

}  // namespace connection_gtls_handshake_test
