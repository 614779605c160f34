// The file transfer message "VLFT": the one frame of the file-transfer protocol between Home
// members (offer, acceptance or refusal, chunks and their acknowledgements, finish, verdict, stop),
// its frame check, typed reader and writer, and the offer's value rules.
//
//   auto message = file_transfer::read(frame);              // a FrameError kind on any broken rule
//   flatbuffers::FlatBufferBuilder fbb;
//   auto bytes = file_transfer::encode(fbb, {.transfer_id = id, .payload = file_transfer::Accept{.window = 16}});
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"

namespace flatbuffers {
class FlatBufferBuilder;
}

namespace relay_lib::schema::file_transfer {

inline constexpr std::size_t kMaxFrame = 50'176;
inline constexpr std::uint32_t kChunkBytes = 49'152;
inline constexpr std::uint64_t kMaxFileSize = std::uint64_t{1} << 32;  // 4 GiB
inline constexpr std::uint16_t kMaxWindow = 64;
inline constexpr std::size_t kMaxReceivedAfter = 8;
inline constexpr std::size_t kMaxName = 255, kMaxMediaType = 127;

enum class FrameError : std::uint8_t {
  NotFileTransferFrame = 0,
  FrameTooLarge = 1,
  MalformedFrame = 2,
  UnsupportedVersion = 3,
  InconsistentOffer = 4,
  InvalidOfferName = 5,
  OfferTooLarge = 6,
};
std::string_view text(FrameError error);

// Reasons are the engine's stop reasons by position (0 to 8); the frame writes position + 1.
struct Offer {
  std::string name;
  std::optional<std::string> media_type;
  std::uint64_t size = 0;
  std::uint32_t chunk_count = 0;  // the chunk size is always kChunkBytes
  friend bool operator==(const Offer&, const Offer&) = default;
};
struct OfferReceived {
  friend bool operator==(const OfferReceived&, const OfferReceived&) = default;
};
struct Accept {
  std::uint16_t window = 0;
  friend bool operator==(const Accept&, const Accept&) = default;
};
struct Refuse {
  std::uint8_t reason = 0;
  friend bool operator==(const Refuse&, const Refuse&) = default;
};
struct Chunk {
  std::uint32_t index = 0;
  std::vector<std::uint8_t> data;
  friend bool operator==(const Chunk&, const Chunk&) = default;
};
struct Ack {
  std::uint32_t next_index = 0;
  std::vector<std::uint8_t> received_after;
  std::uint16_t window = 0;
  friend bool operator==(const Ack&, const Ack&) = default;
};
struct Finish {
  std::array<std::uint8_t, 32> content_blake3{};
  friend bool operator==(const Finish&, const Finish&) = default;
};
struct Verdict {
  std::optional<std::uint8_t> reason;  // none: committed
  friend bool operator==(const Verdict&, const Verdict&) = default;
};
struct Stop {
  std::uint8_t reason = 0;
  friend bool operator==(const Stop&, const Stop&) = default;
};
// In union type order: Offer is 1, Stop is 9.
using Payload = std::variant<Offer, OfferReceived, Accept, Refuse, Chunk, Ack, Finish, Verdict, Stop>;

struct Message {
  std::array<std::uint8_t, 16> transfer_id{};
  Payload payload;
  friend bool operator==(const Message&, const Message&) = default;
};

// The frame check (size, identifier, verifier); the root table's position.
common::Result<std::size_t, FrameError> decode(std::span<const std::uint8_t> frame);
common::Result<Message, FrameError> read(std::span<const std::uint8_t> frame);
// The transfer id of a valid Offer frame; none for anything else.
std::optional<std::array<std::uint8_t, 16>> offer_transfer_id(std::span<const std::uint8_t> frame);
// Resets `fbb`, writes the frame and returns a copy of it.
common::Result<std::vector<std::uint8_t>, FrameError> encode(flatbuffers::FlatBufferBuilder& fbb, const Message& message);
bool has_identifier(std::span<const std::uint8_t> bytes);

// OfferTooLarge, InconsistentOffer, InvalidOfferName or (media type) MalformedFrame.
common::Result<void, FrameError> validate_offer(std::string_view name, std::optional<std::string_view> media_type,
                                               std::uint64_t size, std::uint32_t chunk_count);
// RFC 6838 restricted-name: an ASCII letter or digit, then letters, digits and "!#$&-^_.+".
bool is_restricted_name(std::string_view text);
// Unicode format characters (General Category Cf, Unicode 15.1) other than ZWNJ and ZWJ.
bool is_format_char(char32_t c);

}  // namespace relay_lib::schema::file_transfer
