// LAN administration state: the settings of network.toml (is the LAN page on, on which of the
// host's addresses, for which home subnet) and the certificate of network-certificate.toml (the
// LAN listener's self-signed certificate for that address), their text forms, the acceptance
// rule and the creation of a certificate. Their files are kept by `network::storage`.
//
//   auto settings = network::read_settings("enabled = true\naddress = \"192.168.1.20\"\n...");
//   if (!network::settings_valid(*settings)) return network::kInvalidSettings;
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/ip_network.h"
#include "common/result.h"

namespace boost::asio::ssl {
class context;
}

namespace ostrevane_host::web_admin::network {

using Ipv4 = boost::asio::ip::address_v4;
// The home subnet: an address and prefix length kept as written (host bits are not cleared).
using Ipv4Network = common::ip_network::IpNetwork;

// Dotted decimal: four decimal parts 0 to 255 without leading zeros, nothing around them.
using common::ip_network::parse_ipv4;
// A dotted-decimal address, a slash and a prefix length 0 to 32 of one or two digits, without a
// leading zero.
std::optional<Ipv4Network> parse_ipv4_network(std::string_view text);

struct Settings {
  bool enabled = false;
  std::optional<Ipv4> address;
  std::optional<Ipv4Network> allowed_network;
  friend bool operator==(const Settings&, const Settings&) = default;
};

struct Certificate {
  Ipv4 address;
  std::string certificate_pem;
  std::string key_pem;  // a secret: never shown or logged
  std::string certificate_sha256;
  friend bool operator==(const Certificate&, const Certificate&) = default;
};

common::Result<Settings, std::string> read_settings(std::string_view text);
std::string write_settings(const Settings& settings);
// A failure names only the line and the key where reading stopped, never the file's text (it holds
// the private key).
common::Result<Certificate, std::string> read_certificate(std::string_view text);
std::string write_certificate(const Certificate& certificate);

inline constexpr std::string_view kInvalidSettings =
    "Choose a private IPv4 address and a private LAN subnet containing that address. Disabled LAN access must not "
    "contain an address or subnet.";

// Off: neither address nor network. On: a private address strictly inside a canonical private
// network of prefix 1 to 32, neither its first nor its last address.
bool settings_valid(const Settings& settings);

// A new self-signed certificate over a new P-256 key for localhost, 127.0.0.1 and `address`;
// PEM texts with CR LF line ends, the key in PKCS #8, the SHA-256 of the certificate's DER.
common::Result<Certificate, common::Error> create_certificate(Ipv4 address);

// A TLS server configuration presenting `certificate_pem` with `key_pem`; fails when either does
// not parse or the key does not belong to the certificate. Blocking (run it on the blocking pool).
common::Result<std::shared_ptr<boost::asio::ssl::context>, common::Error> tls_config_from_pem(
    std::string_view certificate_pem, std::string_view key_pem);

}  // namespace ostrevane_host::web_admin::network
