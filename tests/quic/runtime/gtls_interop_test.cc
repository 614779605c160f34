// Our client endpoint against Debian's gtlsserver on loopback: handshakes (also with a forced
// Retry), the close of the last handle, a seeded file fetched byte-exact with a minimal HTTP/3
// GET (also through 3 % loss each way), and idle established connections costing no CPU time.

#include <openssl/ssl.h>
#include <sys/resource.h>

#include <atomic>

#include <gtest/gtest.h>

#include "quic/runtime/connection_fixture.h"
#include "quic/runtime/gtls_peer.h"

namespace runtime_gtls_interop_test {

using namespace quic_runtime_test;
using quic::runtime::Connection;
using quic::runtime::Endpoint;
namespace asio = boost::asio;

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

class Gtls : public RuntimeTest {
 protected:
  Endpoint client_endpoint(std::shared_ptr<core::TransportConfig> transport = nullptr) {
    auto endpoint = Endpoint::create(core::EndpointConfig::defaults(), nullptr,
                                     quic_udp_test::bind_udp(quic_udp_test::address("127.0.0.1")), adapter_);
    EXPECT_TRUE(endpoint) << endpoint.error().text();
    endpoint->set_default_client_config(tls_.client(std::move(transport)));
    return std::move(*endpoint);
  }
  std::optional<Connection> connect(Endpoint& endpoint, const GtlsServer& server) {
    auto connecting = endpoint.connect(server.address(), "localhost");
    EXPECT_TRUE(connecting) << connecting.error().text();
    if (!connecting) return std::nullopt;
    auto established = await(connecting->established(), 20s);
    EXPECT_TRUE(established) << established.error().text();
    if (!established) return std::nullopt;
    return std::move(*established);
  }

  // Fetches a seeded 50 MB file from a gtlsserver started with `server_args`, checking every byte
  // as it arrives; with loss asked of the server, the loss must have been real.
  void fetch_seeded_file(std::vector<std::string> server_args, std::uint64_t seed, std::chrono::seconds limit,
                         bool lossy) {
    constexpr std::size_t kSize = 50u << 20;
    GtlsServer server(std::move(server_args));
    ASSERT_TRUE(server.listening());
    const auto file = seeded_bytes(kSize, seed);
    write_file(server.htdocs() / "seeded.bin", file);
    auto endpoint = client_endpoint();
    auto connection = connect(endpoint, server);
    ASSERT_TRUE(connection);
    h3::Session session(*connection);
    std::uint64_t mismatch = std::numeric_limits<std::uint64_t>::max();
    auto fetched = await(session.get("localhost", "/seeded.bin",
                                     [&](std::uint64_t offset, std::span<const std::uint8_t> data) {
                                       if (offset + data.size() > file.size() ||
                                           std::memcmp(file.data() + offset, data.data(), data.size()) != 0) {
                                         mismatch = offset;
                                         return false;
                                       }
                                       return true;
                                     }),
                         limit);
    EXPECT_EQ(fetched.error, "");
    EXPECT_EQ(mismatch, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(fetched.status, std::optional<int>(200));
    EXPECT_EQ(fetched.bytes, kSize);
    EXPECT_TRUE(fetched.complete);
    if (lossy) {
      EXPECT_GT(connection->stats().path.lost_packets, 0u);  // the loss was real
    }
  }

  GtlsClientTls tls_;
};

TEST_F(Gtls, HandshakesCompleteAlsoThroughARetry) {
  for (const std::vector<std::string>& options : {std::vector<std::string>{}, std::vector<std::string>{"-V"}}) {
    SCOPED_TRACE(options.empty() ? "plain" : "with Retry");
    GtlsServer server(options);
    ASSERT_TRUE(server.listening());
    auto endpoint = client_endpoint();
    auto connection = connect(endpoint, server);
    ASSERT_TRUE(connection);
    auto data = connection->handshake_data();
    ASSERT_TRUE(data && data->protocol);
    EXPECT_EQ(std::string(data->protocol->begin(), data->protocol->end()), "h3");
    {
      // A Retry names the server's new source ID, which its transport parameters then confirm.
      std::lock_guard lock(connection->state().mutex);
      const auto& core = *connection->state().inner.core;
      EXPECT_EQ(core.retry_src_cid.has_value(), !options.empty()) << "a Retry came exactly when asked for";
      EXPECT_EQ(core.peer_params.retry_source_connection_id, core.retry_src_cid);
    }
    // HANDSHAKE_DONE may follow the completion of our side's handshake.
    EXPECT_TRUE(eventually([&] { return connection->stats().frame_rx.handshake_done == 1; }));
    std::vector<std::uint8_t> exported(32);
    const std::string label = "EXPORTER-test";
    EXPECT_TRUE(connection->export_keying_material(
        exported, std::span(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()), {}));
  }
}

std::atomic<int> tickets_seen{0};

// No connection resumes yet: a client TLS session is never handed a saved session, so even over
// a context that allows early data and hears the server's tickets, a second connection makes a
// full handshake and no early keys reach it (whose client side would need the ticket's transport
// parameters then).
TEST_F(Gtls, ASecondConnectionOverTheSameContextStartsWithoutEarlyData) {
  SSL_CTX* ctx = tls_.context();
  SSL_CTX_set_early_data_enabled(ctx, 1);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT);
  SSL_CTX_sess_set_new_cb(ctx, [](SSL*, SSL_SESSION*) {
    ++tickets_seen;
    return 0;  // not kept
  });
  tickets_seen = 0;
  GtlsServer server;
  ASSERT_TRUE(server.listening());
  auto endpoint = client_endpoint();
  auto first = connect(endpoint, server);
  ASSERT_TRUE(first);
  ASSERT_TRUE(eventually([&] { return tickets_seen > 0; })) << "gtlsserver sent no session ticket";
  auto second = connect(endpoint, server);
  ASSERT_TRUE(second);
  std::lock_guard lock(second->state().mutex);
  const auto& core = *second->state().inner.core;
  EXPECT_FALSE(core.zero_rtt_enabled);
  EXPECT_FALSE(core.zero_rtt_crypto);
  EXPECT_FALSE(core.accepted_0rtt);
}

TEST_F(Gtls, DroppingTheLastHandleClosesWithCodeZeroAndTheEndpointHearsOneDrained) {
  GtlsServer server({}, /*quiet=*/false);  // its frame log shows what arrived
  ASSERT_TRUE(server.listening());
  auto endpoint = client_endpoint();
  auto connection = connect(endpoint, server);
  ASSERT_TRUE(connection);
  connection.reset();  // the only handle
  auto close = server.wait_for_log("CONNECTION_CLOSE(0x1d)", 10s);
  ASSERT_TRUE(close) << "gtlsserver saw no application close";
  EXPECT_NE(close->find("(0x0) frame_type="), std::string::npos) << *close;  // error_code=...(0x0)
  EXPECT_NE(close->find("reason_len=0"), std::string::npos) << *close;
  // The endpoint forgets the connection exactly once (a second Drained of the slot would stop
  // the process in its table check).
  await(endpoint.wait_idle(), 15s);
}

TEST_F(Gtls, ASeededFileIsFetchedByteExact) { fetch_seeded_file({}, 5, 180s, false); }

TEST_F(Gtls, ASeededFileIsFetchedByteExactThroughLossBothWays) {
  fetch_seeded_file({"--tx-loss=0.03", "--rx-loss=0.03"}, 6, 300s, true);
}

// The same fetch with the endpoint and its connection on one shard (a context of one thread),
// where a datagram's readiness runs the endpoint's and the connection's steps in its own
// handler: every byte arrives through loss both ways, as on the pool.
class GtlsOnAShard : public Gtls {
 protected:
  GtlsOnAShard() {
    runtime_ = common::rt::Runtime::create({.name = "quic-shard", .shards = 1}).value();
    adapter_ = std::make_shared<quic::runtime::runtime::RuntimeAdapter>(runtime_->executor());
  }
};

TEST_F(GtlsOnAShard, ASeededFileIsFetchedByteExactThroughLossBothWays) {
  fetch_seeded_file({"--tx-loss=0.03", "--rx-loss=0.03"}, 7, 300s, true);
}

// Established connections with pacing admission on have budget left while idle: the driver must
// not run again at once for that alone.
TEST_F(Gtls, OneRequestAtATimeCostsOneDatagramOfOursEachAndNothingIsLost) {
  // Request after request on one connection, each sent when the last answer has ended: the next
  // request carries the acknowledgement of the last answer, so none goes in a packet of its own.
  constexpr int kRequests = 200;
  GtlsServer server;
  ASSERT_TRUE(server.listening());
  write_file(server.htdocs() / "small.bin", seeded_bytes(64, 3));
  auto endpoint = client_endpoint();
  auto connection = connect(endpoint, server);
  ASSERT_TRUE(connection);
  h3::Session session(*connection);
  auto accept_all = [](std::uint64_t, std::span<const std::uint8_t>) { return true; };
  // The session's control stream and the first request's settling.
  ASSERT_EQ(await(session.get("localhost", "/small.bin", accept_all), 20s).bytes, 64u);
  std::this_thread::sleep_for(200ms);
  const core::ConnectionStats before = connection->stats();
  for (int i = 0; i < kRequests; ++i) {
    auto fetched = await(session.get("localhost", "/small.bin", accept_all), 20s);
    ASSERT_EQ(fetched.status, std::optional<int>(200)) << i << " " << fetched.error;
    ASSERT_EQ(fetched.bytes, 64u) << i;
  }
  const core::ConnectionStats after = connection->stats();
  const std::uint64_t sent = after.udp_tx.datagrams - before.udp_tx.datagrams;
  EXPECT_GE(sent, std::uint64_t{kRequests});
  // An answer that leaves the server in two packets makes our ACK due at once, before the next
  // request is written; ACKs waiting for a request would be about two datagrams a request. A
  // loaded machine that is late with the next request past the ACK delay adds some: the bound
  // leaves room for that on a small, busy machine and still fails an ACK of its own a request.
  EXPECT_LE(sent, std::uint64_t{kRequests} * 7 / 4) << "datagrams of ours for " << kRequests << " requests";
  EXPECT_EQ(after.path.lost_packets, before.path.lost_packets);
  EXPECT_FALSE(connection->close_reason());
}

TEST_F(Gtls, IdleEstablishedConnectionsWithAdmissionCostNoCpuTime) {
  GtlsServer server;
  ASSERT_TRUE(server.listening());
  auto endpoint = client_endpoint();
  std::vector<Connection> connections;
  for (int i = 0; i < 100; ++i) {
    auto c = connect(endpoint, server);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->activate_pacing_admission());
    connections.push_back(std::move(*c));
  }
  for (auto& c : connections) EXPECT_GT(c.admission_snapshot()->pacing_quantum_bytes, 0u);
  std::this_thread::sleep_for(500ms);  // the handshakes' last acknowledgements settle
  const double before = cpu_seconds();
  std::this_thread::sleep_for(5s);
  const double used = cpu_seconds() - before;
  EXPECT_LT(used, 0.5) << "CPU seconds of 100 idle connections over 5 s";
  for (auto& c : connections) EXPECT_FALSE(c.close_reason());
}

}  // namespace runtime_gtls_interop_test
