// Stream batch ("VLSB"): two to thirty-two relay messages framed together on one unidirectional
// stream. A lone message travels unframed, so reading a stream yields a batch, the single message
// itself, or an error.
//
//   auto frame = stream_batch::encode(messages);            // 2..32 non-empty payloads
//   auto read = stream_batch::decode(stream_bytes);
//   if (read && std::holds_alternative<stream_batch::Batch>(*read)) { for each message: ... }
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/error_format.h"
#include "common/result.h"
#include "flatbuf/table_reader.h"
#include "flatbuf/verifier.h"

namespace relay_lib::schema::stream_batch {

inline constexpr std::size_t kMaxFrame = 1'049'088;
inline constexpr std::size_t kMinMessages = 2, kMaxMessages = 32;

struct StreamBatchError {
  enum class Kind : std::uint8_t { Malformed, PayloadTooLarge, InvalidMessageCount, EmptyMessage, UnsupportedVersion };
  Kind kind;
  std::optional<flatbuf::verifier::Failure> failure{};  // Malformed

  std::string text() const;
  // The variant's name; Malformed shows its inner error in parentheses.
  std::string debug() const;
};

// A verified batch; it borrows the input bytes.
class Batch {
 public:
  Batch(std::span<const std::uint8_t> bytes, std::size_t root);
  std::size_t size() const { return messages_.size(); }
  std::span<const std::uint8_t> message(std::size_t i) const;

 private:
  flatbuf::table_reader::TableVector messages_;
};

// Input that is not a batch: the whole stream, as one message.
struct NotBatch {
  std::span<const std::uint8_t> bytes;
};

common::Result<std::vector<std::uint8_t>, StreamBatchError> encode(std::span<const std::span<const std::uint8_t>> messages);
common::Result<std::variant<Batch, NotBatch>, StreamBatchError> decode(std::span<const std::uint8_t> bytes);

// An encoded batch being written to a stream.
class EncodedBatch {
 public:
  explicit EncodedBatch(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  // The bytes from the write position to the end.
  std::span<const std::uint8_t> remaining() const { return std::span(bytes_).subspan(written_); }
  // Moves the write position on; never past the end.
  void advance(std::size_t n) { written_ += std::min(n, bytes_.size() - written_); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t written_ = 0;
};

}  // namespace relay_lib::schema::stream_batch

template <>
inline constexpr bool common::kFormatsAsText<relay_lib::schema::stream_batch::StreamBatchError> = true;
