/*
 * Converts VPN control frames, FlatBuffers with the identifier VLVC, to typed messages and back.
 * Two families share one root table: Home messages carry exactly one of three nested tables, while
 * classic messages carry none of them and are told apart by the kind field. Decoding first
 * verifies the frame's size and structure, then refuses fields that belong to another message,
 * then checks values and how they fit together. The encoders apply the matching rules before they
 * build a frame, so both directions must be changed together. The observer of released request
 * buffers is the one piece of state kept between calls.
 */
#include "mesh_vpn/wire/control.h"

#include <algorithm>
#include <ostream>

#include "common/hex.h"
#include "common/random.h"
#include "common/result.h"
#include "common/utf8.h"
#include "flatbuf/verifier.h"
#include "mesh_vpn/config/app_config.h"
#include "vpn_generated.h"
#include "vpn_tables.h"

namespace mesh_vpn {

using common::ip_network::IpAddress;
using common::ip_network::IpNetwork;
using common::ip_network::ipv4_from_u32;
using common::ip_network::ipv4_to_u32;
using common::ip_network::ipv6_from_bytes;

// Prints a request for logs and test output without its secret: the password shows only as present
// or absent, while the attempt and session IDs appear in hex.
std::ostream& operator<<(std::ostream& out, const HomeAdmissionRequest& r) {
  constexpr std::string_view kOperations[] = {"Initial", "Replace", "Renew", "Probe"};
  const auto operation = static_cast<std::size_t>(r.operation);
  out << "HomeAdmissionRequest{version " << r.version << ", attempt " << common::hex::encode(r.attempt_id.bytes())
      << ", " << (operation < std::size(kOperations) ? kOperations[operation] : std::string_view("unknown operation"))
      << ", " << (r.mode == config::HomeConnectionMode::HomeInternet ? "HomeInternet" : "HomeOnly")
      << (r.strict_dns ? ", strict DNS" : "") << ", session "
      << (r.session_id ? common::hex::encode(r.session_id->bytes()) : std::string("none")) << ", known generation "
      << r.known_policy_generation << ", access password " << (r.access_password ? "<redacted>" : "none")
      << ", directory revision " << r.directory_revision << (r.sharing_hidden ? ", sharing hidden" : "") << "}";
  return out;
}

// Gathers the policy fields into the type that the route validation takes, so the encoder can
// apply to an outgoing acceptance the same check that the decoder runs on an incoming one.
AdmittedHomePolicy HomeAdmissionAccepted::policy() const {
  return AdmittedHomePolicy{routes, home_networks, virtual_dns, policy_generation, mode, dns_policy};
}

}  // namespace mesh_vpn

namespace mesh_vpn::wire::control {
namespace {

namespace gen = mesh_vpn::generated;
namespace v = flatbuf::verifier;
namespace home_dns = userspace_gateway::home_dns;
using Builder = flatbuffers::FlatBufferBuilder;
using ByteVector = flatbuffers::Vector<std::uint8_t>;
template <typename T>
using Result = common::Result<T, VpnError>;

using Message = generated::tables::VpnControlMessage;
using Ipv4Routes = flatbuf::table_reader::Vector<generated::tables::Ipv4Route>;
using Ipv6Routes = flatbuf::table_reader::Vector<generated::tables::Ipv6Route>;
using OptionalBytes = std::optional<std::span<const std::uint8_t>>;

// These limits hold for the whole frame and are applied by both the Home and the classic
// verification, before a decoder reads any field.
const v::Options kOptions{.max_depth = 4, .max_tables = 66, .max_apparent_size = kVpnControlMaxFrame};

VpnError protocol(std::string text) { return VpnError::protocol(std::move(text)); }

// The observer sits in a function-local static that starts empty, and the returned reference lets
// the allocator call it and the setter replace it. No lock guards it, so it must be set while no
// request is being encoded.
std::function<void(std::span<const std::uint8_t>)>& released_secret_buffer_observer() {
  static std::function<void(std::span<const std::uint8_t>)> observer;
  return observer;
}

// The builder's memory for a frame that may carry the Home access password: every block it lets
// go (a grown buffer's old one, and the last one with the builder) is overwritten with zeros
// first, so no copy of the password stays behind in freed memory.
class WipingAllocator final : public flatbuffers::Allocator {
 public:
  std::uint8_t* allocate(std::size_t size) override { return new std::uint8_t[size]; }
  void deallocate(std::uint8_t* p, std::size_t size) override {
    common::random::wipe(std::span(p, size));
    // The observer runs between the wipe and the delete, so it sees zeros in memory that is still
    // valid. It must not keep the span, which dangles after the next statement.
    if (auto& observer = released_secret_buffer_observer()) observer(std::span<const std::uint8_t>(p, size));
    delete[] p;
  }
};
// A rule of another component that fails with another kind travels as its display text.
VpnError as_protocol(const VpnError& e) {
  // Home decoders and encoders use this for the generation and display name rules, so their
  // callers meet the Protocol kind there; an error that already has that kind passes unchanged.
  return e.kind() == VpnError::Kind::Protocol ? e : VpnError::protocol(e.text());
}

constexpr std::uint64_t kCapabilities = 31;
constexpr std::size_t kMaxRoutes = 64;

// Puts the first octet into the top byte: 10, 77, 0, 2 gives 0x0A4D0002. ipv4_octets is the exact
// inverse, and the pair converts tunnel addresses between their byte form and the frame's integer
// field.
std::uint32_t ipv4_number(std::span<const std::uint8_t, 4> a) {
  return std::uint32_t{a[0]} << 24 | std::uint32_t{a[1]} << 16 | std::uint32_t{a[2]} << 8 | a[3];
}
std::array<std::uint8_t, 4> ipv4_octets(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

// --- Shared field rules ----------------------------------------------------------------------

Result<std::array<std::uint8_t, 16>> require_16_byte_field(OptionalBytes field, std::string_view name) {
  if (!field) return std::unexpected(protocol(std::string(name) + " is absent"));
  // Absent and wrongly sized fields get different messages. The size test must also come before
  // the copy, which would otherwise overrun the fixed array or leave part of it unset.
  if (field->size() != 16) return std::unexpected(protocol(std::string(name) + " has invalid length"));
  std::array<std::uint8_t, 16> out;
  std::ranges::copy(*field, out.begin());
  return out;
}

// Turns an optional byte field into a typed ID. Length errors carry the given field name, and what
// Id::create returns for the 16 bytes is passed on as it is.
template <typename Id>
Result<Id> require_id(OptionalBytes field, std::string_view name) {
  auto bytes = require_16_byte_field(field, name);
  if (!bytes) return std::unexpected(bytes.error());
  return Id::create(*bytes);
}

// Wire values are one above the enum's, so HomeOnly travels as 1 and HomeInternet as 2. Zero is
// refused, which keeps an unset mode from being read as HomeOnly.
Result<config::HomeConnectionMode> decode_mode(std::uint8_t wire) {
  if (wire == 1) return config::HomeConnectionMode::HomeOnly;
  if (wire == 2) return config::HomeConnectionMode::HomeInternet;
  return std::unexpected(protocol("unknown Home mode"));
}

// The required set must be exactly 31, the low five bits, while the supported set may hold more:
// supported 63 passes because 63 & 31 is 31, and supported 15 fails.
bool version_supported(std::uint16_t version, std::uint64_t supported, std::uint64_t required) {
  return version == 1 && required == kCapabilities && (supported & kCapabilities) == kCapabilities;
}
VpnError unsupported_version() { return protocol("Home control version or capabilities are unsupported"); }

// Holds the rules that tie an operation to its other fields, for both the request encoder and the
// decoder. Initial and Probe must have no session, Replace needs one, and Renew needs one plus a
// nonzero policy generation. A known generation on the other operations is not refused.
common::Result<void, VpnError> check_request_operation(HomeOperation operation, bool has_session,
                                                      std::uint64_t known_generation, bool sharing_hidden,
                                                      std::uint64_t directory_revision) {
  bool ok = true;
  switch (operation) {
    case HomeOperation::Initial: ok = !has_session; break;
    case HomeOperation::Replace: ok = has_session; break;
    case HomeOperation::Renew: ok = has_session && known_generation != 0; break;
    case HomeOperation::Probe:
      // The sharing fields are tested before the session rule, so a probe that breaks both rules
      // reports the sharing fields.
      if (directory_revision != 0 || sharing_hidden) return std::unexpected(protocol("Home probe carries file sharing fields"));
      ok = !has_session;
      break;
  }
  if (!ok) return std::unexpected(protocol("Home admission operation fields are inconsistent"));
  return {};
}

bool valid_access_password(std::string_view text) {
  // The limit counts bytes, not characters: 128 two-byte characters fit, 129 do not. An empty
  // password is invalid, so having no password must be expressed by leaving the field out.
  if (text.empty() || text.size() > 256) return false;
  for (std::size_t i = 0; i < text.size();) {
    const auto step = common::utf8::step(text, i);
    // Control characters are looked for on decoded scalars, not on raw bytes. A step that yields
    // no scalar is passed over by its length and does not make the password invalid.
    if (step.kind == common::utf8::StepKind::Scalar && common::utf8::is_control(step.scalar)) return false;
    i += step.length;
  }
  return true;
}

// --- Routes ----------------------------------------------------------------------------------

Result<std::vector<IpNetwork>> decode_home_routes(const std::optional<Ipv4Routes>& v4, const std::optional<Ipv6Routes>& v6) {
  std::size_t n4 = v4 ? v4->size() : 0, n6 = v6 ? v6->size() : 0;
  // Both families share one limit, so 40 IPv4 and 25 IPv6 routes are refused. An absent vector
  // counts as empty, and the test comes before memory is reserved.
  if (n4 + n6 > kMaxRoutes) return std::unexpected(protocol("Home route limit exceeded"));
  std::vector<IpNetwork> routes;
  routes.reserve(n4 + n6);
  for (std::size_t i = 0; i < n4; ++i) {
    auto r = (*v4)[i];
    // The prefix is checked before the network is built, so the canonical test never works with a
    // length beyond the address.
    if (r.prefix() > 32) return std::unexpected(protocol("invalid Home route: invalid IP prefix length"));
    IpNetwork net{ipv4_from_u32(r.address()), r.prefix()};
    // A route with host bits set is refused, not corrected: a /24 whose last octet is 5 fails. The
    // classic decoder differs here and clears such bits.
    if (!net.is_canonical()) return std::unexpected(protocol("noncanonical Home route"));
    routes.push_back(net);
  }
  for (std::size_t i = 0; i < n6; ++i) {
    auto r = (*v6)[i];
    auto bytes = require_16_byte_field(r.address(), "Home IPv6 route");
    if (!bytes) return std::unexpected(bytes.error());
    if (r.prefix() > 128) return std::unexpected(protocol("invalid Home route: invalid IP prefix length"));
    IpNetwork net{ipv6_from_bytes(*bytes), r.prefix()};
    if (!net.is_canonical()) return std::unexpected(protocol("noncanonical Home route"));
    routes.push_back(net);
  }
  // Each route is compared with the ones before it, which keeps the wire order without a sorted
  // copy. The limit of 64 bounds this to 2,016 comparisons.
  for (std::size_t i = 0; i < routes.size(); ++i) {
    if (std::find(routes.begin(), routes.begin() + static_cast<std::ptrdiff_t>(i), routes[i]) !=
        routes.begin() + static_cast<std::ptrdiff_t>(i)) {
      return std::unexpected(protocol("duplicate Home route"));
    }
  }
  return routes;
}

struct RouteVectors {
  flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<gen::Ipv4Route>>> ipv4;  // null when no IPv4 network
  flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<gen::Ipv6Route>>> ipv6;
};

// One pass in input order: an Ipv4Route per IPv4 network, a 16-byte vector and an Ipv6Route per
// IPv6 network, every address cleared beyond its prefix; then the non-empty vectors, IPv4 first.
RouteVectors build_route_vectors(Builder& b, std::span<const IpNetwork> networks) {
  // Offsets are collected here first because FlatBuffers cannot build a table while a vector is
  // open in the same builder; the offset vectors are written after the last table.
  std::vector<flatbuffers::Offset<gen::Ipv4Route>> v4;
  std::vector<flatbuffers::Offset<gen::Ipv6Route>> v6;
  for (const IpNetwork& n : networks) {
    IpNetwork masked = n.masked();
    if (n.is_ipv4()) {
      v4.push_back(gen::CreateIpv4Route(b, ipv4_to_u32(masked.address), n.prefix_length));
    } else {
      auto bytes = masked.address.to_v6().to_bytes();
      auto address = b.CreateVector(bytes.data(), bytes.size());
      v6.push_back(gen::CreateIpv6Route(b, address, n.prefix_length));
    }
  }
  RouteVectors out;
  // An empty family keeps a null offset, which leaves the field out of the frame. The decoder
  // reads a missing vector as no routes, so nothing is lost on the way.
  if (!v4.empty()) out.ipv4 = b.CreateVector(v4);
  if (!v6.empty()) out.ipv6 = b.CreateVector(v6);
  return out;
}

// --- Frame checks ----------------------------------------------------------------------------

Result<Message> verify_home_control_frame(std::span<const std::uint8_t> frame) {
  v::FrameFormat format{.identifier = "VLVC", .max_length = kVpnControlMaxFrame, .options = kOptions};
  auto root = v::check_frame(frame, format, Message::kDescriptor);
  if (!root) {
    switch (root.error().kind) {
      case v::FrameError::Kind::Oversized: return std::unexpected(protocol("Home control frame exceeds hard limit"));
      case v::FrameError::Kind::WrongIdentifier: return std::unexpected(protocol("frame is not a Home control message"));
      case v::FrameError::Kind::Malformed:
        return std::unexpected(protocol("malformed Home control message: " + root.error().failure->text()));
    }
  }
  Message m(flatbuf::table_reader::Table(frame, *root));
  // The sum counts the variants that are present, so a frame with none and a frame with two are
  // both refused. decode_home_control relies on this when it takes the last variant without
  // testing for it.
  int variants = m.home_request().has_value() + m.home_accepted().has_value() + m.home_rejected().has_value();
  if (variants != 1) return std::unexpected(protocol("Home control message must contain exactly one variant"));
  return m;
}

// --- Home decoders ---------------------------------------------------------------------------

Result<HomeControlMessage> decode_presence_probe(const Message& m) {
  auto r = *m.home_request();
  // Every admission field must be unset here, just as decode_request refuses presence fields on an
  // admission request; no request can mix the two forms.
  if (m.password() || r.attempt_id() || r.access_password() || r.mode() != 0 || r.strict_dns() ||
      r.known_policy_generation() != 0 || r.sharing_hidden() || r.directory_revision() != 0) {
    return std::unexpected(protocol("invalid Home presence field set"));
  }
  if (!version_supported(r.version(), r.supported_capabilities(), r.required_capabilities())) {
    return std::unexpected(unsupported_version());
  }
  auto address = r.presence_address();
  if (!address) return std::unexpected(protocol("Home presence address is absent"));
  // The length is checked before the four bytes are read by index.
  if (address->size() != 4) return std::unexpected(protocol("Home presence address has invalid length"));
  std::array<std::uint8_t, 4> a{(*address)[0], (*address)[1], (*address)[2], (*address)[3]};
  std::uint32_t n = ipv4_number(a);
  // Refuses port 0 and addresses that cannot name a single remote machine: all zeros, all ones,
  // first octet 127 (loopback) and first octets 224 to 239 (multicast).
  if (r.presence_port() == 0 || n == 0 || n == 0xFFFFFFFF || a[0] == 127 || (a[0] >= 224 && a[0] <= 239)) {
    return std::unexpected(protocol("Home presence target is invalid"));
  }
  auto session = require_id<HomeSessionId>(r.session_id(), "Home session ID");
  if (!session) return std::unexpected(session.error());
  auto nonce = require_id<HomePresenceNonce>(r.presence_nonce(), "Home presence nonce");
  if (!nonce) return std::unexpected(nonce.error());
  return HomePresenceProbe{*session, *nonce, a, r.presence_port()};
}

// Decodes a request table into an admission request or a presence probe. With version_rule false,
// an admission request of an unsupported version still yields its fields, as home_request_of
// needs; every other rule applies either way.
Result<HomeControlMessage> decode_request(const Message& m, bool version_rule) {
  // A request must leave the response side of the root table empty. Its password and routes are
  // refused too, because those root fields belong to the classic request; a Home password travels
  // inside the request table.
  if (m.kind() != 0 || m.tunnel_ip() != 0 || m.tunnel_ipv6() || m.message() || m.routes() || m.ipv6_routes() ||
      m.password()) {
    return std::unexpected(protocol("invalid Home request field set"));
  }
  auto r = *m.home_request();
  // Presence probes leave before the admission rules, which would demand an attempt ID and a mode.
  // Their version is checked whatever version_rule says.
  if (r.operation() == 4) return decode_presence_probe(m);
  if (r.presence_nonce() || r.presence_address() || r.presence_port() != 0) {
    return std::unexpected(protocol("Home admission request carries presence fields"));
  }
  auto attempt = require_id<HomeAttemptId>(r.attempt_id(), "Home attempt ID");
  if (!attempt) return std::unexpected(attempt.error());
  HomeOperation operation;
  switch (r.operation()) {
    case 1: operation = HomeOperation::Initial; break;
    case 2: operation = HomeOperation::Replace; break;
    case 3: operation = HomeOperation::Renew; break;
    // Probe is 5 on the wire because 4 is taken by the presence form, so these numbers do not
    // simply follow the enum. The encoder's kOperation table must list the same values.
    case 5: operation = HomeOperation::Probe; break;
    default: return std::unexpected(protocol("unknown Home operation"));
  }
  auto mode = decode_mode(r.mode());
  if (!mode) return std::unexpected(mode.error());
  HomeAdmissionRequest request{.version = r.version(),
                               .supported_capabilities = r.supported_capabilities(),
                               .required_capabilities = r.required_capabilities(),
                               .attempt_id = *attempt,
                               .operation = operation,
                               .mode = *mode,
                               .strict_dns = r.strict_dns()};
  // Presence decides whether a session is read, but a present field must be a valid ID; a wrong
  // length fails the request instead of counting as no session.
  if (r.session_id()) {
    auto session = require_id<HomeSessionId>(r.session_id(), "Home session ID");
    if (!session) return std::unexpected(session.error());
    request.session_id = *session;
  }
  request.known_policy_generation = r.known_policy_generation();
  if (auto password = r.access_password()) {
    if (!valid_access_password(*password)) {
      return std::unexpected(protocol("configuration error: Home access password must be 1-256 bytes without control characters"));
    }
    request.access_password = std::string(*password);
  }
  request.sharing_hidden = r.sharing_hidden();
  request.directory_revision = r.directory_revision();
  // The operation rules need the session, generation and sharing fields, so they run once all are
  // read. They come before the version test, so a request that breaks both reports inconsistent
  // fields.
  if (auto ok = check_request_operation(operation, request.session_id.has_value(), request.known_policy_generation,
                                        request.sharing_hidden, request.directory_revision);
      !ok) {
    return std::unexpected(ok.error());
  }
  if (version_rule && !version_supported(request.version, request.supported_capabilities, request.required_capabilities)) {
    return std::unexpected(unsupported_version());
  }
  return request;
}

Result<std::optional<home_dns::HomeDnsObservation>> decode_dns_observation(const generated::tables::HomeAccepted& a) {
  // Any version other than 1 means no observation and is no error, so an acceptance without one,
  // or with one in another format, still decodes.
  if (a.dns_observation_version() != 1) return std::optional<home_dns::HomeDnsObservation>{};
  home_dns::HomeDnsObservation o;
  o.sequence = a.dns_observation_sequence();
  o.query_ordinal = a.dns_query_ordinal();
  std::uint8_t transport = a.dns_transport(), outcome = a.dns_outcome(), failure = a.dns_failure();
  // Transport and outcome are 1 or 2 on the wire and drop to 0 or 1 in the enums. Failure uses 0
  // for none, and 1 to 4 become 0 to 3. The ranges must be checked before the casts below, since
  // subtracting from 0 would give a meaningless value.
  if (transport < 1 || transport > 2 || outcome < 1 || outcome > 2 || failure > 4) {
    return std::unexpected(protocol("invalid Home DNS observation"));
  }
  o.transport = static_cast<home_dns::HomeDnsTransport>(transport - 1);
  o.outcome = static_cast<home_dns::HomeDnsOutcome>(outcome - 1);
  if (failure != 0) o.failure = static_cast<std::uint8_t>(failure - 1);
  // The value 65535 stands for no response code, because 0 is a real DNS code that means success.
  if (a.dns_response_code() != 65535) o.response_code = a.dns_response_code();
  std::uint64_t age = a.dns_observation_age_millis();
  o.age_seconds = age / 1000;
  // Splits milliseconds into whole seconds and a rest: 1,234 ms gives 1 s and 234,000,000 ns. The
  // rest is at most 999,000,000, which fits 32 bits.
  o.age_nanos = static_cast<std::uint32_t>(age % 1000 * 1'000'000);
  if (auto ok = home_dns::check_observation(o); !ok) return std::unexpected(ok.error());
  return std::optional<home_dns::HomeDnsObservation>(o);
}

Result<HomeControlMessage> decode_accepted(const Message& m) {
  auto a = *m.home_accepted();
  // Capabilities must equal 31 exactly here, unlike the supported set of a request, which may hold
  // further bits.
  if (m.kind() != 1 || m.password() || m.message() || m.routes() || m.ipv6_routes() || a.version() != 1 ||
      a.capabilities() != kCapabilities) {
    return std::unexpected(protocol("invalid Home accepted field set"));
  }
  auto tunnel_ipv6 = require_16_byte_field(m.tunnel_ipv6(), "tunnel IPv6");
  if (!tunnel_ipv6) return std::unexpected(tunnel_ipv6.error());
  auto tunnel_ipv4 = ipv4_octets(m.tunnel_ip());
  // The two tunnel addresses are checked as a pair, since they must end in the same number.
  if (auto ok = check_tunnel_addresses(tunnel_ipv4, *tunnel_ipv6); !ok) return std::unexpected(ok.error());
  auto routes = decode_home_routes(a.routes(), a.ipv6_routes());
  if (!routes) return std::unexpected(routes.error());
  auto home_networks = decode_home_routes(a.home_networks(), a.home_ipv6_networks());
  if (!home_networks) return std::unexpected(home_networks.error());
  std::vector<IpAddress> virtual_dns;
  // An integer of 0 means no IPv4 DNS address. The list holds at most one address per family, IPv4
  // first.
  if (a.virtual_dns_ipv4() != 0) virtual_dns.push_back(ipv4_from_u32(a.virtual_dns_ipv4()));
  if (auto dns6 = a.virtual_dns_ipv6()) {
    // With the field present and its length proved here, the call below cannot fail, so its result
    // is dereferenced without a test.
    if (dns6->size() != 16) return std::unexpected(protocol("virtual DNS IPv6 has invalid length"));
    auto bytes = require_16_byte_field(dns6, "virtual DNS IPv6");
    virtual_dns.push_back(ipv6_from_bytes(*bytes));
  }
  auto generation = home_policy::require_generation(a.policy_generation());
  if (!generation) return std::unexpected(as_protocol(generation.error()));
  auto mode = decode_mode(a.mode());
  if (!mode) return std::unexpected(mode.error());
  HomeDnsPolicy dns;
  switch (a.dns_kind()) {
    case 1: dns = HomeDnsPolicy::StrictHome; break;
    case 2: dns = HomeDnsPolicy::CurrentNetwork; break;
    case 3: dns = HomeDnsPolicy::HostFallback; break;
    default: return std::unexpected(protocol("unknown Home DNS policy"));
  }
  AdmittedHomePolicy policy{*routes, *home_networks, virtual_dns, *generation, *mode, dns};
  // This check needs routes, networks, DNS addresses, generation, mode and DNS policy together, so
  // it waits until each has been decoded. The lists move out of the policy only in the final
  // return, after the last check.
  if (auto ok = home_policy::validate_admitted_routes(policy); !ok) return std::unexpected(ok.error());
  std::optional<std::string> host_name;
  if (auto name = a.host_name()) {
    if (auto ok = config::validate_home_display_name(*name); !ok) return std::unexpected(as_protocol(ok.error()));
    host_name = std::string(*name);
  }
  auto attempt = require_id<HomeAttemptId>(a.attempt_id(), "Home attempt ID");
  if (!attempt) return std::unexpected(attempt.error());
  auto session = require_id<HomeSessionId>(a.session_id(), "Home session ID");
  if (!session) return std::unexpected(session.error());
  auto observation = decode_dns_observation(a);
  if (!observation) return std::unexpected(observation.error());
  std::optional<HomeInternetStatus> internet;
  // Values other than 1 and 2 leave the status empty and do not fail the message, in contrast to
  // an unknown mode or DNS policy above.
  if (a.home_internet() == 1) internet = HomeInternetStatus::Available;
  if (a.home_internet() == 2) internet = HomeInternetStatus::RefusedHostLanOnly;
  return HomeAdmissionAccepted{.attempt_id = *attempt,
                               .session_id = *session,
                               .policy_generation = *generation,
                               .mode = *mode,
                               .dns_policy = dns,
                               .routes = std::move(policy.routes),
                               .home_networks = std::move(policy.home_networks),
                               .virtual_dns = std::move(policy.virtual_dns),
                               .tunnel_ipv4 = tunnel_ipv4,
                               .tunnel_ipv6 = *tunnel_ipv6,
                               .host_name = std::move(host_name),
                               .directory_available = a.directory_available(),
                               .dns_observation = *observation,
                               .home_internet = internet};
}

Result<HomeControlMessage> decode_rejected(const Message& m) {
  if (m.kind() != 2 || m.tunnel_ip() != 0 || m.tunnel_ipv6() || m.password() || m.routes() || m.ipv6_routes()) {
    return std::unexpected(protocol("invalid Home rejected field set"));
  }
  auto r = *m.home_rejected();
  auto attempt = require_id<HomeAttemptId>(r.attempt_id(), "Home attempt ID");
  if (!attempt) return std::unexpected(attempt.error());
  // The reason and its two detail fields are decoded together, because which details are allowed
  // depends on the reason.
  auto reason = decode_rejection_reason(r.reason(), r.access_denial(), r.home_internet());
  if (!reason) return std::unexpected(reason.error());
  auto message = m.message();
  if (!message || message->size() < 1 || message->size() > 512) {
    return std::unexpected(protocol("Home response message is invalid"));
  }
  HomeAdmissionRejection rejection{*attempt, *reason, std::string(*message), std::nullopt, 0};
  if (r.current_session_id()) {
    auto session = require_id<HomeSessionId>(r.current_session_id(), "Home session ID");
    if (!session) return std::unexpected(session.error());
    rejection.current_session_id = *session;
  }
  rejection.policy_generation = r.policy_generation();
  // The session and generation are read whatever the reason is; this call then decides whether
  // they may be present for it.
  if (auto ok = check_rejection_metadata(rejection); !ok) return std::unexpected(ok.error());
  return rejection;
}

// Copies the finished bytes out, so the frame outlives the builder and its allocator. The size is
// tested here against the limit that the decoder applies, so an oversized frame is refused by its
// sender.
Result<std::vector<std::uint8_t>> finish_home_frame(Builder& b) {
  if (b.GetSize() > kVpnControlMaxFrame) return std::unexpected(protocol("Home control frame exceeds hard limit"));
  return std::vector<std::uint8_t>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

// --- Classic ---------------------------------------------------------------------------------

Result<std::vector<std::uint8_t>> finish_vpn_control(Builder& b) {
  if (b.GetSize() > kVpnControlMaxFrame) {
    return std::unexpected(protocol("encoded VPN control message exceeds hard limit"));
  }
  return std::vector<std::uint8_t>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

Result<ClassicControlMessage> decode_connection_request(const Message& m) {
  if (m.tunnel_ip() != 0 || m.tunnel_ipv6() || m.message()) {
    return std::unexpected(protocol("VPN connection request contains response fields"));
  }
  ClassicRequest request;
  auto v4 = m.routes();
  auto v6 = m.ipv6_routes();
  request.routes.reserve((v4 ? v4->size() : 0) + (v6 ? v6->size() : 0));
  if (v4) {
    for (auto r : *v4) {
      if (r.prefix() > 32) return std::unexpected(protocol("invalid client route: invalid IP prefix length"));
      // Host bits are cleared, not refused, so any IPv4 address with prefix 0 counts as the
      // default route in the comparison below.
      request.routes.push_back(IpNetwork{ipv4_from_u32(r.address()), r.prefix()}.masked());
    }
  }
  if (v6) {
    for (auto r : *v6) {
      auto address = r.address();
      if (!address) return std::unexpected(protocol("IPv6 client route has no address"));
      // The fixed-size span built below requires exactly 16 bytes, so the length must be proved
      // first.
      if (address->size() != 16) return std::unexpected(protocol("IPv6 client route address is not 16 bytes"));
      if (r.prefix() > 128) return std::unexpected(protocol("invalid client route: invalid IP prefix length"));
      request.routes.push_back(
          IpNetwork{ipv6_from_bytes(std::span<const std::uint8_t, 16>(address->data(), 16)), r.prefix()}.masked());
    }
  }
  if (request.routes.empty() || request.routes.size() > kMaxRoutes) {
    return std::unexpected(protocol("VPN connection requires 1-64 routes"));
  }
  const IpNetwork default4{boost::asio::ip::address_v4::any(), 0}, default6{boost::asio::ip::address_v6::any(), 0};
  // Just one set of routes is accepted: the IPv4 and the IPv6 default route, in either order. Two
  // copies of one default fail, as do both defaults with a third route. The 1-64 test above
  // therefore only chooses which error is reported.
  bool defaults = request.routes.size() == 2 &&
                  std::find(request.routes.begin(), request.routes.end(), default4) != request.routes.end() &&
                  std::find(request.routes.begin(), request.routes.end(), default6) != request.routes.end();
  if (!defaults) return std::unexpected(protocol("VPN connection must request IPv4 and IPv6 default routes"));
  if (auto password = m.password()) {
    if (password->size() > 1024) return std::unexpected(protocol("VPN password exceeds hard limit"));
    request.password = *password;
  }
  return request;
}

// Decodes both classic answers. Each needs a message of 1 to 512 bytes, but an acceptance must
// assign valid tunnel addresses and a rejection must assign none. The message of an acceptance is
// checked and then dropped.
Result<ClassicControlMessage> decode_admission_response(const Message& m, bool accepted) {
  if (m.routes() || m.ipv6_routes() || m.password()) {
    return std::unexpected(protocol("VPN admission response contains request fields"));
  }
  auto message = m.message();
  if (!message || message->size() < 1 || message->size() > 512) {
    return std::unexpected(protocol("VPN admission response is invalid"));
  }
  if (accepted) {
    auto tunnel_ipv6 = m.tunnel_ipv6();
    if (!tunnel_ipv6) return std::unexpected(protocol("VPN host did not assign an IPv6 tunnel address"));
    if (tunnel_ipv6->size() != 16) return std::unexpected(protocol("assigned IPv6 tunnel address is not 16 bytes"));
    ClassicAccepted out;
    std::ranges::copy(*tunnel_ipv6, out.tunnel_ipv6.begin());
    out.tunnel_ipv4 = ipv4_octets(m.tunnel_ip());
    if (!tunnel_addresses_valid(out.tunnel_ipv4, out.tunnel_ipv6)) {
      return std::unexpected(protocol("VPN host assigned invalid tunnel addresses"));
    }
    return out;
  }
  // Without this test a contradictory frame, rejected by kind yet carrying addresses, would pass
  // as a plain rejection.
  if (m.tunnel_ip() != 0 || m.tunnel_ipv6()) {
    return std::unexpected(protocol("rejected VPN admission assigned tunnel addresses"));
  }
  return ClassicRejected{*message};
}

}  // namespace

// Accepts one fixed pattern: an IPv4 address that starts 10, 77, 0 and ends in 2 to 254, and an
// IPv6 address with the fixed six-byte prefix, nine zero bytes and that same last number. IPv4
// ending in 5 with IPv6 ending in 6 fails. Both message families use this rule when encoding and
// when decoding.
bool tunnel_addresses_valid(std::span<const std::uint8_t, 4> ipv4, std::span<const std::uint8_t, 16> ipv6) {
  std::uint8_t n = ipv4[3];
  if (ipv4[0] != 10 || ipv4[1] != 77 || ipv4[2] != 0 || n < 2 || n > 254) return false;
  static constexpr std::array<std::uint8_t, 6> kPrefix{0xfd, 0x77, 0xa7, 0xc1, 0x5e, 0x3b};
  return std::equal(kPrefix.begin(), kPrefix.end(), ipv6.begin()) &&
         std::all_of(ipv6.begin() + 6, ipv6.begin() + 15, [](std::uint8_t b) { return b == 0; }) && ipv6[15] == n;
}

common::Result<void, VpnError> check_tunnel_addresses(std::span<const std::uint8_t, 4> ipv4,
                                                     std::span<const std::uint8_t, 16> ipv6) {
  if (!tunnel_addresses_valid(ipv4, ipv6)) return std::unexpected(protocol("invalid Home tunnel addresses"));
  return {};
}

common::Result<HomeRefusalReason, VpnError> decode_rejection_reason(std::uint8_t reason, std::uint8_t access_denial,
                                                                   std::uint8_t home_internet) {
  using Kind = HomeRefusalReason::Kind;
  const HomeRefusalReason unrecognized{Kind::Unrecognized};
  // Unknown reasons return before their details are looked at, so a peer that uses a further
  // reason number is reported as unrecognized, not as a protocol error.
  if (reason == 0 || reason > 13) return unrecognized;
  const VpnError denial_misplaced = protocol("Home access denial detail requires an access-denied rejection");
  const VpnError internet_misplaced = protocol("Home internet detail requires an unsupported-mode rejection");
  // A value of 1 says that internet is available, which no rejection may claim; the reason only
  // selects the error text.
  if (home_internet == 1) {
    if (reason == 2) return std::unexpected(protocol("Home internet refusal cannot report available internet"));
    return std::unexpected(internet_misplaced);
  }
  if (home_internet == 2 || home_internet == 3) {
    if (reason != 2) return std::unexpected(internet_misplaced);
    if (access_denial != 0) return std::unexpected(denial_misplaced);
    // Wire details 2 and 3 become 0 and 1, so reason 2 with detail 3 gives HomeInternetRefused
    // with detail 1. Without a detail, reason 2 falls through to the plain UnsupportedMode below.
    return HomeRefusalReason{Kind::HomeInternetRefused, static_cast<std::uint8_t>(home_internet - 2)};
  }
  if (reason == 4) {
    // 0: no detail; 1 to 5: the detail one below; anything above is a detail this side does not know.
    if (access_denial == 0) return HomeRefusalReason{Kind::AccessDenied};
    if (access_denial > 5) return unrecognized;
    // The detail drops by one because 0 on the wire means none: 3 becomes detail 2.
    return HomeRefusalReason{Kind::AccessDenied, static_cast<std::uint8_t>(access_denial - 1)};
  }
  if (access_denial != 0) return std::unexpected(denial_misplaced);
  // Reasons 1 to 3 become kinds 0 to 2, and 4 has returned above, so the last line sees 5 to 13,
  // which equal their kind numbers. Both casts depend on the enum's numeric values; reordering its
  // entries would silently change the meaning of frames.
  if (reason <= 3) return HomeRefusalReason{static_cast<Kind>(reason - 1)};
  return HomeRefusalReason{static_cast<Kind>(reason)};  // 5 to 13: InvalidPolicy to PasswordRejected
}

common::Result<void, VpnError> check_rejection_metadata(const HomeAdmissionRejection& r) {
  if (r.message.empty() || r.message.size() > 512) return std::unexpected(protocol("Home rejection message is invalid"));
  bool consistent = true;
  switch (r.reason.kind) {
    // ReconnectRequired is the one reason that must name the current session and a nonzero
    // generation. An unrecognized reason may carry either, since its rules are unknown here, and
    // the other reasons must carry neither.
    case HomeRefusalReason::Kind::ReconnectRequired:
      consistent = r.current_session_id.has_value() && r.policy_generation != 0;
      break;
    case HomeRefusalReason::Kind::Unrecognized:
      break;
    default:
      consistent = !r.current_session_id.has_value() && r.policy_generation == 0;
  }
  if (!consistent) return std::unexpected(protocol("Home rejection metadata is inconsistent"));
  return {};
}

// Decodes any Home frame with the version rule in force. The variant alone selects the decoder,
// which then checks that the root's kind field agrees with it.
common::Result<HomeControlMessage, VpnError> decode_home_control(std::span<const std::uint8_t> frame) {
  auto m = verify_home_control_frame(frame);
  if (!m) return std::unexpected(m.error());
  if (m->home_request()) return decode_request(*m, true);
  if (m->home_accepted()) return decode_accepted(*m);
  return decode_rejected(*m);
}

// Reads a request without enforcing the version of an admission request, so the caller still gets
// its attempt ID and can tell an unsupported version from a malformed frame.
common::Result<HomeControlMessage, VpnError> home_request_of(std::span<const std::uint8_t> frame) {
  auto m = verify_home_control_frame(frame);
  if (!m) return std::unexpected(m.error());
  if (!m->home_request()) return std::unexpected(protocol("Home request variant is absent"));
  return decode_request(*m, false);
}

common::Result<std::vector<std::uint8_t>, VpnError> encode_home_request(const HomeAdmissionRequest& r) {
  // Passing this test proves that the version is 1 and the required set is 31, which is why the
  // table below is written with those constants and not with the request's fields.
  if (!version_supported(r.version, r.supported_capabilities, r.required_capabilities)) {
    return std::unexpected(unsupported_version());
  }
  if (auto ok = check_request_operation(r.operation, r.session_id.has_value(), r.known_policy_generation,
                                        r.sharing_hidden, r.directory_revision);
      !ok) {
    return std::unexpected(ok.error());
  }
  if (r.access_password && !valid_access_password(*r.access_password)) {
    return std::unexpected(protocol("configuration error: Home access password must be 1-256 bytes without control characters"));
  }
  // The allocator must be declared before the builder: locals are destroyed in reverse order, and
  // the builder hands back its last block, which may hold the password, through this object.
  WipingAllocator memory;
  Builder b(512, &memory);
  // Vectors and strings are written before the table that refers to them, because FlatBuffers does
  // not allow them to be created while a table is open. Optional ones keep a null offset, which
  // leaves the field out.
  auto attempt = b.CreateVector(r.attempt_id.bytes().data(), 16);
  flatbuffers::Offset<ByteVector> session;
  if (r.session_id) session = b.CreateVector(r.session_id->bytes().data(), 16);
  flatbuffers::Offset<flatbuffers::String> password;
  if (r.access_password) password = b.CreateString(*r.access_password);
  // Indexed by the enum's value: Initial, Replace and Renew become 1, 2 and 3, and Probe, at index
  // 3, becomes 5.
  static constexpr std::uint8_t kOperation[] = {1, 2, 3, 5};
  auto table = gen::CreateHomeRequest(b, 1, r.supported_capabilities, kCapabilities, attempt,
                                      kOperation[static_cast<std::size_t>(r.operation)],
                                      static_cast<std::uint8_t>(static_cast<std::uint8_t>(r.mode) + 1), r.strict_dns,
                                      session, r.known_policy_generation, 0, 0, 0, password, r.sharing_hidden,
                                      r.directory_revision);
  gen::VpnControlMessageBuilder root(b);
  // Only the request table is added to the root; the kind stays 0 and the other fields stay unset,
  // as decode_request demands.
  root.add_home_request(table);
  b.Finish(root.Finish(), "VLVC");
  return finish_home_frame(b);
}

common::Result<std::vector<std::uint8_t>, VpnError> encode_home_rejected(const HomeAdmissionRejection& r) {
  if (auto ok = check_rejection_metadata(r); !ok) return std::unexpected(ok.error());
  Builder b(512);
  auto attempt = b.CreateVector(r.attempt_id.bytes().data(), 16);
  flatbuffers::Offset<ByteVector> session;
  if (r.current_session_id) session = b.CreateVector(r.current_session_id->bytes().data(), 16);
  using Kind = HomeRefusalReason::Kind;
  std::uint8_t reason = 0, access_denial = 0, home_internet = 0;
  switch (r.reason.kind) {
    case Kind::UpdateRequired: reason = 1; break;
    case Kind::UnsupportedMode: reason = 2; break;
    case Kind::UnsupportedBackend: reason = 3; break;
    case Kind::AccessDenied: {
      reason = 4;
      // Details 0 to 4 travel as 1 to 5. A larger value is sent as 0, which the decoder reads as
      // an access denial without a detail.
      if (r.reason.detail <= 4) access_denial = static_cast<std::uint8_t>(r.reason.detail + 1);
      break;
    }
    // Reverses the decoder's mapping: detail 1 is sent as 3 and any other detail as 2, both under
    // the unsupported-mode reason.
    case Kind::HomeInternetRefused: reason = 2, home_internet = r.reason.detail == 1 ? 3 : 2; break;
    // An unrecognized reason did not keep its wire number, so there is nothing correct to write.
    case Kind::Unrecognized: return std::unexpected(protocol("an unrecognized Home rejection cannot be sent"));
    default: reason = static_cast<std::uint8_t>(r.reason.kind);  // InvalidPolicy 5 to PasswordRejected 13
  }
  auto table = gen::CreateHomeRejection(b, attempt, reason, session, r.policy_generation, access_denial, home_internet);
  auto message = b.CreateString(r.message);
  b.Finish(gen::CreateVpnControlMessage(b, 2, 0, 0, 0, message, 0, 0, 0, 0, table), "VLVC");
  return finish_home_frame(b);
}

common::Result<std::vector<std::uint8_t>, VpnError> encode_home_accepted(const HomeAdmissionAccepted& a) {
  // All rules on generation, routes, tunnel addresses and name run before the builder exists; the
  // DNS observation is checked later, where it is written.
  if (auto ok = home_policy::require_generation(a.policy_generation); !ok) return std::unexpected(as_protocol(ok.error()));
  if (auto ok = home_policy::validate_admitted_routes(a.policy()); !ok) return std::unexpected(ok.error());
  if (auto ok = check_tunnel_addresses(a.tunnel_ipv4, a.tunnel_ipv6); !ok) return std::unexpected(ok.error());
  if (a.host_name) {
    if (auto ok = config::validate_home_display_name(*a.host_name); !ok) return std::unexpected(as_protocol(ok.error()));
  }
  Builder b(1024);
  auto attempt = b.CreateVector(a.attempt_id.bytes().data(), 16);
  auto session = b.CreateVector(a.session_id.bytes().data(), 16);
  RouteVectors routes = build_route_vectors(b, a.routes);
  RouteVectors home = build_route_vectors(b, a.home_networks);
  std::uint32_t dns4 = 0;
  flatbuffers::Offset<ByteVector> dns6;
  // The frame has one DNS field per family, so the first IPv4 and the first IPv6 address are
  // written and further ones are not sent. Without a match, dns4 stays 0 and dns6 stays null,
  // which the decoder reads as none.
  auto first4 = std::find_if(a.virtual_dns.begin(), a.virtual_dns.end(), [](const IpAddress& x) { return x.is_v4(); });
  if (first4 != a.virtual_dns.end()) dns4 = ipv4_to_u32(*first4);
  auto first6 = std::find_if(a.virtual_dns.begin(), a.virtual_dns.end(), [](const IpAddress& x) { return x.is_v6(); });
  if (first6 != a.virtual_dns.end()) {
    auto bytes = first6->to_v6().to_bytes();
    dns6 = b.CreateVector(bytes.data(), bytes.size());
  }
  flatbuffers::Offset<flatbuffers::String> host_name;
  if (a.host_name) host_name = b.CreateString(*a.host_name);
  std::uint8_t obs_version = 0, transport = 0, outcome = 0, failure = 0;
  std::uint64_t sequence = 0, ordinal = 0, age = 0;
  // These starting values describe an absent observation: version 0 makes the decoder skip the
  // rest, and 65535 means no response code.
  std::uint16_t response_code = 65535;
  if (const auto& o = a.dns_observation) {
    if (auto ok = home_dns::check_observation(*o); !ok) return std::unexpected(ok.error());
    auto millis = home_dns::age_millis(*o);
    // The conversion to milliseconds can fail even after the check above, so it has its own error.
    // Parts of a millisecond cannot be sent, and the decoder rebuilds the age from whole
    // milliseconds.
    if (!millis) return std::unexpected(protocol("Home DNS observation is inconsistent"));
    obs_version = 1;
    sequence = o->sequence;
    ordinal = o->query_ordinal;
    transport = static_cast<std::uint8_t>(static_cast<std::uint8_t>(o->transport) + 1);
    outcome = static_cast<std::uint8_t>(static_cast<std::uint8_t>(o->outcome) + 1);
    failure = o->failure ? static_cast<std::uint8_t>(*o->failure + 1) : 0;
    if (o->response_code) response_code = *o->response_code;
    age = *millis;
  }
  // The decoder takes 0 as no status, 1 as available and 2 as refused. In a rejection, the field
  // of the same name uses other values for its details.
  std::uint8_t internet = !a.home_internet ? 0 : *a.home_internet == HomeInternetStatus::Available ? 1 : 2;
  auto table = gen::CreateHomeAccepted(
      b, 1, kCapabilities, attempt, session, static_cast<std::uint8_t>(static_cast<std::uint8_t>(a.mode) + 1),
      static_cast<std::uint8_t>(static_cast<std::uint8_t>(a.dns_policy) + 1), a.policy_generation, routes.ipv4,
      routes.ipv6, dns4, dns6, obs_version, sequence, ordinal, transport, outcome, failure, response_code, age, home.ipv4,
      home.ipv6, internet, host_name, a.directory_available);
  auto tunnel_ipv6 = b.CreateVector(a.tunnel_ipv6.data(), a.tunnel_ipv6.size());
  // The message argument is 0 because decode_accepted refuses an acceptance that carries a
  // message, unlike the classic one.
  b.Finish(gen::CreateVpnControlMessage(b, 1, ipv4_number(a.tunnel_ipv4), 0, 0, 0, tunnel_ipv6, 0, 0, table), "VLVC");
  return finish_home_frame(b);
}

namespace {

// The classic message of a verified VLVC frame; none when the bytes are not one.
common::Result<std::optional<Message>, VpnError> classic_message(std::span<const std::uint8_t> frame) {
  // A frame with another identifier is not an error but an empty result, so callers can try it as
  // something else. The size test comes second, so a large buffer of another kind is also reported
  // as empty.
  if (!v::has_identifier(frame, "VLVC")) return std::optional<Message>();
  if (frame.size() > kVpnControlMaxFrame) return std::unexpected(protocol("VPN control message exceeds hard limit"));
  auto root = v::verify_root(frame, Message::kDescriptor, kOptions);
  if (!root) return std::unexpected(protocol("malformed VPN control message: " + root.error().text()));
  Message m(flatbuf::table_reader::Table(frame, *root));
  // A present vtable entry of a verified table field means a present table.
  if (m.home_request() || m.home_accepted() || m.home_rejected()) {
    return std::unexpected(protocol("extended VPN control message requires a typed decoder"));
  }
  return m;
}

}  // namespace

// True means a well-formed classic frame and false means bytes without the identifier. The kind
// and the field values are not checked here.
common::Result<bool, VpnError> verify_vpn_control(std::span<const std::uint8_t> frame) {
  auto m = classic_message(frame);
  if (!m) return std::unexpected(m.error());
  return m->has_value();
}

// Tells a request from a response without decoding it. Apart from the kind and the number of
// routes, no field is judged, so a frame classified here can still fail in decode_classic_control.
common::Result<std::optional<ClassicControl>, VpnError> decode_vpn_control(std::span<const std::uint8_t> frame) {
  auto m = classic_message(frame);
  if (!m) return std::unexpected(m.error());
  if (!*m) return std::optional<ClassicControl>{};
  std::uint8_t kind = (*m)->kind();
  if (kind == 1 || kind == 2) return std::optional(ClassicControl::AdmissionResponse);
  if (kind != 0) return std::unexpected(protocol("unknown VPN control message kind"));
  auto v4 = (*m)->routes();
  auto v6 = (*m)->ipv6_routes();
  std::size_t routes = (v4 ? v4->size() : 0) + (v6 ? v6->size() : 0);
  if (routes > kMaxRoutes) return std::unexpected(protocol("VPN connection request exceeds its route limit"));
  return std::optional(ClassicControl::ConnectionRequest);
}

common::Result<std::optional<ClassicControlMessage>, VpnError> decode_classic_control(std::span<const std::uint8_t> frame) {
  auto m = classic_message(frame);
  if (!m) return std::unexpected(m.error());
  if (!*m) return std::optional<ClassicControlMessage>{};
  // The two decoders return a plain message, while this function must also be able to say that
  // there is none; the lambda wraps a success in an optional and passes errors through.
  auto lift = [](Result<ClassicControlMessage> r) -> common::Result<std::optional<ClassicControlMessage>, VpnError> {
    if (!r) return std::unexpected(r.error());
    return std::optional<ClassicControlMessage>(std::move(*r));
  };
  switch ((*m)->kind()) {
    case 0: return lift(decode_connection_request(**m));
    case 1: return lift(decode_admission_response(**m, true));
    case 2: return lift(decode_admission_response(**m, false));
    default: return std::unexpected(protocol("unknown VPN control message kind"));
  }
}

common::Result<std::vector<std::uint8_t>, VpnError> encode_vpn_rejection(std::string_view text) {
  // The same 1 to 512 bytes that decode_admission_response demands, so a text accepted here does
  // not fail at the receiver for its length.
  if (text.empty() || text.size() > 512) return std::unexpected(protocol("VPN admission response message is invalid"));
  // This is a starting capacity sized to the text, not a limit; the builder grows if it needs
  // more.
  Builder b(text.size() + 96);
  auto message = b.CreateString(text.data(), text.size());
  b.Finish(gen::CreateVpnControlMessage(b, 2, 0, 0, 0, message), "VLVC");
  return finish_vpn_control(b);
}

common::Result<std::vector<std::uint8_t>, VpnError> encode_admission_accepted(std::span<const std::uint8_t, 4> ipv4,
                                                                             std::span<const std::uint8_t, 16> ipv6) {
  if (!tunnel_addresses_valid(ipv4, ipv6)) return std::unexpected(protocol("VPN host assigned invalid tunnel addresses"));
  Builder b(105);
  // The text is required: the decoder refuses an acceptance without a message, although it does
  // not hand the text on.
  auto message = b.CreateString("Connected");
  auto tunnel_ipv6 = b.CreateVector(ipv6.data(), ipv6.size());
  b.Finish(gen::CreateVpnControlMessage(b, 1, ipv4_number(ipv4), 0, 0, message, tunnel_ipv6), "VLVC");
  return finish_vpn_control(b);
}

void observe_released_request_buffers(std::function<void(std::span<const std::uint8_t>)> observer) {
  // Replaces the earlier observer; passing an empty function turns observation off, since the
  // allocator tests the function before calling it.
  released_secret_buffer_observer() = std::move(observer);
}

}  // namespace mesh_vpn::wire::control
