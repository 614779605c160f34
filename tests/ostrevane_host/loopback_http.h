// A plain HTTP/1.1 client over a real loopback socket for the administration tests, and a check
// that a loopback port can be bound again.
//
//   auto answer = ostrevane_host_test::http_get(58443);
//   EXPECT_EQ(answer.status, 200);
//   EXPECT_TRUE(ostrevane_host_test::port_free(58443));
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace ostrevane_host_test {

struct HttpAnswer {
  int status = 0;  // 0: no answer
  std::string head;
  std::string body;
};

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// The status, head and body of a whole HTTP/1.x answer; status 0 when `raw` is none.
inline HttpAnswer parse_answer(const std::string& raw) {
  HttpAnswer answer;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos || !raw.starts_with("HTTP/1.")) return answer;
  answer.head = raw.substr(0, end);
  answer.body = raw.substr(end + 4);
  answer.status = std::stoi(raw.substr(9, 3));
  return answer;
}

// Sends one request as a browser of the administration page would (Host, Origin, "Connection:
// close") and reads the answer to its end, within `timeout` for each step.
// `headers`: further header lines, each ending in CRLF.
inline HttpAnswer http_get(std::uint16_t port, std::string_view target = "/", std::string_view method = "GET",
                           std::chrono::milliseconds timeout = std::chrono::seconds(5), std::string_view headers = {}) {
  HttpAnswer answer;
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  auto address = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return answer;
  // The administration's Host (its port is always 58443, whatever port a test server listens on),
  // with the Origin that the request guard asks of every method but GET.
  std::string request = std::string(method) + " " + std::string(target) +
                        " HTTP/1.1\r\nHost: 127.0.0.1:58443\r\nConnection: close\r\n";
  if (method != "GET") request += "Origin: http://127.0.0.1:58443\r\n";
  request += headers;
  request += "\r\n";
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return answer;
  std::string raw;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<std::size_t>(n));
  return parse_answer(raw);
}

// True when a listener can be bound to 127.0.0.1 at `port` (then closed again).
inline bool port_free(std::uint16_t port) {
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  auto address = loopback(port);
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd.get(), 1) == 0;
}

// A listener on 127.0.0.1 at `port` (0: any free port, written back), bound as the host start
// binds its own, or an empty descriptor.
inline common::UniqueFd listen_on(std::uint16_t& port) {
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  auto address = loopback(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 16) != 0) {
    return common::UniqueFd();
  }
  socklen_t length = sizeof address;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace ostrevane_host_test
