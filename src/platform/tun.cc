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
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/io_error.h"
#include "common/unique_fd.h"
#include "platform/tun_offload.h"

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
    case Kind::BadOffloadHeader:
      return "malformed virtio-net header";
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
TunError bad_header() {
  TunError e;
  e.kind = TunError::Kind::BadOffloadHeader;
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

// TUN_F_USO4 | TUN_F_USO6 (Linux 6.2, newer than the system's headers may be).
constexpr unsigned kUdpSegments = 0x20 | 0x40;

// The empty header of a packet that goes alone on a large-segment device.
constexpr std::array<std::uint8_t, offload::kHeaderSize> kPlainHeader{};

class LinuxTun final : public TunDevice {
 public:
  // `offload`: each packet is led by its virtio-net header; `tcp` and `udp`: which runs writes join;
  // `leave_partial`: reads leave a TCP checksum the kernel left partial unsummed.
  LinuxTun(const asio::any_io_executor& executor, int fd, std::string name, std::uint32_t index, bool offload,
           bool tcp, bool udp, bool leave_partial)
      : descriptor_(executor, fd), name_(std::move(name)), index_(index), offload_(offload), tcp_(tcp), udp_(udp),
        leave_partial_(leave_partial) {}

  const std::string& name() const override { return name_; }
  std::uint32_t interface_index() const override { return index_; }
  bool offloads() const override { return tcp_; }
  bool joins_udp() const override { return udp_; }

  asio::awaitable<common::Result<std::size_t, TunError>> read_packet(std::span<std::uint8_t> buffer) override {
    for (;;) {
      auto read = try_read(buffer);
      if (!read) co_return std::unexpected(std::move(read.error()));
      if (*read) co_return (*read)->length;
      if (auto waited = co_await wait_for_input(); !waited) co_return std::unexpected(std::move(waited.error()));
    }
  }

  asio::awaitable<common::Result<PacketRead, TunError>> read_packet_marked(std::span<std::uint8_t> buffer) override {
    for (;;) {
      auto read = try_read(buffer);
      if (!read) co_return std::unexpected(std::move(read.error()));
      if (*read) co_return **read;
      if (auto waited = co_await wait_for_input(); !waited) co_return std::unexpected(std::move(waited.error()));
    }
  }

  common::Result<std::optional<std::size_t>, TunError> try_read_packet(std::span<std::uint8_t> buffer) override {
    auto read = try_read(buffer);
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read) return std::nullopt;
    return (*read)->length;
  }

  asio::awaitable<void> wait_readable() override {
    (void)co_await descriptor_.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<common::Result<void, TunError>> write_packet(std::span<const std::uint8_t> packet) override {
    std::array<iovec, 2> parts{{{const_cast<std::uint8_t*>(kPlainHeader.data()), kPlainHeader.size()},
                                {const_cast<std::uint8_t*>(packet.data()), packet.size()}}};
    const std::size_t skip = offload_ ? 0 : 1;
    co_return co_await write_parts(std::span(parts).subspan(skip), packet.size());
  }

  asio::awaitable<common::Result<std::size_t, TunError>> write_packets(
      std::span<const std::span<const std::uint8_t>> packets, std::span<const bool> partial) override {
    std::optional<TunError> first_failure;
    std::size_t writes = 0;
    for (std::size_t i = 0; i < packets.size();) {
      // A run's checksums are the kernel's to compute whatever the segments carried.
      auto run = tcp_ ? offload::plan(packets.subspan(i), 65'535, kMaxRun) : offload::Run{};
      if (run.count == 1 && udp_) run = offload::plan_udp(packets.subspan(i), 65'535, kMaxRun);
      common::Result<void, TunError> written;
      if (run.count == 1) {
        written = co_await write_single(packets[i], i < partial.size() && partial[i]);
      } else {
        const auto header = offload::encode(run.header);
        std::array<iovec, kMaxRun + 2> parts;
        parts[0] = {const_cast<std::uint8_t*>(header.data()), header.size()};
        parts[1] = {const_cast<std::uint8_t*>(run.lead.data()), run.lead_length};
        std::size_t length = run.lead_length;
        for (std::size_t k = 0; k < run.count; ++k) {
          const auto payload = packets[i + k].subspan(run.header_bytes);
          parts[k + 2] = {const_cast<std::uint8_t*>(payload.data()), payload.size()};
          length += payload.size();
        }
        written = co_await write_parts(std::span(parts).first(run.count + 2), length);
      }
      if (!written && !first_failure) first_failure = std::move(written.error());
      if (!written && written.error().kind == TunError::Kind::Io && written.error().code == ECANCELED) break;
      ++writes;
      i += run.count;
    }
    if (first_failure) co_return std::unexpected(std::move(*first_failure));
    co_return writes;
  }

 private:
  static constexpr std::size_t kMaxRun = 64;

  // One packet, its partial TCP checksum (if any) completed by the kernel or here.
  asio::awaitable<common::Result<void, TunError>> write_single(std::span<const std::uint8_t> packet, bool partial) {
    if (partial && offload_) {
      if (const auto header = offload::partial_checksum_header(packet)) {
        const auto bytes = offload::encode(*header);
        std::array<iovec, 2> parts{{{const_cast<std::uint8_t*>(bytes.data()), bytes.size()},
                                    {const_cast<std::uint8_t*>(packet.data()), packet.size()}}};
        co_return co_await write_parts(parts, packet.size());
      }
    } else if (partial) {
      std::array<std::uint8_t, 120> lead;
      if (const std::size_t headers = offload::complete_partial_checksum(packet, lead); headers > 0) {
        const auto payload = packet.subspan(headers);
        std::array<iovec, 2> parts{{{lead.data(), headers}, {const_cast<std::uint8_t*>(payload.data()), payload.size()}}};
        co_return co_await write_parts(parts, packet.size());
      }
    }
    co_return co_await write_packet(packet);
  }

  asio::awaitable<common::Result<void, TunError>> wait_for_input() {
    auto [ec] = co_await descriptor_.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return std::unexpected(io_error(ECANCELED));
    if (ec) co_return std::unexpected(io_error(ec.value()));
    co_return common::Result<void, TunError>{};
  }

  common::Result<std::optional<PacketRead>, TunError> try_read(std::span<std::uint8_t> buffer) {
    std::array<std::uint8_t, offload::kHeaderSize> header{};
    for (;;) {
      std::array<iovec, 3> parts{{{header.data(), header.size()},
                                  {buffer.data(), buffer.size()},
                                  {overflow_bytes.data(), overflow_bytes.size()}}};
      const std::size_t skip = offload_ ? 0 : 1;
      const ssize_t n = ::readv(descriptor_.native_handle(), parts.data() + skip, static_cast<int>(parts.size() - skip));
      if (n >= 0) {
        std::size_t length = static_cast<std::size_t>(n);
        if (!offload_) {
          if (length > buffer.size()) return std::unexpected(too_small());
          return PacketRead{length, false};
        }
        if (length < header.size()) return std::unexpected(bad_header());
        length -= header.size();
        if (length > buffer.size()) return std::unexpected(too_small());
        const auto input = offload::finish_input(offload::decode(header), buffer.first(length), leave_partial_);
        if (input == offload::Input::Refused) return std::unexpected(bad_header());
        return PacketRead{length, input == offload::Input::TcpChecksumCompleted,
                          input == offload::Input::TcpChecksumLeftPartial};
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return std::nullopt;
      return std::unexpected(io_error(errno));
    }
  }

  // Writes the parts as one packet of `length` bytes (the header not counted), waiting while the
  // device has no room.
  asio::awaitable<common::Result<void, TunError>> write_parts(std::span<const iovec> parts, std::size_t length) {
    const std::size_t lead = offload_ ? offload::kHeaderSize : 0;
    for (;;) {
      const ssize_t n = ::writev(descriptor_.native_handle(), parts.data(), static_cast<int>(parts.size()));
      if (n >= 0) {
        const auto taken = static_cast<std::size_t>(n) >= lead ? static_cast<std::size_t>(n) - lead : 0;
        if (taken != length) co_return std::unexpected(short_write(taken, length));
        co_return common::Result<void, TunError>{};
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) co_return std::unexpected(io_error(errno));
      auto [ec] = co_await descriptor_.async_wait(asio::posix::descriptor_base::wait_write, asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return std::unexpected(io_error(ECANCELED));
      if (ec) co_return std::unexpected(io_error(ec.value()));
    }
  }

  asio::posix::stream_descriptor descriptor_;
  std::string name_;
  std::uint32_t index_;
  bool offload_;
  bool tcp_;
  bool udp_;
  bool leave_partial_;
};

}  // namespace

common::Result<std::shared_ptr<TunDevice>, TunError> open_tun(const asio::any_io_executor& executor,
                                                              const TunSettings& settings) {
  if (settings.name.empty() || settings.name.size() >= IFNAMSIZ || settings.name.find('\0') != std::string::npos) {
    return std::unexpected(create_error("TUN interface name must be 1 to 15 bytes", EINVAL));
  }
  auto attach = [&](bool offload) -> common::Result<common::UniqueFd, TunError> {
    common::UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::unexpected(create_error("cannot open /dev/net/tun", errno));
    ifreq request{};
    request.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (settings.exclusive ? IFF_TUN_EXCL : 0) |
                                           (offload ? IFF_VNET_HDR : 0));
    std::memcpy(request.ifr_name, settings.name.data(), settings.name.size());
    if (::ioctl(fd.get(), TUNSETIFF, &request) != 0) {
      return std::unexpected(create_error(fmt::format("cannot create TUN interface {}", settings.name), errno));
    }
    return fd;
  };
  bool offload = settings.large_segments || settings.udp_segments;
  auto attached = attach(offload);
  if (!attached) return std::unexpected(std::move(attached.error()));
  bool tcp = false, udp = false;
  if (offload) {
    const int header_size = static_cast<int>(offload::kHeaderSize);
    const unsigned bits =
        settings.large_segments ? TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | settings.extra_offload_bits : 0u;
    if (::ioctl(attached->get(), TUNSETVNETHDRSZ, &header_size) == 0) {
      // UDP segmentation is asked for beside the TCP bits: a kernel that takes it knows the UDP
      // large segments written to it (it refuses a bit it does not know, the whole request with
      // it). Then the reads are set to what they take, without it: a read gives one datagram.
      udp = settings.udp_segments &&
            ::ioctl(attached->get(), TUNSETOFFLOAD, TUN_F_CSUM | bits | kUdpSegments | settings.extra_udp_offload_bits) == 0;
      tcp = settings.large_segments && ::ioctl(attached->get(), TUNSETOFFLOAD, bits) == 0;
      if (!tcp && udp && ::ioctl(attached->get(), TUNSETOFFLOAD, 0u) != 0) udp = false;
    }
    if (!tcp && !udp) {
      // Refused: the device is made again without the header. Closing the first descriptor
      // removes the interface it made (unless it is a persistent one), so an exclusive open
      // finds the name free again.
      offload = false;
      attached->reset();
      attached = attach(false);
      if (!attached) return std::unexpected(std::move(attached.error()));
    }
  }
  common::UniqueFd fd = std::move(*attached);
  ifreq named{};
  if (::ioctl(fd.get(), TUNGETIFF, &named) != 0) return std::unexpected(create_error("cannot read the TUN interface's name", errno));
  const std::string name(named.ifr_name, ::strnlen(named.ifr_name, IFNAMSIZ));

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
  return std::make_shared<LinuxTun>(executor, fd.release(), name, index, offload, tcp, udp,
                                    settings.leave_tcp_checksums_partial);
}

asio::awaitable<common::Result<PacketRead, TunError>> TunDevice::read_packet_marked(std::span<std::uint8_t> buffer) {
  auto read = co_await read_packet(buffer);
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return PacketRead{*read, false};
}

asio::awaitable<common::Result<std::size_t, TunError>> TunDevice::write_packets(
    std::span<const std::span<const std::uint8_t>> packets, std::span<const bool> partial) {
  std::optional<TunError> first_failure;
  std::vector<std::uint8_t> completed;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    auto packet = packets[i];
    std::array<std::uint8_t, 120> lead;
    if (i < partial.size() && partial[i]) {
      if (const std::size_t headers = offload::complete_partial_checksum(packet, lead); headers > 0) {
        completed.assign(lead.begin(), lead.begin() + static_cast<std::ptrdiff_t>(headers));
        completed.insert(completed.end(), packet.begin() + static_cast<std::ptrdiff_t>(headers), packet.end());
        packet = completed;
      }
    }
    auto written = co_await write_packet(packet);
    if (!written && !first_failure) first_failure = std::move(written.error());
  }
  if (first_failure) co_return std::unexpected(std::move(*first_failure));
  co_return packets.size();
}

}  // namespace platform::tun
