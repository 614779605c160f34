// The device-pairing window against the test website: every answer kind of the endpoint, the
// body bounds (also a Content-Length the HTTP parser would refuse on its own), a website with
// another authority's certificate, and what the host sent.
#include "mesh_vpn/mesh/host_reporting/device_pairing.h"

#include <chrono>
#include <future>
#include <string>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "mesh_vpn/host_pairing/website_client.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "support/device_pairing_window.h"
#include "support/website_server.h"

namespace device_pairing_window_test {

namespace asio = boost::asio;
namespace asymmetric = relay_lib::crypto::asymmetric;
namespace host_reporting = mesh_vpn::mesh::host_reporting;
namespace window = mesh_vpn::mesh::host_reporting::device_pairing;
using namespace std::chrono_literals;
using support::Window;

// The cases compare endings with ends_with, so text that an error type puts in front does not
// matter. This one is expected when the answer is well formed but its values are refused; kInvalid
// below is expected when the shape itself is wrong.
constexpr std::string_view kUnavailable = "device pairing window unavailable";
constexpr std::string_view kInvalid = "invalid device pairing response";
constexpr std::string_view kTooLarge = "Ostrevane host policy response is too large";

// A 200 answer with exactly `size` body bytes: a window object padded with white space, written
// raw with a Content-Length or, without one, ending with the connection.
support::WebsiteAnswer sized(std::size_t size, bool declared, std::string length_text = {}) {
  std::string body = R"({"pending_relays":0})";
  // The object is 20 bytes long and white space after it is legal JSON, so the answer stays
  // parseable at each size used here. A size below 20 would cut the object short.
  body.resize(size, ' ');
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n";
  // length_text takes the place of the real number, so the header can carry a sign or no number at
  // all while the body keeps its size. It has no effect when declared is false.
  if (declared) head += "Content-Length: " + (length_text.empty() ? std::to_string(size) : length_text) + "\r\n";
  support::WebsiteAnswer answer;
  answer.raw = head + "\r\n" + body;
  return answer;
}

// The test thread drives the io_context itself inside open(), while the website answers beside it.
// No test here advances the clock, so end minus start is exactly the length granted, however long
// the exchange took in real time.
struct OpenWindow : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<const asymmetric::LocalSigningKey> key = asymmetric::generate_signing_key().first;
  // The leading 0x00 and 0x01 must show up as "0001" in the request's operation_id, so a hex text
  // that dropped leading zeros would fail the comparison.
  std::array<std::uint8_t, 16> invitation_id{0x00, 0x01, 0xab, 0xcd, 0xef, 0x10, 0x20, 0x30,
                                             0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xa0, 0xff};
  common::rt::ManualClock clock;

  host_reporting::HostReportingClient client_for(const support::WebsiteServer& website) {
    host_reporting::HostReportingClient client;
    auto http = mesh_vpn::host_pairing::website_client::WebsiteClient::create(
        {.origin = website.origin(), .request_timeout = 20s, .trusted_roots_pem = website.certificate_pem()});
    // An EXPECT, because ASSERT needs a function that returns void. On failure client.http stays
    // unset and the test is already marked as failed.
    EXPECT_TRUE(http) << http.error();
    if (http) client.http = *http;
    client.display_name = "Living room";
    // These 16 bytes come back in the request path as 1b4e28ba-2fa1-4d2e-883f-0016d3cca427, so the
    // two must be changed together.
    client.host_id = {0x1b, 0x4e, 0x28, 0xba, 0x2f, 0xa1, 0x4d, 0x2e, 0x88, 0x3f, 0x00, 0x16, 0xd3, 0xcc, 0xa4, 0x27};
    client.origin = website.origin();
    client.host_identity = asymmetric::encode_identity(key->identity());
    client.signing_key = key;
    return client;
  }
  // The window's end as seconds after the call began, or the error's text.
  std::variant<std::chrono::seconds, std::string> open(const host_reporting::HostReportingClient& client) {
    const auto start = clock.now();
    auto done = asio::co_spawn(io, window::open_window(client, invitation_id, clock), asio::use_future);
    // 600 turns of 50 ms give up to 30 s, longer than the 20 s request timeout, so a request that
    // times out can still report its own error. Each turn needs restart(), since a context that
    // ran out of work is stopped and would return at once from the next run.
    for (int i = 0; i < 600 && done.wait_for(0s) != std::future_status::ready; ++i) {
      io.restart();
      io.run_for(50ms);
    }
    // This text matches no expected outcome, so a call that hangs fails its case instead of
    // blocking the test in get().
    if (done.wait_for(0s) != std::future_status::ready) return std::string("no end");
    auto ended = done.get();
    if (!ended) return ended.error().text();
    return std::chrono::duration_cast<std::chrono::seconds>(*ended - start);
  }
};

// Success and failure become one string, so a table needs a single outcome column: a window of 300
// seconds reads "300 s", an error reads as its own text.
std::string text_of(const std::variant<std::chrono::seconds, std::string>& outcome) {
  if (auto* error = std::get_if<std::string>(&outcome)) return *error;
  return std::to_string(std::get<std::chrono::seconds>(outcome).count()) + " s";
}

TEST_F(OpenWindow, EachAnswerOfTheWebsiteGivesItsWindowOrItsError) {
  struct Case {
    const char* name;
    Window kind;
    std::string outcome;  // "<n> s" or the error text's end
  };
  // With expires_at absent or null the proposal stands. One second more than proposed is refused
  // and so is an expiry equal to now, so an accepted end lies after now and no later than the
  // proposal. 2^64 - 1 must be refused too and not wrap round to an earlier time.
  const std::vector<Case> cases = {
      {"expires_at as proposed", Window::Proposed, "300 s"},
      {"expires_at absent", Window::Absent, "300 s"},
      {"expires_at null", Window::Null, "300 s"},
      {"an earlier expiry", Window::Sooner, "200 s"},
      {"the array form", Window::Array, "300 s"},
      {"the array form with null", Window::ArrayNull, "300 s"},
      {"proposed + 1", Window::ProposedPlusOne, std::string(kUnavailable)},
      {"expires_at = now", Window::Now, std::string(kUnavailable)},
      {"expires_at 2^64 - 1", Window::Largest, std::string(kUnavailable)},
      {"pending_relays 2", Window::PendingRelays, std::string(kUnavailable)},
      {"a third key", Window::ThirdKey, std::string(kInvalid)},
      {"204 without a body", Window::NoContent, std::string(kInvalid)},
      {"404", Window::NotFound, "device pairing refused: 404 Not Found"},
      {"10,000 levels deep", Window::Deep, std::string(kInvalid)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own server, so the request count below belongs to this case alone.
    support::WebsiteServer website([&](const support::WebsiteRequest& r) { return support::window_answer(c.kind, r); });
    const auto outcome = text_of(open(client_for(website)));
    EXPECT_TRUE(outcome.ends_with(c.outcome)) << outcome;
    // It must be an ASSERT: the next line indexes the first request.
    ASSERT_EQ(website.requests().size(), 1u) << "one request, no retry";
    EXPECT_EQ(website.requests()[0].token_problem, "");
  }
}

TEST_F(OpenWindow, TheRequestNamesTheInvitationAndProposesNowPlus300UnderItsOwnScope) {
  support::WebsiteServer website([](const support::WebsiteRequest& r) { return support::window_answer(Window::Proposed, r); });
  // expires_at is absolute wall-clock time, so the bounds come from the system clock and not from
  // the fixture's. With before = 1000, a proposal from 1300 to 1302 passes, which leaves room for
  // the second to change while the request is made.
  const auto before = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  ASSERT_EQ(text_of(open(client_for(website))), "300 s");
  const auto request = website.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/hosts/1b4e28ba-2fa1-4d2e-883f-0016d3cca427/device-pairing");
  EXPECT_EQ(request.headers.at("content-type"), "application/json");
  // ordered_json keeps the keys as they were sent. The plain json type sorts them, and expires_at
  // would then come first whatever the client wrote.
  const auto body = nlohmann::ordered_json::parse(request.body);
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(body.begin().key(), "operation_id");
  EXPECT_EQ(body["operation_id"], "0001abcdef102030405060708090a0ff");
  const auto proposed = body["expires_at"].get<std::uint64_t>();
  EXPECT_GE(proposed, before + 300);
  EXPECT_LE(proposed, before + 302);
  const auto claims = support::token_claims(request);
  EXPECT_EQ(claims["scope"], "home:device-pairing");
  // Equality without tolerance: the token's issue time and the proposal have to come from one
  // clock reading, as two readings could fall on either side of a full second.
  EXPECT_EQ(claims["iat"].get<std::uint64_t>() + 300, proposed);
}

// The body bound: 65,536 bytes are read, one more is refused whether it was declared or arrives
// unannounced, and a declared "+70000" (which the HTTP parser alone would refuse as malformed)
// is refused as too large before any of it is read.
TEST_F(OpenWindow, TheBodyIsReadUpTo65536Bytes) {
  struct Case {
    const char* name;
    support::WebsiteAnswer answer;
    std::string outcome;
  };
  // The sizes stand on both sides of the bound, once with a declared length and once without.
  // "+65536" counts as 65536 and passes; "many" gives no length, so the 100 bytes are read to the
  // end of the connection.
  const std::vector<Case> cases = {
      {"65,536 declared", sized(65536, true), "300 s"},
      {"65,536 to the end", sized(65536, false), "300 s"},
      {"+65536 declared", sized(65536, true, "+65536"), "300 s"},
      {"65,537 declared", sized(65537, true), std::string(kTooLarge)},
      {"65,537 to the end", sized(65537, false), std::string(kTooLarge)},
      {"+70000 declared", sized(70000, true, "+70000"), std::string(kTooLarge)},
      {"a length that is no number is ignored", sized(100, true, "many"), "300 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::WebsiteServer website([&](const support::WebsiteRequest&) { return c.answer; });
    const auto outcome = text_of(open(client_for(website)));
    EXPECT_TRUE(outcome.ends_with(c.outcome)) << outcome;
  }
}

TEST_F(OpenWindow, AWebsiteWithAnotherAuthoritysCertificateIsNoService) {
  support::WebsiteServer trusted([](const support::WebsiteRequest& r) { return support::window_answer(Window::Proposed, r); });
  support::WebsiteServer impostor([](const support::WebsiteRequest& r) { return support::window_answer(Window::Proposed, r); },
                                  support::WebsiteCertificate::ForeignAuthority);
  // The first server only supplies a complete client. Below, its connection is replaced by one to
  // the second server, while the origin, identity and key stay as client_for set them.
  auto client = client_for(trusted);
  auto http = mesh_vpn::host_pairing::website_client::WebsiteClient::create(
      {.origin = impostor.origin(), .request_timeout = 20s, .trusted_roots_pem = impostor.certificate_pem()});
  ASSERT_TRUE(http);
  client.http = *http;
  EXPECT_TRUE(text_of(open(client)).ends_with("device pairing service unavailable"));
  // No request arrived, so the client gave up before it sent its signed token to this server.
  EXPECT_TRUE(impostor.requests().empty());
}

}  // namespace device_pairing_window_test
