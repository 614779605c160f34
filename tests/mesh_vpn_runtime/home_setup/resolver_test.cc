// The home resolver probe against a real resolver (dnsmasq on a home network of namespaces) and a
// scripted one on the loopback of a namespace of its own, which answers each query as a case says
// and counts what reached it.
#include "mesh_vpn/home_setup/resolver.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "support/home_lan.h"
#include "support/tun_rig.h"

namespace mesh_vpn::home_setup::resolver {
namespace resolver_probe_test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Runs one coroutine to its end on the calling thread. That matters because a network namespace
// belongs to a thread: sockets the coroutine opens here land in the namespace the test has
// entered.
template <typename T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T r) {
    // Thrown from a handler, the exception leaves io.run() and fails the test in place of an empty
    // result.
    if (e) std::rethrow_exception(e);
    out = std::move(r);
  });
  io.run();
  return std::move(*out);
}

// A response that echoes the query with no error and no records.
Bytes answer_of(const Bytes& query) {
  // Copying the query keeps its ID and question, the parts by which a response is matched to it.
  Bytes a = query;
  a[2] |= 0x80;  // QR
  a[3] |= 0x80;  // RA
  return a;
}

// A resolver on 127.0.0.1:`port` (UDP, and TCP when `tcp` answers): each UDP query gets the
// datagrams `udp` makes of it, each TCP connection the bytes `tcp` makes of its query.
class ScriptedResolver {
 public:
  using Udp = std::function<std::vector<Bytes>(const Bytes&)>;
  using Tcp = std::function<Bytes(const Bytes&)>;
  // Port 0 lets the kernel choose. Both sockets are opened here, on the constructing thread, so
  // they belong to that thread's namespace. A failed step leaves ok() false and no thread running.
  ScriptedResolver(std::uint16_t port, Udp udp, Tcp tcp = nullptr) : udp_(std::move(udp)), tcp_(std::move(tcp)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(port);
    udp_fd_ = common::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ok_ = udp_fd_ && ::bind(udp_fd_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    socklen_t length = sizeof local;
    // Reads the chosen port back into local, which the TCP bind then reuses: if UDP got 40000, TCP
    // asks for 40000 too.
    ok_ = ok_ && ::getsockname(udp_fd_.get(), reinterpret_cast<sockaddr*>(&local), &length) == 0;
    port_ = ntohs(local.sin_port);
    if (tcp_) {
      const int one = 1;
      tcp_fd_ = common::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      ::setsockopt(tcp_fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      ok_ = ok_ && tcp_fd_ && ::bind(tcp_fd_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
            ::listen(tcp_fd_.get(), 4) == 0;
    }
    // Started last, when the sockets and the port are set, because serve() reads them without a
    // lock.
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedResolver() {
    // serve() looks at the flag after each poll of at most 20 ms; the join has to finish before
    // the members it uses are destroyed.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  // UDP datagrams and accepted TCP connections together.
  int received() const { return received_; }

 private:
  void serve() {
    while (!stop_) {
      // poll skips a negative descriptor and reports no events for it, so a resolver without TCP
      // needs no second code path.
      pollfd fds[2] = {{udp_fd_.get(), POLLIN, 0}, {tcp_fd_ ? tcp_fd_.get() : -1, POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        Bytes query(65535);
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t n = ::recvfrom(udp_fd_.get(), query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0) continue;
        // Counted before the reply goes out, so a client that has its answer also finds the count
        // raised.
        ++received_;
        query.resize(static_cast<std::size_t>(n));
        // No datagrams means silence; several go out in the order given, which the forged-ID cases
        // depend on.
        for (const auto& d : udp_(query))
          ::sendto(udp_fd_.get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
      }
      if (fds[1].revents & POLLIN) {
        common::UniqueFd c(::accept(tcp_fd_.get(), nullptr, nullptr));
        if (!c) continue;
        ++received_;
        std::uint8_t prefix[2];
        if (::recv(c.get(), prefix, 2, MSG_WAITALL) != 2) continue;
        // DNS over TCP puts a two-byte length, high byte first, before the message: 00 1d
        // announces 29 bytes.
        Bytes query(static_cast<std::size_t>(prefix[0] << 8 | prefix[1]));
        if (::recv(c.get(), query.data(), query.size(), MSG_WAITALL) != static_cast<ssize_t>(query.size())) continue;
        // Sent as it stands, without adding a prefix, so a case can announce a wrong length or
        // stop early. The connection closes at the end of this block, and the client then sees the
        // end of the stream.
        const Bytes reply = tcp_(query);
        ::send(c.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
      }
    }
  }
  Udp udp_;
  Tcp tcp_;
  common::UniqueFd udp_fd_, tcp_fd_;
  std::uint16_t port_ = 0;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::thread thread_;
};

// Puts the TCP length prefix before a message: 300 bytes give 01 2c, then the message. The length
// must fit in 16 bits, as the casts drop anything higher.
Bytes framed(const Bytes& message) {
  Bytes out{static_cast<std::uint8_t>(message.size() >> 8), static_cast<std::uint8_t>(message.size())};
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

config::HostHomePolicy policy_for(const char* address, std::uint16_t port, bool loopback_accepted) {
  config::HostHomePolicy policy;
  policy.strict_resolver = {*common::ip_network::parse_address(address), port};
  policy.loopback_resolver_explicitly_accepted = loopback_accepted;
  return policy;
}

// This thread on the loopback of a namespace of its own, where port 53 is free.
struct OwnLoopback {
  // Declared before inside, which needs its name; destruction runs in reverse, so the thread
  // leaves the namespace before the namespace object goes.
  support::NamedNamespace ns;
  support::InNamespace inside{ns.name()};
};
// Returns null with the reason in why when the namespace cannot be made or entered; the tests then
// skip and do not fail.
std::unique_ptr<OwnLoopback> own_loopback(std::string& why) {
  auto ns = support::NamedNamespace::create("probe");
  if (!ns) {
    why = ns.error();
    return nullptr;
  }
  auto made = std::unique_ptr<OwnLoopback>(new OwnLoopback{std::move(*ns)});
  if (!made->inside.entered()) {
    why = "cannot enter the namespace";
    return nullptr;
  }
  return made;
}

TEST(ResolverProbe, DnsmasqOnTheHomeNetworkAnswersOverBothTransports) {
  auto lan = support::HomeLan::create();
  if (!lan) GTEST_SKIP() << lan.error();
  ASSERT_TRUE((*lan)->start_dnsmasq({"/example.com/192.0.2.7"}));
  support::InNamespace inside((*lan)->host_ns());
  ASSERT_TRUE(inside.entered());
  // No consent flag is needed here, because the resolver is not on a loopback address.
  auto probed = run(probe_home_resolver(policy_for("192.168.77.53", 53, false), 5s));
  ASSERT_TRUE(probed) << probed.error().text();
  EXPECT_EQ(*probed, (ProbeResult{ProbeOutcome::Answered, ProbeOutcome::Answered}));
}

TEST(ResolverProbe, AnswersAreCheckedAndForgedIdsSkipped) {
  std::string why;
  auto loopback = own_loopback(why);
  if (!loopback) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    std::function<std::vector<Bytes>(const Bytes&)> udp;
    ProbeOutcome expected;
  };
  // Makes a UDP handler that sends one datagram: a valid answer with a single change, so each case
  // fails or passes for that change alone.
  const auto one = [](auto change) {
    return [change](const Bytes& q) {
      Bytes a = answer_of(q);
      change(a);
      return std::vector<Bytes>{a};
    };
  };
  // In a DNS message bytes 0 and 1 are the ID, 2 and 3 the flags with the response code in the low
  // four bits of byte 3, 4 and 5 the question count, 6 and 7 the answer count; the question starts
  // at byte 12 with a length, so byte 13 is the first letter of the name.
  const Case cases[] = {
      {"a valid answer, TCP refused", one([](Bytes&) {}), ProbeOutcome::Answered},
      {"truncated (TC)", one([](Bytes& a) { a[2] |= 0x02; }), ProbeOutcome::Answered},
      {"with a record after the question", one([](Bytes& a) { a[7] = 1; a.insert(a.end(), 16, 0); }), ProbeOutcome::Answered},
      {"SERVFAIL", one([](Bytes& a) { a[3] |= 2; }), ProbeOutcome::Failed},
      {"NXDOMAIN", one([](Bytes& a) { a[3] |= 3; }), ProbeOutcome::Failed},
      {"the question in capitals", one([](Bytes& a) { a[13] = 'E'; }), ProbeOutcome::Failed},
      {"a query, not a response", one([](Bytes& a) { a[2] &= 0x7f; }), ProbeOutcome::Failed},
      {"no question", one([](Bytes& a) { a[5] = 0; }), ProbeOutcome::Failed},
      {"eleven bytes", one([](Bytes& a) { a.resize(11); }), ProbeOutcome::Failed},
      {"shorter than the query", one([](Bytes& a) { a.resize(20); }), ProbeOutcome::Failed},
      // A datagram from the resolver's address with another ID, then the real answer.
      {"forged ID first",
       [](const Bytes& q) {
         Bytes forged = answer_of(q);
         forged[0] ^= 0xff;
         forged[3] |= 2;
         return std::vector<Bytes>{forged, answer_of(q)};
       },
       ProbeOutcome::Answered},
      {"only forged IDs",
       [](const Bytes& q) {
         Bytes forged = answer_of(q);
         forged[1] ^= 0x01;
         return std::vector<Bytes>{forged, forged};
       },
       ProbeOutcome::TimedOut},
      {"silent", [](const Bytes&) { return std::vector<Bytes>{}; }, ProbeOutcome::TimedOut},
      // Past the forged ones, anything else that is no valid answer still fails.
      {"forged ID, then a fragment", [](const Bytes& q) {
         Bytes forged = answer_of(q);
         forged[0] ^= 0xff;
         return std::vector<Bytes>{forged, Bytes{0x00}, answer_of(q)};
       },
       ProbeOutcome::Failed},
  };
  for (const auto& c : cases) {
    ScriptedResolver resolver(0, c.udp);
    ASSERT_TRUE(resolver.ok());
    // Kept short because the silent case and the one with only forged IDs use up the whole
    // timeout.
    auto probed = run(probe_home_resolver(policy_for("127.0.0.1", resolver.port(), true), 500ms));
    ASSERT_TRUE(probed) << c.name;
    EXPECT_EQ(probed->udp, c.expected) << c.name;
    // A refused connection fails at once, so TCP reports Failed even where UDP times out.
    EXPECT_EQ(probed->tcp, ProbeOutcome::Failed) << c.name << ": nothing listens for TCP";
  }
}

TEST(ResolverProbe, TcpAnswersAreFramedAndChecked) {
  std::string why;
  auto loopback = own_loopback(why);
  if (!loopback) GTEST_SKIP() << why;
  const auto query = [] {
    // 12 header bytes, 13 for the name example.com with its label lengths and closing zero, then
    // type A and class IN: 29 bytes.
    const Bytes q{0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0, 1, 0, 1};
    return q;
  }();
  struct Case {
    const char* name;
    std::function<Bytes(const Bytes&)> tcp;
    const char* error;  // none: answered
  };
  // Length 11 is one byte short of a DNS header. In the early end the prefix still announces 29
  // bytes, but 26 follow before the connection closes.
  const Case cases[] = {
      {"a valid answer", [](const Bytes& q) { return framed(answer_of(q)); }, nullptr},
      {"announced length 11",
       [](const Bytes& q) {
         Bytes a = answer_of(q);
         a.resize(11);
         return framed(a);
       },
       "invalid DNS response length"},
      {"announced length 0", [](const Bytes&) { return Bytes{0, 0}; }, "invalid DNS response length"},
      {"SERVFAIL", [](const Bytes& q) { Bytes a = answer_of(q); a[3] |= 2; return framed(a); }, "invalid DNS response"},
      {"the stream ends early", [](const Bytes& q) { Bytes f = framed(answer_of(q)); f.resize(f.size() - 3); return f; },
       "End of file"},
  };
  for (const auto& c : cases) {
    ScriptedResolver resolver(0, [](const Bytes&) { return std::vector<Bytes>{}; }, c.tcp);
    ASSERT_TRUE(resolver.ok());
    // Calls the TCP half directly, because the full probe reports an outcome without the error
    // text that is compared here.
    auto probed = run(probe_tcp({*common::ip_network::parse_address("127.0.0.1"), resolver.port()}, query));
    if (!c.error) {
      EXPECT_TRUE(probed) << c.name << ": " << probed.error().text();
    } else {
      ASSERT_FALSE(probed) << c.name;
      // A substring is enough, so the text may carry more around the reason.
      EXPECT_NE(probed.error().text().find(c.error), std::string::npos) << c.name << ": " << probed.error().text();
    }
  }
}

TEST(ResolverProbe, RefusedBeforeAnythingIsSent) {
  std::string why;
  auto loopback = own_loopback(why);
  if (!loopback) GTEST_SKIP() << why;
  // It answers on both transports, so if either refused call below did send something, the count
  // would show it.
  ScriptedResolver resolver(53, [](const Bytes& q) { return std::vector<Bytes>{answer_of(q)}; },
                            [](const Bytes& q) { return framed(answer_of(q)); });
  ASSERT_TRUE(resolver.ok()) << "127.0.0.1:53 in the namespace";
  auto refused = run(probe_home_resolver(policy_for("127.0.0.1", 53, false), 5s));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "loopback resolver use requires explicit consent");
  // Consent is given this time, which leaves the zero timeout as the reason for the refusal.
  auto zero = run(probe_home_resolver(policy_for("127.0.0.1", 53, true), 0s));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text(), "resolver probe timeout must be nonzero");
  EXPECT_EQ(resolver.received(), 0) << "no packet left";

  // The same resolver now answers, so the zero count above was not the silence of a dead listener.
  auto accepted = run(probe_home_resolver(policy_for("127.0.0.1", 53, true), 5s));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(*accepted, (ProbeResult{ProbeOutcome::Answered, ProbeOutcome::Answered}));
  // One UDP datagram and one TCP connection.
  EXPECT_EQ(resolver.received(), 2);
}

}  // namespace resolver_probe_test
}  // namespace mesh_vpn::home_setup::resolver
