/*
 * Drives the website client over real loopback connections and checks what the server saw as well
 * as what the caller got back. Tests that need a peer start a server whose handler builds its
 * reply with answer_of, create a client through client_of or directly from settings, and pass one
 * request to send, which blocks until the result is in. Failures come back as error results with a
 * text, and the tests compare those texts.
 */
#include "mesh_vpn/host_pairing/website_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "common/result.h"
#include "support/website_server.h"

namespace host_pairing_website_client_test {
namespace asio = boost::asio;
namespace website_client = mesh_vpn::host_pairing::website_client;
using namespace std::chrono_literals;

website_client::Settings settings(std::string origin, std::optional<std::string> roots = std::nullopt,
                                  std::chrono::milliseconds request_timeout = 20s) {
  website_client::Settings s;
  s.origin = std::move(origin);
  s.trusted_roots_pem = std::move(roots);
  s.request_timeout = request_timeout;
  return s;
}

support::WebsiteAnswer answer_of(unsigned status, std::string body = {},
                                 std::vector<std::pair<std::string, std::string>> headers = {}) {
  support::WebsiteAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.headers = std::move(headers);
  return a;
}

// Runs one request to its end on a context of its own.
common::Result<website_client::Response, mesh_vpn::VpnError> send(const website_client::WebsiteClient& client,
                                                                  website_client::Request request,
                                                                  std::size_t max_body = 65536) {
  // co_spawn only queues the coroutine; it runs inside run_for, which returns as soon as no work
  // is left. The 30 s cap is above the default 20 s request timeout, so the client's own timeout
  // ends a stuck request first.
  asio::io_context io;
  auto done = asio::co_spawn(io, client.send(std::move(request), max_body), asio::use_future);
  io.run_for(30s);
  EXPECT_EQ(done.wait_for(0s), std::future_status::ready);
  return done.get();
}

// The client trusts the server's own certificate as its root. Null is returned when creation
// fails, so callers assert the pointer before using it.
std::shared_ptr<website_client::WebsiteClient> client_of(const support::WebsiteServer& website,
                                                        std::chrono::milliseconds request_timeout = 20s) {
  auto client = website_client::WebsiteClient::create(settings(website.origin(), website.certificate_pem(), request_timeout));
  // The streamed error() is evaluated only when the check fails, that is, when an error exists.
  EXPECT_TRUE(client) << client.error();
  return client ? *client : nullptr;
}

TEST(WebsiteClient, SendsTheRequestAndReadsTheAnswer) {
  support::WebsiteServer website([](const support::WebsiteRequest& r) {
    return answer_of(200, "{\"seen\":\"" + r.body + "\"}", {{"Content-Type", "application/json"}});
  });
  auto client = client_of(website);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->origin(), website.origin());
  auto answer = send(*client, {"POST", "/api/hosts/x/report", {{"X-Ostrevane-Test", "kept"}, {"Content-Type", "application/json"}}, "{}"});
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 200u);
  EXPECT_EQ(answer->body, "{\"seen\":\"{}\"}");

  auto requests = website.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/hosts/x/report");
  EXPECT_EQ(requests[0].headers["x-ostrevane-test"], "kept");
  EXPECT_EQ(requests[0].headers["content-type"], "application/json");
  // The caller passed no length or host header, so both come from the client: the body "{}" is 2
  // bytes.
  EXPECT_EQ(requests[0].headers["content-length"], "2");
  EXPECT_EQ(requests[0].headers["host"], website.origin().substr(8));
  EXPECT_EQ(requests[0].body, "{}");
}

TEST(WebsiteClient, RedirectsAreTheCallersAndAnswersAreBounded) {
  support::WebsiteServer website([](const support::WebsiteRequest& r) {
    if (r.target == "/moved") return answer_of(302, "", {{"Location", "/elsewhere"}});
    // 65536 is the default max_body of send, so "/full" sits exactly on the limit and passes,
    // while "/big" is one byte over and fails.
    return answer_of(200, std::string(r.target == "/big" ? 65537 : 65536, 'x'));
  });
  auto client = client_of(website);
  ASSERT_TRUE(client);
  auto moved = send(*client, {"GET", "/moved", {}, ""});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302u);
  // Counted before the next send, because later requests to this server would add to the number.
  EXPECT_EQ(website.requests().size(), 1u) << "the redirect is not followed";

  auto full = send(*client, {"GET", "/full", {}, ""});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->body.size(), 65536u);
  auto big = send(*client, {"GET", "/big", {}, ""});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().detail(), "website response exceeds its size limit");
}

TEST(WebsiteClient, AWebsiteThatNeverAnswersTimesOut) {
  support::WebsiteServer website([](const support::WebsiteRequest&) {
    auto silent = answer_of(200);
    silent.silent = true;
    return silent;
  });
  auto client = client_of(website, 300ms);
  ASSERT_TRUE(client);
  auto started = std::chrono::steady_clock::now();
  auto answer = send(*client, {"GET", "/api/hosts/x", {}, ""});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().detail(), "website request timed out");
  // 5 s leaves slack above the 300 ms setting but stays below the 20 s default, so a client that
  // ignored the setting would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(WebsiteClient, RefusesACertificateItDoesNotTrust) {
  support::WebsiteServer website([](const support::WebsiteRequest&) { return answer_of(200); });
  support::WebsiteServer other([](const support::WebsiteRequest&) { return answer_of(200); });
  // The system's roots, and the roots of another server: neither signed this one's certificate.
  for (std::optional<std::string> roots : {std::optional<std::string>{}, std::optional(other.certificate_pem())}) {
    auto client = website_client::WebsiteClient::create(settings(website.origin(), roots));
    // Creation succeeds with either set of roots; the mismatch shows only when connecting.
    ASSERT_TRUE(client);
    auto answer = send(**client, {"GET", "/", {}, ""});
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().detail().starts_with("website connection failed: ")) << answer.error().detail();
  }
  // The handshake fails before any HTTP request is sent, so the handler has seen nothing.
  EXPECT_TRUE(website.requests().empty());
}

TEST(WebsiteClient, ClosedPortAndOriginsThatAreRefused) {
  asio::io_context io;
  // Port 0 lets the kernel pick a free port, which has to be read before the acceptor is closed.
  asio::ip::tcp::acceptor held(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = held.local_endpoint().port();
  held.close();  // nobody listens there now
  auto client = website_client::WebsiteClient::create(settings("https://127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(client);
  auto answer = send(**client, {"GET", "/", {}, ""});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().detail(), "website connection failed: Connection refused");

  // Refused in turn: plain http, a path, no host, user info, another scheme, no scheme, a query
  // and an empty string.
  for (const char* origin : {"http://website.test", "https://website.test/api", "https://", "https://u@website.test",
                             "ftp://website.test", "website.test", "https://website.test?x", ""}) {
    SCOPED_TRACE(origin);
    EXPECT_FALSE(website_client::WebsiteClient::create(settings(origin)));
  }
  EXPECT_TRUE(website_client::WebsiteClient::create(settings("https://website.test")));
  EXPECT_TRUE(website_client::WebsiteClient::create(settings("https://[::1]:8443")));
  // Roots that are not PEM are refused at creation, unlike well-formed roots that merely do not
  // match the server.
  EXPECT_FALSE(website_client::WebsiteClient::create(settings("https://website.test", "junk")));
}

}  // namespace host_pairing_website_client_test
