#include "support/website_server.h"

#include <openssl/ec_key.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <cctype>

namespace support {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

template <typename Write>
std::string pem_of(Write write) {
  bssl::UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
  write(bio.get());
  const std::uint8_t* data = nullptr;
  std::size_t length = 0;
  BIO_mem_contents(bio.get(), &data, &length);
  return std::string(reinterpret_cast<const char*>(data), length);
}

// A P-256 key and a certificate for 127.0.0.1 signed by that key, both in PEM form.
std::pair<std::string, std::string> self_signed_for_loopback() {
  bssl::UniquePtr<EC_KEY> ec(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  EC_KEY_generate_key(ec.get());
  bssl::UniquePtr<EVP_PKEY> key(EVP_PKEY_new());
  EVP_PKEY_assign_EC_KEY(key.get(), ec.release());
  bssl::UniquePtr<X509> cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const std::uint8_t*>("website.test"), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  const std::pair<int, const char*> extensions[] = {{NID_subject_alt_name, "IP:127.0.0.1"},
                                                    {NID_basic_constraints, "critical,CA:TRUE"}};
  for (auto [nid, value] : extensions) {
    bssl::UniquePtr<X509_EXTENSION> ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
    X509_add_ext(cert.get(), ext.get(), -1);
  }
  X509_sign(cert.get(), key.get(), EVP_sha256());
  std::string cert_pem = pem_of([&](BIO* b) { PEM_write_bio_X509(b, cert.get()); });
  std::string key_pem =
      pem_of([&](BIO* b) { PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return {cert_pem, key_pem};
}

}  // namespace

struct WebsiteServer::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::atomic<bool> stopping{false};
};

WebsiteServer::WebsiteServer(Handler handler) : handler_(std::move(handler)), impl_(std::make_unique<Impl>()) {
  auto [cert, key] = self_signed_for_loopback();
  certificate_pem_ = cert;
  impl_->tls.use_certificate_chain(asio::buffer(cert));
  impl_->tls.use_private_key(asio::buffer(key), asio::ssl::context::pem);
  tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(local.protocol());
  impl_->acceptor.bind(local);
  impl_->acceptor.listen();
  thread_ = std::thread([this] { serve(); });
}

// One connection at a time, on the server's thread: enough for a client under test.
void WebsiteServer::serve() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket(impl_->io);
    impl_->acceptor.accept(socket, ec);
    if (ec || impl_->stopping) return;
    try {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), impl_->tls);
      stream.handshake(asio::ssl::stream_base::server);
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(stream, buffer, request);
      WebsiteRequest seen{std::string(request.method_string()), std::string(request.target()), {}, request.body()};
      for (const auto& field : request) {
        std::string lower(field.name_string());
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        seen.headers[lower] = std::string(field.value());
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(seen);
      }
      WebsiteAnswer answer = handler_(seen);
      if (answer.silent) {
        // Holds the connection until the client closes it (or the server stops).
        std::array<char, 1> byte;
        stream.next_layer().read_some(asio::buffer(byte), ec);
        continue;
      }
      http::response<http::string_body> response(static_cast<http::status>(answer.status), 11);
      for (const auto& [name, value] : answer.headers) response.set(name, value);
      response.body() = answer.body;
      response.prepare_payload();
      http::write(stream, response);
      stream.shutdown(ec);
    } catch (const std::exception&) {
      // A client that gave up or refused the certificate: the next connection is served.
    }
  }
}

WebsiteServer::~WebsiteServer() {
  impl_->stopping = true;
  // Wakes the blocked accept.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  thread_.join();
}

std::string WebsiteServer::origin() const {
  boost::system::error_code ec;
  return "https://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint(ec).port());
}

std::vector<WebsiteRequest> WebsiteServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace support
