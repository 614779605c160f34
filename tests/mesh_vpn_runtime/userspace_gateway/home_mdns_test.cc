// The Home mDNS query against avahi-daemon on a home network of namespaces, and against a
// responder that lies (forged sources, the wrong port, floods of junk).
#include "mesh_vpn/userspace_gateway/home_mdns.h"

#include <chrono>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "mesh_vpn/userspace_gateway/home_dns/udp.h"
#include "support/home_lan.h"
#include "mesh_vpn_runtime/userspace_gateway/home_dns_fixture.h"
#include "support/paths.h"

namespace mesh_vpn::userspace_gateway::home_mdns {
namespace home_mdns_test {

namespace asio = boost::asio;
namespace auth = admission::home_authorization;
namespace dns = userspace_stack::dns_message;
using namespace std::chrono_literals;

dns::Bytes local_query(const std::string& name, std::uint16_t id = 0x6161, std::uint16_t type = dns::kTypeA) {
  return home_dns_fixture::query(name, id, type);
}

// The home side of 192.168.77.0/24 on IPv4 only, answers accepted from that network.
HomeMdns home_context(int* scope_reads = nullptr) {
  HomeMdns context;
  context.scope = [scope_reads]() -> asio::awaitable<common::Result<HomeMdnsScope, std::string>> {
    if (scope_reads) ++*scope_reads;
    co_return HomeMdnsScope{.ipv6 = std::nullopt, .ipv4 = std::array<std::uint8_t, 4>{192, 168, 77, 1}};
  };
  context.accepts_source = [](const asio::ip::udp::endpoint& source) {
    if (!source.address().is_v4()) return false;
    const auto b = source.address().to_v4().to_bytes();
    return b[0] == 192 && b[1] == 168 && b[2] == 77;
  };
  return context;
}

struct Answer {
  common::Result<std::optional<dns::Bytes>, VpnError> result;
  std::string text() const { return result ? (*result ? "answer" : "no answer") : result.error().text(); }
  // The address and TTL of the last A record.
  std::string address() const { return home_dns_fixture::last_address(**result); }
  std::uint32_t ttl() const {
    const auto& a = **result;
    const auto* p = a.data() + a.size() - 10;
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  }
};

class HomeMdnsQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = support::HomeLan::create();
    if (!made) GTEST_SKIP() << made.error();
    lan = std::move(*made);
  }
  template <typename Task>
  Answer run(Task task) {
    support::InNamespace inside(lan->host_ns());
    EXPECT_TRUE(inside.entered());
    asio::io_context io;
    auto done = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    return Answer{done.get()};
  }
  Answer resolve(const HomeMdns* context, dns::Bytes query) {
    return run(HomeMdns::resolve(context, std::move(query), authorization, cancel));
  }
  std::unique_ptr<support::ChildProcess> forger(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"netns", "exec", lan->lan_ns(), "/usr/bin/python3",
                                     (support::source_dir() / "tests/mesh_vpn_runtime/userspace_gateway/mdns_forger.py").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = std::make_unique<support::ChildProcess>("/usr/sbin/ip", argv, support::child_environment({}));
    EXPECT_TRUE(child->wait_for_line("ready", 10s)) << child->errors();
    return child;
  }
  // Datagrams the host namespace has sent to port 5353 since the counter was made.
  long sent_to_5353() {
    std::FILE* pipe = ::popen(("ip netns exec " + lan->host_ns() + " nft list table inet mdnscount 2>/dev/null").c_str(), "r");
    std::string text;
    char buffer[512];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
    if (pipe) ::pclose(pipe);
    std::smatch m;
    if (!std::regex_search(text, m, std::regex("packets ([0-9]+)"))) return -1;
    return std::stol(m[1]);
  }
  std::unique_ptr<support::HomeLan> lan;
  home_dns_fixture::Device device;
  auth::HomeAuthorization& authorization = device.handle;
  common::rt::CancellationToken cancel;
};

TEST_F(HomeMdnsQuery, AvahiAnswersALocalNameAndTheResolverIsNeverAsked) {
  ASSERT_TRUE(lan->start_dnsmasq({"/example.test/192.0.2.7"}));
  ASSERT_TRUE(lan->start_avahi({"192.168.77.20 printer.local"})) << lan->avahi_log();
  ASSERT_EQ(lan->run_in_host("nft add table inet mdnscount && "
                             "nft add chain inet mdnscount out '{ type filter hook output priority 0; }' && "
                             "nft add rule inet mdnscount out udp dport 5353 counter"),
            0);
  int scope_reads = 0;
  const auto context = home_context(&scope_reads);
  asio::ip::udp::endpoint resolver(asio::ip::make_address("192.168.77.53"), 53);
  auto answer = run(home_dns::resolve_datagram(resolver, local_query("Printer.LOCAL"), authorization, &context, cancel));
  ASSERT_TRUE(answer.result && *answer.result) << answer.text();
  EXPECT_EQ(answer.address(), "192.168.77.20");
  EXPECT_LE(answer.ttl(), 10u);
  EXPECT_TRUE(dns::validate_response(local_query("Printer.LOCAL"), **answer.result));
  EXPECT_EQ(scope_reads, 2);  // read at the start and again to confirm the answer
  EXPECT_EQ(sent_to_5353(), 1);  // one datagram for the one family the scope has
  EXPECT_EQ(lan->dnsmasq_log().find("printer"), std::string::npos) << lan->dnsmasq_log();
  // Any other name goes to the resolver; without one it fails in words.
  auto other = run(home_dns::resolve_datagram(std::nullopt, local_query("www.example.test"), authorization, &context, cancel));
  EXPECT_EQ(other.text(), "service state error: Home DNS has no configured resolver");
  auto no_context = run(home_dns::resolve_datagram(resolver, local_query("printer.local"), authorization, nullptr, cancel));
  EXPECT_EQ(no_context.text(), "security validation failed: Home multicast DNS scope is unavailable");
}

TEST_F(HomeMdnsQuery, AnswersFromForeignSourcesAndOtherPortsAreSkipped) {
  ASSERT_EQ(lan->run_in_host("sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.home0.rp_filter=0"), 0);
  auto script = forger({"forged"});
  const auto context = home_context();
  auto answer = resolve(&context, local_query("nas.local"));
  ASSERT_TRUE(answer.result && *answer.result) << answer.text() << script->errors();
  EXPECT_EQ(answer.address(), "192.168.77.99");
  (void)script->wait(5s);
  // The one-shot query carried the device's ID, flags 0 and the name in lower case.
  EXPECT_NE(script->output().find("query 616100000001000000000000036e6173056c6f63616c0000010001"), std::string::npos)
      << script->output();
}

TEST_F(HomeMdnsQuery, DatagramLimitNoAnswerAndNoAddress) {
  const auto context = home_context();
  {
    auto script = forger({"junk", "64"});
    EXPECT_EQ(resolve(&context, local_query("nas.local")).text(),
              "VPN protocol error: Home multicast DNS datagram limit reached");
  }
  {
    auto script = forger({"junk", "63"});
    auto answer = resolve(&context, local_query("nas.local"));
    ASSERT_TRUE(answer.result && *answer.result) << answer.text();
    EXPECT_EQ(answer.address(), "192.168.77.99");
  }
  // Nobody answers: the 2 s pass and the query ends with no answer.
  EXPECT_EQ(resolve(&context, local_query("nobody.local")).text(), "no answer");
  EXPECT_EQ(resolve(nullptr, local_query("nas.local")).text(),
            "security validation failed: Home multicast DNS scope is unavailable");
  HomeMdns empty = context;
  empty.scope = []() -> asio::awaitable<common::Result<HomeMdnsScope, std::string>> { co_return HomeMdnsScope{}; };
  EXPECT_EQ(resolve(&empty, local_query("nas.local")).text(),
            "security validation failed: Home multicast DNS has no selected interface address");
  HomeMdns broken = context;
  broken.scope = []() -> asio::awaitable<common::Result<HomeMdnsScope, std::string>> {
    co_return std::unexpected(std::string("the selected interface is absent or no longer eligible"));
  };
  EXPECT_EQ(resolve(&broken, local_query("nas.local")).text(),
            "security validation failed: Home multicast DNS interface requires review: the selected interface is absent "
            "or no longer eligible");
  // An address the host does not have: the socket is refused and its error is the query's.
  HomeMdns foreign = context;
  foreign.scope = []() -> asio::awaitable<common::Result<HomeMdnsScope, std::string>> {
    co_return HomeMdnsScope{.ipv6 = std::nullopt, .ipv4 = std::array<std::uint8_t, 4>{192, 0, 2, 200}};
  };
  EXPECT_EQ(resolve(&foreign, local_query("nas.local")).text(), "Cannot assign requested address (os error 99)");
}

TEST_F(HomeMdnsQuery, AnInterfaceThatChangesDiscardsTheAnswer) {
  auto script = forger({"junk", "0"});
  int reads = 0;
  HomeMdns moving = home_context();
  moving.scope = [&reads]() -> asio::awaitable<common::Result<HomeMdnsScope, std::string>> {
    ++reads;
    HomeMdnsScope scope{.ipv6 = std::nullopt, .ipv4 = std::array<std::uint8_t, 4>{192, 168, 77, 1}};
    if (reads > 1) scope.ipv6 = HomeMdnsScope::Ipv6{.scope_id = 3};
    co_return scope;
  };
  EXPECT_EQ(resolve(&moving, local_query("nas.local")).text(),
            "security validation failed: Home multicast DNS interface changed");
}

}  // namespace home_mdns_test
}  // namespace mesh_vpn::userspace_gateway::home_mdns
