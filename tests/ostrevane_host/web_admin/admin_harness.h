// The administration as the daemon runs it, for tests: a host directory with its configuration
// and identity (`HostFiles`), and the supervisor on a runtime thread of its own serving a free
// loopback port (`Running`), optionally with a controller, admin.toml settings and a lister.
//
//   HostFiles files;
//   Running admin(files);                      // or Running(files, options, {.controller = c})
//   ASSERT_TRUE(admin.wait_ready());
//   auto answer = admin_client::parse(admin_client::exchange(admin.port(), request("GET", "/")));
#pragma once

#include <sys/socket.h>

#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "mesh_vpn/controller/controller.h"
#include "ostrevane_host/loopback_http.h"
#include "ostrevane_host/setup.h"
#include "ostrevane_host/web_admin/supervisor.h"
#include "support/fake_lister.h"
#include "support/temp_dir.h"

namespace ostrevane_host::web_admin::supervisor {

// A host directory with its configuration and identity, and an administration directory.
class HostFiles {
 public:
  HostFiles() {
    auto loaded = ostrevane_host::setup::load_or_create_configuration({dir_.path() / "ostrevane-host.toml", {}, std::nullopt, true,
                                                       std::nullopt},
                                                      lister_);
    EXPECT_TRUE(loaded) << loaded.error().full_text();
    if (loaded) {
      config_ = std::move(loaded->config);
      signing_key_ = std::move(loaded->signing_key);
    }
    std::filesystem::create_directories(admin());
  }
  std::filesystem::path admin() const { return dir_.path() / "administration"; }
  const mesh_vpn::config::AppConfig& config() const { return config_; }
  // For a test that starts the administration with another configuration.
  mesh_vpn::config::AppConfig& config() { return config_; }
  const mesh_vpn::storage::identity::SigningKey& signing_key() const { return signing_key_; }
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  support::TempDir dir_;
  support::FakeLister lister_ = support::home_lister();
  mesh_vpn::config::AppConfig config_;
  mesh_vpn::storage::identity::SigningKey signing_key_;
};

// What the supervisor is started with besides its options.
struct RunningInputs {
  std::shared_ptr<mesh_vpn::controller::VpnController> controller;
  admin_storage::Configuration settings;  // as read from admin.toml
  std::shared_ptr<platform::network_interfaces::InterfaceLister> lister;
  std::shared_ptr<StatusChangeNotifier> notifier = std::make_shared<StatusChangeNotifier>();
};

// The supervisor on a runtime thread of its own, serving a listener on a free loopback port.
class Running {
 public:
  explicit Running(const HostFiles& files, SupervisorOptions options = fast(), RunningInputs inputs = {})
      : notifier_(inputs.notifier) {
    auto listener = ostrevane_host_test::listen_on(port_);
    // A small send buffer, inherited by every connection, so that an answer to a client that does
    // not read stays unwritten instead of vanishing into the kernel.
    int send_buffer = 4096;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    host_start::AdministrationStart start{files.admin(),       dns_settings::load(files.root()),
                                          files.admin(),       std::move(inputs.settings),
                                          {},                  std::move(listener),
                                          true,                std::move(inputs.lister)};
    auto reply = common::rt::oneshot::channel<Started>();
    started_.emplace(std::move(reply.second));
    boost::asio::co_spawn(runtime_,
                          admin_supervisor(files.config(), std::move(start), std::move(inputs.controller), notifier_,
                                           handle_, std::move(reply.first), std::move(options)),
                          [this](std::exception_ptr thrown, Outcome outcome) {
                            ended_at_ = std::chrono::steady_clock::now();
                            result_.set_value(thrown ? Outcome(std::unexpected(common::Error("threw")))
                                                     : std::move(outcome));
                            runtime_.stop();
                          });
    boost::asio::co_spawn(runtime_, watch_ready(), boost::asio::detached);
    thread_ = std::thread([this] { runtime_.run(); });
  }
  ~Running() {
    stop();
    thread_.join();
  }
  // The durations of the tests: short head, request and write bounds.
  static SupervisorOptions fast() {
    using namespace std::chrono_literals;
    SupervisorOptions o;
    o.timings = {.head = 400ms, .request = 1200ms, .write = 1200ms, .handler = std::nullopt};
    return o;
  }
  std::uint16_t port() const { return port_; }
  bool wait_ready() {
    return ready_future_.wait_for(std::chrono::seconds(10)) == std::future_status::ready && ready_future_.get();
  }
  void stop() {
    boost::asio::post(runtime_, [handle = handle_] { handle->raise_shutdown(); });
  }
  // The supervisor's result, once it ended (within `limit`).
  std::optional<Outcome> result(std::chrono::seconds limit = std::chrono::seconds(15)) {
    if (result_future_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return result_future_.get();
  }
  std::chrono::steady_clock::time_point ended_at() const { return ended_at_; }
  const std::shared_ptr<StatusChangeNotifier>& notifier() const { return notifier_; }

 private:
  boost::asio::awaitable<void> watch_ready() {
    auto r = co_await started_->receive();
    ready_.set_value(r.has_value());
  }
  std::uint16_t port_ = 0;
  std::shared_ptr<AdministrationHandle> handle_ = std::make_shared<AdministrationHandle>();
  std::shared_ptr<StatusChangeNotifier> notifier_;
  std::optional<common::rt::oneshot::Receiver<Started>> started_;
  std::promise<bool> ready_;
  std::future<bool> ready_future_ = ready_.get_future();
  std::promise<Outcome> result_;
  std::future<Outcome> result_future_ = result_.get_future();
  std::chrono::steady_clock::time_point ended_at_;
  boost::asio::io_context runtime_{1};
  std::thread thread_;
};

}  // namespace ostrevane_host::web_admin::supervisor
