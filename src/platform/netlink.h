// Rtnetlink as the host speaks it: one framer for requests with their fixed body and attributes,
// the kernel's acknowledgement and error, dumps, and a subscription to change groups. The
// interface inventory, the network change watch and the owned tunnel's link settings all go
// through it.
//
//   platform::netlink::Message set(RTM_SETLINK, 0);
//   set.body<ifinfomsg>().ifi_index = static_cast<int>(index);
//   set.add_string(IFLA_IFALIAS, "home-1234");
//   auto socket = platform::netlink::Socket::open();
//   if (auto ok = socket->request(set); !ok) report(ok.error().text());   // the kernel's errno
//   socket->dump(RTM_GETLINK, AF_UNSPEC, [](const nlmsghdr& h) { ...; return true; });
//
// A request socket waits at most 5 s for each answer ("Resource temporarily unavailable" then).
#pragma once

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "common/io_error.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace platform::netlink {

// One request: the header, then one fixed body (ifinfomsg, ifaddrmsg, rtmsg, rtgenmsg), then
// attributes, each aligned as the kernel reads them.
class Message {
 public:
  Message(std::uint16_t type, std::uint16_t flags);

  // The fixed body, zeroed, placed once and before any attribute.
  template <typename Body>
  Body& body() {
    body_size_ = NLMSG_ALIGN(sizeof(Body));
    bytes_.resize(NLMSG_HDRLEN + body_size_, 0);
    return *reinterpret_cast<Body*>(bytes_.data() + NLMSG_HDRLEN);
  }
  void add(std::uint16_t type, std::span<const std::uint8_t> value);
  void add_u32(std::uint16_t type, std::uint32_t value);
  // The text with its terminating NUL, as the kernel's string attributes take it.
  void add_string(std::uint16_t type, std::string_view value);

  void add_flags(std::uint16_t flags);
  // The finished message with its length and sequence number.
  std::span<const std::uint8_t> finish(std::uint32_t sequence);

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t body_size_ = 0;
};

// Each attribute that follows the fixed body of `body_size` bytes in `message`.
void for_each_attribute(const nlmsghdr& message, std::size_t body_size, const std::function<void(const rtattr&)>& each);

// An attribute's payload as text, without the terminating NUL the kernel adds.
std::string_view attribute_text(const rtattr& attribute);

class Socket {
 public:
  // A request socket of the calling thread's network namespace.
  static common::Result<Socket, common::IoError> open();

  // Sends `message` asking for an acknowledgement and waits for it: the kernel's error as its
  // errno (EPERM without the right, ENODEV for no such link). An answer message that comes
  // before the acknowledgement goes to `each` when given.
  common::Result<void, common::IoError> request(Message& message,
                                                const std::function<void(const nlmsghdr&)>& each = nullptr);
  // Sends a dump request for `type` with a generic body of `family` and hands every answer
  // message to `each` until it returns false or the dump is done.
  common::Result<void, common::IoError> dump(std::uint16_t type, std::uint8_t family,
                                             const std::function<bool(const nlmsghdr&)>& each);

 private:
  explicit Socket(common::UniqueFd fd) : fd_(std::move(fd)) {}
  common::Result<void, common::IoError> send(Message& message);
  // Reads answers to the last request until its acknowledgement, the end of a dump, or `each`
  // returning false.
  common::Result<void, common::IoError> answers(const std::function<bool(const nlmsghdr&)>& each);

  common::UniqueFd fd_;
  std::uint32_t sequence_ = 0;
  std::vector<char> buffer_;
};

// Adds `address`/`prefix_length` (4 or 16 bytes) to the link `index` with the IFA_F_* `flags`
// (IFA_F_NODAD: usable at once, never tentative); the kernel's errno (EEXIST when present).
common::Result<void, common::IoError> add_address(Socket& socket, std::uint32_t index, std::span<const std::uint8_t> address,
                                                  std::uint8_t prefix_length, std::uint32_t flags);
// Deletes the link `index`; ENODEV when it is gone.
common::Result<void, common::IoError> delete_link(Socket& socket, std::uint32_t index);

// A non-blocking socket subscribed to the change `groups` (RTMGRP_LINK, ...): each message read
// from it tells that something of those groups changed.
common::Result<common::UniqueFd, common::IoError> subscribe(std::uint32_t groups);

}  // namespace platform::netlink
