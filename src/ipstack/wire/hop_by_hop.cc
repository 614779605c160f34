/*
 * Turns the option area of an IPv6 hop-by-hop header into a list of typed options and writes such
 * a list back to bytes. Parsing steps through the area by the options' length bytes and borrows
 * the data of unknown options from the input, so that buffer must outlive the result. For output,
 * a caller sizes the buffer with buffer_len() and then calls emit(); both count through
 * wire_len(). No padding is added, so the list itself must fill the header to its 8-byte multiple.
 */
#include "ipstack/wire/hop_by_hop.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "common/log.h"

namespace ipstack::wire {
namespace {

constexpr std::string_view kHopByHopTarget = "ipstack::wire::hop_by_hop";

// Parsing never yields an unknown option of type 0, 1 or 5, so among parsed options only 0x63 gets
// a name here and the rest print as numbers.
std::string type_name(std::uint8_t type) {
  switch (type) {
    case 0: return "Pad1";
    case 1: return "PadN";
    case 5: return "RouterAlert";
    case 0x63: return "RPL";
    default: return fmt::format("{}", type);
  }
}

std::string alert_name(std::uint16_t value) {
  switch (value) {
    case 0: return "MulticastListenerDiscovery";
    case 1: return "Rsvp";
    case 2: return "ActiveNetworks";
    default: return fmt::format("Unknown({})", value);
  }
}

}  // namespace

std::size_t HopByHopOption::wire_len() const {
  if (std::holds_alternative<Pad1>(option)) return 1;
  if (const auto* p = std::get_if<PadN>(&option)) return 2u + p->len;
  if (std::holds_alternative<Alert>(option)) return 4;
  // Counts the len field, not the size of the data: len 6 takes 2 + 6 = 8 bytes.
  return 2u + std::get<Unknown>(option).len;
}

std::string HopByHopOption::display() const {
  if (std::holds_alternative<Pad1>(option)) return "IPv6 Option Pad1 ";
  if (const auto* p = std::get_if<PadN>(&option)) return fmt::format("IPv6 Option PadN length={} ", p->len);
  if (const auto* a = std::get_if<Alert>(&option)) return fmt::format("IPv6 Option RouterAlert value={}", alert_name(a->value));
  const auto& u = std::get<Unknown>(option);
  return fmt::format("IPv6 Option {} length={} ", type_name(u.type), u.len);
}

Result<Ipv6HopByHopRepr> Ipv6HopByHopRepr::parse(const Ipv6HopByHopHeader& header) {
  Ipv6HopByHopRepr repr;
  auto d = header.data();
  std::size_t at = 0;
  while (at < d.size()) {
    HopByHopOption opt;
    const std::uint8_t type = d[at];
    if (type == 0) {
      opt.option = HopByHopOption::Pad1{};
      at += 1;
    } else {
      if (at + 1 >= d.size()) return std::unexpected(Error{});
      const std::uint8_t len = d[at + 1];
      // The check above leaves at least two bytes from at onwards, so the subtraction cannot wrap.
      // With 6 bytes of data and at 0, len 4 just fits and len 5 is refused.
      if (len > d.size() - at - 2) return std::unexpected(Error{});
      auto body = d.subspan(at + 2, len);
      if (type == 1) {
        opt.option = HopByHopOption::PadN{len};
      } else if (type == 5) {
        if (len != 2) return std::unexpected(Error{});
        opt.option = HopByHopOption::Alert{read_u16(body, 0)};
      } else {
        opt.option = HopByHopOption::Unknown{type, len, body};
      }
      at += 2u + len;
    }
    // Tested after decoding, so a malformed fifth option still fails the whole parse, while bytes
    // after a well-formed fifth are not looked at.
    if (repr.options.size() == kMaxOptions) {
      common::log::trace(kHopByHopTarget, fmt::format("error when parsing hop-by-hop options: {}", opt.display()));
      break;
    }
    repr.options.push_back(opt);
  }
  return repr;
}

std::size_t Ipv6HopByHopRepr::buffer_len() const {
  std::size_t n = 0;
  for (const auto& o : options) n += o.wire_len();
  return n;
}

void Ipv6HopByHopRepr::emit(std::span<std::uint8_t> out) const {
  if (out.size() < buffer_len()) std::abort();
  std::size_t at = 0;
  for (const auto& o : options) {
    if (std::holds_alternative<HopByHopOption::Pad1>(o.option)) {
      out[at++] = 0;
      continue;
    }
    if (const auto* p = std::get_if<HopByHopOption::PadN>(&o.option)) {
      out[at] = 1, out[at + 1] = p->len;
      // Pad bytes go out as zero whatever the input held, since parsing keeps only their count.
      std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(at + 2), p->len, 0);
    } else if (const auto* a = std::get_if<HopByHopOption::Alert>(&o.option)) {
      out[at] = 5, out[at + 1] = 2, write_u16(out, at + 2, a->value);
    } else {
      const auto& u = std::get<HopByHopOption::Unknown>(o.option);
      out[at] = u.type, out[at + 1] = u.len;
      std::copy_n(u.data.begin(), std::min<std::size_t>(u.len, u.data.size()), out.begin() + static_cast<std::ptrdiff_t>(at + 2));
    }
    at += o.wire_len();
  }
}

}  // namespace ipstack::wire
