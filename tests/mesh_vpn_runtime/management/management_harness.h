// A running management request task for tests: real signed frames go in through the lane, the
// answers come out of an injected mesh send, and the task's log events are captured.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/log.h"
#include "common/result.h"
#include "common/rt/runtime.h"
#include "mesh_vpn/management/host.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/schema/management_fixtures.h"
#include "support/temp_dir.h"

namespace management_harness {

using namespace management_fixtures;
namespace mgmt = mesh_vpn::management;
using namespace std::chrono_literals;

struct Sent {
  std::string peer;
  Bytes frame;
};

// An administrator: a signing key for manifests and a transport key for commands.
struct Admin {
  Key signing = key();
  Key transport = key();
  relay_lib::management::Administrator entry() const { return {.signing = id(signing), .transport = id(transport)}; }
  std::string text() const { return asym::encode_identity(transport->identity()); }
};

class Harness {
 public:
  Key host = key();
  Admin admin;
  support::TempDir dir;
  std::unique_ptr<common::rt::Runtime> runtime;
  common::rt::CancellationToken token;
  std::shared_ptr<common::log::CaptureSink> logs = std::make_shared<common::log::CaptureSink>();
  // What the injected send does: nothing (success) by default.
  std::function<boost::asio::awaitable<common::Result<void, mesh_vpn::VpnError>>()> send_behaviour;

  Harness() {
    auto created = common::rt::Runtime::create({.name = "mgmt-test", .worker_threads = 2, .blocking_threads = 2});
    EXPECT_TRUE(created);
    runtime = std::move(*created);
    common::log::install(*common::log::Filter::parse("warn"), {logs});
  }
  ~Harness() {
    token.cancel();
    if (ended_.valid()) (void)ended_.wait_for(20s);
    runtime->shutdown(5s);
    common::log::install(*common::log::Filter::parse("warn"), {});
  }

  mgmt::Context context() {
    mgmt::Context c;
    c.host_key = host;
    c.administrators = {admin.entry()};
    c.staging_directory = dir.path();
    c.runtime = runtime.get();
    c.send = [this](std::string peer, Bytes frame) -> boost::asio::awaitable<common::Result<void, mesh_vpn::VpnError>> {
      if (send_behaviour) {
        auto r = co_await send_behaviour();
        if (!r) co_return r;
      }
      {
        std::lock_guard lock(mutex_);
        sent_.push_back({std::move(peer), std::move(frame)});
      }
      cv_.notify_all();
      co_return common::Result<void, mesh_vpn::VpnError>{};
    };
    return c;
  }

  void start(mgmt::Context c) {
    auto [tx, rx] = common::rt::bounded_channel<mgmt::IncomingMessage>(16);
    lane_.emplace(std::move(tx));
    auto promise = std::make_shared<std::promise<common::Result<void, mesh_vpn::VpnError>>>();
    ended_ = promise->get_future();
    boost::asio::co_spawn(runtime->executor(), mgmt::host::run(std::move(c), std::move(rx), token),
                          [promise](std::exception_ptr e, common::Result<void, mesh_vpn::VpnError> r) {
                            if (e) r = std::unexpected(mesh_vpn::VpnError::state("task threw"));
                            promise->set_value(std::move(r));
                          });
  }
  void start() { start(context()); }

  void deliver(const Bytes& frame, const std::string& sender) {
    ASSERT_TRUE(lane_->try_send({frame, sender}));
  }
  void deliver(const rs::SignedManagementRecord& request) { deliver(request.frame, admin.text()); }
  void close_lane() { lane_.reset(); }

  // The next answer sent, within the time.
  std::optional<Sent> next_sent(std::chrono::milliseconds within = 20s) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, within, [&] { return taken_ < sent_.size(); })) return std::nullopt;
    return sent_[taken_++];
  }
  // The answer to a request, decoded and checked to come from the host to the sender.
  rs::SignedManagementRecord answer_to(const rs::SignedManagementRecord& request) {
    deliver(request);
    auto sent = next_sent();
    EXPECT_TRUE(sent);
    if (!sent) return {};
    EXPECT_EQ(sent->peer, admin.text());
    auto decoded = rs::vpn_management::decode_signed(sent->frame);
    EXPECT_TRUE(decoded) << decoded.error().text();
    if (!decoded) return {};
    EXPECT_EQ(decoded->signer_identity, id(host));
    EXPECT_EQ(decoded->message.request_id, request.message.request_id);
    EXPECT_EQ(decoded->message.request_sequence, request.message.request_sequence);
    return *decoded;
  }
  // No answer is sent for what was delivered, and the rejection is logged with this error.
  void expect_rejected_silently(std::string_view error) {
    EXPECT_TRUE(wait_for_log("management request rejected", error)) << error << "; logged: " << logged();
    EXPECT_FALSE(next_sent(100ms));
  }
  std::string logged() const {
    std::string out;
    for (const auto& r : logs->records()) {
      const auto* e = r.field("error");
      out += r.message + " (" + (e ? *e : "") + "); ";
    }
    return out;
  }
  bool wait_for_log(std::string_view message, std::string_view error, std::chrono::milliseconds within = 20s) {
    auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& r : logs->records()) {
        const auto* e = r.field("error");
        if (r.message == message && e && *e == error && r.target == mgmt::kTarget) {
          logs->clear();
          return true;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  common::Result<void, mesh_vpn::VpnError> ended(std::chrono::milliseconds within = 20s) {
    EXPECT_EQ(ended_.wait_for(within), std::future_status::ready);
    return ended_.get();
  }

  // An administrator's command, signed by its transport key unless another signer is given.
  rs::SignedManagementRecord request(rs::ManagementPayload payload, std::uint64_t sequence, std::optional<rs::Bytes32> nonce,
                                     rs::Bytes32 request_id = b32(0x40), const Key& signer = nullptr) {
    auto record = command(id(host), id(admin.transport), std::move(payload));
    record.request_sequence = sequence;
    record.boot_nonce = nonce;
    record.request_id = request_id;
    auto body = rs::ManagementMessage::encode(record);
    EXPECT_TRUE(body);
    auto signed_record = rs::SignedManagementMessage::encode(
        *body, id(signer ? signer : admin.transport),
        asym::sign(signer ? *signer : *admin.transport, common::Blake3::hash(*body)));
    if (!signed_record) {
      // The codec refuses it (another signer): hand back the raw frame.
      rs::SignedManagementRecord raw;
      raw.frame = frame(*body, signer ? *signer : *admin.transport);
      raw.message = record;
      return raw;
    }
    return *signed_record;
  }
  // Opens a session and returns its boot nonce.
  rs::Bytes32 open_session(rs::Bytes32 request_id = b32(0x41)) {
    auto answer = answer_to(request(rs::InfoRequest{}, 0, std::nullopt, request_id));
    EXPECT_TRUE(answer.message.boot_nonce);
    return answer.message.boot_nonce.value_or(rs::Bytes32{});
  }
  // A release manifest signed by `signer`, for this host and the admin's transport.
  Bytes signed_manifest(const rs::ArtifactManifest& m, const rs::Bytes32& nonce, const Key& signer = nullptr) {
    auto record = manifest_record(id(host), id(admin.transport), m);
    record.boot_nonce = nonce;
    auto signed_record = rs::SignedManagementMessage::sign(record, signer ? *signer : *admin.signing);
    EXPECT_TRUE(signed_record);
    return signed_record ? signed_record->frame : Bytes{};
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Sent> sent_;
  std::size_t taken_ = 0;
  std::optional<common::rt::BoundedSender<mgmt::IncomingMessage>> lane_;
  std::future<common::Result<void, mesh_vpn::VpnError>> ended_;
};

inline rs::ManagementRejection rejection_of(const rs::SignedManagementRecord& answer) {
  const auto* reject = std::get_if<rs::Reject>(&answer.message.payload);
  EXPECT_TRUE(reject) << "answer is no Reject (payload " << answer.message.payload.index() << ")";
  return reject ? reject->rejection : rs::ManagementRejection::None;
}

}  // namespace management_harness
