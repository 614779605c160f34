#include "mesh_vpn/home_helper/client.h"

#include <type_traits>

namespace mesh_vpn::home_helper::client {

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
  if (const auto* failed = std::get_if<answer::Failed>(&answer)) return VpnError::state(failed->report.message);
  return VpnError::protocol("The Ostrevane VPN service sent an unexpected answer");
}

boost::asio::awaitable<common::Result<std::optional<HelperAnswer>, VpnError>> HelperClient::request(HelperRequest request) {
  std::optional<HelperAnswer> answer;
  {
    // The exchange is released before its answer is looked at.
    auto exchange = exchange_;
    auto exchanged = co_await exchange(request);
    if (!exchanged) co_return std::unexpected(exchanged.error());
    answer = std::move(*exchanged);
  }
  if (!answer) co_return std::optional<HelperAnswer>();
  if (!expected_for(request, *answer)) co_return std::unexpected(expect_answer(*answer));
  co_return answer;
}

}  // namespace mesh_vpn::home_helper::client
