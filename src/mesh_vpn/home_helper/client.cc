#include "mesh_vpn/home_helper/client.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/io_error.h"
#include "common/log.h"
#include "common/rt/channel.h"
#include "common/rt/deadline.h"
#include "common/rt/oneshot.h"
#include "common/rt/select.h"
#include "common/rt/watch.h"
#include "mesh_vpn/home_helper/protocol.h"
#include "mesh_vpn/home_helper/windows.h"

namespace mesh_vpn::home_helper::client {

namespace asio = boost::asio;
namespace rt = common::rt;
namespace arm = common::rt::arm;
using Frame = std::vector<std::uint8_t>;
using Reply = common::Result<Frame, VpnError>;
using Socket = asio::local::stream_protocol::socket;

bool expected_for(const HelperRequest& request, const HelperAnswer& answer) {
  return std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, request::Prepare>) return std::holds_alternative<answer::Prepared>(answer);
        if constexpr (std::is_same_v<R, request::Activate>) return std::holds_alternative<answer::Activated>(answer);
        if constexpr (std::is_same_v<R, request::AddRelays> || std::is_same_v<R, request::Release>)
          return std::holds_alternative<answer::Acknowledged>(answer);
        if constexpr (std::is_same_v<R, request::Status>) return std::holds_alternative<answer::StatusReport>(answer);
      },
      request);
}

VpnError expect_answer(const HelperAnswer& answer) {
  if (const auto* failed = std::get_if<answer::Failed>(&answer)) return protocol::failure_error(failed->report);
  return VpnError::protocol("The Ostrevane VPN service sent an unexpected answer");
}

namespace {

constexpr std::string_view kEndedText = "The Ostrevane VPN service ended the Home connection";

protocol::FailureReport ended_report() { return protocol::failure_report(10, kEndedText); }

// A request as the connection task takes it: its frame, and where its answer goes.
struct Pending {
  Frame frame;
  rt::oneshot::Sender<Reply> reply;
};

// The end watch: the report that ended the Home connection, and whether its writer (the
// connection task) is gone.
struct EndState {
  std::optional<protocol::FailureReport> report;
  bool writer_gone = false;
};

}  // namespace

struct HelperClient::Shared {
  explicit Shared(std::shared_ptr<rt::Clock> c) : clock(std::move(c)) {}
  std::shared_ptr<rt::Clock> clock;
  rt::Watch<EndState> end{EndState{}};  // written by the connection task alone
  rt::Semaphore relay_lock{1};
  RelayExclusionState relays;  // guarded by relay_lock
};

struct HelperClient::Handle {
  rt::BoundedSender<Pending> requests;
  std::shared_ptr<Shared> shared;
  rt::CancellationToken task;
  Handle(rt::BoundedSender<Pending> r, std::shared_ptr<Shared> s, rt::CancellationToken t)
      : requests(std::move(r)), shared(std::move(s)), task(std::move(t)) {}
  ~Handle() { task.cancel(); }
};

namespace {

using Shared = HelperClient::Shared;

VpnError ended_error_of(const Shared& shared) {
  auto [state, version] = shared.end.snapshot();
  return protocol::failure_error(state.report ? std::move(*state.report) : ended_report());
}

// A frame while no request waits: the service ended the Home connection (the link stays open).
void record_end(Shared& shared, std::span<const std::uint8_t> frame) {
  auto decoded = decode_service_message(frame);
  auto* failed = decoded ? std::get_if<answer::Failed>(&*decoded) : nullptr;
  auto report = failed ? std::move(failed->report)
                       : protocol::failure_report(0, "The Ostrevane VPN service sent an unexpected message");
  shared.end.store(EndState{.report = std::move(report), .writer_gone = false});
}

// On every way out of the connection task, its cancellation included: readers see it gone.
struct WriterGone {
  std::shared_ptr<Shared> shared;
  ~WriterGone() {
    auto state = shared->end.snapshot().first;
    state.writer_gone = true;
    shared->end.store(std::move(state));
  }
};

// The requests still queued when the link ends are dropped with it, their requesters then told
// by their reply's end (the channel's queue would otherwise live on with a sender that is left,
// such as a relay hook's).
struct QueuedDropped {
  rt::Receiver<Pending>& requests;
  ~QueuedDropped() {
    requests.close();
    while (requests.try_receive()) {
    }
  }
};

asio::awaitable<boost::system::error_code> write_whole(Socket& socket, std::span<const std::uint8_t> frame) {
  auto [error, written] =
      co_await asio::async_write(socket, asio::buffer(frame.data(), frame.size()), asio::as_tuple(asio::use_awaitable));
  if (!error && written < frame.size()) error = asio::error::make_error_code(asio::error::eof);
  co_return error;
}

// The only reader and writer of the link. Ends at the link's end (then the end steps below), or
// at once, without them, when the client is dropped.
asio::awaitable<void> run_connection(std::shared_ptr<Shared> shared, Socket socket, rt::Receiver<Pending> requests,
                                     rt::CancellationToken dropped) {
  WriterGone gone{shared};
  QueuedDropped queued{requests};
  auto reader = windows::frame_buffer(windows::kLinkFrameLimit);
  std::optional<rt::oneshot::Sender<Reply>> waiting;  // the reply slot: the request written last
  std::optional<VpnError> failure;
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);
  for (;;) {
    if (dropped.is_cancelled()) co_return;
    const auto next = reader.next();
    if (next == windows::FrameReader::Next::TooLong) {
      failure = VpnError::protocol("Ostrevane VPN service frame exceeds its size limit");
      break;
    }
    if (next == windows::FrameReader::Next::Frame) {
      if (waiting) {
        const auto bytes = reader.frame();
        (void)waiting->send(Reply(Frame(bytes.begin(), bytes.end())));  // a requester that gave up drops it
        waiting.reset();
      } else {
        record_end(*shared, reader.frame());
      }
      reader.consume();
      continue;
    }
    if (waiting) {
      auto first = co_await rt::first_of(rt::Race::Fair, arm::cancelled(dropped),
                                         arm::socket_ready(socket, Socket::wait_read));
      if (first.index() == 0) co_return;
    } else {
      auto first = co_await rt::first_of(rt::Race::Fair, arm::cancelled(dropped), arm::receive(requests),
                                         arm::socket_ready(socket, Socket::wait_read));
      if (first.index() == 0) co_return;
      if (first.index() == 1) {
        auto request = std::move(std::get<1>(first));
        if (!request) break;  // no request sender is left
        auto written = co_await rt::until_cancelled(write_whole(socket, request->frame), dropped);
        if (!written) co_return;
        if (*written) {
          common::log::debug(kLogTarget, "Ostrevane VPN service closed the connection before the request",
                             {{"error", written->message()}});
        }
        // The answer, or the end of the link, settles it either way.
        waiting.emplace(std::move(request->reply));
        continue;
      }
    }
    const auto space = reader.space();
    boost::system::error_code error;
    const std::size_t n = socket.read_some(asio::buffer(space.data(), space.size()), error);
    if (error == asio::error::would_block || error == asio::error::try_again || error == asio::error::interrupted) continue;
    if (error == asio::error::eof || (!error && n == 0)) {
      if (!reader.empty()) failure = VpnError::protocol("Ostrevane VPN service frame was truncated");
      break;
    }
    if (error) {
      failure = VpnError::io(common::IoError(error.value()));
      break;
    }
    reader.filled(n);
  }
  if (failure) common::log::warn(kLogTarget, "Ostrevane VPN service connection failed", {{"error", failure->text()}});
  if (waiting) (void)waiting->send(Reply(std::unexpected(protocol::failure_error(ended_report()))));
  auto state = shared->end.snapshot().first;
  if (!state.report) shared->end.store(EndState{.report = ended_report(), .writer_gone = false});
  // Then the writer goes (WriterGone), and with the frame the queued requests and the socket.
}

asio::awaitable<common::Result<HelperAnswer, VpnError>> exchange_over(rt::BoundedSender<Pending> requests,
                                                                     std::shared_ptr<Shared> shared,
                                                                     HelperRequest request) {
  auto frame = encode_request(request);
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  auto [reply, answered] = rt::oneshot::channel<Reply>();
  // (Named first: g++ 12 destroys a temporary argument of a co_await twice.)
  Pending pending{.frame = std::move(*frame), .reply = std::move(reply)};
  auto queued = co_await requests.send(std::move(pending));
  if (!queued) co_return std::unexpected(ended_error_of(*shared));
  auto& clock = *shared->clock;
  auto got = co_await rt::with_timer(arm::receive(answered), arm::timer(clock, clock.now() + kAnswerDeadline));
  if (!got) co_return std::unexpected(VpnError::state("The Ostrevane VPN service did not answer in time"));
  if (!*got || !**got) co_return std::unexpected(ended_error_of(*shared));
  auto answer = decode_service_message(***got);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!expected_for(request, *answer)) co_return std::unexpected(expect_answer(*answer));
  co_return std::move(*answer);
}

bool loopback(const common::ip_network::IpAddress& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6().is_loopback();
}

asio::awaitable<common::Result<void, VpnError>> exclude_over(rt::BoundedSender<Pending> requests,
                                                            std::shared_ptr<Shared> shared,
                                                            std::vector<asio::ip::udp::endpoint> relays) {
  auto permit = co_await shared->relay_lock.acquire();
  if (!permit) co_return std::unexpected(ended_error_of(*shared));
  auto& state = shared->relays;
  std::vector<common::ip_network::IpAddress> fresh;
  for (const auto& relay : relays) {
    const auto address = relay.address();
    if (!loopback(address) && !state.relays.contains(address)) fresh.push_back(address);
  }
  // IPv4 before IPv6, each family ascending.
  std::sort(fresh.begin(), fresh.end());
  fresh.erase(std::unique(fresh.begin(), fresh.end()), fresh.end());
  if (fresh.empty()) co_return common::Result<void, VpnError>{};
  if (state.active) {
    HelperRequest update = request::AddRelays{.relays = fresh};
    auto answer = co_await exchange_over(std::move(requests), shared, std::move(update));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
  }
  state.relays.insert(fresh.begin(), fresh.end());
  co_return common::Result<void, VpnError>{};
}

}  // namespace

HelperClient::HelperClient(std::string pipe_name, std::unique_ptr<Handle> handle)
    : pipe_name_(std::move(pipe_name)), handle_(std::move(handle)) {}
HelperClient::HelperClient(HelperClient&&) noexcept = default;
HelperClient& HelperClient::operator=(HelperClient&&) noexcept = default;
HelperClient::~HelperClient() = default;

asio::awaitable<common::Result<HelperClient, VpnError>> HelperClient::connect(std::string pipe_name,
                                                                            ConnectOptions options) {
  auto clock = options.clock ? std::move(options.clock) : rt::Clock::steady();
  auto unavailable = [](const VpnError& error) {
    common::log::warn(kLogTarget, "Ostrevane VPN service is unavailable", {{"error", error.text()}});
    return VpnError::native_home(NativeHomeError::HelperUnavailable);
  };
  windows::PipeOptions pipe{.owner = options.helper_uid, .clock = clock};
  auto opening = windows::connect_pipe(pipe_name, std::move(pipe));
  auto opened = co_await rt::with_timer(std::move(opening), arm::timer(*clock, clock->now() + kConnectDeadline));
  if (!opened) co_return std::unexpected(VpnError::native_home(NativeHomeError::HelperUnavailable));
  if (!*opened) {
    if (opened->error().kind() == VpnError::Kind::Io) co_return std::unexpected(unavailable(opened->error()));
    co_return std::unexpected(std::move(opened->error()));
  }
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  Socket socket(strand);
  boost::system::error_code error;
  const int fd = (*opened)->release();
  socket.assign(asio::local::stream_protocol(), fd, error);
  if (error) {
    platform::unix_stream::Descriptor closing(fd);
    co_return std::unexpected(unavailable(VpnError::io(common::IoError(error.value()))));
  }
  auto [requests, receiver] = rt::bounded_channel<Pending>(kRequestQueue);
  auto shared = std::make_shared<Shared>(std::move(clock));
  rt::CancellationToken task;
  asio::co_spawn(strand, run_connection(shared, std::move(socket), std::move(receiver), task), asio::detached);
  co_return HelperClient(std::move(pipe_name), std::make_unique<Handle>(std::move(requests), std::move(shared), task));
}

asio::awaitable<common::Result<HelperAnswer, VpnError>> HelperClient::exchange(HelperRequest request) const {
  auto requests = handle_->requests;
  auto shared = handle_->shared;
  co_return co_await exchange_over(std::move(requests), std::move(shared), std::move(request));
}

asio::awaitable<common::Result<void, VpnError>> HelperClient::request(HelperClient client) {
  common::Result<HelperAnswer, VpnError> answer = std::unexpected(VpnError::state(std::string(kEndedText)));
  {
    HelperClient held = std::move(client);
    HelperRequest release = request::Release{};
    answer = co_await held.exchange(std::move(release));
  }  // the link ends here, whatever the answer
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return common::Result<void, VpnError>{};
}

asio::awaitable<VpnError> HelperClient::ended() const {
  auto shared = handle_->shared;
  auto [state, version] = shared->end.snapshot();
  for (;;) {
    if (state.report) co_return protocol::end_reason(std::move(*state.report));
    if (state.writer_gone) co_return protocol::end_reason(ended_report());
    std::tie(state, version) = co_await shared->end.changed(version);
  }
}

VpnError HelperClient::ended_error() const { return ended_error_of(*handle_->shared); }

asio::awaitable<common::Result<void, VpnError>> HelperClient::exclude_relays(std::vector<asio::ip::udp::endpoint> relays) const {
  auto requests = handle_->requests;
  auto shared = handle_->shared;
  co_return co_await exclude_over(std::move(requests), std::move(shared), std::move(relays));
}

HelperClient::RelayHook HelperClient::relay_hook() const {
  return [requests = handle_->requests, shared = handle_->shared](std::vector<asio::ip::udp::endpoint> relays) {
    return exclude_over(requests, shared, std::move(relays));
  };
}

HelperClient::RelayLock::RelayLock(rt::Semaphore::Permit permit, std::shared_ptr<Shared> shared)
    : permit_(std::move(permit)), shared_(std::move(shared)), state_(&shared_->relays) {}

asio::awaitable<HelperClient::RelayLock> HelperClient::lock_relays() const {
  auto shared = handle_->shared;
  auto permit = co_await shared->relay_lock.acquire();
  // The lock is never closed: the semaphore lives as long as the shared state.
  co_return RelayLock(std::move(*permit), std::move(shared));
}

}  // namespace mesh_vpn::home_helper::client
