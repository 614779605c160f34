#include <sys/stat.h>

#include <functional>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include "common/hex.h"
#include "common/log.h"
#include "ostrevane_host/web_admin/network/network.h"
#include "ostrevane_host/web_admin/network/storage.h"
#include "support/temp_dir.h"

namespace ostrevane_host::web_admin::network {
namespace network_storage_test {

namespace log = common::log;

struct Parsed {
  bssl::UniquePtr<X509> certificate;
  bssl::UniquePtr<EVP_PKEY> key;
};

Parsed parse(const Certificate& c) {
  bssl::UniquePtr<BIO> cb(BIO_new_mem_buf(c.certificate_pem.data(), static_cast<int>(c.certificate_pem.size())));
  bssl::UniquePtr<BIO> kb(BIO_new_mem_buf(c.key_pem.data(), static_cast<int>(c.key_pem.size())));
  return {bssl::UniquePtr<X509>(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr)),
          bssl::UniquePtr<EVP_PKEY>(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr))};
}

// The subject alternative names as "DNS:x" and "IP:a.b.c.d".
std::vector<std::string> alt_names(X509* x509) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x509, NID_subject_alt_name, nullptr, nullptr));
  for (std::size_t i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                                         ASN1_STRING_length(n->d.dNSName)));
    } else if (n->type == GEN_IPADD && ASN1_STRING_length(n->d.iPAddress) == 4) {
      const unsigned char* b = ASN1_STRING_get0_data(n->d.iPAddress);
      out.push_back(fmt::format("IP:{}.{}.{}.{}", b[0], b[1], b[2], b[3]));
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

bool lines_are_crlf_and_at_most_64(std::string_view pem) {
  std::size_t start = 0;
  while (start < pem.size()) {
    auto end = pem.find("\r\n", start);
    if (end == std::string_view::npos) return false;
    if (end - start > 64 || pem.substr(start, end - start).find('\n') != std::string_view::npos) return false;
    start = end + 2;
  }
  return true;
}

TEST(LanCertificate, NewCertificateNamesTheHostAndItsKeyMatches) {
  Ipv4 lan{{192, 168, 1, 20}};
  auto c = create_certificate(lan);
  ASSERT_TRUE(c) << c.error().full_text();
  EXPECT_EQ(c->address, lan);
  EXPECT_TRUE(c->certificate_pem.starts_with("-----BEGIN CERTIFICATE-----\r\n"));
  EXPECT_TRUE(c->key_pem.starts_with("-----BEGIN PRIVATE KEY-----\r\n"));  // PKCS #8
  EXPECT_TRUE(lines_are_crlf_and_at_most_64(c->certificate_pem));
  EXPECT_TRUE(lines_are_crlf_and_at_most_64(c->key_pem));

  auto parsed = parse(*c);
  ASSERT_TRUE(parsed.certificate && parsed.key);
  EXPECT_EQ(X509_check_private_key(parsed.certificate.get(), parsed.key.get()), 1);
  EXPECT_EQ(alt_names(parsed.certificate.get()),
            (std::vector<std::string>{"DNS:localhost", "IP:127.0.0.1", "IP:192.168.1.20"}));
  // Self-signed: it verifies with its own key.
  bssl::UniquePtr<EVP_PKEY> pub(X509_get_pubkey(parsed.certificate.get()));
  EXPECT_EQ(X509_verify(parsed.certificate.get(), pub.get()), 1);

  std::uint8_t* der = nullptr;
  int len = i2d_X509(parsed.certificate.get(), &der);
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(len), digest);
  OPENSSL_free(der);
  EXPECT_EQ(c->certificate_sha256, common::hex::encode(digest));

  // Each certificate has its own key.
  auto other = create_certificate(lan);
  ASSERT_TRUE(other);
  EXPECT_NE(other->key_pem, c->key_pem);
  EXPECT_NE(other->certificate_sha256, c->certificate_sha256);
}

class LanCertificateStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    log::install(*log::Filter::parse("warn"), {});
    log::add_sink(capture_);
  }
  void TearDown() override { log::remove_sink(capture_); }
  std::string stored() const { return support::read_text(files_.certificate()); }

  support::TempDir dir_;
  storage::LanFiles files_{dir_.path()};
  std::shared_ptr<log::CaptureSink> capture_ = std::make_shared<log::CaptureSink>();
};

TEST_F(LanCertificateStorage, KeepsTheCertificateOfTheCurrentAddressAndReplacesOthers) {
  Ipv4 first{{192, 168, 1, 20}};
  Ipv4 second{{10, 0, 0, 5}};

  auto created = storage::load_lan_settings(files_, first);  // missing file: created and stored
  ASSERT_TRUE(created) << created.error().full_text();
  EXPECT_EQ(stored(), write_certificate(*created));
  EXPECT_EQ(std::filesystem::status(files_.certificate()).permissions() & std::filesystem::perms::group_all,
            std::filesystem::perms::none);

  auto again = storage::load_lan_settings(files_, first);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *created);

  // A stored fingerprint is never recomputed: the record comes back as stored.
  Certificate edited = *created;
  edited.certificate_sha256 = std::string(64, '0');
  support::write_file(files_.certificate(), write_certificate(edited));
  EXPECT_EQ(storage::load_lan_settings(files_, first)->certificate_sha256, std::string(64, '0'));

  auto moved = storage::load_lan_settings(files_, second);  // another address: a new certificate, silently
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->address, second);
  EXPECT_NE(moved->certificate_sha256, created->certificate_sha256);
  EXPECT_EQ(stored(), write_certificate(*moved));
  EXPECT_FALSE(capture_->contains("replacing unreadable LAN administration certificate"));
}

TEST_F(LanCertificateStorage, ReplacesAnUnreadableFileWithAWarning) {
  Ipv4 lan{{192, 168, 1, 20}};
  auto without_digest = create_certificate(lan);
  ASSERT_TRUE(without_digest);
  std::string text = write_certificate(*without_digest);
  text = text.substr(0, text.find("certificate_sha256"));
  for (const std::string& bad : {text, std::string("not toml ="), std::string("\xff\xfe"), std::string(16385, '#')}) {
    capture_->clear();
    support::write_file(files_.certificate(), bad);
    auto replaced = storage::load_lan_settings(files_, lan);
    ASSERT_TRUE(replaced) << replaced.error().full_text();
    EXPECT_EQ(stored(), write_certificate(*replaced));
    auto records = capture_->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "replacing unreadable LAN administration certificate");
    EXPECT_EQ(records[0].target, "ostrevane_host::web_admin::network::storage");
    ASSERT_NE(records[0].field("error"), nullptr);
    EXPECT_EQ(records[0].field("error")->find("PRIVATE KEY"), std::string::npos);
  }
}

// What stands where the certificate file belongs and is no regular file of ours (a FIFO, a link to
// a certificate elsewhere, a file over the limit) is replaced, never opened as what it is: no read
// blocks on the FIFO, and the link's target stays as it was.
TEST_F(LanCertificateStorage, AFifoALinkOrAnOversizedFileIsReplacedNotOpened) {
  Ipv4 lan{{192, 168, 77, 1}};
  auto elsewhere = create_certificate(lan);
  ASSERT_TRUE(elsewhere);
  const auto target = dir_.path() / "elsewhere.toml";
  support::write_file(target, write_certificate(*elsewhere));
  struct Case {
    std::string_view name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(files_.certificate().c_str(), 0600), 0); }},
      {"link", [&] { std::filesystem::create_symlink(target, files_.certificate()); }},
      {"16,385 bytes", [&] { support::write_file(files_.certificate(), write_certificate(*elsewhere) + std::string(16385 - write_certificate(*elsewhere).size(), '#')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(files_.certificate());
    c.make();
    capture_->clear();
    auto replaced = storage::load_lan_settings(files_, lan);
    ASSERT_TRUE(replaced) << replaced.error().full_text();
    EXPECT_NE(replaced->certificate_sha256, elsewhere->certificate_sha256) << "the link's certificate is not taken";
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(files_.certificate())));
    EXPECT_EQ(stored(), write_certificate(*replaced));
    EXPECT_TRUE(capture_->contains("replacing unreadable LAN administration certificate"));
  }
  EXPECT_EQ(support::read_text(target), write_certificate(*elsewhere));
}

// A key whose text carries a stray quote breaks the file's TOML inside `key_pem`: the warning
// says where (line and key) and holds no line of the key.
TEST_F(LanCertificateStorage, AMalformedKeyIsReportedWithoutItsText) {
  Ipv4 lan{{192, 168, 77, 1}};
  auto made = create_certificate(lan);
  ASSERT_TRUE(made);
  std::string text = write_certificate(*made);
  const auto key_at = text.find("key_pem = \"");
  ASSERT_NE(key_at, std::string::npos);
  const auto inside = text.find("\\r\\n", key_at) + 4;  // after the first escaped line end of the key
  text.insert(inside, "\"");
  support::write_file(files_.certificate(), text);
  auto replaced = storage::load_lan_settings(files_, lan);
  ASSERT_TRUE(replaced);
  auto records = capture_->records();
  ASSERT_EQ(records.size(), 1u);
  ASSERT_NE(records[0].field("error"), nullptr);
  const std::string& error = *records[0].field("error");
  EXPECT_NE(error.find("key `key_pem`"), std::string::npos) << error;
  EXPECT_NE(error.find("line "), std::string::npos) << error;
  // No piece of the key's base64 body, nor its armour, reaches the log.
  const auto body = made->key_pem.substr(made->key_pem.find('\n') + 1, 16);
  EXPECT_EQ(error.find(body), std::string::npos) << error;
  EXPECT_EQ(error.find("PRIVATE KEY"), std::string::npos) << error;
  EXPECT_EQ(error.find("BEGIN"), std::string::npos) << error;
}

}  // namespace network_storage_test
}  // namespace ostrevane_host::web_admin::network
