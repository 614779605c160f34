// The upstream half of one device's Home DNS-over-TCP connection: the reader task that owns the
// read side of the connection to the home resolver and hands the resolver one whole response
// frame at a time, only when asked.
//
//   auto pacing = std::make_shared<upstream::ReadPacing>();
//   co_spawn(strand, upstream::read_responses({authorization, generation, socket, token, pacing, tx}), detached);
//   pacing->admit();                 // one permit per frame the resolver wants read
//   auto read = co_await rx.receive();   // {generation, frame | end of stream | error}
//   pacing->resume.notify_one();     // after dealing with a delivered frame
//
// Before each frame the reader takes one permit (consumed for good); after each delivered frame it
// waits for one resume signal (stored when given early, at most one). So at most one frame is on
// its way to the resolver, and bytes the resolver did not ask for stay in the socket. Every record
// carries the generation given at spawn. The first byte of a response is awaited for 10 s, each
// later read step for 5 s. The reader never logs, retries or reconnects.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/result.h"
#include "common/rt/cancellation.h"
#include "common/rt/channel.h"
#include "common/rt/notify.h"
#include "mesh_vpn/admission/home_authorization.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::userspace_gateway::home_dns::tcp::upstream {

inline constexpr std::chrono::seconds kUpstreamResponseWait{10};

struct EndOfStream {
  friend bool operator==(EndOfStream, EndOfStream) = default;
};
using Frame = std::vector<std::uint8_t>;
using ReadOutcome = std::variant<Frame, EndOfStream, VpnError>;

struct UpstreamRead {
  std::uint64_t generation = 0;
  ReadOutcome outcome;
};

// The resolver's reins on one reader: read permits (none at first) and the resume signal.
class ReadPacing {
 public:
  // One more frame may be read.
  void admit();
  // Every later wait for a permit fails (`State` "Home DNS upstream read admission closed").
  void close();
  // Takes one permit, waiting for it.
  boost::asio::awaitable<common::Result<void, VpnError>> take();
  std::size_t permits() const;

  common::rt::Notify resume;

 private:
  mutable std::mutex mutex_;
  std::size_t permits_ = 0;
  bool closed_ = false;
  common::rt::Notify admitted_;
};

// The read side of the connection behind a 2-byte buffer: a readability wait fills the buffer
// without consuming it.
struct BufferedReader {
  std::shared_ptr<boost::asio::ip::tcp::socket> socket;
  std::array<std::uint8_t, 2> buffer{};
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t buffered() const { return end - start; }
};

// Within `timeout`: true once a byte is buffered, false at end of stream.
boost::asio::awaitable<common::Result<bool, VpnError>> wait_readable(
    BufferedReader& reader, const admission::home_authorization::HomeAuthorization& authorization,
    common::rt::CancellationToken cancel, std::chrono::steady_clock::duration timeout);
// One frame (1 to 65,535 bytes), end of stream before its first byte, or the error: `Protocol`
// "strict Home DNS TCP length prefix is incomplete", "strict Home DNS TCP frame length is
// invalid"; `Io` (an end inside the payload is ENODATA "early eof"); the guarded steps' errors.
boost::asio::awaitable<common::Result<std::variant<Frame, EndOfStream>, VpnError>> read_frame(
    BufferedReader& reader, const admission::home_authorization::HomeAuthorization& authorization,
    common::rt::CancellationToken cancel);

struct ReaderInputs {
  admission::home_authorization::HomeAuthorization authorization;
  std::uint64_t generation = 0;
  std::shared_ptr<boost::asio::ip::tcp::socket> socket;  // the reader only reads
  common::rt::CancellationToken cancel;
  std::shared_ptr<ReadPacing> pacing;
  common::rt::BoundedSender<UpstreamRead> responses;
};

// The reader task: run it on the strand of the resolver that writes to the same socket.
boost::asio::awaitable<void> read_responses(ReaderInputs inputs);

}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp::upstream
