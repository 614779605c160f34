// The client of the VPN helper service: one link over the service's checked socket, a task that
// is its only reader and writer, requests answered one at a time and in order, the watch on the
// service ending the Home connection, and the relay addresses that must stay outside the tunnel.
//
//   auto client = co_await HelperClient::connect(std::string(native_home::kHelperPipe), {});
//   auto prepared = co_await client->exchange(request::Prepare{});     // answer::Prepared, or an error
//   VpnError why = co_await client->ended();                          // once the service ends it
//   co_await HelperClient::request(std::move(*client));               // Release, then the link goes
//
// Answers are matched to requests by order alone, so a request is written only once the one
// before it has its answer (or the link ended): one that waited past its 90 s deadline keeps the
// next one queued until its late answer has come and gone. A frame from the service while no
// request waits ends the Home connection (`ended`), though the link stays open. Dropping the
// client ends the link at once; requests still queued or sent later (by a relay hook that
// outlived it) fail with `ended_error`.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/result.h"
#include "common/rt/clock.h"
#include "common/rt/semaphore.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/home_helper/home_helper.h"

namespace mesh_vpn::home_helper::client {

inline constexpr std::string_view kLogTarget = "mesh_vpn::home_helper::client";
inline constexpr std::chrono::seconds kConnectDeadline{5};
inline constexpr std::chrono::seconds kAnswerDeadline{90};
inline constexpr std::size_t kRequestQueue = 4;

// The answer kind a request expects: Prepare -> Prepared, Activate -> Activated, AddRelays and
// Release -> Acknowledged, Status -> StatusReport.
bool expected_for(const HelperRequest& request, const HelperAnswer& answer);

// The error for an answer that is not the expected one: a `Failed` answer gives its report's
// error (protocol::failure_error); any other is `Protocol` "The Ostrevane VPN service sent an
// unexpected answer".
VpnError expect_answer(const HelperAnswer& answer);

// The relay addresses already given to the service or kept for its `Activate`, and whether the
// Home connection is active (new addresses then go to the service at once).
struct RelayExclusionState {
  std::set<common::ip_network::IpAddress> relays;
  bool active = false;
};

struct ConnectOptions {
  uid_t helper_uid = 0;  // who the service runs as
  std::shared_ptr<common::rt::Clock> clock = nullptr;  // the deadlines' clock; none: the steady clock
};

class HelperClient {
 public:
  struct Shared;

  // One attempt within 5 s: `NativeHome` HelperUnavailable when the socket cannot be reached (WARN
  // "Ostrevane VPN service is unavailable" for a failure, none when the 5 s ran out), `Security`
  // "The Ostrevane VPN service pipe is not owned by the system service" when its socket, directory
  // or peer is not the service's.
  static boost::asio::awaitable<common::Result<HelperClient, VpnError>> connect(std::string pipe_name,
                                                                               ConnectOptions options = {});

  HelperClient(HelperClient&&) noexcept;
  HelperClient& operator=(HelperClient&&) noexcept;
  ~HelperClient();

  // The request's expected answer; its encoding error (nothing sent); `State` "The Ostrevane VPN
  // service did not answer in time" 90 s after it was queued; `Protocol` "malformed Ostrevane VPN
  // service message"; expect_answer's error for another answer; ended_error once the link is gone.
  boost::asio::awaitable<common::Result<HelperAnswer, VpnError>> exchange(HelperRequest request) const;
  // Release, answered Acknowledged; the client is gone afterwards, whatever the outcome.
  static boost::asio::awaitable<common::Result<void, VpnError>> request(HelperClient client);
  // Completes once the service has ended the Home connection (a `Failed` report or another frame
  // while no request waits, or the link's end), with protocol::end_reason of its report.
  boost::asio::awaitable<VpnError> ended() const;
  // The error of a request whose link is gone: the stored report's, else `State` "The Ostrevane
  // VPN service ended the Home connection".
  VpnError ended_error() const;

  // The relay hook: the IP addresses of `relays` that are not loopback and not yet known join the
  // state; once active they are sent at once (AddRelays, ascending), and kept only when
  // acknowledged. Calls run one after another.
  boost::asio::awaitable<common::Result<void, VpnError>> exclude_relays(std::vector<boost::asio::ip::udp::endpoint> relays) const;
  // The same call as an object of its own, for the mesh engine: it holds its own request sender
  // and the relay state, but not the link, which still ends with the client.
  using RelayHook =
      std::function<boost::asio::awaitable<common::Result<void, VpnError>>(std::vector<boost::asio::ip::udp::endpoint>)>;
  RelayHook relay_hook() const;

  // The relay state under its lock, for the session's Activate exchange: held until dropped.
  class RelayLock {
   public:
    RelayExclusionState& state() { return *state_; }
   private:
    friend class HelperClient;
    RelayLock(common::rt::Semaphore::Permit permit, std::shared_ptr<Shared> shared);
    common::rt::Semaphore::Permit permit_;
    std::shared_ptr<Shared> shared_;
    RelayExclusionState* state_;
  };
  boost::asio::awaitable<RelayLock> lock_relays() const;

  const std::string& pipe_name() const { return pipe_name_; }

 private:
  struct Handle;  // the request sender, the shared state and the task's token; ends the task when dropped
  HelperClient(std::string pipe_name, std::unique_ptr<Handle> handle);

  std::string pipe_name_;
  std::unique_ptr<Handle> handle_;
};

}  // namespace mesh_vpn::home_helper::client
