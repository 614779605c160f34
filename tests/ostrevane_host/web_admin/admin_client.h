// Raw loopback sockets against the administration server: exact request bytes out, the whole
// answer in, and the server's close seen as such. Every step is bounded.
//
//   auto raw = admin_client::exchange(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1:58443\r\n\r\n");
//   auto answer = admin_client::parse(raw);   // status 0: the server answered nothing
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.h"
#include "ostrevane_host/loopback_http.h"

namespace admin_client {

inline sockaddr_in ipv4(const char* address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

// A connected socket from `source` (a loopback address) to 127.0.0.1:port.
inline common::UniqueFd connect_from(std::uint16_t port, const char* source = "127.0.0.1") {
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto from = ipv4(source, 0);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return {};
  auto to = ipv4("127.0.0.1", port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return {};
  return fd;
}

inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct Received {
  std::string bytes;
  bool closed = false;  // the server closed (EOF or reset) within the time given
};

// Reads until the server closes, or `limit` has passed.
inline Received read_to_close(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  Received r;
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[8192];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return r;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return r;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      r.closed = true;
      return r;
    }
    r.bytes.append(buf, static_cast<std::size_t>(n));
  }
}

inline Received exchange(std::uint16_t port, std::string_view request, const char* source = "127.0.0.1") {
  auto fd = connect_from(port, source);
  if (!fd) return {};
  if (!request.empty() && !send_all(fd.get(), request)) return read_to_close(fd.get());
  return read_to_close(fd.get());
}

// An answer, with its headers looked up by name (case-insensitive).
struct Answer : ostrevane_host_test::HttpAnswer {
  std::optional<std::string> header(std::string_view name) const {
    std::string lower_head;
    for (char c : head) lower_head += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string key = "\r\n";
    for (char c : name) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    key += ": ";
    auto at = lower_head.find(key);
    if (at == std::string::npos) return std::nullopt;
    auto from = at + key.size();
    return head.substr(from, head.find("\r\n", from) - from);
  }
};

inline Answer parse(const Received& received) { return {ostrevane_host_test::parse_answer(received.bytes)}; }

// A request with the Host 127.0.0.1:58443 (the administration port, whatever port the test
// server listens on), and an Origin header when `origin` is given.
inline std::string request(std::string_view method, std::string_view target,
                           std::optional<std::string_view> origin = std::nullopt, std::string_view extra = "") {
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:58443\r\n";
  if (origin) r += "Origin: " + std::string(*origin) + "\r\n";
  r += extra;
  return r + "\r\n";
}

}  // namespace admin_client
