/*
 * Works on raw DNS bytes and addresses without any I/O: it decides which home sources may be
 * bridged, reads a question for a name under "local", and writes the host's reply to it. The
 * parser hands on the offset behind the question, and the answer builder copies the query up to
 * that offset, so both must be given the same query bytes. Malformed or foreign input gives
 * nothing rather than an error.
 */
#include "mesh_vpn/userspace_gateway/mdns.h"

#include <algorithm>

#include "common/utf8.h"
#include "mesh_vpn/userspace_stack/dns_message.h"

namespace mesh_vpn::userspace_gateway::mdns {

bool is_local_label(std::span<const std::uint8_t, 5> label) {
  constexpr char kLocal[] = "local";
  for (std::size_t i = 0; i < 5; ++i) {
    std::uint8_t c = label[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<std::uint8_t>(c + ('a' - 'A'));
    if (c != static_cast<std::uint8_t>(kLocal[i])) return false;
  }
  return true;
}

bool source_permitted(const HomeMdnsSources& sources, const common::ip_network::IpAddress& address, std::uint16_t port) {
  if (port != 5353) return false;
  // Without home ranges nothing counts as being in the home.
  const auto in_home = [&] { return sources.home_ranges && sources.home_ranges->contains(address); };
  if (address.is_v4()) {
    const auto v4 = address.to_v4();
    if (v4.is_unspecified() || (v4.to_bytes()[0] & 0xf0) == 0xe0) return false;
    return in_home();
  }
  const auto v6 = address.to_v6();
  const auto bytes = v6.to_bytes();
  if (bytes[0] == 0xff || v6.is_unspecified()) return false;
  const auto scope = static_cast<std::uint32_t>(v6.scope_id());
  // The mask keeps the top ten bits, fe80::/10: febf:: matches, fec0:: does not. Link-local
  // addresses repeat on each link, so the scope decides here and the home ranges are not asked.
  if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) return sources.ipv6_link && scope == *sources.ipv6_link;
  if (!sources.ipv6_link || (scope != 0 && scope != *sources.ipv6_link)) return false;
  return in_home();
}

std::optional<LocalQuestion> parse_local_question(std::span<const std::uint8_t> query) {
  // The size check comes first because the flags in byte 2 and the question count in bytes 4 and 5
  // are read right after it; the count must be exactly 1.
  if (query.size() < 12 || (query[2] & 0x80) != 0 || query[4] != 0 || query[5] != 1) return std::nullopt;
  std::size_t at = 12;
  std::string name;
  std::span<const std::uint8_t> last;
  for (;;) {
    if (at >= query.size()) return std::nullopt;
    const std::uint8_t length = query[at];
    if (length == 0) break;
    // A compression pointer has its top two bits set, so it reads as 192 or more and is refused
    // here together with overlong labels.
    if (length > 63 || at + 1 + length > query.size()) return std::nullopt;
    const auto label = query.subspan(at + 1, length);
    if (!common::utf8::validate(label)) return std::nullopt;
    if (!name.empty()) name += '.';
    name.append(label.begin(), label.end());
    last = label;
    at += 1 + length;
  }
  if (last.size() != 5 || !is_local_label(std::span<const std::uint8_t, 5>(last.data(), 5))) return std::nullopt;
  // The offset stands on the name's closing zero byte; that byte, the type and the class make 5.
  // For "printer.local" the zero is at 12 + 8 + 6 = 26 and the question ends at 31.
  if (at + 5 > query.size()) return std::nullopt;
  const auto type = static_cast<std::uint16_t>(query[at + 1] << 8 | query[at + 2]);
  const auto klass = static_cast<std::uint16_t>((query[at + 3] & 0x7f) << 8 | query[at + 4]);
  if (klass != 1) return std::nullopt;
  return LocalQuestion{.name = std::move(name), .end = at + 5, .type = type};
}

std::optional<std::vector<std::uint8_t>> build_local_answer(const LocalQuestion& question,
                                                            std::span<const std::uint8_t> query,
                                                            std::vector<common::ip_network::IpAddress> addresses,
                                                            std::uint16_t mtu) {
  // Sizes are unsigned, so an MTU below the allowance would wrap to a huge room; it becomes 0 and
  // the next check refuses it. An MTU of 1280 leaves 1232.
  const std::size_t room = mtu < kLocalAnswerAllowance ? 0 : mtu - kLocalAnswerAllowance;
  if (question.end > room || question.end > query.size()) return std::nullopt;
  std::vector<std::uint8_t> answer(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(question.end));
  // The ID and the question count stay as copied. This byte becomes a response that keeps only the
  // query's recursion-desired bit; the next one sets recursion available and response code 0.
  answer[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x01));
  answer[3] = 0x80;
  // The query may have announced further records, which were not copied, so the three record
  // counts start from zero.
  std::fill(answer.begin() + 6, answer.begin() + 12, 0);
  answer[question.end - 2] &= 0x7f;
  std::sort(addresses.begin(), addresses.end(), [](const auto& a, const auto& b) {
    if (a.is_v4() != b.is_v4()) return a.is_v4();
    return a.is_v4() ? a.to_v4().to_bytes() < b.to_v4().to_bytes() : a.to_v6().to_bytes() < b.to_v6().to_bytes();
  });
  // std::unique drops only neighbours, hence the sort before it.
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  std::uint16_t records = 0;
  for (const auto& address : addresses) {
    const bool v4 = address.is_v4();
    const bool wanted = question.type == 255 || (v4 ? question.type == 1 : question.type == 28);
    if (!wanted) continue;
    std::vector<std::uint8_t> bytes;
    if (v4) {
      const auto b = address.to_v4().to_bytes();
      bytes.assign(b.begin(), b.end());
    } else {
      const auto b = address.to_v6().to_bytes();
      bytes.assign(b.begin(), b.end());
    }
    // The host's resolver also hands back its own loopback and unscoped link-local addresses:
    // a device can use neither.
    if (!userspace_stack::dns_message::usable_unicast(bytes)) continue;
    // Stopping loses no smaller record: IPv4 records take 16 bytes and come first, IPv6 ones take
    // 28.
    if (answer.size() + 12 + bytes.size() > room) break;
    const std::uint16_t type = v4 ? 1 : 28;
    // C0 0C points to offset 12, where the copied question's name begins. The TTL is written as
    // one byte behind three zeros, so the constant must stay at or below 255.
    answer.insert(answer.end(), {0xC0, 0x0C, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1,
                                 0, 0, 0, static_cast<std::uint8_t>(kLocalAnswerTtl), 0,
                                 static_cast<std::uint8_t>(bytes.size())});
    answer.insert(answer.end(), bytes.begin(), bytes.end());
    ++records;
  }
  // With no matching record the reply still goes back, holding the question and a count of zero.
  answer[6] = static_cast<std::uint8_t>(records >> 8);
  answer[7] = static_cast<std::uint8_t>(records);
  return answer;
}

}  // namespace mesh_vpn::userspace_gateway::mdns
