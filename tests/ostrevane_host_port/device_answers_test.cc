// The device list and the answers to an open pairing with the real executable: `ostrevane-host
// run` as a linked Home host serves GET /api/devices and the cancel and decision routes.
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrevane_host/loopback_http.h"
#include "ostrevane_host_port/local_session.h"
#include "support/child_process.h"
#include "support/home_host_process.h"
#include "support/paths.h"

namespace device_answers_test {

using namespace std::chrono_literals;
using ostrevane_host_port_test::local_session;
using ostrevane_host_test::http_get;
using Json = nlohmann::json;

// post_json also has this number written out in its Host and Origin lines, so both places must
// change together.
constexpr std::uint16_t kPort = 58443;

// A POST with a JSON body, answered in full.
ostrevane_host_test::HttpAnswer post_json(std::string_view target, std::string_view headers, const Json& body) {
  // The descriptor closes itself on every return below, the early ones included.
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The limit holds for each recv and not for the whole answer. When it runs out recv returns -1,
  // the loop ends, and whatever has arrived is parsed.
  timeval tv{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto address = ostrevane_host_test::loopback(kPort);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  const std::string text = body.dump();
  // Each line in headers must bring its own CRLF, because the CRLF after it in the template is the
  // blank line that ends the head. Connection: close makes the host end the stream, which is how
  // the read loop knows the answer is complete.
  const std::string request = fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1:58443\r\nConnection: close\r\nOrigin: http://127.0.0.1:58443\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n{}\r\n{}",
      target, text.size(), headers, text);
  // MSG_NOSIGNAL turns a connection closed by the host into a failed send, where SIGPIPE would end
  // the test process.
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return {};
  std::string raw;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<std::size_t>(n));
  return ostrevane_host_test::parse_answer(raw);
}

TEST(DeviceAnswers, TheRunningHostListsDevicesCancelsAnInvitationAndRefusesAStaleDecision) {
  support::HomeHostProcess run(true);
  if (run.skip) GTEST_SKIP() << *run.skip;
  // This has to finish before the host starts, so that the host comes up with passwordless
  // administration and local_session can open a session.
  support::ChildProcess configure(support::host_executable(),
                                  {"--config", run.config_path().string(), "configure-admin", "--no-password"},
                                  support::user_environment(run.dir.path(), run.environment));
  ASSERT_EQ(configure.wait(30s), 0) << configure.errors();
  ASSERT_EQ(run.start(), "");
  const auto [cookie, csrf] = local_session();
  ASSERT_FALSE(csrf.empty()) << "no local administration session";
  // cookie is a whole header line with its CRLF, so the next header can follow directly. The GETs
  // send the cookie alone; the POSTs add the csrf header.
  const std::string write = cookie + "x-ostrevane-csrf: " + csrf + "\r\n";

  const auto list = http_get(kPort, "/api/devices", "GET", 10s, cookie);
  ASSERT_EQ(list.status, 200) << list.body << run.log();
  // The host's two paired devices, none admitted yet.
  const auto devices = nlohmann::ordered_json::parse(list.body, nullptr, false)["devices"];
  // An assertion and not an expectation, because the lines below index both entries.
  ASSERT_EQ(devices.size(), 2u) << list.body;
  // The registry's order follows the devices' identities, which each run draws anew.
  std::vector<std::string> names{devices[0]["display_name"], devices[1]["display_name"]};
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Phone", "Tablet"}));
  // ordered_json keeps the members as the host wrote them. Plain Json would sort them by name,
  // confirmed first, and the order could not be checked.
  std::vector<std::string> keys;
  for (const auto& [key, value] : devices[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"identity", "display_name", "confirmed", "connected"}));
  EXPECT_EQ(devices[0]["connected"], false);

  const auto started = http_get(kPort, "/api/devices/pairing", "POST", 30s, write);
  ASSERT_EQ(started.status, 200) << started.body << run.log();
  // The same id serves twice: as the pair_id of a decision that must be refused, then as the
  // invitation_id of the cancel.
  const std::string id = Json::parse(started.body, nullptr, false)["invitation_id"];
  // No device compares this invitation: a decision names no current pairing.
  const auto decided = post_json("/api/devices/pairing/decision", write, Json{{"pair_id", id}, {"reject", true}});
  // The refusal leaves the invitation open, which the successful cancel after it shows.
  EXPECT_EQ(decided.status, 409) << decided.body;
  EXPECT_EQ(Json::parse(decided.body, nullptr, false)["error"], "changed");
  const auto cancelled = post_json("/api/devices/pairing/cancel", write, Json{{"invitation_id", id}});
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(Json::parse(cancelled.body, nullptr, false)["state"], "rejected");
  // Asks again in a separate request, so the rejected state is seen to be kept by the host and not
  // just told in the cancel's answer.
  const auto view = http_get(kPort, "/api/devices/pairing", "GET", 10s, cookie);
  EXPECT_EQ(Json::parse(view.body, nullptr, false)["state"], "rejected");
}

}  // namespace device_answers_test
