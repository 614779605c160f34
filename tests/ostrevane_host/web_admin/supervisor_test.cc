#include "ostrevane_host/web_admin/supervisor.h"

#include <sys/socket.h>

#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "common/result.h"
#include "ostrevane_host/loopback_http.h"
#include "support/temp_dir.h"

namespace ostrevane_host::web_admin::supervisor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The supervisor on a runtime thread of its own, serving a listener on a free loopback port.
class Running {
 public:
  explicit Running(SupervisorOptions options) {
    auto listener = ostrevane_host_test::listen_on(port_);
    host_start::AdministrationStart start{dir_.path(), dns_settings::load(dir_.path()), dir_.path(), {}, {},
                                          std::move(listener), true};
    auto reply = common::rt::oneshot::channel<Started>();
    started_.emplace(std::move(reply.second));  // kept, so that the reply can be delivered
    asio::co_spawn(runtime_,
                   admin_supervisor({}, std::move(start), nullptr, std::make_shared<StatusChangeNotifier>(), handle_,
                                    std::move(reply.first), options),
                   [this](std::exception_ptr, common::Result<void, common::Error>) { runtime_.stop(); });
    thread_ = std::thread([this] { runtime_.run(); });
  }
  ~Running() {
    asio::post(runtime_, [handle = handle_] { handle->raise_shutdown(); });
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  support::TempDir dir_;
  std::uint16_t port_ = 0;
  std::shared_ptr<AdministrationHandle> handle_ = std::make_shared<AdministrationHandle>();
  std::optional<common::rt::oneshot::Receiver<Started>> started_;
  asio::io_context runtime_{1};
  std::thread thread_;
};

common::UniqueFd connect_idle(std::uint16_t port) {
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto address = ostrevane_host_test::loopback(port);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

TEST(AdministrationServer, IdleClientsAtTheConnectionLimitKeepOthersWaitingUntilOneGoes) {
  Running server({.max_connections = 3});
  ASSERT_EQ(ostrevane_host_test::http_get(server.port()).status, 200);  // served, then closed
  std::vector<common::UniqueFd> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(connect_idle(server.port()));
  // Give the server time to take the three; a fourth client is then not served.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ostrevane_host_test::http_get(server.port(), "/", "GET", 300ms).status, 0);

  auto waiting = std::async(std::launch::async, [&] { return ostrevane_host_test::http_get(server.port()); });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  idle.pop_back();  // one idle client goes
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get().status, 200);
}

}  // namespace
}  // namespace ostrevane_host::web_admin::supervisor
