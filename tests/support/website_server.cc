/*
 * Runs a small HTTPS server on a loopback port with blocking calls: one thread accepts, and each
 * accepted connection gets a thread that performs the TLS handshake, reads one request, records it
 * and answers it. A request with an authorization header first goes through the token check, and a
 * failed check is answered with 401 without calling the test's handler. One mutex guards the
 * recorded requests and used token ids, another the list of connections. The destructor stops the
 * accept thread first, then shuts down the open connections and joins their threads.
 */
#include "support/website_server.h"

#include <openssl/curve25519.h>
#include <openssl/ec_key.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <list>
#include <atomic>
#include <cctype>
#include <ctime>
#include <algorithm>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/base64.h"

namespace support {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// `write` puts PEM text into a memory BIO. The result must be a copy, because the contents belong
// to the BIO and go when it is freed on return.
template <typename Write>
std::string pem_of(Write write) {
  bssl::UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
  write(bio.get());
  const std::uint8_t* data = nullptr;
  std::size_t length = 0;
  BIO_mem_contents(bio.get(), &data, &length);
  return std::string(reinterpret_cast<const char*>(data), length);
}

// A P-256 key and a certificate for `names` (a subject alternative name value) signed by that
// key, both in PEM form.
std::pair<std::string, std::string> self_signed_for(const char* names) {
  bssl::UniquePtr<EC_KEY> ec(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  EC_KEY_generate_key(ec.get());
  bssl::UniquePtr<EVP_PKEY> key(EVP_PKEY_new());
  // The EVP_PKEY takes ownership of the EC key, hence the release(); freeing both would free the
  // key twice.
  EVP_PKEY_assign_EC_KEY(key.get(), ec.release());
  bssl::UniquePtr<X509> cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from a minute ago, so a slightly earlier clock reading still falls inside, until one
  // hour from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const std::uint8_t*>("website.test"), -1, -1,
                             0);
  // Issuer and subject are the same name, as a self-signed certificate needs. The host or address
  // that a client matches is in the subject alternative name below, not in this CN.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // CA:TRUE lets the certificate act as its own trust root when a client is given its PEM as the
  // trusted authority.
  const std::pair<int, const char*> extensions[] = {{NID_subject_alt_name, names},
                                                    {NID_basic_constraints, "critical,CA:TRUE"}};
  for (auto [nid, value] : extensions) {
    bssl::UniquePtr<X509_EXTENSION> ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
    // X509_add_ext stores a copy, so `ext` still frees its own; -1 appends.
    X509_add_ext(cert.get(), ext.get(), -1);
  }
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above.
  X509_sign(cert.get(), key.get(), EVP_sha256());
  std::string cert_pem = pem_of([&](BIO* b) { PEM_write_bio_X509(b, cert.get()); });
  std::string key_pem =
      pem_of([&](BIO* b) { PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return {cert_pem, key_pem};
}

std::string sha256_hex(std::string_view bytes) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  // High half first: the byte 0xAF gives 0xAF >> 4 = 10, 'a', then 0xAF & 15 = 15, 'f'.
  for (auto b : digest) text += {kHex[b >> 4], kHex[b & 15]};
  return text;
}

// Compared as encoded text, so the same header with spaces or with its fields in another order is
// refused.
constexpr std::string_view kTokenHeader = "eyJhbGciOiJFZERTQSIsInR5cCI6IkpXVCJ9";  // {"alg":"EdDSA","typ":"JWT"}

}  // namespace

// Entries stay in `connections` until the server is destroyed, also after their connection has
// ended, because their threads are joined only there. `io` is declared before the acceptor that
// uses it, so it is destroyed after it.
struct WebsiteServer::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  // Atomic because the accept thread and the connection threads read it without a lock.
  std::atomic<bool> stopping{false};
  // A connection's socket while it is open: the end shuts it down, which ends a connection that
  // still waits. The connection's thread marks it closed before it closes it, under the mutex,
  // so that a descriptor number reused elsewhere is never touched.
  struct Connection {
    int fd = -1;
    bool open = true;
    std::thread thread;
  };
  std::mutex connections_mutex;
  // A list, because connection threads keep pointers to their entries and adding to a list moves
  // no element.
  std::list<Connection> connections;
};

WebsiteServer::WebsiteServer(Handler handler, WebsiteCertificate certificate)
    : handler_(std::move(handler)), impl_(std::make_unique<Impl>()) {
  auto [cert, key] = self_signed_for(certificate == WebsiteCertificate::OtherName ? "DNS:website.other" : "IP:127.0.0.1");
  // A foreign authority: the client is told to trust another certificate for the same address.
  certificate_pem_ = certificate == WebsiteCertificate::ForeignAuthority ? self_signed_for("IP:127.0.0.1").first : cert;
  impl_->tls.use_certificate_chain(asio::buffer(cert));
  impl_->tls.use_private_key(asio::buffer(key), asio::ssl::context::pem);
  // Port 0 lets the system choose a free port, which origin() reads back; several servers can so
  // run side by side.
  tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(local.protocol());
  impl_->acceptor.bind(local);
  impl_->acceptor.listen();
  // Started last: the thread uses the TLS context and the acceptor at once. The socket already
  // listens, so a client may connect as soon as the constructor returns.
  thread_ = std::thread([this] { serve(); });
}

// Each connection on a thread of its own: a held answer (a long poll, a silent website) leaves
// the host's other calls served.
void WebsiteServer::serve() {
  for (;;) {
    boost::system::error_code ec;
    auto socket = std::make_shared<tcp::socket>(impl_->io);
    impl_->acceptor.accept(*socket, ec);
    if (ec || impl_->stopping) return;
    // Held until the thread is stored in its entry. A connection that ends at once waits for this
    // lock before it marks itself closed.
    std::lock_guard lock(impl_->connections_mutex);
    auto& connection = impl_->connections.emplace_back();
    // Noted before the thread starts, since the thread moves the socket away.
    connection.fd = socket->native_handle();
    connection.thread = std::thread([this, socket, &connection] { serve_one(std::move(*socket), &connection); });
  }
}

// `opaque` is the Impl::Connection of this socket; it is a void pointer because the header only
// declares Impl.
void WebsiteServer::serve_one(tcp::socket socket, void* opaque) {
  auto& connection = *static_cast<Impl::Connection*>(opaque);
  try {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), impl_->tls);
    // Destroyed before the stream, also when an exception leaves: the socket is marked closed
    // before the stream closes it.
    struct Closing {
      Impl& impl;
      Impl::Connection& connection;
      ~Closing() {
        std::lock_guard lock(impl.connections_mutex);
        connection.open = false;
      }
    } closing{*impl_, connection};
    stream.handshake(asio::ssl::stream_base::server);
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(stream, buffer, request);
    WebsiteRequest seen{std::string(request.method_string()), std::string(request.target()), {}, request.body(), {}};
    for (const auto& field : request) {
      std::string lower(field.name_string());
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // When a header is repeated, its last value stays.
      seen.headers[lower] = std::string(field.value());
    }
    // A request without the header is not refused here: it reaches the handler with an empty
    // token_problem, and the handler decides. The check runs before mutex_ is taken below, because
    // check_token locks that same mutex.
    if (seen.headers.contains("authorization")) seen.token_problem = check_token(seen);
    {
      // Recorded before the answer is sent, so a test that has its answer finds the request in
      // requests(), refused ones included.
      std::lock_guard lock(mutex_);
      requests_.push_back(seen);
    }
    WebsiteAnswer refused;
    refused.status = 401;
    refused.body = R"({"detail":"invalid token"})";
    // The handler runs on the connection's thread with no lock held. It may call requests(), but
    // must cope with being called from several threads at once. If it throws a std::exception,
    // this connection ends without an answer.
    answer(&stream, seen.token_problem.empty() ? handler_(seen) : refused);
  } catch (const std::exception&) {
    // A client that gave up or refused the certificate: the other connections are served.
  }
}

// The first of silent, reset and endless that is set wins, and the other fields are then ignored.
// Otherwise the bytes come from `raw` or from status, headers and body, and `drip` paces either
// kind.
void WebsiteServer::answer(void* opaque, const WebsiteAnswer& answer) {
  auto& stream = *static_cast<asio::ssl::stream<tcp::socket>*>(opaque);
  boost::system::error_code ec;
  if (answer.silent) {
    // Holds the connection until the client closes it (or the server stops).
    std::array<char, 1> byte;
    // Reads the TCP socket beneath TLS, so any arriving byte ends the wait too, not only a close.
    stream.next_layer().read_some(asio::buffer(byte), ec);
    return;
  }
  if (answer.reset) {
    // A zero linger time makes the close a reset.
    stream.next_layer().set_option(asio::socket_base::linger(true, 0), ec);
    stream.next_layer().close(ec);
    return;
  }
  if (answer.endless) {
    asio::write(stream, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")));
    // The chunk size is in hex: 1000 is 0x1000, or 4096 bytes. The zero-length chunk that would
    // end the body is never sent.
    const std::string chunk = "1000\r\n" + std::string(0x1000, 'x') + "\r\n";
    while (!impl_->stopping) asio::write(stream, asio::buffer(chunk));  // ends when the client goes
    return;
  }
  std::string bytes;
  if (answer.raw) {
    bytes = *answer.raw;
  } else {
    http::response<http::string_body> response(static_cast<http::status>(answer.status), 11);
    // set() replaces a field of the same name, so of a repeated name in `headers` the last value
    // is sent.
    for (const auto& [name, value] : answer.headers) response.set(name, value);
    response.body() = answer.body;
    // Sets Content-Length from the body, so the body must be in place first.
    response.prepare_payload();
    std::ostringstream text;
    text << response;
    bytes = text.str();
  }
  if (answer.drip.count() > 0) {
    for (char c : bytes) {
      // Looked at before each byte, so a stopping server waits for about one `drip` and not for
      // the rest of the answer.
      if (impl_->stopping) return;
      asio::write(stream, asio::buffer(&c, 1));
      std::this_thread::sleep_for(answer.drip);
    }
  } else {
    asio::write(stream, asio::buffer(bytes));
  }
  // Sends the TLS close notice. A failure is ignored, since the client may have gone already.
  stream.shutdown(ec);
}

// Checks run from the token's form through its claims and receipt to its signature, and the first
// failure is returned. Both the request's body and its header matter, because some scopes bind the
// token to the body.
std::string WebsiteServer::check_token(const WebsiteRequest& request) {
  const auto found = request.headers.find("authorization");
  if (found == request.headers.end() || !found->second.starts_with("Bearer ")) return "no bearer token";
  const std::string token = found->second.substr(7);
  std::vector<std::string> parts;
  for (std::size_t from = 0;;) {
    const auto dot = token.find('.', from);
    // Empty parts are kept: "a.b." gives "a", "b" and "", which passes the count of three and
    // fails later on the signature's length.
    parts.push_back(token.substr(from, dot == std::string::npos ? std::string::npos : dot - from));
    if (dot == std::string::npos) break;
    from = dot + 1;
  }
  if (parts.size() != 3) return "not three parts";
  for (const auto& part : parts)
    if (part.find_first_of("=+/") != std::string::npos) return "not URL-safe Base64 without padding";
  if (parts[0] != kTokenHeader) return "header is not {\"alg\":\"EdDSA\",\"typ\":\"JWT\"}";
  const auto claims_bytes = common::base64::decode(parts[1], common::base64::kUrlSafeNoPad);
  if (!claims_bytes) return "claims are not Base64";
  // The last argument turns exceptions off, so malformed JSON comes back as a discarded value. The
  // ordered type keeps the claims as they were sent, which the comparison of names below relies
  // on.
  const auto claims = nlohmann::ordered_json::parse(claims_bytes->begin(), claims_bytes->end(), nullptr, false);
  if (claims.is_discarded() || !claims.is_object()) return "claims are not a JSON object";
  std::vector<std::string> names;
  for (const auto& [name, value] : claims.items()) names.push_back(name);
  if (names != std::vector<std::string>{"iss", "sub", "aud", "iat", "exp", "jti", "scope", "receipt_sha256"})
    return "claims are not the eight in their order";
  for (const char* text : {"iss", "sub", "aud", "jti", "scope", "receipt_sha256"})
    if (!claims[text].is_string()) return std::string(text) + " is not a string";
  // Negative numbers and fractions are refused here, so the unsigned reads below are exact.
  if (!claims["iat"].is_number_unsigned() || !claims["exp"].is_number_unsigned()) return "iat or exp is not a number";
  const auto iss = claims["iss"].get<std::string>();
  if (claims["sub"] != iss) return "sub differs from iss";
  if (claims["aud"] != origin()) return "aud is not this website";
  const auto iat = claims["iat"].get<std::uint64_t>();
  if (claims["exp"].get<std::uint64_t>() != iat + 60) return "exp is not iat + 60";
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  // Written with additions, as an unsigned subtraction could wrap. With now = 1000, an iat from
  // 880 to 1120 passes.
  if (iat > now + 120 || iat + 120 < now) return "iat is not now";
  auto lower_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  const auto jti = claims["jti"].get<std::string>();
  // The length is tested first, so the fixed indexes are in range. Index 14 holds the version
  // digit and index 19 the variant, one of 8, 9, a or b.
  bool uuid4 = jti.size() == 36 && jti[14] == '4' && std::string_view("89ab").find(jti[19]) != std::string_view::npos;
  for (std::size_t i = 0; uuid4 && i < jti.size(); ++i)
    uuid4 = (i == 8 || i == 13 || i == 18 || i == 23) ? jti[i] == '-' : lower_hex(jti[i]);
  if (!uuid4) return "jti is not a version 4 UUID";
  const auto scope = claims["scope"].get<std::string>();
  const auto receipt = claims["receipt_sha256"].get<std::string>();
  if (receipt.size() != 64 || !std::all_of(receipt.begin(), receipt.end(), lower_hex))
    return "receipt_sha256 is not 64 lower-case hex digits";
  // These two scopes tie the token to this request's body, an empty body included. The inbox scope
  // uses the digest of its own name instead, and home:register has only the receipt's form
  // checked.
  if (scope == "home:metadata" || scope == "home:device-pairing") {
    if (receipt != sha256_hex(request.body)) return "receipt_sha256 is not the body's digest";
  } else if (scope == "home:pairing-inbox") {
    if (receipt != sha256_hex(scope)) return "receipt_sha256 is not the scope's digest";
  } else if (scope != "home:register") {
    return "unknown scope " + scope;
  }
  // The issuer is itself the Ed25519 public key, so the signature proves possession of the key
  // that `iss` names, not that the key is a known one.
  const auto key = common::base64::decode(iss, common::base64::kUrlSafeNoPad);
  const auto signature = common::base64::decode(parts[2], common::base64::kUrlSafeNoPad);
  // The signature covers the two encoded parts exactly as received, so they are not encoded anew.
  const std::string input = parts[0] + "." + parts[1];
  // The lengths are tested before the call because ED25519_verify reads exactly 32 key bytes and
  // 64 signature bytes.
  if (!key || key->size() != 32 || !signature || signature->size() != 64 ||
      ED25519_verify(reinterpret_cast<const std::uint8_t*>(input.data()), input.size(), signature->data(), key->data()) != 1)
    return "signature does not verify with the issuer's key";
  // The id is spent only after all other checks pass, so a refused token does not use it up.
  // Testing and inserting in one step under the lock lets just one of two simultaneous uses
  // through.
  std::lock_guard lock(mutex_);
  if (!token_ids_.insert(jti).second) return "token id used before";
  return "";
}

// Waits for the connection threads, so a handler that is still running must be able to return.
WebsiteServer::~WebsiteServer() {
  // Set before the wake-up, so that the accept loop finds it set even if a connection arrives just
  // then.
  impl_->stopping = true;
  // Wakes the blocked accept.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  thread_.join();
  {
    // Released before the joins below: a connection thread needs this mutex to mark itself closed,
    // and joining it with the mutex held would deadlock.
    std::lock_guard lock(impl_->connections_mutex);
    for (auto& connection : impl_->connections)
      if (connection.open) ::shutdown(connection.fd, SHUT_RDWR);
  }
  // No connection starts now: the list stays as it is while the threads end.
  for (auto& connection : impl_->connections) connection.thread.join();
}

// Also the audience that check_token demands, compared as text: a trailing slash in `aud` would
// fail.
std::string WebsiteServer::origin() const {
  boost::system::error_code ec;
  return "https://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint(ec).port());
}

// Returns a copy, since connection threads may add requests as soon as the lock is released.
std::vector<WebsiteRequest> WebsiteServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace support
