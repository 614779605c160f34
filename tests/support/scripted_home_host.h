// A Home host as a Home client meets it on the relay network, for the tests of a client run: a
// test device attached to the test relay (support/test_device.h) whose identity is the client's
// gateway identity. It opens the Home requests the client sends it, records them, and answers
// each as its script says: an acceptance of a fixed Home session (its attempt, the requested
// mode and that mode's DNS kind, the home network 192.168.77.0/24, 10.77.0.2 and
// fd77:a7c1:5e3b::2), a refusal,
// or nothing. Its answers go to the client over a peer session of the host's own with the client
// (set up anew when a request comes over a client session it has not seen), as live session
// packets the relay delivers on the client's connection. The host is announced again
// to each connection the relay serves later.
//
//   support::ScriptedHomeHost host(side, road, client_identity);   // attached; identity() is the gateway
//   host.set_script(support::ScriptedHomeHost::no_acks());    // or accept_all(), silent(), your own
//   config.gateway_identity = host.identity();
//   ... run the client ...
//   auto requests = host.requests(2, 30s);                     // Initial, then a Renew
//
// The script runs on the host's own thread, one request at a time, in arrival order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "mesh_vpn/home_policy.h"
#include "mesh_vpn/wire/control.h"
#include "support/test_device.h"
#include "support/test_relay_handshake.h"
#include "support/test_relay_road.h"

namespace support {

class ScriptedHomeHost {
 public:
  using Bytes = std::vector<std::uint8_t>;
  struct Silent {};
  // What the host answers: an acceptance (before it is altered), a refusal, or nothing.
  using Answer = std::variant<mesh_vpn::HomeAdmissionAccepted, mesh_vpn::HomeAdmissionRejection, Silent>;
  // The answer to the `index`th request (from 0) the host opened.
  using Script = std::function<Answer(const mesh_vpn::HomeAdmissionRequest& request, std::size_t index)>;

  // `client`: the client's identity text, which the host answers.
  ScriptedHomeHost(RelayHandshake& side, RelayRoad& road, std::string client)
      : side_(side), road_(road), client_(std::move(client)) {
    device_.attach(road);
    worker_ = std::thread([this] { serve(); });
  }
  ~ScriptedHomeHost() {
    stop_.store(true);
    worker_.join();
  }
  ScriptedHomeHost(const ScriptedHomeHost&) = delete;
  ScriptedHomeHost& operator=(const ScriptedHomeHost&) = delete;

  std::string identity() const { return device_.identity(); }

  // The host's one Home session, in every acceptance.
  static mesh_vpn::HomeSessionId session() {
    std::array<std::uint8_t, 16> bytes{};
    bytes.fill(0x5e);
    return *mesh_vpn::HomeSessionId::create(bytes);
  }
  static mesh_vpn::HomeAdmissionAccepted acceptance(const mesh_vpn::HomeAdmissionRequest& request) {
    using mesh_vpn::HomeDnsPolicy;
    const HomeDnsPolicy dns = request.strict_dns ? HomeDnsPolicy::StrictHome
                              : request.mode == mesh_vpn::config::HomeConnectionMode::HomeOnly
                                  ? HomeDnsPolicy::CurrentNetwork
                                  : HomeDnsPolicy::HostFallback;
    // The policy's shape follows the mode: a home-only grant routes the home network (and, with
    // strict DNS, the virtual resolvers' host routes); a Home internet grant routes everything and
    // names the home network apart.
    const auto lan = *common::ip_network::parse_network("192.168.77.0/24");
    const auto resolvers = mesh_vpn::home_policy::virtual_dns_endpoints();
    std::vector<common::ip_network::IpNetwork> routes{lan}, home_networks;
    if (request.mode == mesh_vpn::config::HomeConnectionMode::HomeInternet) {
      routes = {*common::ip_network::parse_network("0.0.0.0/0"), *common::ip_network::parse_network("::/0")};
      home_networks = {lan};
    } else if (dns == HomeDnsPolicy::StrictHome) {
      routes.push_back(common::ip_network::IpNetwork{resolvers[0], 32});
      routes.push_back(common::ip_network::IpNetwork{resolvers[1], 128});
    }
    std::vector<common::ip_network::IpAddress> virtual_dns;
    if (dns != HomeDnsPolicy::CurrentNetwork) virtual_dns.assign(resolvers.begin(), resolvers.end());
    return mesh_vpn::HomeAdmissionAccepted{
        .attempt_id = request.attempt_id,
        .session_id = session(),
        .policy_generation = 1,
        .mode = request.mode,
        .dns_policy = dns,
        .routes = std::move(routes),
        .home_networks = std::move(home_networks),
        .virtual_dns = std::move(virtual_dns),
        .tunnel_ipv4 = {10, 77, 0, 2},
        .tunnel_ipv6 = {0xfd, 0x77, 0xa7, 0xc1, 0x5e, 0x3b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
        .home_internet = mesh_vpn::HomeInternetStatus::Available};
  }
  static mesh_vpn::HomeAdmissionRejection refusal(const mesh_vpn::HomeAdmissionRequest& request,
                                                  mesh_vpn::HomeRefusalReason reason, std::string message) {
    return mesh_vpn::HomeAdmissionRejection{.attempt_id = request.attempt_id, .reason = reason, .message = std::move(message)};
  }
  static Script accept_all() {
    return [](const mesh_vpn::HomeAdmissionRequest& r, std::size_t) -> Answer { return acceptance(r); };
  }
  static Script silent() {
    return [](const mesh_vpn::HomeAdmissionRequest&, std::size_t) -> Answer { return Silent{}; };
  }
  // Admits, and never acknowledges a renewal.
  static Script no_acks() {
    return [](const mesh_vpn::HomeAdmissionRequest& r, std::size_t) -> Answer {
      if (r.operation == mesh_vpn::HomeOperation::Renew) return Silent{};
      return acceptance(r);
    };
  }

  void set_script(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }

  // The requests opened so far, in order, once `count` arrived or `limit` passed.
  std::vector<mesh_vpn::HomeAdmissionRequest> requests(std::size_t count,
                                                       std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
    return requests_;
  }
  // What the host could not open, answer or send, in order.
  std::vector<std::string> troubles() const {
    std::lock_guard lock(mutex_);
    auto all = troubles_;
    for (auto& refused : device_.refusals()) all.push_back(refused);
    return all;
  }

 private:
  void trouble(std::string why) {
    std::lock_guard lock(mutex_);
    troubles_.push_back(std::move(why));
  }
  void serve() {
    std::size_t taken = 0;
    std::size_t connections = side_.sessions();
    while (!stop_.load()) {
      // The relay announces an attachment only to the connections it serves at the time: each
      // connection of the client's (a readmitted client starts a new one) is told of the host.
      if (const std::size_t now = side_.sessions(); now > connections) {
        connections = now;
        device_.attach(road_);
      }
      auto received = device_.received(taken + 1, std::chrono::milliseconds(100));
      for (; taken < received.size(); ++taken) answer(received[taken], taken);
    }
  }
  void answer(const Bytes& payload, std::size_t received_index) {
    auto decoded = mesh_vpn::wire::control::decode_home_control(payload);
    if (!decoded) return trouble("not a Home control message: " + decoded.error().text());
    auto* request = std::get_if<mesh_vpn::HomeAdmissionRequest>(&*decoded);
    if (!request) return trouble("not a Home request");
    std::size_t index = 0;
    Script script;
    {
      std::lock_guard lock(mutex_);
      index = requests_.size();
      requests_.push_back(*request);
      script = script_;
    }
    arrived_.notify_all();
    Answer answer = script(*request, index);
    common::Result<Bytes, mesh_vpn::VpnError> frame = std::unexpected(mesh_vpn::VpnError::state("silent"));
    if (auto* accepted = std::get_if<mesh_vpn::HomeAdmissionAccepted>(&answer)) {
      frame = mesh_vpn::wire::control::encode_home_accepted(*accepted);
    } else if (auto* refused = std::get_if<mesh_vpn::HomeAdmissionRejection>(&answer)) {
      frame = mesh_vpn::wire::control::encode_home_rejected(*refused);
    } else {
      return;
    }
    if (!frame) return trouble("answer not encoded: " + frame.error().text());
    // The host answers over a session of its own with the client. A request over a client session
    // it has not seen comes from a client that started again (a readmitted client sets up a new
    // peer session and no longer knows the host's old one): the host sets up its own anew.
    const auto asked_over = device_.opened_over(received_index);
    if (!device_.session_key() || asked_over != asked_over_) {
      if (!device_.establish_anew_over(road_, client_)) return trouble("no session with the client");
      asked_over_ = asked_over;
    }
    device_.send(side_, client_, std::move(*frame));
  }

  RelayHandshake& side_;
  RelayRoad& road_;
  std::string client_;
  TestDevice device_;
  // The client session of the request the host last set up its own session for (host thread only).
  std::optional<TestDevice::SessionKey> asked_over_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<mesh_vpn::HomeAdmissionRequest> requests_;
  std::vector<std::string> troubles_;
  Script script_ = accept_all();
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

}  // namespace support
