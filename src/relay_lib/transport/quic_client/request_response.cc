#include "relay_lib/transport/quic_client/request_response.h"

#include "common/result.h"
#include "quic/runtime/recv_stream.h"
#include "quic/runtime/send_stream.h"
#include "relay_lib/metrics/send_phase_metrics.h"

namespace relay_lib::transport::quic_client {

namespace asio = boost::asio;

asio::awaitable<common::Result<std::vector<std::uint8_t>, SendError>> exchange(const ::quic::runtime::Connection& connection,
                                                                             std::span<const std::uint8_t> request,
                                                                             bool count_bytes) {
  const ::quic::runtime::Connection held = connection;  // the awaitable forms refer to their handle
  auto opened = co_await held.open_bi();
  if (!opened) co_return std::unexpected(SendError::of(SendError::Kind::Connection, opened.error().text()));
  auto& [send, recv] = *opened;
  if (auto written = co_await send.write_all(request); !written) {
    co_return std::unexpected(SendError::of(SendError::Kind::Stream, written.error().text()));
  }
  if (count_bytes) metrics::SendPhaseMetrics::global().add_bytes(request.size());
  if (auto finished = send.finish(); !finished) {
    co_return std::unexpected(SendError::of(SendError::Kind::Stream, finished.error().text()));
  }
  auto answer = co_await recv.read_chunks(kResponseLimit);
  if (!answer) co_return std::unexpected(SendError::of(SendError::Kind::Stream, answer.error().text()));
  if (count_bytes && !answer->empty()) metrics::SendPhaseMetrics::global().add_received_bytes(answer->size());
  co_return std::move(*answer);
}

asio::awaitable<common::Result<std::vector<std::uint8_t>, SendError>> request_response(const QuicClient& client,
                                                                                     std::span<const std::uint8_t> request) {
  if (!client.connection()) co_return std::unexpected(SendError::of(SendError::Kind::Connection, "Not connected"));
  const ::quic::runtime::Connection connection = *client.connection();
  auto answer = co_await exchange(connection, request, true);
  if (answer && answer->empty()) co_return std::unexpected(SendError::of(SendError::Kind::Stream, kEmptyResponse));
  co_return answer;
}

}  // namespace relay_lib::transport::quic_client
