// A packet device that takes Home sessions and carries nothing of them: it counts each
// retirement. The emitting one also hands the host loop the replies a test gives it, each with
// the authorization it was produced under, from any thread.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/rt/notify.h"
#include "common/rt/select.h"
#include "mesh_vpn/service/packet_path.h"
#include "mesh_vpn/service/sender/sender.h"

namespace mesh_vpn::service::test_devices {

struct HomeSessionsDevice {
  std::atomic<int> retired{0};

  std::optional<admission::home_authorization::HomeAuthorization> home_binding() const { return std::nullopt; }
  boost::asio::awaitable<common::Result<bool, VpnError>> forward_home_packet(
      const ValidatedHomePacket&, const admission::home_authorization::HomeAuthorization&) {
    co_return true;
  }
  boost::asio::awaitable<common::Result<bool, VpnError>> write_packet(std::span<const std::uint8_t>) { co_return true; }
  boost::asio::awaitable<common::Result<void, VpnError>> retire_home(const admission::LeaseHandle&) {
    ++retired;
    co_return common::Result<void, VpnError>{};
  }
};

struct EmittingSessionsDevice final : HomeSessionsDevice, sender::OutboundPacketReader {
  boost::asio::awaitable<sender::ReadOutcome> read_device(const common::rt::CancellationToken& cancel,
                                                          std::span<std::uint8_t>) override {
    for (;;) {
      auto waiter = more.waiter();
      {
        std::lock_guard lock(mutex);
        if (!replies.empty()) {
          sender::DevicePacket next = std::move(replies.front());
          replies.pop_front();
          co_return next;
        }
      }
      if (cancel.is_cancelled()) co_return sender::ReadCancelled{};
      auto cancelled = cancel.cancelled();
      auto woken = waiter.wait();
      co_await common::rt::select_random(std::move(cancelled), std::move(woken));
    }
  }
  void emit(std::vector<std::uint8_t> packet, std::shared_ptr<admission::home_authorization::HomeAuthorizationInner> under) {
    sender::DevicePacket p;
    p.form = sender::DevicePacket::Form::Owned;
    p.owned = std::move(packet);
    p.context = std::move(under);
    {
      std::lock_guard lock(mutex);
      replies.push_back(std::move(p));
    }
    more.notify_waiters();
  }

 private:
  std::mutex mutex;
  std::deque<sender::DevicePacket> replies;
  common::rt::Notify more;
};

}  // namespace mesh_vpn::service::test_devices
