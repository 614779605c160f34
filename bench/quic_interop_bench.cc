// Bulk download throughput of our QUIC client against Debian's gtlsserver, beside gtlsclient on
// the same file: a seeded file (200 MB by default) fetched by each with a minimal HTTP/3 GET, in
// turns as many times as asked, both with the same flow-control windows (window auto-tuning off
// for gtlsclient). Prints each client's throughput and CPU seconds per GB (getrusage: our process
// for ours, the child for gtlsclient), the throughput ratio, the medians over the runs, and our
// process's allocations per datagram received during each of our runs (counted by the replaced
// global operator new: the whole process, handshake, sending and timers included, not only the
// receive path). Then 100 MB between two of our endpoints: the sender's datagrams per send call.
// Every download counts only when its bytes have the file's SHA-256 (gtlsclient saves its copy).
// Build it optimised (a Release build directory) and run it in a network namespace of its own:
//
//   unshare --net -- bash -c 'ip link set lo up && build/release/bench/quic_interop_bench [MB] [runs]'

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "common/rt/runtime.h"
#include "quic/core/crypto/tls_peer.h"
#include "quic/runtime/endpoint.h"
#include "quic/runtime/endpoint_pair.h"
#include "quic/runtime/h3_client.h"
#include "quic/runtime/seeded_bytes.h"
#include "quic/udp/imp.h"
#include "support/allocation_counter.h"
#include "support/free_port.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace core = quic::core;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kStreamWindow = 8u << 20;
constexpr std::uint64_t kConnectionWindow = 16u << 20;

using Digest = std::array<std::uint8_t, SHA256_DIGEST_LENGTH>;

// SHA-256 over bytes taken in order.
class Hasher {
 public:
  Hasher() { SHA256_Init(&ctx_); }
  void add(std::span<const std::uint8_t> bytes) { SHA256_Update(&ctx_, bytes.data(), bytes.size()); }
  Digest digest() {
    Digest out{};
    SHA256_Final(out.data(), &ctx_);
    return out;
  }

 private:
  SHA256_CTX ctx_;
};

Digest digest_of(std::span<const std::uint8_t> bytes) {
  Hasher h;
  h.add(bytes);
  return h.digest();
}

// The file's digest; none when it cannot be read.
std::optional<Digest> file_digest(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Hasher h;
  std::vector<std::uint8_t> buffer(1u << 20);
  while (in) {
    in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
    h.add(std::span(buffer).first(static_cast<std::size_t>(in.gcount())));
  }
  return h.digest();
}

double cpu_of(const rusage& u) {
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
double self_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return cpu_of(u);
}

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

struct Run {
  double seconds = 0;
  double cpu = 0;
  std::uint64_t bytes = 0;
  bool ok = false;
  bool digest_matches = false;
  double allocations_per_datagram = -1;  // ours only
  std::size_t batches_copied = 0;
  std::uint64_t datagrams_in = 0, datagrams_out = 0;  // ours only
};

// Receive batches the endpoint copied out because every buffer of its pool was still held.
std::size_t batches_copied(const quic::runtime::Endpoint& endpoint) {
  std::lock_guard lock(endpoint.inner()->mutex);
  return endpoint.inner()->state.recv.recv_buffers.copies();
}

double per_datagram(std::uint64_t allocations, std::uint64_t datagrams) {
  return datagrams ? double(allocations) / double(datagrams) : -1;
}

Run run_ours(std::uint16_t port, std::size_t size, const Digest& expected) {
  auto runtime = common::rt::Runtime::create({.name = "quic-bench", .worker_threads = 2}).value();
  auto adapter = std::make_shared<quic::runtime::runtime::RuntimeAdapter>(runtime->executor());
  auto ctx = quic_test::client_context(quic_test::accept_any, "h3");
  auto client = core::ClientConfig::make(*core::crypto::QuicClientConfig::make(ctx.get()));
  auto transport = std::make_shared<core::TransportConfig>(*client.transport);
  transport->stream_receive_window = core::VarInt::from_u64_checked(kStreamWindow);
  transport->receive_window = core::VarInt::from_u64_checked(kConnectionWindow);
  client.transport = transport;
  auto socket = quic_runtime_test::loopback_udp_socket();
  if (!socket) return {};
  auto created = quic::runtime::Endpoint::create(core::EndpointConfig::defaults(), nullptr, std::move(*socket), adapter);
  if (!created) return {};
  std::optional<quic::runtime::Endpoint> endpoint(std::move(*created));
  endpoint->set_default_client_config(client);

  Run run;
  auto task = [&]() -> boost::asio::awaitable<void> {
    // Measured from the connect, as gtlsclient's run includes its handshake.
    const double cpu_before = self_cpu();
    const auto start = Clock::now();
    const auto allocations_before = support::allocations();
    auto connecting = endpoint->connect(core::SocketAddress::v4({127, 0, 0, 1}, port), "localhost");
    if (!connecting) co_return;
    auto connection = co_await connecting->established();
    if (!connection) co_return;
    quic_runtime_test::h3::Session session(*connection);
    Hasher hasher;
    auto fetched = co_await session.get("localhost", "/bulk.bin", [&](std::uint64_t, std::span<const std::uint8_t> data) {
      hasher.add(data);  // the body comes in order
      return true;
    });
    run.digest_matches = hasher.digest() == expected;
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.cpu = self_cpu() - cpu_before;
    const auto stats = connection->stats();
    run.allocations_per_datagram = per_datagram(support::allocations() - allocations_before, stats.udp_rx.datagrams);
    run.datagrams_in = stats.udp_rx.datagrams;
    run.datagrams_out = stats.udp_tx.datagrams;
    run.bytes = fetched.bytes;
    run.ok = fetched.complete && fetched.bytes == size && run.digest_matches;
  };
  auto done = boost::asio::co_spawn(runtime->executor(), task(), boost::asio::use_future);
  done.wait_for(std::chrono::minutes(5));
  run.batches_copied = batches_copied(*endpoint);
  endpoint.reset();
  runtime->shutdown(std::chrono::seconds(5));
  return run;
}

// gtlsclient saves what it downloads into `download` (a directory of its own).
Run run_gtlsclient(std::uint16_t port, std::size_t size, const Digest& expected, const fs::path& download) {
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/bulk.bin";
  fs::remove_all(download);
  fs::create_directories(download);
  const auto start = Clock::now();
  const pid_t pid = spawn({"/usr/bin/gtlsclient", "-q", "--no-quic-dump", "--no-http-dump", "--download=" + download.string(),
                           "--exit-on-all-streams-close", "--max-data=" + std::to_string(kConnectionWindow),
                           "--max-stream-data-bidi-local=" + std::to_string(kStreamWindow), "--max-window=0",
                           "--max-stream-window=0", "127.0.0.1", std::to_string(port), url});
  Run run;
  if (pid < 0) return run;
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.cpu = cpu_of(usage);
  run.bytes = size;  // gtlsclient reports nothing but its exit status and the copy it saved
  const auto saved = file_digest(download / "bulk.bin");
  run.digest_matches = saved == expected;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && run.digest_matches;
  fs::remove_all(download);
  return run;
}

// 100 MB from our client to our server endpoint on one stream: the sender's datagrams per send
// call (segmentation offload batches) and the throughput.
void run_between_ours() {
  constexpr std::size_t kSize = 100u << 20;
  auto runtime = common::rt::Runtime::create({.name = "quic-bench-pair", .worker_threads = 2}).value();
  auto adapter = std::make_shared<quic::runtime::runtime::RuntimeAdapter>(runtime->executor());
  auto client_ctx = quic_test::client_context(quic_test::accept_any);
  auto made = quic_runtime_test::EndpointPair::make(
      adapter, adapter, core::ClientConfig::make(*core::crypto::QuicClientConfig::make(client_ctx.get())));
  if (!made) {
    std::printf("100 MB between our endpoints: FAILED (%s)\n", made.error().c_str());
    return;
  }
  std::optional<quic_runtime_test::EndpointPair> pair(std::move(*made));
  const auto payload = quic_runtime_test::seeded_bytes(kSize, 100);

  double seconds = 0, per_call = 0, allocations = -1;
  std::uint64_t received = 0;
  Hasher hasher;
  auto task = [&]() -> boost::asio::awaitable<void> {
    auto both = co_await pair->connect();
    if (!both) co_return;
    auto client_side = &both->first, server_side = &both->second;
    const auto start = Clock::now();
    const auto allocations_before = support::allocations();
    auto opened = co_await client_side->open_uni();
    if (!opened) co_return;
    auto reader = [&]() -> boost::asio::awaitable<void> {
      auto recv = co_await server_side->accept_uni();
      if (!recv) co_return;
      for (;;) {
        auto chunk = co_await recv->read_chunk(std::numeric_limits<std::size_t>::max(), true);
        if (!chunk || !*chunk) break;
        received += (*chunk)->bytes.size();
        hasher.add((*chunk)->bytes.span());  // read in order
      }
    };
    auto writer = [&]() -> boost::asio::awaitable<void> {
      for (std::size_t at = 0; at < kSize; at += 1u << 20)
        if (!co_await opened->write_all(std::span(payload).subspan(at, 1u << 20))) co_return;
      (void)opened->finish();
    };
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (writer() && reader());  // both at once
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto tx = client_side->stats().udp_tx;
    per_call = tx.ios ? double(tx.datagrams) / double(tx.ios) : 0;
    allocations = per_datagram(support::allocations() - allocations_before,
                               server_side->stats().udp_rx.datagrams + client_side->stats().udp_rx.datagrams);
  };
  auto done = boost::asio::co_spawn(runtime->executor(), task(), boost::asio::use_future);
  done.wait_for(std::chrono::minutes(5));
  const bool intact = received == kSize && hasher.digest() == digest_of(payload);
  std::printf("100 MB between our endpoints: %s, %.1f MB/s, sender datagrams per send call %.2f, "
              "allocations per datagram received (both ends) %.4f, batches copied %zu\n",
              intact ? "ok" : (received == kSize ? "FAILED (the bytes' SHA-256 is not the payload's)" : "FAILED"), seconds > 0 ? 100.0 / seconds : 0.0, per_call, allocations,
              batches_copied(*pair->server) + batches_copied(*pair->client));
  pair.reset();
  runtime->shutdown(std::chrono::seconds(5));
}

// The middle value of `values` (the mean of the two middle ones for an even count).
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double megabytes_per_second(const Run& r) { return r.seconds > 0 ? double(r.bytes) / double(1u << 20) / r.seconds : 0; }
double cpu_per_gigabyte(const Run& r) { return r.bytes ? r.cpu / (double(r.bytes) / double(1u << 30)) : 0; }

}  // namespace

// Arguments: the file's size in MB (200), the number of runs of each client, taken in turns (1).
// On a shared machine throughput varies from run to run; CPU seconds per GB varies less.
int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
  const std::size_t runs = std::max<std::size_t>(1, argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1);
  const std::size_t size = megabytes << 20;
  const fs::path dir = fs::temp_directory_path() / ("quic-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "htdocs");
  Digest expected{};
  {
    const auto bytes = quic_runtime_test::seeded_bytes(size, 200);
    expected = digest_of(bytes);
    std::ofstream out(dir / "htdocs" / "bulk.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  {
    const auto s = quic_test::make_self_signed("localhost");
    bssl::UniquePtr<BIO> key(BIO_new_file((dir / "key.pem").c_str(), "w"));
    PEM_write_bio_PrivateKey(key.get(), s.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    bssl::UniquePtr<BIO> cert(BIO_new_file((dir / "cert.pem").c_str(), "w"));
    PEM_write_bio_X509(cert.get(), s.cert.get());
  }
  const std::uint16_t port = support::free_udp_port();
  const pid_t server = spawn({"/usr/sbin/gtlsserver", "-q", "--htdocs=" + (dir / "htdocs").string(), "127.0.0.1",
                              std::to_string(port), (dir / "key.pem").string(), (dir / "cert.pem").string()});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  auto report = [](const char* name, const Run& r) {
    std::printf("%-10s %s  %8.1f MB/s  %6.2f s  CPU %6.2f s  CPU s/GB %6.2f", name, r.ok ? "ok    " : "FAILED",
                megabytes_per_second(r), r.seconds, r.cpu, cpu_per_gigabyte(r));
    if (!r.digest_matches) std::printf("  (the bytes' SHA-256 is not the file's)");
    if (r.allocations_per_datagram >= 0)
      std::printf("\n           allocations per datagram received %.4f, batches copied %zu, datagrams received %llu, "
                  "sent %llu",
                  r.allocations_per_datagram, r.batches_copied, static_cast<unsigned long long>(r.datagrams_in),
                  static_cast<unsigned long long>(r.datagrams_out));
    std::printf("\n");
  };
  std::printf("download of %zu MB from gtlsserver, windows: stream %llu, connection %llu\n", megabytes,
              static_cast<unsigned long long>(kStreamWindow), static_cast<unsigned long long>(kConnectionWindow));
  bool ok = true;
  std::vector<double> ours_rate, ours_cpu, theirs_rate, theirs_cpu;
  for (std::size_t i = 0; i < runs; ++i) {
    const Run ours = run_ours(port, size, expected);
    const Run theirs = run_gtlsclient(port, size, expected, dir / "downloaded");
    report("ours", ours);
    report("gtlsclient", theirs);
    if (ours.seconds > 0 && theirs.seconds > 0)
      std::printf("throughput ratio (ours / gtlsclient): %.2f\n", theirs.seconds / ours.seconds);
    ok = ok && ours.ok && theirs.ok;
    ours_rate.push_back(megabytes_per_second(ours));
    ours_cpu.push_back(cpu_per_gigabyte(ours));
    theirs_rate.push_back(megabytes_per_second(theirs));
    theirs_cpu.push_back(cpu_per_gigabyte(theirs));
  }
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  fs::remove_all(dir);
  if (runs > 1) {
    const double ours_mbs = median(ours_rate), theirs_mbs = median(theirs_rate);
    std::printf("medians of %zu runs: ours %.1f MB/s, CPU s/GB %.2f; gtlsclient %.1f MB/s, CPU s/GB %.2f; "
                "throughput ratio %.2f\n",
                runs, ours_mbs, median(ours_cpu), theirs_mbs, median(theirs_cpu),
                theirs_mbs > 0 ? ours_mbs / theirs_mbs : 0.0);
  }
  run_between_ours();
  return ok ? 0 : 1;
}
