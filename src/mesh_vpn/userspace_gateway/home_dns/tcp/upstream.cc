/*
 * Reads length-prefixed DNS messages from a TCP socket and passes each outcome on as a record
 * stamped with its generation. The loop at the end takes a permit, waits for the first byte,
 * parses one frame, sends it and waits to be resumed. The readiness wait and the parser share a
 * two-byte buffer, so bytes pulled in by the wait are the first ones the parser consumes. End of
 * stream or an error is sent as the last record, and the task then ends.
 */
#include "mesh_vpn/userspace_gateway/home_dns/tcp/upstream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mesh_vpn/userspace_gateway/home_dns/guarded.h"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/wake.h"

namespace mesh_vpn::userspace_gateway::home_dns::tcp::upstream {

namespace asio = boost::asio;

namespace {

// The ENODATA code is what lets read_frame tell a stream that ended too soon from other socket
// errors.
common::IoError early_eof() { return common::IoError(ENODATA, "early eof"); }

// One read from the connection into `out`; 0 at end of stream.
IoStep<std::size_t> read_some(asio::ip::tcp::socket& socket, std::span<std::uint8_t> out) {
  auto [ec, n] = co_await socket.async_read_some(asio::buffer(out.data(), out.size()), asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return std::unexpected(common::IoError(ec.value()));
  co_return n;
}

// Fills the empty buffer with what one read gives (1 or 2 bytes), consuming nothing.
IoStep<bool> fill(BufferedReader& reader) {
  // Leftover bytes count as readable; reading over them would lose part of a frame.
  if (reader.buffered() > 0) co_return true;
  auto n = co_await read_some(*reader.socket, reader.buffer);
  if (!n) co_return std::unexpected(std::move(n.error()));
  reader.start = 0;
  reader.end = *n;
  co_return *n > 0;
}

// Buffered bytes first; a read of 2 bytes or more with an empty buffer goes to the connection.
IoStep<std::size_t> read_into(BufferedReader& reader, std::span<std::uint8_t> out) {
  if (reader.buffered() > 0) {
    const std::size_t n = std::min(out.size(), reader.buffered());
    std::copy_n(reader.buffer.begin() + static_cast<std::ptrdiff_t>(reader.start), n, out.begin());
    reader.start += n;
    co_return n;
  }
  // A one-byte read goes through the buffer and may pull in one byte too many. For a payload of
  // length 1, the second byte fetched is the start of the next frame and stays buffered for it.
  if (out.size() >= 2) co_return co_await read_some(*reader.socket, out);
  auto filled = co_await fill(reader);
  if (!filled) co_return std::unexpected(std::move(filled.error()));
  if (!*filled) co_return std::size_t{0};
  // This recurses once at most, since the buffer now holds at least one byte and the first branch
  // serves it.
  co_return co_await read_into(reader, out);
}

// Callers put one guard around the whole call, so a payload arriving in many pieces shares a
// single time limit.
IoStep<void> read_exact(BufferedReader& reader, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    auto n = co_await read_into(reader, out);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return std::unexpected(early_eof());
    out = out.subspan(*n);
  }
  co_return common::Result<void, common::IoError>();
}

// Gives the signal the result type guarded_wait expects; the shared pointer held by value keeps
// the pacing alive during the wait.
asio::awaitable<common::Result<void, VpnError>> wait_resume(std::shared_ptr<ReadPacing> pacing) {
  co_await pacing->resume.notified();
  co_return common::Result<void, VpnError>();
}

}  // namespace

void ReadPacing::admit() {
  {
    std::lock_guard lock(mutex_);
    ++permits_;
  }
  // Wakeups may merge, but `permits_` keeps the true count and take() checks it again before each
  // wait.
  admitted_.notify_one();
}

void ReadPacing::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  admitted_.notify_waiters();
}

std::size_t ReadPacing::permits() const {
  std::lock_guard lock(mutex_);
  return permits_;
}

asio::awaitable<common::Result<void, VpnError>> ReadPacing::take() {
  for (;;) {
    // The waiter is made before the state is checked, so an admit or close that falls between the
    // check and the wait is not missed.
    auto waiter = admitted_.waiter();
    {
      std::lock_guard lock(mutex_);
      // Checked before the permits, so closing also voids those not yet taken.
      if (closed_) co_return std::unexpected(VpnError::state("Home DNS upstream read admission closed"));
      if (permits_ > 0) {
        --permits_;
        co_return common::Result<void, VpnError>();
      }
    }
    co_await waiter.wait();
  }
}

asio::awaitable<common::Result<bool, VpnError>> wait_readable(BufferedReader& reader,
                                                             const HomeAuthorization& authorization,
                                                             common::rt::CancellationToken cancel,
                                                             std::chrono::steady_clock::duration timeout) {
  const Instant deadline = authorization.inner()->clock()->now() + timeout;
  co_return co_await guarded_until<bool>(authorization, std::move(cancel), deadline, fill(reader));
}

asio::awaitable<common::Result<std::variant<Frame, EndOfStream>, VpnError>> read_frame(
    BufferedReader& reader, const HomeAuthorization& authorization, common::rt::CancellationToken cancel) {
  std::array<std::uint8_t, 2> prefix{};
  // The first byte is read alone because an end here is a normal close between frames, while an
  // end before the second byte is a broken prefix.
  auto first = co_await guarded_io<std::size_t>(authorization, cancel, read_into(reader, std::span(prefix).first(1)));
  if (!first) co_return std::unexpected(std::move(first.error()));
  if (*first == 0) co_return EndOfStream{};
  auto second = co_await guarded_io<void>(authorization, cancel, read_exact(reader, std::span(prefix).subspan(1)));
  if (!second) {
    if (const auto* io = second.error().io_error(); io && io->code() == ENODATA) {
      co_return std::unexpected(VpnError::protocol("strict Home DNS TCP length prefix is incomplete"));
    }
    co_return std::unexpected(std::move(second.error()));
  }
  // The length is big-endian: bytes 0x01 and 0x2C give 256 + 44 = 300. Two bytes also cap the
  // allocation below at 65,535.
  const std::size_t length = static_cast<std::size_t>(prefix[0]) << 8 | prefix[1];
  if (length == 0) co_return std::unexpected(VpnError::protocol("strict Home DNS TCP frame length is invalid"));
  Frame payload(length, 0);
  auto body = co_await guarded_io<void>(authorization, cancel, read_exact(reader, payload));
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return std::move(payload);
}

asio::awaitable<void> read_responses(ReaderInputs inputs) {
  BufferedReader reader{.socket = inputs.socket};
  const auto& authorization = inputs.authorization;
  for (;;) {
    // A closed admission, a cancellation or an ended authorization stops the reader here without a
    // record.
    if (!co_await guarded_wait<void>(authorization, inputs.cancel, inputs.pacing->take())) co_return;
    // This value stands when the wait or the parser meets the end of the stream, as neither branch
    // below then replaces it.
    ReadOutcome outcome = EndOfStream{};
    auto readable = co_await wait_readable(reader, authorization, inputs.cancel, kUpstreamResponseWait);
    if (!readable) {
      outcome = std::move(readable.error());
    } else if (*readable) {
      auto frame = co_await read_frame(reader, authorization, inputs.cancel);
      if (!frame) {
        outcome = std::move(frame.error());
      } else if (auto* bytes = std::get_if<Frame>(&*frame)) {
        outcome = std::move(*bytes);
      }
    }
    const bool last = !std::holds_alternative<Frame>(outcome);
    UpstreamRead record{.generation = inputs.generation, .outcome = std::move(outcome)};
    // send_or takes `record` by reference, so the record must stay in place until the send has
    // been awaited.
    auto send = send_or(inputs.responses, record, VpnError::state("Home DNS upstream response receiver closed"));
    auto delivered = co_await guarded_wait<void>(authorization, inputs.cancel, std::move(send));
    if (last || !delivered) co_return;
    // The permit for the next frame is asked for only after this signal, so a permit given early
    // does not start a read by itself.
    if (!co_await guarded_wait<void>(authorization, inputs.cancel, wait_resume(inputs.pacing))) co_return;
  }
}

}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp::upstream
