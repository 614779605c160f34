#include "mesh_vpn/userspace_gateway/home_dns/tcp/local_io.h"

#include <limits>

#include "common/log.h"
#include "common/rt/optional_arm.h"
#include "common/rt/select.h"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/wake.h"
#include "mesh_vpn/userspace_gateway/home_dns.h"
#include "mesh_vpn/userspace_gateway/home_dns/frame.h"
#include "mesh_vpn/userspace_gateway/home_dns/guarded.h"

namespace mesh_vpn::userspace_gateway::home_dns::tcp::local_io {

namespace asio = boost::asio;

namespace {

constexpr const char* kLog = "mesh_vpn::userspace_gateway::home_dns::tcp::local_io";
constexpr std::size_t kReadBuffer = 4'096;

using Outcome = common::Result<void, VpnError>;

// The device stream behind a buffer: a fill reads into it, only the decoder consumes. A fill that
// loses a select keeps what it read.
struct DeviceInput {
  ipstack_bridge::tcp::TcpStream* stream;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kReadBuffer);
  std::size_t start = 0;
  std::size_t end = 0;
  bool ended = false;
  std::size_t buffered() const { return end - start; }
  std::span<const std::uint8_t> bytes() const { return std::span(buffer).subspan(start, buffered()); }
  void consume(std::size_t n) { start += n; }
};

asio::awaitable<void> fill(DeviceInput& input) {
  if (input.buffered() > 0 || input.ended) co_return;
  const std::size_t n = co_await input.stream->read(input.buffer);
  input.start = 0;
  input.end = n;
  input.ended = n == 0;
}

VpnError client_timeout() { return VpnError::connection_timeout("Home DNS client"); }

// A wake-up at the first of cancellation, the deadline, a response and (while reading) more
// input; the loop then looks at its sources in its own fixed order.
asio::awaitable<common::Result<void, VpnError>> woken(LocalInputs& in, common::rt::Clock& clock,
                                                     std::optional<Instant> deadline, DeviceInput* reading) {
  namespace arm = common::rt::arm;
  auto due = deadline ? std::optional(arm::timer(clock, *deadline)) : std::nullopt;
  auto filled = reading != nullptr ? std::optional(fill(*reading)) : std::nullopt;
  auto raced = common::rt::first_of(common::rt::Race::Fixed, arm::cancelled(in.cancel), arm::optional(std::move(due)),
                                    arm::ready(in.responses), arm::optional(std::move(filled)));
  (void)co_await std::move(raced);
  co_return common::Result<void, VpnError>();
}

}  // namespace

common::Result<FrameDecoder::Pushed, VpnError> FrameDecoder::push(std::span<const std::uint8_t> bytes, Instant now) {
  if (!reservation_) return std::unexpected(VpnError::state("Home DNS input has no query reservation"));
  if (!deadline_) deadline_ = now + kFrameTimeout;
  std::size_t taken = 0;
  while (prefix_count_ < 2 && taken < bytes.size()) prefix_[prefix_count_++] = bytes[taken++];
  if (prefix_count_ < 2) return Pushed{.taken = taken, .frame = std::nullopt};
  if (body_.empty()) {
    const std::size_t length = static_cast<std::size_t>(prefix_[0]) << 8 | prefix_[1];
    if (length == 0) return std::unexpected(tcp_frame_error());
    body_.assign(length, 0);
    body_count_ = 0;
  }
  const std::size_t more = std::min(bytes.size() - taken, body_.size() - body_count_);
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(taken), more,
              body_.begin() + static_cast<std::ptrdiff_t>(body_count_));
  taken += more;
  body_count_ += more;
  if (body_count_ < body_.size()) return Pushed{.taken = taken, .frame = std::nullopt};
  auto reservation = std::move(*reservation_);
  reservation_.reset();
  prefix_count_ = 0;
  body_count_ = 0;
  deadline_.reset();
  Complete frame{.reservation = std::move(reservation), .body = std::move(body_)};
  body_ = {};
  return Pushed{.taken = taken, .frame = std::move(frame)};
}

asio::awaitable<common::Result<void, VpnError>> serve(LocalInputs in) {
  const auto clock = in.authorization.inner()->clock();
  const auto idle_timeout = in.observer ? kObservedIdleTimeout : kIdleTimeout;
  FrameDecoder decoder;
  DeviceInput input{.stream = in.stream};
  std::uint64_t outstanding = 0;
  bool paused = false;
  Instant idle_deadline = clock->now() + idle_timeout;

  for (;;) {
    if (!in.queries && outstanding == 0) co_return Outcome();
    std::optional<Instant> deadline;
    if (decoder.in_progress()) {
      deadline = decoder.deadline();
    } else if (outstanding == 0) {
      deadline = idle_deadline;
    }
    const bool reading = in.queries.has_value() && !paused;
    auto woke = co_await admission::home_authorization::run_while_valid<void>(
        in.authorization, woken(in, *clock, deadline, reading ? &input : nullptr));
    if (!woke) co_return woke;
    if (in.cancel.is_cancelled()) co_return std::unexpected(forwarding_cancelled());
    if (deadline && !(clock->now() < *deadline)) co_return std::unexpected(client_timeout());

    if (auto response = in.responses.try_receive()) {
      auto written = co_await write_frame(*in.stream, response->answer, in.authorization, in.cancel);
      if (!written) co_return written;
      if (in.observer) {
        const std::array<std::uint8_t, 2> prefix{static_cast<std::uint8_t>(response->answer.size() >> 8),
                                                 static_cast<std::uint8_t>(response->answer.size())};
        in.observer->match_response(prefix);
        in.observer->match_response(response->answer);
      }
      response.reset();  // gives the query's capacity back
      if (outstanding == 0) co_return std::unexpected(VpnError::state("Home DNS response has no admitted query"));
      --outstanding;
      paused = false;
      idle_deadline = clock->now() + idle_timeout;
      continue;
    }
    if (in.responses.drained()) {
      co_return std::unexpected(VpnError::state("Home DNS response producer closed before local forwarding finished"));
    }
    if (!reading) continue;
    if (input.buffered() == 0) {
      if (!input.ended) continue;
      if (decoder.in_progress()) co_return std::unexpected(tcp_frame_error());
      in.queries.reset();  // tells the resolver that the input has ended
      continue;
    }
    if (!decoder.has_reservation()) {
      auto reserved = home_budget::HomeBudget::reserve_flow(in.budget, home_budget::HomeReservationKind::DnsQueryTcp,
                                                            in.share, home_budget::kDnsQueryTcpBytes);
      if (!reserved) {
        if (outstanding == 0) co_return std::unexpected(std::move(reserved.error()));
        common::log::debug(kLog, "Home DNS input paused until admitted response delivery releases capacity",
                           {{"error", reserved.error().text()}});
        paused = true;
        continue;
      }
      decoder.hold(std::move(*reserved));
    }
    if (auto current = in.authorization.revalidate(); !current) co_return std::unexpected(std::move(current.error()));
    auto pushed = decoder.push(input.bytes(), clock->now());
    if (!pushed) co_return std::unexpected(std::move(pushed.error()));
    if (in.observer) in.observer->observe_query(input.bytes().first(pushed->taken));
    input.consume(pushed->taken);
    idle_deadline = clock->now() + idle_timeout;
    if (!pushed->frame) continue;
    if (outstanding == std::numeric_limits<std::uint64_t>::max()) {
      co_return std::unexpected(VpnError::state("Home DNS admitted query count exhausted"));
    }
    ++outstanding;
    HomeDnsTcpQuery query{.reservation = std::move(pushed->frame->reservation), .body = std::move(pushed->frame->body)};
    auto send = send_or(*in.queries, query, VpnError::state("Home DNS query receiver closed"));
    auto sent = co_await guarded_wait<void>(in.authorization, in.cancel, std::move(send));
    if (!sent) co_return sent;
  }
}

}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp::local_io
