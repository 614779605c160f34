// The LAN listener's certificate: creating it with BoringSSL and keeping it in
// network-certificate.toml beside network.toml.
#include <memory>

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
#include "common/log.h"
#include "common/toml/write.h"
#include "ostrevane_host/admin_storage.h"
#include "ostrevane_host/host_files.h"
#include "ostrevane_host/web_admin/network.h"

namespace ostrevane_host::web_admin::network {
namespace {

namespace log = common::log;

constexpr std::string_view kStorageTarget = "ostrevane_host::web_admin::network::storage";
constexpr std::size_t kCertificateLimit = 16384;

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
  out.reserve(lf.size() + lf.size() / 64 + 4);
  for (char c : lf) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

std::string bio_text(BIO* bio) {
  const std::uint8_t* data = nullptr;
  std::size_t len = 0;
  BIO_mem_contents(bio, &data, &len);
  return std::string(reinterpret_cast<const char*>(data), len);
}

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
  if (!sk_GENERAL_NAME_push(names, name)) {
    GENERAL_NAME_free(name);
    return false;
  }
  return true;
}

std::expected<Certificate, common::Error> read_stored(const LanFiles& files, bool& missing) {
  missing = false;
  auto bytes = host_files::read_private_file(files.certificate(), kCertificateLimit);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) {
    missing = true;
    return std::unexpected(common::Error("no stored certificate"));
  }
  std::string text((*bytes)->begin(), (*bytes)->end());
  if (!common::toml::is_utf8(text)) return std::unexpected(common::Error("stream did not contain valid UTF-8"));
  auto certificate = read_certificate(text);
  if (!certificate) {
    return std::unexpected(
        common::Error("saved LAN administration certificate is malformed").caused_by(common::Error(certificate.error())));
  }
  return *certificate;
}

}  // namespace

std::expected<Certificate, common::Error> create_certificate(Ipv4 address) {
  Owned<EC_KEY> ec(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  if (!ec || !EC_KEY_generate_key(ec.get())) return std::unexpected(generator_failure("key generation failed"));
  Owned<EVP_PKEY> key(EVP_PKEY_new());
  if (!key || !EVP_PKEY_assign_EC_KEY(key.get(), ec.release())) {
    return std::unexpected(generator_failure("key generation failed"));
  }

  Owned<X509> x509(X509_new());
  if (!x509 || !X509_set_version(x509.get(), X509_VERSION_3)) return std::unexpected(generator_failure("X.509 failed"));
  // A random positive 128-bit serial.
  std::uint8_t serial_bytes[16];
  RAND_bytes(serial_bytes, sizeof serial_bytes);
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
  if (!X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, kCommonName, -1, -1, 0) ||
      !X509_set_issuer_name(x509.get(), name) || !X509_gmtime_adj(X509_getm_notBefore(x509.get()), 0) ||
      !ASN1_TIME_set_string(X509_getm_notAfter(x509.get()), "99991231235959Z") ||
      !X509_set_pubkey(x509.get(), key.get())) {
    return std::unexpected(generator_failure("certificate fields failed"));
  }
  Owned<GENERAL_NAMES> names(sk_GENERAL_NAME_new_null());
  const std::array<std::uint8_t, 4> loopback{127, 0, 0, 1};
  if (!names || !add_name(names.get(), GEN_DNS, "localhost", nullptr) ||
      !add_name(names.get(), GEN_IPADD, {}, &loopback) || !add_name(names.get(), GEN_IPADD, {}, &address.octets) ||
      !X509_add1_ext_i2d(x509.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT)) {
    return std::unexpected(generator_failure("subject alternative names failed"));
  }
  if (!X509_sign(x509.get(), key.get(), EVP_sha256())) return std::unexpected(generator_failure("signing failed"));

  std::uint8_t* der = nullptr;
  int der_len = i2d_X509(x509.get(), &der);
  if (der_len <= 0) return std::unexpected(generator_failure("encoding failed"));
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(der_len), digest);
  OPENSSL_free(der);

  Owned<BIO> cert_bio(BIO_new(BIO_s_mem()));
  Owned<BIO> key_bio(BIO_new(BIO_s_mem()));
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

std::expected<Certificate, common::Error> replace_certificate(const LanFiles& files, Ipv4 address) {
  auto certificate = create_certificate(address);
  if (!certificate) return std::unexpected(certificate.error());
  std::string text = write_certificate(*certificate);
  auto stored = admin_storage::write_file(files.directory, "network-certificate.toml", text);
  OPENSSL_cleanse(text.data(), text.size());
  if (!stored) return std::unexpected(stored.error());
  return certificate;
}

std::expected<Certificate, common::Error> load_lan_settings(const LanFiles& files, Ipv4 address) {
  bool missing = false;
  auto stored = read_stored(files, missing);
  if (stored) {
    if (stored->address == address) return stored;
    return replace_certificate(files, address);
  }
  if (!missing) {
    log::warn(kStorageTarget, "replacing unreadable LAN administration certificate",
              {{"error", stored.error().full_text()}});
  }
  return replace_certificate(files, address);
}

}  // namespace ostrevane_host::web_admin::network
