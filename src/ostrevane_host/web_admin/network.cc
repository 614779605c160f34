/*
 * Reads, checks and writes two TOML records: the LAN administration settings and the LAN
 * certificate with its key. Text goes through `read_text`, which parses it and hands each field to
 * a small switch, while the writers build the same keys back. Reading checks syntax only; whether
 * settings make sense together is decided by `settings_valid`, which `load_settings` and
 * `save_settings` both call. Address checks work on the 32-bit number from `Ipv4::value`, so
 * ranges and masks are plain integer arithmetic.
 */
#include "ostrevane_host/web_admin/network.h"

#include <charconv>

#include <fmt/format.h>

#include "common/toml/read.h"
#include "common/toml/value.h"
#include "common/toml/write.h"
#include "mesh_vpn/config/toml_fields.h"
#include "ostrevane_host/admin_storage.h"
#include "ostrevane_host/host_files.h"

namespace ostrevane_host::web_admin::network {
namespace {

namespace toml = common::toml;
using mesh_vpn::config::assign;

// The order matters: the switch in `read_settings` picks its member by index into this table. The
// two entries marked false are those `write_settings` leaves out when unset.
constexpr toml::Field kSettingsFields[] = {{"enabled", true}, {"address", false}, {"allowed_network", false}};
constexpr toml::Field kCertificateFields[] = {
    {"address", true}, {"certificate_pem", true}, {"key_pem", true}, {"certificate_sha256", true}};
constexpr std::size_t kSettingsLimit = 4096;

// A syntax error carries the position of the value, so that `read_text` can render it against the
// source text.
std::expected<Ipv4, toml::ReadError> read_address(const toml::Value& v) {
  auto text = toml::read_string(v, "an IPv4 address");
  if (!text) return std::unexpected(text.error());
  auto a = parse_ipv4(*text);
  if (!a) return std::unexpected(toml::ReadError::at(v.position, "invalid IPv4 address syntax"));
  return *a;
}

std::expected<Ipv4Network, toml::ReadError> read_network(const toml::Value& v) {
  auto text = toml::read_string(v, "an IPv4 network");
  if (!text) return std::unexpected(text.error());
  auto n = parse_ipv4_network(*text);
  if (!n) return std::unexpected(toml::ReadError::at(v.position, "invalid IPv4 network: the address is not valid"));
  return *n;
}

// Parse errors and field errors both come back as rendered text, not as structured errors. `field`
// receives the index of the entry in the shape's table, so each table and its switch have to
// change together.
template <typename Record, typename ReadField>
std::expected<Record, std::string> read_text(std::string_view text, const toml::RecordShape& shape, ReadField field) {
  auto document = toml::parse(text);
  if (!document) return std::unexpected(toml::render(document.error(), text));
  Record record;
  auto r = toml::read_record(document->root, shape, [&](std::size_t i, const toml::Value& v) { return field(record, i, v); });
  if (!r) return std::unexpected(toml::render(r.error(), text));
  return record;
}

bool in_private_range(std::uint32_t a) {
  return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1) || (a >> 16) == ((192u << 8) | 168);
}

}  // namespace

std::uint32_t Ipv4::value() const {
  return (std::uint32_t{octets[0]} << 24) | (std::uint32_t{octets[1]} << 16) | (std::uint32_t{octets[2]} << 8) |
         octets[3];
}

std::string Ipv4::to_string() const { return fmt::format("{}.{}.{}.{}", octets[0], octets[1], octets[2], octets[3]); }
std::string Ipv4Network::to_string() const { return fmt::format("{}/{}", address.to_string(), prefix); }

// Accepts exactly four decimal parts of 0 to 255, without spaces, signs or leading zeros, so each
// address has one spelling.
std::optional<Ipv4> parse_ipv4(std::string_view text) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  Ipv4 out;
  for (std::size_t part = 0; part < 4; ++part) {
    // The last part takes all the remaining text. In "1.2.3.4.5" it is "4.5", where `from_chars`
    // stops at the dot and the end check below refuses it.
    auto end = part < 3 ? text.find('.') : text.size();
    if (end == std::string_view::npos) return std::nullopt;
    auto digits = text.substr(0, end);
    if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
    unsigned value = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || p != digits.data() + digits.size() || value > 255) return std::nullopt;
    out.octets[part] = static_cast<std::uint8_t>(value);
    text = part < 3 ? text.substr(end + 1) : std::string_view();
  }
  return out;
}

std::optional<Ipv4Network> parse_ipv4_network(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = parse_ipv4(text.substr(0, slash));
  auto digits = text.substr(slash + 1);
  if (!address || digits.empty() || digits.size() > 2 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  unsigned prefix = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
  if (ec != std::errc() || p != digits.data() + digits.size() || prefix > 32) return std::nullopt;
  return Ipv4Network{*address, static_cast<std::uint8_t>(prefix)};
}

std::expected<Settings, std::string> read_settings(std::string_view text) {
  return read_text<Settings>(text, {"Settings", kSettingsFields},
                             [](Settings& s, std::size_t i, const toml::Value& v) -> std::expected<void, toml::ReadError> {
                               switch (i) {
                                 case 0: return assign(s.enabled, toml::read_bool(v));
                                 case 1: return assign(s.address, read_address(v));
                                 default: return assign(s.allowed_network, read_network(v));
                               }
                             });
}

// Unset members are omitted rather than written empty, because an empty string would not parse as
// an address on the next read.
std::string write_settings(const Settings& settings) {
  toml::Writer w;
  w.line(toml::Writer::kRoot, "enabled", settings.enabled ? "true" : "false");
  if (settings.address) w.line(toml::Writer::kRoot, "address", toml::quote(settings.address->to_string()));
  if (settings.allowed_network) {
    w.line(toml::Writer::kRoot, "allowed_network", toml::quote(settings.allowed_network->to_string()));
  }
  return w.render();
}

std::expected<Certificate, std::string> read_certificate(std::string_view text) {
  return read_text<Certificate>(
      text, {"Certificate", kCertificateFields},
      [](Certificate& c, std::size_t i, const toml::Value& v) -> std::expected<void, toml::ReadError> {
        switch (i) {
          case 0: return assign(c.address, read_address(v));
          case 1: return assign(c.certificate_pem, toml::read_string(v));
          case 2: return assign(c.key_pem, toml::read_string(v));
          default: return assign(c.certificate_sha256, toml::read_string(v));
        }
      });
}

std::string write_certificate(const Certificate& certificate) {
  toml::Writer w;
  w.line(toml::Writer::kRoot, "address", toml::quote(certificate.address.to_string()));
  w.line(toml::Writer::kRoot, "certificate_pem", toml::quote(certificate.certificate_pem));
  w.line(toml::Writer::kRoot, "key_pem", toml::quote(certificate.key_pem));
  w.line(toml::Writer::kRoot, "certificate_sha256", toml::quote(certificate.certificate_sha256));
  return w.render();
}

// Disabled settings must carry neither address nor network; enabled ones need both.
bool settings_valid(const Settings& settings) {
  if (!settings.enabled) return !settings.address && !settings.allowed_network;
  if (!settings.address || !settings.allowed_network) return false;
  const auto& net = *settings.allowed_network;
  const std::uint32_t address = settings.address->value();
  if (!in_private_range(address) || net.prefix < 1 || net.prefix > 32) return false;
  // Shifting a 32-bit value by 32 is undefined, hence the separate case. A /24 gives 0xffffffff >>
  // 24 = 0xff, inverted to 0xffffff00.
  const std::uint32_t mask = net.prefix == 32 ? 0xffffffffu : ~(0xffffffffu >> net.prefix);
  const std::uint32_t first = net.address.value();
  if ((first & ~mask) != 0) return false;  // not canonical
  const std::uint32_t last = first | ~mask;
  if (!in_private_range(first) || !in_private_range(last)) return false;
  // The network and broadcast addresses cannot be served. This also rules out /31 and /32, where
  // every address is the first or the last.
  return (address & mask) == first && address != first && address != last;
}

std::expected<Settings, common::Error> load_settings(const LanFiles& files) {
  auto bytes = host_files::read_private_file(files.settings(), kSettingsLimit);
  if (!bytes) return std::unexpected(bytes.error());
  // A successful read that yields no content counts as default settings, not as an error.
  if (!*bytes) return Settings{};
  std::string text((*bytes)->begin(), (*bytes)->end());
  if (!toml::is_utf8(text)) return std::unexpected(common::Error("stream did not contain valid UTF-8"));
  auto settings = read_settings(text);
  if (!settings) {
    return std::unexpected(
        common::Error("saved LAN administration settings are malformed").caused_by(common::Error(settings.error())));
  }
  // A file that parses can still hold an unusable combination, so stored settings pass the same
  // check as new ones.
  if (!settings_valid(*settings)) return std::unexpected(common::Error(std::string(kInvalidSettings)));
  return *settings;
}

std::expected<void, common::Error> save_settings(const LanFiles& files, const Settings& settings) {
  if (!settings_valid(settings)) return std::unexpected(common::Error(std::string(kInvalidSettings)));
  // Existing settings that cannot be read, parsed or validated block the save, so a damaged file
  // is reported instead of being silently overwritten.
  if (auto current = load_settings(files); !current) return std::unexpected(current.error());
  return admin_storage::write_file(files.directory, "network.toml", write_settings(settings));
}

}  // namespace ostrevane_host::web_admin::network
