// IPv6 hop-by-hop options, read from an extension header's data: Pad1, PadN, RouterAlert, and
// any other type kept as unknown. At most four options are kept.
//
//   auto ext = Ipv6ExtHeader::new_checked(ip_payload);
//   auto hbh = Ipv6HopByHopHeader::new_checked(ext->data());
//   auto repr = Ipv6HopByHopRepr::parse(*hbh);   // repr->options.size() <= 4
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "ipstack/wire/ip.h"

namespace ipstack::wire {

// RFC 2711's values; others are kept by number.
enum class RouterAlert : std::uint16_t { MulticastListenerDiscovery = 0, Rsvp = 1, ActiveNetworks = 2 };

struct HopByHopOption {
  struct Pad1 {};
  struct PadN {
    std::uint8_t len = 0;
  };
  struct Alert {
    std::uint16_t value = 0;  // compare with RouterAlert
  };
  struct Unknown {
    std::uint8_t type = 0;
    std::uint8_t len = 0;
    std::span<const std::uint8_t> data;
  };
  std::variant<Pad1, PadN, Alert, Unknown> option;

  std::size_t wire_len() const;
  // "IPv6 Option Pad1 ", "IPv6 Option PadN length=4 ", "IPv6 Option RouterAlert value=ActiveNetworks".
  std::string display() const;
};

// The data of a hop-by-hop extension header (after its two-byte head).
class Ipv6HopByHopHeader {
 public:
  static Result<Ipv6HopByHopHeader> new_checked(std::span<const std::uint8_t> data) { return Ipv6HopByHopHeader(data); }
  std::span<const std::uint8_t> data() const { return data_; }

 private:
  explicit Ipv6HopByHopHeader(std::span<const std::uint8_t> d) : data_(d) {}
  std::span<const std::uint8_t> data_;
};

struct Ipv6HopByHopRepr {
  static constexpr std::size_t kMaxOptions = 4;
  std::vector<HopByHopOption> options;

  // Refuses an option without its length byte, data past the end, or a RouterAlert whose data
  // is not 2 bytes; a fifth option ends the reading (one trace line) with the four kept.
  static Result<Ipv6HopByHopRepr> parse(const Ipv6HopByHopHeader& header);
  std::size_t buffer_len() const;
  void emit(std::span<std::uint8_t> out) const;
};

}  // namespace ipstack::wire
