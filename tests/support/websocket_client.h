// A WebSocket client for the live-stream tests, on Beast over a loopback socket. It answers the
// server's pings only while the test lets it read (`next`, `ended`), so a test that does not read
// withholds its pongs; it sends text messages of any size. Every step is bounded.
//
//   support::WebSocketClient client;
//   auto status = client.connect(port, {.cookie = "ostrevane_admin=...", .origin = "http://127.0.0.1:58443"});
//   ASSERT_EQ(status, 101);
//   auto update = client.next();                  // the first text message, or none in time
//   client.send_text("hello");
//   auto end = client.ended();                    // how the server ended: a close frame or not
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace support {

class WebSocketClient {
 public:
  struct Upgrade {
    std::string host = "127.0.0.1:58443";  // the Host header
    std::optional<std::string> cookie;
    std::optional<std::string> origin;
    std::string target = "/api/live";
  };
  // How the server ended the stream: with a close frame (its code and reason) or without one.
  struct End {
    bool ended = false;  // within the time given
    bool close_frame = false;
    std::uint16_t code = 0;
    std::string reason;
    std::string error;  // what the last read ended with
  };

  // The status of the server's answer: 101 once upgraded, else the refusal's (0: no answer).
  unsigned connect(std::uint16_t port, Upgrade upgrade, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace websocket = beast::websocket;
    boost::system::error_code error;
    beast::get_lowest_layer(socket_).connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port),
                                             error);
    if (error) return 0;
    socket_.set_option(websocket::stream_base::decorator([upgrade](websocket::request_type& request) {
      if (upgrade.cookie) request.set(beast::http::field::cookie, *upgrade.cookie);
      if (upgrade.origin) request.set(beast::http::field::origin, *upgrade.origin);
    }));
    socket_.read_message_max(1 << 22);
    // A close frame is seen here: the read that carried it may still end with a reset, when the
    // server drops the connection without waiting for the answering close.
    socket_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) close_seen_ = socket_.reason();
    });
    bool done = false;
    socket_.async_handshake(answer_, upgrade.host, upgrade.target, [&](boost::system::error_code e) {
      error = e;
      done = true;
    });
    run_until(done, limit);
    if (!done) return 0;
    if (error && answer_.result_int() == 101) return 0;
    return answer_.result_int();
  }
  const boost::beast::websocket::response_type& answer() const { return answer_; }

  // The next text message, reading (and so answering pings) for at most `limit`; none when none
  // came or the stream ended. An unfinished read goes on at the next call.
  std::optional<std::string> next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    start_read();
    run_until(read_done_, limit);
    if (!read_done_ || read_error_) return std::nullopt;
    read_done_ = false;
    reading_ = false;
    auto text = boost::beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    return text;
  }

  // Reads, answering pings, for `limit`; true when no message and no end came meanwhile.
  bool quiet_for(std::chrono::milliseconds limit) {
    start_read();
    run_until(read_done_, limit);
    return !read_done_;
  }

  void send_text(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    bool done = false;
    socket_.text(true);
    socket_.async_write(boost::asio::buffer(text), [&](boost::system::error_code, std::size_t) { done = true; });
    run_until(done, limit);
  }

  // Writes `bytes` as they stand on the connection, beside the WebSocket layer (a frame the
  // layer would never make, such as an unmasked one).
  void send_raw(const std::string& bytes) {
    boost::system::error_code ignored;
    boost::asio::write(boost::beast::get_lowest_layer(socket_).socket(), boost::asio::buffer(bytes), ignored);
  }

  // Reads until the stream ends (messages before the end are dropped).
  End ended(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    namespace websocket = boost::beast::websocket;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      start_read();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      run_until(read_done_, left);
      if (!read_done_) return {};
      if (!read_error_) {
        read_done_ = false;
        reading_ = false;
        buffer_.consume(buffer_.size());
        continue;
      }
      End end;
      end.ended = true;
      end.error = std::string(read_error_.category().name()) + ":" + std::to_string(read_error_.value()) + " " + read_error_.message();
      if (close_seen_) {
        end.close_frame = true;
        end.code = static_cast<std::uint16_t>(close_seen_->code);
        end.reason = std::string(close_seen_->reason.c_str());
      }
      return end;
    }
  }

 private:
  void start_read() {
    if (reading_) return;
    reading_ = true;
    read_done_ = false;
    read_error_ = {};
    socket_.async_read(buffer_, [this](boost::system::error_code e, std::size_t) {
      read_error_ = e;
      read_done_ = true;
    });
  }
  void run_until(bool& flag, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!flag && std::chrono::steady_clock::now() < until) {
      io_.restart();
      io_.run_one_until(until);
    }
  }

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> socket_{io_};
  boost::beast::websocket::response_type answer_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::websocket::close_reason> close_seen_;
  bool reading_ = false;
  bool read_done_ = false;
  boost::system::error_code read_error_;
};

}  // namespace support
