#include "mesh_vpn/home_helper/tunnel.h"

#include <algorithm>
#include <array>
#include <string>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/rt/oneshot.h"
#include "common/rt/select.h"
#include "common/rt/semaphore.h"
#include "mesh_vpn/home_helper/home_helper.h"

namespace mesh_vpn::home_helper {

namespace asio = boost::asio;

struct HelperTunnel::Writer {
  Writer(asio::any_io_executor executor, platform::unix_stream::Descriptor descriptor, std::shared_ptr<common::rt::Clock> c)
      : strand(asio::make_strand(executor)), socket(strand), clock(std::move(c)) {
    boost::system::error_code ignored;
    socket.assign(asio::local::stream_protocol(), descriptor.release(), ignored);
  }
  asio::any_io_executor strand;
  asio::local::stream_protocol::socket socket;
  TunnelBuilder builder;     // guarded by `lock`
  common::rt::Semaphore lock{1};  // served in arrival order; held until a frame is written or failed
  std::shared_ptr<common::rt::Clock> clock;
};

namespace {

using Written = common::Result<void, std::string>;

asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> write_some(asio::local::stream_protocol::socket& socket,
                                                                             std::span<const std::uint8_t> bytes) {
  co_return co_await socket.async_write_some(asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(asio::use_awaitable));
}

void close(asio::local::stream_protocol::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(asio::socket_base::shutdown_both, ignored);
  socket.close(ignored);
}

// Writes the whole frame, holding the writer's lock until it is done; runs on its own, so that a
// frame handed to the socket is finished whether or not anybody still waits for it. A frame that
// is not taken whole within the bound, or fails after the socket took part of it, closes the
// socket: the helper then never sees the rest of a torn frame as the start of another.
asio::awaitable<void> write_whole(std::shared_ptr<HelperTunnel::Writer> writer, common::rt::Semaphore::Permit permit,
                                  std::span<const std::uint8_t> frame, common::rt::oneshot::Sender<Written> done) {
  const auto deadline = writer->clock->now() + kFrameWriteBound;
  std::size_t taken = 0;
  Written outcome;
  while (taken < frame.size()) {
    auto step = co_await common::rt::select_biased(write_some(writer->socket, frame.subspan(taken)),
                                                   writer->clock->sleep_until(deadline));
    // The write gives up only to the deadline: its abort ends it with operation_aborted.
    if (step.index() == 1 || std::get<0>(std::get<0>(step)) == asio::error::operation_aborted) {
      close(writer->socket);
      outcome = std::unexpected(std::string("timed out"));
      break;
    }
    auto [error, count] = std::get<0>(step);
    if (!error && count == 0) error = asio::error::make_error_code(asio::error::eof);
    if (error) {
      if (taken > 0) close(writer->socket);
      outcome = std::unexpected(error.message());
      break;
    }
    taken += count;
  }
  permit.release();
  (void)done.send(std::move(outcome));
}

}  // namespace

HelperTunnel::HelperTunnel(asio::any_io_executor executor, platform::unix_stream::Descriptor socket,
                           std::optional<admission::home_authorization::HomeAuthorization> binding,
                           std::shared_ptr<common::rt::Clock> clock)
    : writer_(std::make_shared<Writer>(std::move(executor), std::move(socket),
                                       clock ? std::move(clock) : common::rt::Clock::steady())),
      binding_(std::move(binding)) {}

HelperTunnel::~HelperTunnel() = default;

asio::awaitable<common::Result<bool, VpnError>> HelperTunnel::write_packet(std::span<const std::uint8_t> packet) {
  auto writer = writer_;
  auto permit = co_await writer->lock.acquire();
  if (!permit) co_return std::unexpected(VpnError::state("Home tunnel writer closed"));
  auto frame = encode_tunnel_packet(writer->builder, packet);
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  auto [done, result] = common::rt::oneshot::channel<Written>();
  asio::co_spawn(writer->strand, write_whole(writer, std::move(*permit), *frame, std::move(done)), asio::detached);
  auto written = co_await result.receive();
  if (!written) co_return std::unexpected(VpnError::tun("Home tunnel relay write failed: writer ended"));
  if (!*written) co_return std::unexpected(VpnError::tun("Home tunnel relay write failed: " + written->error()));
  co_return true;
}

namespace {

// One read from the socket, appended to `pending`; an aborted read took nothing.
asio::awaitable<boost::system::error_code> read_on_strand(std::shared_ptr<HelperTunnel::Writer> writer,
                                                         std::vector<std::uint8_t>& pending, std::size_t want) {
  std::array<std::uint8_t, 4096> chunk;
  auto [error, count] = co_await writer->socket.async_read_some(
      asio::buffer(chunk.data(), std::min(want, chunk.size())), asio::as_tuple(asio::use_awaitable));
  pending.insert(pending.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(count));
  if (!error && count == 0) error = asio::error::make_error_code(asio::error::eof);
  co_return error;
}

// The read runs on the socket's strand, beside the writes; a stop of the caller's wait reaches it.
asio::awaitable<boost::system::error_code> read_some(std::shared_ptr<HelperTunnel::Writer> writer,
                                                    std::vector<std::uint8_t>& pending, std::size_t want) {
  auto strand = writer->strand;
  co_return co_await asio::co_spawn(strand, read_on_strand(std::move(writer), pending, want), asio::use_awaitable);
}

}  // namespace

asio::awaitable<service::sender::ReadOutcome> HelperTunnel::read_device(const common::rt::CancellationToken& cancel,
                                                                        std::span<std::uint8_t> buffer) {
  using Outcome = service::sender::ReadOutcome;
  for (;;) {
    std::size_t whole = 4;
    if (pending_.size() >= 4) {
      const std::size_t declared = static_cast<std::size_t>(pending_[0]) | static_cast<std::size_t>(pending_[1]) << 8 |
                                   static_cast<std::size_t>(pending_[2]) << 16 | static_cast<std::size_t>(pending_[3]) << 24;
      // A frame longer than any helper frame cannot be skipped safely: the stream is lost.
      if (declared + 4 > kMaxFrame) {
        close(writer_->socket);
        co_return Outcome(VpnError::tun("Home tunnel relay read failed: frame exceeds its limit"));
      }
      whole = declared + 4;
    }
    if (pending_.size() >= whole && whole > 4) {
      std::vector<std::uint8_t> frame(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
      auto packet = decode_tunnel_packet(frame);
      if (!packet) co_return Outcome(std::move(packet.error()));
      if (!binding_ || packet->size() > buffer.size()) co_return Outcome(service::sender::NoPacket{});
      std::copy(packet->begin(), packet->end(), buffer.begin());
      service::sender::DevicePacket read;
      read.form = service::sender::DevicePacket::Form::InReadBuffer;
      read.length = packet->size();
      read.context = binding_->inner();
      read.context_extra = std::make_shared<admission::home_authorization::HomeAuthorization>(*binding_);
      co_return Outcome(std::move(read));
    }
    if (cancel.is_cancelled()) co_return Outcome(service::sender::ReadCancelled{});
    auto raced = co_await common::rt::select_biased(cancel.cancelled(), read_some(writer_, pending_, whole - pending_.size()));
    if (raced.index() == 0) co_return Outcome(service::sender::ReadCancelled{});
    if (auto error = std::get<1>(raced))
      co_return Outcome(VpnError::tun("Home tunnel relay read failed: " +
                                      (error == asio::error::eof ? std::string("end of stream") : error.message())));
  }
}

asio::awaitable<common::Result<bool, VpnError>> HelperTunnel::forward_home_packet(
    const service::ValidatedHomePacket&, const admission::home_authorization::HomeAuthorization&) {
  co_return std::unexpected(VpnError::state("Packet device does not support Home forwarding"));
}

}  // namespace mesh_vpn::home_helper
