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
#include "common/io_error.h"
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

// One read from the socket into the reader's free space: as much as the socket holds, so that
// several small frames cost one read. An aborted read took nothing.
asio::awaitable<boost::system::error_code> read_on_strand(std::shared_ptr<HelperTunnel::Writer> writer,
                                                         windows::FrameReader& reader) {
  const auto space = reader.space();
  auto [error, count] = co_await writer->socket.async_read_some(asio::buffer(space.data(), space.size()),
                                                                asio::as_tuple(asio::use_awaitable));
  reader.filled(count);
  if (!error && count == 0) error = asio::error::make_error_code(asio::error::eof);
  co_return error;
}

// The read runs on the socket's strand, beside the writes; a stop of the caller's wait reaches it.
asio::awaitable<boost::system::error_code> read_some(std::shared_ptr<HelperTunnel::Writer> writer,
                                                    windows::FrameReader& reader) {
  auto strand = writer->strand;
  co_return co_await asio::co_spawn(strand, read_on_strand(std::move(writer), reader), asio::use_awaitable);
}

}  // namespace

asio::awaitable<service::sender::ReadOutcome> HelperTunnel::read_device(const common::rt::CancellationToken& cancel,
                                                                        std::span<std::uint8_t> buffer) {
  using Outcome = service::sender::ReadOutcome;
  for (;;) {
    const auto next = reader_.next();
    // A frame longer than any tunnel frame cannot be skipped safely: the stream is lost.
    if (next == windows::FrameReader::Next::TooLong) {
      close(writer_->socket);
      co_return Outcome(VpnError::protocol("Ostrevane VPN service frame exceeds its size limit"));
    }
    if (next == windows::FrameReader::Next::Frame) {
      auto packet = decode_tunnel_packet(reader_.frame());
      if (!packet) {
        reader_.consume();
        co_return Outcome(std::move(packet.error()));
      }
      if (packet->size() > buffer.size()) {
        reader_.consume();
        co_return Outcome(VpnError::packet("Home tunnel packet exceeds the receive buffer"));
      }
      std::copy(packet->begin(), packet->end(), buffer.begin());
      const std::size_t length = packet->size();
      reader_.consume();
      if (!binding_) co_return Outcome(service::sender::NoPacket{});
      service::sender::DevicePacket read;
      read.form = service::sender::DevicePacket::Form::InReadBuffer;
      read.length = length;
      read.context = binding_->inner();
      read.context_extra = std::make_shared<admission::home_authorization::HomeAuthorization>(*binding_);
      co_return Outcome(std::move(read));
    }
    if (cancel.is_cancelled()) co_return Outcome(service::sender::ReadCancelled{});
    auto raced = co_await common::rt::select_biased(cancel.cancelled(), read_some(writer_, reader_));
    if (raced.index() == 0) co_return Outcome(service::sender::ReadCancelled{});
    const auto error = std::get<1>(raced);
    if (error == asio::error::eof) {
      if (reader_.empty()) co_return Outcome(VpnError::tun("The Ostrevane VPN service closed the Home tunnel"));
      co_return Outcome(VpnError::protocol("Ostrevane VPN service frame was truncated"));
    }
    if (error) co_return Outcome(VpnError::io(common::IoError(error.value())));
  }
}

asio::awaitable<common::Result<bool, VpnError>> HelperTunnel::forward_home_packet(
    const service::ValidatedHomePacket&, const admission::home_authorization::HomeAuthorization&) {
  co_return std::unexpected(VpnError::state("Packet device does not support Home forwarding"));
}

}  // namespace mesh_vpn::home_helper
