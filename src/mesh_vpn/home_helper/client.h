// One request to the VPN helper service and the answer it expects: the exchange itself (the frame
// written to the helper's socket, the answer awaited within its deadline) is the link's; this
// interprets its outcome.
//
//   HelperClient client(exchange);                           // the link's request/answer exchange
//   auto answer = co_await client.request(request::Prepare{}); // answer::Prepared, none, or an error
//
// An exchange error is returned unchanged, an exchange that ended without an answer gives none,
// and an answer of another kind than the request expects fails (see `expect_answer`).
#pragma once

#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/home_helper/home_helper.h"

namespace mesh_vpn::home_helper::client {

// The answer kind a request expects: Prepare -> Prepared, Activate -> Activated, AddRelays and
// Release -> Acknowledged, Status -> StatusReport.
bool expected_for(const HelperRequest& request, const HelperAnswer& answer);

// The error for an answer that is not the expected one: a `Failed` answer carries the helper's
// own message (`State`); any other is `Protocol` "The Ostrevane VPN service sent an unexpected
// answer".
VpnError expect_answer(const HelperAnswer& answer);

using Exchange = std::function<boost::asio::awaitable<common::Result<std::optional<HelperAnswer>, VpnError>>(
    const HelperRequest&)>;

class HelperClient {
 public:
  explicit HelperClient(Exchange exchange) : exchange_(std::move(exchange)) {}
  boost::asio::awaitable<common::Result<std::optional<HelperAnswer>, VpnError>> request(HelperRequest request);

 private:
  Exchange exchange_;
};

}  // namespace mesh_vpn::home_helper::client
