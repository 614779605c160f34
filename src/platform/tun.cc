#include "platform/tun.h"

#include <fcntl.h>
// The C library's <net/if.h> before the kernel's <linux/if.h>, which then leaves out the
// declarations both make.
#include <net/if.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/io_error.h"
#include "common/unique_fd.h"

namespace platform::tun {

std::string TunError::text() const {
  switch (kind) {
    case Kind::Create:
      return fmt::format("{}: {}", step, common::IoError(code).text());
    case Kind::BufferTooSmall:
      return "destination buffer too small";
    case Kind::Io:
      return common::IoError(code).text();
    case Kind::ShortWrite:
      return fmt::format("{}/{}", accepted, length);
  }
  return "TUN device error";
}

namespace {

namespace asio = boost::asio;

TunError create_error(std::string step, int code) {
  TunError e;
  e.kind = TunError::Kind::Create;
  e.code = code;
  e.step = std::move(step);
  return e;
}
TunError io_error(int code) {
  TunError e;
  e.kind = TunError::Kind::Io;
  e.code = code;
  return e;
}
TunError too_small() {
  TunError e;
  e.kind = TunError::Kind::BufferTooSmall;
  return e;
}
TunError short_write(std::size_t accepted, std::size_t length) {
  TunError e;
  e.kind = TunError::Kind::ShortWrite;
  e.accepted = accepted;
  e.length = length;
  return e;
}

// The largest IP packet plus one byte: a read that fills the overflow tells a packet that did not
// fit the caller's buffer. The read is synchronous, so one buffer per thread serves every device.
thread_local std::array<std::uint8_t, 65'536> overflow_bytes;

class LinuxTun final : public TunDevice {
 public:
  LinuxTun(const asio::any_io_executor& executor, int fd, std::string name, std::uint32_t index)
      : descriptor_(executor, fd), name_(std::move(name)), index_(index) {}

  const std::string& name() const override { return name_; }
  std::uint32_t interface_index() const override { return index_; }

  asio::awaitable<common::Result<std::size_t, TunError>> read_packet(std::span<std::uint8_t> buffer) override {
    for (;;) {
      auto read = try_read_packet(buffer);
      if (!read) co_return std::unexpected(std::move(read.error()));
      if (*read) co_return **read;
      auto [ec] = co_await descriptor_.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return std::unexpected(io_error(ECANCELED));
      if (ec) co_return std::unexpected(io_error(ec.value()));
    }
  }

  common::Result<std::optional<std::size_t>, TunError> try_read_packet(std::span<std::uint8_t> buffer) override {
    for (;;) {
      std::array<iovec, 2> parts{{{buffer.data(), buffer.size()}, {overflow_bytes.data(), overflow_bytes.size()}}};
      const ssize_t n = ::readv(descriptor_.native_handle(), parts.data(), static_cast<int>(parts.size()));
      if (n >= 0) {
        if (static_cast<std::size_t>(n) > buffer.size()) return std::unexpected(too_small());
        return static_cast<std::size_t>(n);
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return std::nullopt;
      return std::unexpected(io_error(errno));
    }
  }

  asio::awaitable<void> wait_readable() override {
    (void)co_await descriptor_.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<common::Result<void, TunError>> write_packet(std::span<const std::uint8_t> packet) override {
    for (;;) {
      const ssize_t n = ::write(descriptor_.native_handle(), packet.data(), packet.size());
      if (n >= 0) {
        if (static_cast<std::size_t>(n) != packet.size()) {
          co_return std::unexpected(short_write(static_cast<std::size_t>(n), packet.size()));
        }
        co_return common::Result<void, TunError>{};
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) co_return std::unexpected(io_error(errno));
      auto [ec] = co_await descriptor_.async_wait(asio::posix::descriptor_base::wait_write, asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return std::unexpected(io_error(ECANCELED));
      if (ec) co_return std::unexpected(io_error(ec.value()));
    }
  }

 private:
  asio::posix::stream_descriptor descriptor_;
  std::string name_;
  std::uint32_t index_;
};

}  // namespace

common::Result<std::shared_ptr<TunDevice>, TunError> open_tun(const asio::any_io_executor& executor,
                                                              const TunSettings& settings) {
  if (settings.name.empty() || settings.name.size() >= IFNAMSIZ || settings.name.find('\0') != std::string::npos) {
    return std::unexpected(create_error("TUN interface name must be 1 to 15 bytes", EINVAL));
  }
  common::UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(create_error("cannot open /dev/net/tun", errno));
  ifreq request{};
  request.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (settings.exclusive ? IFF_TUN_EXCL : 0));
  std::memcpy(request.ifr_name, settings.name.data(), settings.name.size());
  if (::ioctl(fd.get(), TUNSETIFF, &request) != 0) {
    return std::unexpected(create_error(fmt::format("cannot create TUN interface {}", settings.name), errno));
  }
  const std::string name(request.ifr_name, ::strnlen(request.ifr_name, IFNAMSIZ));

  common::UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!control) return std::unexpected(create_error("cannot open a control socket", errno));
  ifreq link{};
  std::memcpy(link.ifr_name, name.data(), name.size());
  link.ifr_mtu = settings.mtu;
  if (::ioctl(control.get(), SIOCSIFMTU, &link) != 0) {
    return std::unexpected(create_error(fmt::format("cannot set the MTU of {}", name), errno));
  }
  if (::ioctl(control.get(), SIOCGIFFLAGS, &link) != 0) {
    return std::unexpected(create_error(fmt::format("cannot read the flags of {}", name), errno));
  }
  link.ifr_flags = static_cast<short>(link.ifr_flags | IFF_UP);
  if (::ioctl(control.get(), SIOCSIFFLAGS, &link) != 0) {
    return std::unexpected(create_error(fmt::format("cannot bring {} up", name), errno));
  }
  const unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0) return std::unexpected(create_error(fmt::format("cannot read the index of {}", name), errno));
  return std::make_shared<LinuxTun>(executor, fd.release(), name, index);
}

}  // namespace platform::tun
