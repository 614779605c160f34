// The connection under the live stream's WebSocket: the loopback listener's TCP stream or the LAN
// listener's TLS stream, passed through as it is, except that the upgrade answer goes out without
// a `Server` line. The WebSocket layer adds one naming itself whenever the answer has none, so no
// decorator can take it away; this stream takes it out of the answer's head on its way to the
// connection. Everything after the head passes untouched.
//
//   using WebSocket = websocket::stream<ServerLineFilter>;
//   WebSocket plain(ServerLineFilter(std::move(tcp_stream)));
//   WebSocket secure(ServerLineFilter(std::move(tls_stream)));   // after its handshake
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace ostrevane_host::web_admin::live {

// The head with every `Server` header line taken out (the name in any letter case); a head
// without one comes back unchanged.
std::string without_server_line(std::string_view head);

class ServerLineFilter {
 public:
  using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
  using Connection = std::variant<boost::beast::tcp_stream, TlsStream>;
  // The layer that `get_lowest_layer` reaches, under TLS or not: the TCP stream, whose socket
  // a stop or a send deadline closes.
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  explicit ServerLineFilter(boost::beast::tcp_stream next) : connection_(std::move(next)) {}
  explicit ServerLineFilter(TlsStream next) : connection_(std::move(next)) {}

  executor_type get_executor() noexcept { return next_layer().get_executor(); }
  next_layer_type& next_layer() noexcept {
    return std::visit([](auto& next) -> next_layer_type& { return boost::beast::get_lowest_layer(next); }, connection_);
  }
  const next_layer_type& next_layer() const noexcept {
    return std::visit([](const auto& next) -> const next_layer_type& { return boost::beast::get_lowest_layer(next); },
                      connection_);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& data) {
          std::visit([&](auto& next) { next.async_read_some(data, std::move(handler)); }, connection_);
        },
        token, buffers);
  }

  // Until the answer's head has gone, each write takes the whole of what it is given: the head
  // is sent filtered and the write reports the size it was given.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& data) {
          if (head_sent_) {
            std::visit([&](auto& next) { next.async_write_some(data, std::move(handler)); }, connection_);
            return;
          }
          std::string text = boost::beast::buffers_to_string(data);
          const std::size_t given = text.size();
          head_ += text;
          head_sent_ = head_.find("\r\n\r\n") != std::string::npos;
          outgoing_ = head_sent_ ? without_server_line(head_) : std::string();
          auto executor = boost::asio::get_associated_executor(handler, get_executor());
          if (!head_sent_) {
            // The head is still incomplete: kept until its end arrives.
            boost::asio::post(executor, boost::beast::bind_front_handler(std::move(handler), boost::system::error_code{}, given));
            return;
          }
          head_.clear();
          auto done = boost::asio::bind_executor(
              executor, [handler = std::move(handler), given](boost::system::error_code error, std::size_t) mutable {
                std::move(handler)(error, error ? 0 : given);
              });
          std::visit([&](auto& next) { boost::asio::async_write(next, boost::asio::buffer(outgoing_), std::move(done)); },
                     connection_);
        },
        token, buffers);
  }

  // The WebSocket's closing hand-shake ends the TCP connection underneath; under TLS too, without
  // waiting for a close_notify that a client may never send (the stream has no timer of its own).
  friend void teardown(boost::beast::role_type role, ServerLineFilter& stream, boost::system::error_code& error) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer().socket(), error);
  }
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, ServerLineFilter& stream, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer().socket(), std::forward<Handler>(handler));
  }

 private:
  Connection connection_;
  bool head_sent_ = false;
  std::string head_;      // the head's text so far, while it is incomplete
  std::string outgoing_;  // the filtered head while it is written
};

}  // namespace ostrevane_host::web_admin::live
