/*
 * Pins the two string forms of the VPN error type, text() for people and debug() for diagnostics,
 * together with the types it wraps or is raised by. Each error is built through a factory named
 * after its kind, and tables compare the result with the full expected string, so a changed word,
 * quote or space fails. Kernel forwarding errors are checked alone and wrapped, and the home
 * identifiers show the error a refused value brings back.
 */
#include "mesh_vpn/error.h"

#include <utility>

#include <gtest/gtest.h>

#include "mesh_vpn/home_ids.h"

namespace mesh_vpn_error_test {
using mesh_vpn::HomeRefusalReason;
using mesh_vpn::VpnError;
using mesh_vpn::ForwardingCapability;
using mesh_vpn::ForwardingFirewall;

// Most kinds put a fixed prefix before the caller's words, but not all do: io gives the system's
// message with its number, and message() gives its words bare. from_message() files free text
// under the service state prefix. A home rejection with an empty message still keeps its prefix,
// colon and trailing space.
TEST(VpnError, DisplayTexts) {
  struct Case {
    VpnError error;
    std::string text;
  } cases[] = {
      {VpnError::config("bad"), "configuration error: bad"},
      {VpnError::identity("/var/k", "identity must contain exactly 32 bytes"),
       "identity error at /var/k: identity must contain exactly 32 bytes"},
      {VpnError::mesh("m"), "mesh transport error: m"},
      {VpnError::relay_readiness_timeout("d"), "mesh relay readiness timed out: d"},
      {VpnError::connection_timeout("1.2.3.4:5"), "connection to 1.2.3.4:5 timed out"},
      {VpnError::home_unavailable(), "Home is not responding. Check that your home host is running and connected."},
      {VpnError::home_readmission_required(), "Home authorization needs to be renewed"},
      {VpnError::home_network_policy_ended("x"), "Home network policy ended: x"},
      {VpnError::home_route_overlap(), "Home route overlaps the current network"},
      {VpnError::protocol("p"), "VPN protocol error: p"},
      {VpnError::packet("q"), "IP packet rejected: q"},
      {VpnError::security("s"), "security validation failed: s"},
      {VpnError::home_rejected({HomeRefusalReason::Kind::Busy}, ""), "Home admission refused: "},
      {VpnError::tun("t"), "TUN device error: t"},
      {VpnError::route("r"), "route error: r"},
      {VpnError::state("st"), "service state error: st"},
      {VpnError::from_message("free text"), "service state error: free text"},
      {VpnError::io(common::IoError(ENOENT)), "No such file or directory (os error 2)"},
      {VpnError::message("VPN outbound queue state is poisoned"), "VPN outbound queue state is poisoned"},
      {VpnError::kernel_forwarding({mesh_vpn::KernelForwardingError::Kind::WindowsCleanup, "d"}),
       "Windows native forwarding cleanup failed: d"},
      {VpnError::native_home(mesh_vpn::NativeHomeError::HelperUnavailable),
       std::string(mesh_vpn::text(mesh_vpn::NativeHomeError::HelperUnavailable))},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
  // The numeric values of the kinds are part of what is checked. A kind inserted ahead of State
  // without a fixed number would shift both values and fail here.
  EXPECT_EQ(static_cast<int>(VpnError::state("x").kind()), 17);
  EXPECT_EQ(static_cast<int>(VpnError::io(common::IoError(EIO)).kind()), 18);
}

// The hint closes each message that can be answered by switching to userspace forwarding.
// WindowsCleanup reports a failed cleanup, where choosing another mode is no remedy, so its text
// ends with the detail.
TEST(KernelForwardingErrors, EachVariantShowsItsTextAndAllButTheCleanupSelectTheUserspaceRoad) {
  using K = mesh_vpn::KernelForwardingError::Kind;
  const std::string hint = "host_forwarding = \"userspace\"";
  // The subject is the thing concerned and the detail is the cause: "/dev/net/tun" with "denied"
  // gives "requires /dev/net/tun: denied; grant the device or select ...". The firewall row uses
  // its subject twice and takes the blocker's name from the firewall field, while its empty detail
  // leaves no stray colon.
  const std::pair<mesh_vpn::KernelForwardingError, std::string> cases[] = {
      {{.kind = K::UnsupportedPlatform, .detail = ""}, "kernel host forwarding is not available on this platform; select " + hint},
      {{.kind = K::UnsupportedBuild, .detail = ""}, "kernel host forwarding is not compiled into this build; select " + hint},
      {{.kind = K::TunDeviceUnavailable, .detail = "denied", .subject = "/dev/net/tun"},
       "kernel host forwarding requires /dev/net/tun: denied; grant the device or select " + hint},
      {{.kind = K::MissingCapability, .detail = "not held"},
       "kernel host forwarding requires the effective capability CAP_NET_ADMIN: not held; grant it or select " + hint},
      {{.kind = K::Sysctl, .detail = "read-only", .subject = "net.ipv4.ip_forward"},
       "kernel host forwarding cannot configure sysctl net.ipv4.ip_forward: read-only; allow writable net sysctls or select " + hint},
      {{.kind = K::Netfilter, .detail = "no table"},
       "kernel host forwarding cannot configure nftables NAT: no table; enable nf_tables or select " + hint},
      {{.kind = K::FirewallBlocksForwarding, .detail = "", .subject = "eth0", .firewall = ForwardingFirewall::Firewalld},
       "kernel host forwarding through eth0 is blocked by firewalld; allow forwarding through eth0 in that firewall or select " + hint},
      {{.kind = K::Windows, .detail = "native startup cancelled"},
       "Windows native host forwarding is unavailable: native startup cancelled; select " + hint},
      {{.kind = K::WindowsCleanup, .detail = "x"}, "Windows native forwarding cleanup failed: x"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.text(), text);
    // Wrapping adds no prefix of its own, so the user reads the same sentence from either type.
    EXPECT_EQ(VpnError::kernel_forwarding(error).text(), text);
  }
}

// These names are dropped into the middle of a sentence, as in "is blocked by firewalld". That is
// why some carry their article: "is blocked by an nftables forward chain with a drop policy" must
// read properly without the caller adding one.
TEST(KernelForwardingPrerequisites, NamesAsTheyStandWithTheirArticles) {
  EXPECT_EQ(mesh_vpn::text(ForwardingCapability::NetAdmin), "CAP_NET_ADMIN");
  const std::pair<ForwardingFirewall, std::string_view> firewalls[] = {
      {ForwardingFirewall::Ufw, "UFW"},
      {ForwardingFirewall::Firewalld, "firewalld"},
      {ForwardingFirewall::Iptables, "the iptables FORWARD policy"},
      {ForwardingFirewall::Ip6tables, "the ip6tables FORWARD policy"},
      {ForwardingFirewall::Nftables, "an nftables forward chain with a drop policy"},
  };
  for (const auto& [kind, name] : firewalls) EXPECT_EQ(mesh_vpn::text(kind), name);
}

TEST(VpnError, DiagnosticForm) {
  // Quotes inside the value come out escaped, so the end of the quoted text stays clear: a "b" is
  // shown as Config("a \"b\"").
  EXPECT_EQ(VpnError::config("a \"b\"").debug(), "Config(\"a \\\"b\\\"\")");
  EXPECT_EQ(VpnError::home_unavailable().debug(), "HomeUnavailable");
  EXPECT_EQ(VpnError::identity("/k", "m").debug(), "Identity { path: \"/k\", message: \"m\" }");
  EXPECT_EQ(VpnError::connection_timeout("a").debug(), "ConnectionTimeout { address: \"a\" }");
  // reason() returns a pointer that is set for a home rejection and null for the config error
  // below. The null check must therefore stop the test before the detail is read through it.
  auto rejected = VpnError::home_rejected({HomeRefusalReason::Kind::AccessDenied, 3}, "no");
  ASSERT_NE(rejected.reason(), nullptr);
  EXPECT_EQ(rejected.reason()->detail, 3);
  EXPECT_EQ(VpnError::config("x").reason(), nullptr);
}

// The debug form of every kind: its name, with what it carries.
TEST(VpnError, DiagnosticFormOfEveryKind) {
  // In the raw strings a backslash stands for itself: the config row feeds a real tab and expects
  // a backslash followed by t. The message row is the exception, as its control byte must come out
  // unescaped; its expected text is an ordinary literal so that it can hold that byte. A rejection
  // shows its kind as a number, and the Busy row, built without a detail, shows 255 for it.
  const std::pair<VpnError, std::string> cases[] = {
      {VpnError::kernel_forwarding({mesh_vpn::KernelForwardingError::Kind::WindowsCleanup, "d"}),
       R"(KernelForwarding("Windows native forwarding cleanup failed: d"))"},
      {VpnError::native_home(mesh_vpn::NativeHomeError::HelperUnavailable),
       R"(NativeHome("The Ostrevane VPN service is not installed or not running."))"},
      {VpnError::config("tab\there"), R"(Config("tab\there"))"},
      {VpnError::identity("/var/\"k\"", "line\nnext"), R"(Identity { path: "/var/\"k\"", message: "line\nnext" })"},
      {VpnError::mesh("m"), R"(Mesh("m"))"},
      {VpnError::relay_readiness_timeout("d\\e"), R"(RelayReadinessTimeout { diagnostics: "d\\e" })"},
      {VpnError::connection_timeout("1.2.3.4:5"), R"(ConnectionTimeout { address: "1.2.3.4:5" })"},
      {VpnError::home_unavailable(), "HomeUnavailable"},
      {VpnError::home_readmission_required(), "HomeReadmissionRequired"},
      {VpnError::home_network_policy_ended("x"), R"(HomeNetworkPolicyEnded("x"))"},
      {VpnError::home_route_overlap(), "HomeRouteOverlap"},
      {VpnError::protocol("p\r"), R"(Protocol("p\r"))"},
      {VpnError::packet("q"), R"(Packet("q"))"},
      {VpnError::security("s"), R"(Security("s"))"},
      {VpnError::home_rejected({HomeRefusalReason::Kind::AccessDenied, 3}, "no"),
       R"(HomeRejected { reason: HomeRefusalReason { kind: 3, detail: 3 }, message: "no" })"},
      {VpnError::home_rejected({HomeRefusalReason::Kind::Busy}, ""),
       R"(HomeRejected { reason: HomeRefusalReason { kind: 11, detail: 255 }, message: "" })"},
      {VpnError::tun("t"), R"(Tun("t"))"},
      {VpnError::route("r"), R"(Route("r"))"},
      {VpnError::state("st"), R"(State("st"))"},
      {VpnError::io(common::IoError(ENOENT)), R"(Io(Os { code: 2, message: "No such file or directory" }))"},
      {VpnError::message("\x01 as it is"), "Message(\"\x01 as it is\")"},
  };
  for (const auto& [error, debug] : cases) EXPECT_EQ(error.debug(), debug);
}

TEST(HomeIdentifiers, ZeroIsRefusedWithTheTypesName) {
  // All sixteen bytes are zero, the one value create() is shown to refuse. The message names the
  // identifier type, so the three refusals can be told apart in a log.
  std::array<std::uint8_t, 16> zero{};
  EXPECT_EQ(mesh_vpn::HomeAttemptId::create(zero).error().text(), "VPN protocol error: HomeAttemptId is zero");
  EXPECT_EQ(mesh_vpn::HomeSessionId::create(zero).error().text(), "VPN protocol error: HomeSessionId is zero");
  EXPECT_EQ(mesh_vpn::HomePresenceNonce::create(zero).error().text(),
            "VPN protocol error: HomePresenceNonce is zero");
  // A single set bit in the last byte is enough to be accepted, so the zero test has to look at
  // the whole array and not just its start.
  auto one = zero;
  one[15] = 1;
  EXPECT_TRUE(mesh_vpn::HomeSessionId::create(one));
  auto a = mesh_vpn::HomeAttemptId::draw();
  auto b = mesh_vpn::HomeAttemptId::draw();
  // draw() can fail, so both results are checked before they are dereferenced. Two draws must
  // differ, which a source that repeats itself would not pass.
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

}  // namespace mesh_vpn_error_test
