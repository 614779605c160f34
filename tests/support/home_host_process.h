// The real executable (`ostrevane-host run`, a test build) as a linked Home host on its home
// network, with a paired device that reaches it over the test relay. The home network is a
// `HomeLan`; the relay, the product website's stand-in and the host all live in its host
// namespace (this thread stays there while the value lives). The host's configuration saves the
// home network 192.168.77.0/24 on home0 (02:11:22:33:44:55) and pairs `phone` and `tablet`; the
// website's answer to the host's report confirms both for the next hour.
//
//   support::HomeHostProcess run(true);                 // on its saved home network
//   if (run.skip) GTEST_SKIP() << *run.skip;
//   ASSERT_EQ(run.start(), "");                         // joined the relay, took the policy
//   auto answer = run.admit();                          // the phone's Home admission answer
//   run.phone.send(*run.side, run.host_identity, batch);
//
// An unlinked host instead has a PairingWebsite (`pairing_website`) for the account link:
//
//   support::HomeHostProcess run(true, support::PairingScript{.pending_answers = 3});
//   run.pairing_website->set_challenge(support::PairingWebsite::challenge_for(run.host_identity, expires_at));
//
// Every wait is bounded; the host is killed when the value goes.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "mesh_vpn/wire/control.h"
#include "support/child_process.h"
#include "support/home_lan.h"
#include "support/temp_dir.h"
#include "support/test_device.h"
#include "support/test_relay.h"
#include "support/test_relay_handshake.h"
#include "support/test_relay_road.h"
#include "support/test_relay_setup.h"
#include "support/device_pairing_window.h"
#include "support/pairing_website.h"
#include "support/website_server.h"

namespace support {

// A user's environment of its own below `dir` (home, XDG directories, LOCALAPPDATA) plus `extra`.
std::vector<std::string> user_environment(const std::filesystem::path& dir, std::vector<std::string> extra = {});

// One UDP datagram from the device's tunnel address 10.77.0.2:`from_port` to `to`:`port`, as the
// device's stack would send it (IPv4 header checksum set, no UDP checksum).
std::vector<std::uint8_t> device_udp_packet(std::array<std::uint8_t, 4> to, std::uint16_t port, std::string_view payload,
                                            std::uint16_t from_port = 40000);

class HomeHostProcess {
  struct Unlinked {
    PairingScript script;
  };
  HomeHostProcess(bool on_home_network, bool late_resolver, std::size_t others_count, std::optional<Unlinked> unlinked);

 public:
  // `on_home_network`: home0 is given the saved hardware address and shown to the host as a
  // physical Ethernet link (a stand-in /sys/class/net), and the home resolver (dnsmasq, answering
  // example.com) runs unless `late_resolver`, when start_resolver() starts it; otherwise the host
  // sees only a veth.
  // `others` further devices are paired and confirmed beside the phone and the tablet, named
  // "Device 3", "Device 4", ...
  explicit HomeHostProcess(bool on_home_network, bool late_resolver = false, std::size_t others = 0);
  // An unlinked host (no account link in its configuration, no account binding) whose website
  // is `pairing_website`, scripted by `account_link` (its challenge set afterwards, when the
  // host identity is known); the devices are paired all the same.
  HomeHostProcess(bool on_home_network, PairingScript account_link);
  HomeHostProcess(const HomeHostProcess&) = delete;
  HomeHostProcess& operator=(const HomeHostProcess&) = delete;
  ~HomeHostProcess();

  // Why the run cannot be made here (not root, no namespaces, a service missing); none when made.
  std::optional<std::string> skip;

  // Starts the host; returns once it logged its relay identity and took the website's policy.
  // Empty on success, else what failed with the host's log.
  std::string start();
  // Starts the host; returns once its administration is ready (its VPN run may still wait).
  std::string launch();
  // The home resolver on 192.168.77.53, answering example.com.
  bool start_resolver();
  // Attaches the phone (or `device`) to the relay, sets its session up with the host over the relay
  // and sends a Home admission request; the host's decoded answer, or what failed.
  common::Result<mesh_vpn::HomeControlMessage, std::string> admit();
  common::Result<mesh_vpn::HomeControlMessage, std::string> admit(TestDevice& device);
  // As admit, with `request` (its attempt drawn anew) in place of the plain one, over a peer
  // session set up anew when `fresh_session`; the answer is the first Home control message the
  // host sends back, whatever else it sends before.
  common::Result<mesh_vpn::HomeControlMessage, std::string> admit(TestDevice& device,
                                                                  mesh_vpn::HomeAdmissionRequest request,
                                                                  bool fresh_session = false);

  // Before start(): pairs `identity` (a Home client of its own, say) as `name`, confirmed in the
  // registry and by the website as the paired devices are. False when the registry cannot be written.
  bool pair(const std::string& identity, const std::string& name);

  std::filesystem::path config_path() const { return dir.path() / "ostrevane-host.toml"; }
  std::filesystem::path log_path() const { return dir.path() / "logs" / "ostrevane-host.log"; }
  std::string log() const;
  bool logged(std::string_view line) const { return log().find(line) != std::string::npos; }

  // In the order they are made (and torn down in reverse): the host goes first, the home network last.
  std::unique_ptr<HomeLan> lan;
  std::optional<InNamespace> host_side;
  TempDir dir;
  RelayKey relay_key;
  std::shared_ptr<RelayHandshake> side;
  std::shared_ptr<RelaySetupSide> setup;
  std::unique_ptr<TestRelay> relay;
  TestDevice phone;  // the devices outlive the road they are attached to
  TestDevice tablet;
  std::vector<std::unique_ptr<TestDevice>> others;
  std::unique_ptr<RelayRoad> road;
  std::unique_ptr<WebsiteServer> website;          // a linked host's website
  // The devices a linked host's website confirms in its answer to a report (the paired ones,
  // unless changed), and a look at each report before it is answered (on the website's thread,
  // without the mutex held: it may change `confirmed` for this answer).
  struct ReportAnswers {
    std::mutex mutex;
    std::vector<std::string> confirmed;
    std::function<void(const WebsiteRequest&)> on_report;
  };
  std::shared_ptr<ReportAnswers> reports = std::make_shared<ReportAnswers>();
  // How a linked host's website answers a device-pairing window (the request's proposed expiry
  // and no relay pending, unless changed).
  std::shared_ptr<std::atomic<Window>> window = std::make_shared<std::atomic<Window>>(Window::Proposed);
  std::unique_ptr<PairingWebsite> pairing_website;  // an unlinked host's
  std::string host_identity;
  // The host's environment: steered to the test relay, website and home link.
  std::vector<std::string> environment;
  std::optional<ChildProcess> host;
};

}  // namespace support
