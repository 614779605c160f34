// A minimal HTTP/3 client over our stream handles, for tests and benchmarks against an HTTP/3
// server (Debian's gtlsserver): one GET per request stream, the request's HEADERS frame encoded
// with QPACK's static table only (no dynamic table, so no encoder or decoder stream), the
// response's DATA frames handed to a sink as they arrive.
//
//   h3::Session session(connection);
//   auto fetched = co_await session.get("localhost", "/file", [](auto offset, auto bytes) { return true; });
//   if (fetched.status == 200 && fetched.complete) ...
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quic/runtime/connection/connection.h"
#include "quic/runtime/recv_stream.h"
#include "quic/runtime/send_stream.h"

namespace quic_runtime_test {

namespace h3 {

inline void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  if (v < 64) {
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v < 16384) {
    out.push_back(static_cast<std::uint8_t>(0x40 | (v >> 8)));
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v < (1u << 30)) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>((i == 3 ? 0x80 : 0) | (v >> (8 * i))));
  } else {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>((i == 7 ? 0xc0 : 0) | (v >> (8 * i))));
  }
}

// A QPACK prefixed integer: `first` holds the bits above the prefix of `bits` bits.
inline void put_prefixed(std::vector<std::uint8_t>& out, std::uint8_t first, int bits, std::uint64_t v) {
  const std::uint64_t max = (1u << bits) - 1;
  if (v < max) {
    out.push_back(static_cast<std::uint8_t>(first | v));
    return;
  }
  out.push_back(static_cast<std::uint8_t>(first | max));
  v -= max;
  while (v >= 128) {
    out.push_back(static_cast<std::uint8_t>(0x80 | (v & 0x7f)));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// The opening of the client's control stream: its type and an empty SETTINGS frame (no dynamic
// QPACK table, so no encoder or decoder stream is needed).
inline std::vector<std::uint8_t> control_stream_preamble() { return {0x00, 0x04, 0x00}; }

// The HEADERS frame of a GET: :method GET, :scheme https (static entries), :authority and :path
// (literals with a static name reference).
inline std::vector<std::uint8_t> get_request(std::string_view authority, std::string_view path) {
  std::vector<std::uint8_t> fields = {0x00, 0x00};  // required insert count 0, base 0
  put_prefixed(fields, 0xc0, 6, 17);                // :method GET
  put_prefixed(fields, 0xc0, 6, 23);                // :scheme https
  auto literal = [&](std::uint64_t name_index, std::string_view value) {
    put_prefixed(fields, 0x50, 4, name_index);      // literal, static name reference
    put_prefixed(fields, 0x00, 7, value.size());    // not Huffman-coded
    fields.insert(fields.end(), value.begin(), value.end());
  };
  literal(0, authority);
  literal(1, path);
  std::vector<std::uint8_t> frame;
  put_varint(frame, 0x01);  // HEADERS
  put_varint(frame, fields.size());
  frame.insert(frame.end(), fields.begin(), fields.end());
  return frame;
}

// Reads the frames of a response stream as its bytes come in: the status from the HEADERS frame
// (when it is a static entry), every DATA payload handed to the sink, other frames skipped.
class ResponseReader {
 public:
  using Sink = std::function<bool(std::uint64_t offset, std::span<const std::uint8_t> data)>;
  explicit ResponseReader(Sink sink) : sink_(std::move(sink)) {}

  // False once the stream broke the framing or the sink refused data.
  bool feed(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty() && ok_) {
      if (remaining_ == 0 && !in_payload_) {
        head_.push_back(bytes.front());
        bytes = bytes.subspan(1);
        parse_head();
        continue;
      }
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
      auto part = bytes.first(n);
      if (type_ == 0x00) {
        if (!sink_(data_bytes_, part)) ok_ = false;
        data_bytes_ += n;
      } else if (type_ == 0x01) {
        headers_.insert(headers_.end(), part.begin(), part.end());
      }
      remaining_ -= n;
      bytes = bytes.subspan(n);
      if (remaining_ == 0) end_frame();
    }
    return ok_;
  }

  std::optional<int> status() const { return status_; }
  std::uint64_t data_bytes() const { return data_bytes_; }
  bool ok() const { return ok_; }
  // Whether the stream ended between frames.
  bool complete() const { return ok_ && !in_payload_ && head_.empty(); }

 private:
  static std::optional<std::pair<std::uint64_t, std::size_t>> varint(std::span<const std::uint8_t> b) {
    if (b.empty()) return std::nullopt;
    const std::size_t len = std::size_t{1} << (b[0] >> 6);
    if (b.size() < len) return std::nullopt;
    std::uint64_t v = b[0] & 0x3f;
    for (std::size_t i = 1; i < len; ++i) v = v << 8 | b[i];
    return std::pair{v, len};
  }
  void parse_head() {
    auto type = varint(head_);
    if (!type) return;
    auto length = varint(std::span(head_).subspan(type->second));
    if (!length) return;
    type_ = type->first;
    remaining_ = length->first;
    head_.clear();
    in_payload_ = true;
    headers_.clear();
    if (remaining_ == 0) end_frame();
  }
  void end_frame() {
    in_payload_ = false;
    if (type_ == 0x01 && !status_) status_ = decode_status();
  }
  // The first field line after the two-byte prefix: an indexed static entry of a status.
  std::optional<int> decode_status() const {
    if (headers_.size() < 3) return std::nullopt;
    const std::uint8_t b = headers_[2];
    if ((b & 0xc0) != 0xc0) return std::nullopt;
    switch (b & 0x3f) {
      case 25: return 200;
      case 27: return 404;
      case 28: return 503;
      default: return std::nullopt;
    }
  }

  Sink sink_;
  std::vector<std::uint8_t> head_;  // the frame type and length read so far
  std::vector<std::uint8_t> headers_;
  std::uint64_t type_ = 0;
  std::uint64_t remaining_ = 0;
  bool in_payload_ = false;
  std::uint64_t data_bytes_ = 0;
  std::optional<int> status_;
  bool ok_ = true;
};

struct Fetched {
  std::optional<int> status;
  std::uint64_t bytes = 0;
  bool complete = false;  // the stream ended after whole frames and every byte was as expected
  std::string error;      // a stream error, if any
};

// An HTTP/3 session on one connection: its control stream stays open while the session lives.
class Session {
 public:
  explicit Session(const quic::runtime::Connection& connection) : connection_(connection) {}

  boost::asio::awaitable<Fetched> get(std::string authority, std::string path, ResponseReader::Sink sink) {
    Fetched out;
    if (!control_) {
      auto control = co_await connection_.open_uni();
      if (!control) {
        out.error = control.error().text();
        co_return out;
      }
      control_.emplace(std::move(*control));
      const auto preamble = control_stream_preamble();
      if (auto w = co_await control_->write_all(preamble); !w) {
        out.error = w.error().text();
        co_return out;
      }
    }
    auto stream = co_await connection_.open_bi();
    if (!stream) {
      out.error = stream.error().text();
      co_return out;
    }
    const auto request = get_request(authority, path);
    if (auto w = co_await stream->first.write_all(request); !w) {
      out.error = w.error().text();
      co_return out;
    }
    (void)stream->first.finish();
    ResponseReader reader(std::move(sink));
    for (;;) {
      auto chunk = co_await stream->second.read_chunk(std::numeric_limits<std::size_t>::max(), true);
      if (!chunk) {
        out.error = chunk.error().text();
        break;
      }
      if (!*chunk) {
        out.complete = reader.complete();
        break;
      }
      if (!reader.feed((*chunk)->bytes.span())) break;
    }
    out.status = reader.status();
    out.bytes = reader.data_bytes();
    co_return out;
  }

 private:
  const quic::runtime::Connection& connection_;
  std::optional<quic::runtime::SendStream> control_;
};

}  // namespace h3

}  // namespace quic_runtime_test
