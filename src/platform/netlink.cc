#include "platform/netlink.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>

namespace platform::netlink {

Message::Message(std::uint16_t type, std::uint16_t flags) : bytes_(NLMSG_HDRLEN, 0) {
  auto* header = reinterpret_cast<nlmsghdr*>(bytes_.data());
  header->nlmsg_type = type;
  header->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
}

void Message::add(std::uint16_t type, std::span<const std::uint8_t> value) {
  const std::size_t start = NLMSG_ALIGN(bytes_.size());
  const std::size_t length = RTA_LENGTH(value.size());
  bytes_.resize(start + RTA_ALIGN(length), 0);
  rtattr header{};
  header.rta_len = static_cast<unsigned short>(length);
  header.rta_type = type;
  std::memcpy(bytes_.data() + start, &header, sizeof header);
  if (!value.empty()) std::memcpy(bytes_.data() + start + RTA_LENGTH(0), value.data(), value.size());
}

void Message::add_u32(std::uint16_t type, std::uint32_t value) {
  std::uint8_t raw[4];
  std::memcpy(raw, &value, 4);
  add(type, raw);
}

void Message::add_string(std::uint16_t type, std::string_view value) {
  std::vector<std::uint8_t> text(value.begin(), value.end());
  text.push_back(0);
  add(type, text);
}

void Message::add_flags(std::uint16_t flags) {
  auto* header = reinterpret_cast<nlmsghdr*>(bytes_.data());
  header->nlmsg_flags = static_cast<std::uint16_t>(header->nlmsg_flags | flags);
}

std::span<const std::uint8_t> Message::finish(std::uint32_t sequence) {
  auto* header = reinterpret_cast<nlmsghdr*>(bytes_.data());
  header->nlmsg_len = static_cast<std::uint32_t>(bytes_.size());
  header->nlmsg_seq = sequence;
  return bytes_;
}

void for_each_attribute(const nlmsghdr& message, std::size_t body_size, const std::function<void(const rtattr&)>& each) {
  const std::size_t start = NLMSG_HDRLEN + NLMSG_ALIGN(body_size);
  if (message.nlmsg_len < start) return;
  int left = static_cast<int>(message.nlmsg_len - start);
  const auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(&message) + start);
  for (; RTA_OK(a, left); a = RTA_NEXT(a, left)) each(*a);
}

std::string_view attribute_text(const rtattr& attribute) {
  const auto* data = static_cast<const char*>(RTA_DATA(&attribute));
  const std::size_t size = RTA_PAYLOAD(&attribute);
  return std::string_view(data, ::strnlen(data, size));
}

common::Result<Socket, common::IoError> Socket::open() {
  common::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return std::unexpected(common::IoError::last());
  timeval timeout{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // The kernel's acknowledgement carries the error alone, not a copy of the request.
  int cap = 1;
  ::setsockopt(fd.get(), SOL_NETLINK, NETLINK_CAP_ACK, &cap, sizeof cap);
  return Socket(std::move(fd));
}

common::Result<void, common::IoError> Socket::send(Message& message) {
  auto bytes = message.finish(++sequence_);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    if (::sendto(fd_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0)
      return {};
    if (errno != EINTR) return std::unexpected(common::IoError::last());
  }
}

common::Result<void, common::IoError> Socket::answers(const std::function<bool(const nlmsghdr&)>& each) {
  if (buffer_.empty()) buffer_.resize(64 * 1024);
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buffer_.data(), buffer_.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::IoError::last());
    }
    if (n == 0) return {};
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer_.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      // An answer to an earlier request that timed out is not this one's.
      if (h->nlmsg_seq != sequence_) continue;
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(int))) return std::unexpected(common::IoError(EPROTO));
        int error = 0;
        std::memcpy(&error, NLMSG_DATA(h), sizeof error);
        if (error == 0) return {};
        return std::unexpected(common::IoError(-error));
      }
      if (!each(*h)) return {};
    }
  }
}

common::Result<void, common::IoError> Socket::request(Message& message, const std::function<void(const nlmsghdr&)>& each) {
  message.add_flags(NLM_F_ACK);
  if (auto sent = send(message); !sent) return sent;
  return answers([&](const nlmsghdr& h) {
    if (each) each(h);
    return true;
  });
}

common::Result<void, common::IoError> Socket::dump(std::uint16_t type, std::uint8_t family,
                                                   const std::function<bool(const nlmsghdr&)>& each) {
  Message message(type, NLM_F_DUMP);
  message.body<rtgenmsg>().rtgen_family = family;
  if (auto sent = send(message); !sent) return sent;
  return answers(each);
}

common::Result<common::UniqueFd, common::IoError> subscribe(std::uint32_t groups) {
  common::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return std::unexpected(common::IoError::last());
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    return std::unexpected(common::IoError::last());
  return fd;
}

}  // namespace platform::netlink

namespace platform::netlink {

common::Result<void, common::IoError> add_address(Socket& socket, std::uint32_t index, std::span<const std::uint8_t> address,
                                                  std::uint8_t prefix_length, std::uint32_t flags) {
  if (address.size() != 4 && address.size() != 16) return std::unexpected(common::IoError(EINVAL));
  Message add(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL);
  auto& body = add.body<ifaddrmsg>();
  body.ifa_family = address.size() == 4 ? AF_INET : AF_INET6;
  body.ifa_prefixlen = prefix_length;
  body.ifa_flags = static_cast<std::uint8_t>(flags & 0xFF);
  body.ifa_index = index;
  add.add(IFA_LOCAL, address);
  add.add(IFA_ADDRESS, address);
  add.add_u32(IFA_FLAGS, flags);
  return socket.request(add);
}

common::Result<void, common::IoError> delete_link(Socket& socket, std::uint32_t index) {
  Message remove(RTM_DELLINK, 0);
  remove.body<ifinfomsg>().ifi_index = static_cast<int>(index);
  return socket.request(remove);
}

}  // namespace platform::netlink
