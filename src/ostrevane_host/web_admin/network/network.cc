/*
 * Converts LAN settings and certificates to and from TOML, decides which settings are acceptable,
 * and creates the self-signed certificate and the TLS context that presents it. Reading and
 * writing share one member table per record, so both directions use the same keys. Parsing checks
 * form only: a Settings that was read still has to pass settings_valid, and the PEM texts of a
 * Certificate are first parsed in tls_config_from_pem. Certificate errors take their own path so
 * that key text stays out of messages.
 */
#include "ostrevane_host/web_admin/network/network.h"

#include <memory>

#include <boost/asio/ssl/context.hpp>
#include <fmt/format.h>

#include <openssl/bio.h>
#include <openssl/bytestring.h>
#include <openssl/ec_key.h>
#include <openssl/evp.h>
#include <openssl/obj.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/hex.h"
#include "common/result.h"
#include "common/toml/record.h"
#include "common/toml/value.h"

namespace ostrevane_host::web_admin::network {
namespace {

namespace toml = common::toml;
using toml::assign;

// A value of the wrong type fails in read_string; a string that is no address fails here, with the
// value's position so that the message can point to its line.
common::Result<Ipv4, toml::ReadError> read_address(const toml::Value& v) {
  auto text = toml::read_string(v, "an IPv4 address");
  if (!text) return std::unexpected(text.error());
  auto a = parse_ipv4(*text);
  if (!a) return std::unexpected(toml::ReadError::at(v.position, "invalid IPv4 address syntax"));
  return *a;
}

common::Result<Ipv4Network, toml::ReadError> read_network(const toml::Value& v) {
  auto text = toml::read_string(v, "an IPv4 network");
  if (!text) return std::unexpected(text.error());
  auto n = parse_ipv4_network(*text);
  if (!n) return std::unexpected(toml::ReadError::at(v.position, "invalid IPv4 network: the address is not valid"));
  return *n;
}

// The two optional members write no line when they are empty, so switched-off settings are saved
// without an address or network key, which is the form settings_valid demands for them.
constexpr toml::Member<Settings> kSettingsMembers[] = {
    {"enabled", true, toml::read_field<&Settings::enabled>, toml::write_field<&Settings::enabled>},
    {"address", false, [](Settings& s, const toml::Value& v) { return assign(s.address, read_address(v)); },
     [](const Settings& s, toml::Writer& w, std::size_t table, std::string_view key) -> toml::WriteResult {
       if (s.address) w.line(table, key, toml::quote(s.address->to_string()));
       return {};
     }},
    {"allowed_network", false, [](Settings& s, const toml::Value& v) { return assign(s.allowed_network, read_network(v)); },
     [](const Settings& s, toml::Writer& w, std::size_t table, std::string_view key) -> toml::WriteResult {
       if (s.allowed_network) w.line(table, key, toml::quote(s.allowed_network->to_string()));
       return {};
     }},
};
constexpr toml::RecordTable<Settings> kSettings{"Settings", kSettingsMembers};

// certificate_error also walks these rows to recognise key names, so a renamed or added row is
// picked up there as well.
constexpr toml::Member<Certificate> kCertificateMembers[] = {
    {"address", true, [](Certificate& c, const toml::Value& v) { return assign(c.address, read_address(v)); },
     [](const Certificate& c, toml::Writer& w, std::size_t table, std::string_view key) -> toml::WriteResult {
       w.line(table, key, toml::quote(c.address.to_string()));
       return {};
     }},
    {"certificate_pem", true, toml::read_field<&Certificate::certificate_pem>,
     [](const Certificate& c, toml::Writer& w, std::size_t table, std::string_view key) -> toml::WriteResult {
       w.line(table, key, toml::quote(c.certificate_pem));
       return {};
     }},
    {"key_pem", true, toml::read_field<&Certificate::key_pem>,
     [](const Certificate& c, toml::Writer& w, std::size_t table, std::string_view key) -> toml::WriteResult {
       w.line(table, key, toml::quote(c.key_pem));
       return {};
     }},
    {"certificate_sha256", true, toml::read_field<&Certificate::certificate_sha256>,
     [](const Certificate& c, toml::Writer& w, std::size_t table, std::string_view key) -> toml::WriteResult {
       w.line(table, key, toml::quote(c.certificate_sha256));
       return {};
     }},
};
constexpr toml::RecordTable<Certificate> kCertificate{"Certificate", kCertificateMembers};

// Both failures are rendered together with the source text, which may quote it. That suits the
// settings; read_certificate does the same two steps with certificate_error instead.
template <typename Record>
common::Result<Record, std::string> read_text(std::string_view text, const toml::RecordTable<Record>& table) {
  auto document = toml::parse(text);
  if (!document) return std::unexpected(toml::render(document.error(), text));
  auto record = toml::read_table(document->root, table);
  if (!record) return std::unexpected(toml::render(record.error(), text));
  return *record;
}

// Where a certificate file failed to read, by line and key only: the file holds the private key,
// and the rendered error would quote the offending line (a stray quote inside `key_pem` puts the
// key's text there), so neither the line nor the parser's message is shown.
std::string certificate_error(const toml::ReadError& error, std::string_view text) {
  std::string key;
  // Nested keys are joined with dots, so the keys a and b become "a.b".
  for (const auto& k : error.keys) key += (key.empty() ? "" : ".") + k;
  if (!error.position) return key.empty() ? std::string("the record is incomplete") : "key `" + key + "`";
  const std::uint32_t line = error.position->line;
  // Without a key from the reader, only a line number is known, and the key is searched for in the
  // text itself.
  if (key.empty()) {
    // The key whose value the line belongs to: the last line at or above it that starts a key of
    // the record.
    std::string_view rest = text;
    for (std::uint32_t at = 1; at <= line && !rest.empty(); ++at) {
      const auto end = rest.find('\n');
      const std::string_view content = rest.substr(0, end);
      for (const auto& member : kCertificateMembers) {
        auto tail = content;
        // A matching prefix is not enough: after the name only blanks and then an equals sign may
        // follow, so a longer key that begins with the same letters is not mistaken for this one.
        if (!tail.starts_with(member.name)) continue;
        tail.remove_prefix(member.name.size());
        while (!tail.empty() && (tail.front() == ' ' || tail.front() == '\t')) tail.remove_prefix(1);
        if (tail.starts_with('=')) key = std::string(member.name);
      }
      // After a last line without a line break the rest becomes empty, which ends the loop even if
      // the reported line lies further on.
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
  }
  return key.empty() ? fmt::format("line {}", line) : fmt::format("line {}, key `{}`", line, key);
}

template <typename Record>
std::string write_text(const Record& record, const toml::RecordTable<Record>& table) {
  toml::Writer w;
  // No row of these records can fail to be written.
  (void)toml::write_table(record, w, toml::Writer::kRoot, table);
  return w.render();
}

bool in_private_range(std::uint32_t a) {
  return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1) || (a >> 16) == ((192u << 8) | 168);
}

// One deleter for all library objects used here; the overload is chosen by pointer type. A new
// type held in Owned needs its own overload, or the code does not compile.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EC_KEY* p) const { EC_KEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(ASN1_INTEGER* p) const { ASN1_INTEGER_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

common::Error generator_failure(std::string_view step) {
  return common::Error("cannot create the LAN administration certificate").caused_by(common::Error(std::string(step)));
}

// BoringSSL writes PEM with LF line ends and 64-character lines; the stored form ends lines with CR LF.
std::string with_crlf(std::string_view lf) {
  std::string out;
  // The estimate allows one extra character per 64 plus a few for short lines; it only saves
  // reallocations, since the string grows if needed.
  out.reserve(lf.size() + lf.size() / 64 + 4);
  for (char c : lf) {
    // "AB\nCD\n" grows from 6 to 8 characters. The input must have bare LF ends, because an
    // existing CR would be doubled.
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

// Copies the contents without consuming them, so the text outlives the BIO and the same buffer can
// still be found afterwards, as the wipe in create_certificate requires.
std::string bio_text(BIO* bio) {
  const std::uint8_t* data = nullptr;
  std::size_t len = 0;
  BIO_mem_contents(bio, &data, &len);
  return std::string(reinterpret_cast<const char*>(data), len);
}

// Appends one alternative name to the list. For GEN_DNS only `dns` is used and `ip` may be null;
// any other type is written as an IP address and needs a non-null `ip`. On failure nothing is
// added and the partly built name is freed.
bool add_name(GENERAL_NAMES* names, int type, const std::string& dns, const std::array<std::uint8_t, 4>* ip) {
  GENERAL_NAME* name = GENERAL_NAME_new();
  if (!name) return false;
  if (type == GEN_DNS) {
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    if (!s || !ASN1_STRING_set(s, dns.data(), static_cast<int>(dns.size()))) {
      ASN1_IA5STRING_free(s);
      GENERAL_NAME_free(name);
      return false;
    }
    // The name takes ownership of the string here, so from now on freeing the name frees both.
    GENERAL_NAME_set0_value(name, GEN_DNS, s);
  } else {
    ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
    if (!s || !ASN1_OCTET_STRING_set(s, ip->data(), 4)) {
      ASN1_OCTET_STRING_free(s);
      GENERAL_NAME_free(name);
      return false;
    }
    GENERAL_NAME_set0_value(name, GEN_IPADD, s);
  }
  // A successful push hands the name to the list, which frees it later; only after a failed push
  // is it still ours to free.
  if (!sk_GENERAL_NAME_push(names, name)) {
    GENERAL_NAME_free(name);
    return false;
  }
  return true;
}

}  // namespace

std::optional<Ipv4Network> parse_ipv4_network(std::string_view text) {
  // The prefix as this file has it; the rest is the common reading of a network.
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto digits = text.substr(slash + 1);
  // Refuses "/024" for its length and "/08" for its leading zero, while "/0" passes. Whether the
  // characters are digits and the value is in range is left to parse_network.
  if (digits.size() > 2 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  auto n = common::ip_network::parse_network(text);
  // An IPv6 network such as "fd00::/8" gets past the prefix check and is turned away here.
  if (!n || !n->is_ipv4()) return std::nullopt;
  return n;
}

common::Result<Settings, std::string> read_settings(std::string_view text) { return read_text(text, kSettings); }

std::string write_settings(const Settings& settings) { return write_text(settings, kSettings); }

common::Result<Certificate, std::string> read_certificate(std::string_view text) {
  auto document = toml::parse(text);
  if (!document) return std::unexpected(certificate_error(document.error(), text));
  auto record = toml::read_table(document->root, kCertificate);
  if (!record) return std::unexpected(certificate_error(record.error(), text));
  return *record;
}

std::string write_certificate(const Certificate& certificate) { return write_text(certificate, kCertificate); }

bool settings_valid(const Settings& settings) {
  // Leftover values count as invalid when access is off, so a disabled record has just one
  // accepted form.
  if (!settings.enabled) return !settings.address && !settings.allowed_network;
  if (!settings.address || !settings.allowed_network) return false;
  const auto& net = *settings.allowed_network;
  const std::uint32_t address = settings.address->to_uint();
  const unsigned prefix = net.prefix_length;
  if (!net.is_ipv4() || !in_private_range(address) || prefix < 1 || prefix > 32) return false;
  // Shifting a 32-bit value by 32 is undefined in C++, hence the separate case. For prefix 24 the
  // mask is 0xffffff00.
  const std::uint32_t mask = prefix == 32 ? 0xffffffffu : ~(0xffffffffu >> prefix);
  const std::uint32_t first = common::ip_network::ipv4_to_u32(net.address);
  if ((first & ~mask) != 0) return false;  // not canonical
  const std::uint32_t last = first | ~mask;
  if (!in_private_range(first) || !in_private_range(last)) return false;
  return (address & mask) == first && address != first && address != last;
}

// Builds key, fields, names and signature in that order, then derives the fingerprint and PEM
// texts from the finished certificate. Every failure returns early with the step's name, and the
// Owned pointers free what was made so far. Nothing is written to disk; replace_certificate does
// that.
common::Result<Certificate, common::Error> create_certificate(Ipv4 address) {
  Owned<EC_KEY> ec(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  if (!ec || !EC_KEY_generate_key(ec.get())) return std::unexpected(generator_failure("key generation failed"));
  Owned<EVP_PKEY> key(EVP_PKEY_new());
  // The EC key changes owner here: `key` frees it from now on. If no EVP_PKEY was made, the
  // condition stops before release() and `ec` still owns it.
  if (!key || !EVP_PKEY_assign_EC_KEY(key.get(), ec.release())) {
    return std::unexpected(generator_failure("key generation failed"));
  }

  Owned<X509> x509(X509_new());
  if (!x509 || !X509_set_version(x509.get(), X509_VERSION_3)) return std::unexpected(generator_failure("X.509 failed"));
  // A random positive 128-bit serial.
  std::uint8_t serial_bytes[16];
  RAND_bytes(serial_bytes, sizeof serial_bytes);
  // Clearing the top bit keeps the number positive in DER. Setting the lowest bit of the same byte
  // keeps that byte from being zero, so the serial always fills 16 bytes: 0x80 becomes 0x00 and
  // then 0x01.
  serial_bytes[0] &= 0x7f;
  serial_bytes[0] |= 0x01;
  Owned<BIGNUM> serial_bn(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  Owned<ASN1_INTEGER> serial(serial_bn ? BN_to_ASN1_INTEGER(serial_bn.get(), nullptr) : nullptr);
  if (!serial || !X509_set_serialNumber(x509.get(), serial.get())) {
    return std::unexpected(generator_failure("serial number failed"));
  }
  // Valid from now on, with no well-defined end (the generator's default for a device's own
  // self-signed certificate; the owner trusts it by its fingerprint, not by its dates).
  X509_NAME* name = X509_get_subject_name(x509.get());
  static constexpr unsigned char kCommonName[] = "Ostrevane Home host";
  // `name` belongs to the certificate and is not freed here. The common name must be added before
  // the issuer is set, because the issuer is a copy of the subject as it stands; equal names mark
  // the certificate as self-issued.
  if (!X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, kCommonName, -1, -1, 0) ||
      !X509_set_issuer_name(x509.get(), name) || !X509_gmtime_adj(X509_getm_notBefore(x509.get()), 0) ||
      !ASN1_TIME_set_string(X509_getm_notAfter(x509.get()), "99991231235959Z") ||
      !X509_set_pubkey(x509.get(), key.get())) {
    return std::unexpected(generator_failure("certificate fields failed"));
  }
  Owned<GENERAL_NAMES> names(sk_GENERAL_NAME_new_null());
  const std::array<std::uint8_t, 4> loopback{127, 0, 0, 1};
  const std::array<std::uint8_t, 4> octets = address.to_bytes();
  // Clients compare the host they connected to with these names, so the LAN address has to be
  // among them and a changed address needs a new certificate. The extension is an encoded copy, so
  // `names` still frees the list.
  if (!names || !add_name(names.get(), GEN_DNS, "localhost", nullptr) ||
      !add_name(names.get(), GEN_IPADD, {}, &loopback) || !add_name(names.get(), GEN_IPADD, {}, &octets) ||
      !X509_add1_ext_i2d(x509.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT)) {
    return std::unexpected(generator_failure("subject alternative names failed"));
  }
  // The signature covers all the fields above, so anything set after this line would invalidate
  // it.
  if (!X509_sign(x509.get(), key.get(), EVP_sha256())) return std::unexpected(generator_failure("signing failed"));

  // With a null pointer i2d_X509 allocates the buffer itself, which is why it is released with
  // OPENSSL_free once the digest is taken.
  std::uint8_t* der = nullptr;
  int der_len = i2d_X509(x509.get(), &der);
  if (der_len <= 0) return std::unexpected(generator_failure("encoding failed"));
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(der_len), digest);
  OPENSSL_free(der);

  Owned<BIO> cert_bio(BIO_new(BIO_s_mem()));
  Owned<BIO> key_bio(BIO_new(BIO_s_mem()));
  // The null cipher and password arguments make the key PEM unencrypted, so it can be loaded later
  // without a passphrase.
  if (!cert_bio || !key_bio || !PEM_write_bio_X509(cert_bio.get(), x509.get()) ||
      !PEM_write_bio_PKCS8PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
    return std::unexpected(generator_failure("PEM encoding failed"));
  }
  Certificate out;
  out.address = address;
  out.certificate_pem = with_crlf(bio_text(cert_bio.get()));
  out.key_pem = with_crlf(bio_text(key_bio.get()));
  // The PEM buffer of the key is wiped before it is freed.
  {
    const std::uint8_t* data = nullptr;
    std::size_t len = 0;
    BIO_mem_contents(key_bio.get(), &data, &len);
    OPENSSL_cleanse(const_cast<std::uint8_t*>(data), len);
  }
  out.certificate_sha256 = common::hex::encode(digest);
  return out;
}

common::Result<std::shared_ptr<boost::asio::ssl::context>, common::Error> tls_config_from_pem(
    std::string_view certificate_pem, std::string_view key_pem) {
  namespace ssl = boost::asio::ssl;
  // Asio reports a PEM that does not parse through BoringSSL's reason strings, which never quote
  // the input.
  try {
    // The constructor reports failure by throwing, the calls below through `error`; the catch
    // turns the former into the same kind of result.
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    boost::system::error_code error;
    context->use_certificate_chain(boost::asio::buffer(certificate_pem.data(), certificate_pem.size()), error);
    if (error) return std::unexpected(common::Error("the LAN certificate cannot be used").caused_by(common::Error(error.message())));
    context->use_private_key(boost::asio::buffer(key_pem.data(), key_pem.size()), ssl::context::pem, error);
    if (error) return std::unexpected(common::Error("the LAN certificate key cannot be used").caused_by(common::Error(error.message())));
    // Needs both parts loaded, so it comes last. It compares the key with the certificate's public
    // key.
    if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
      return std::unexpected(common::Error("the LAN certificate key does not belong to its certificate"));
    }
    return context;
  } catch (const boost::system::system_error& e) {
    return std::unexpected(common::Error("the LAN TLS configuration cannot be built").caused_by(common::Error(e.code().message())));
  }
}

}  // namespace ostrevane_host::web_admin::network
