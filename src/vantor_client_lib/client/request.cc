#include "vantor_client_lib/client/request.h"

#include "common/result.h"
#include "relay_lib/transport/quic_client/request_response.h"

namespace vantor_client_lib::client {

boost::asio::awaitable<common::Result<std::vector<std::uint8_t>, std::string>> request_on_connection(
    ::quic::runtime::Connection connection, std::vector<std::uint8_t> request) {
  auto answer = co_await relay_lib::transport::quic_client::exchange(connection, request, false);
  if (!answer) co_return std::unexpected(std::move(answer.error().message));
  co_return std::move(*answer);
}

}  // namespace vantor_client_lib::client
