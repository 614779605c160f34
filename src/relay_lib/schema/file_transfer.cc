/*
 * Turns VLFT frames into typed messages and back, with value rules applied in both directions. On
 * the way in, `read` runs `decode` for the frame check, tests the version and the id, then has
 * `read_payload` pick the variant and copy its fields out, so a message borrows nothing from its
 * frame. On the way out, `encode` checks the values before it touches the builder, then writes the
 * payload table and the message table that points at it. Offers pass through `validate_offer` on
 * both paths. The only state that outlives a call is the caller's builder.
 */
#include "relay_lib/schema/file_transfer.h"

#include <algorithm>

#include <flatbuffers/flatbuffers.h>

#include "common/result.h"
#include "common/unicode.h"
#include "common/utf8.h"
#include "file_transfer_generated.h"
#include "file_transfer_tables.h"
#include "flatbuf/builder.h"
#include "flatbuf/table_reader.h"
#include "flatbuf/verifier.h"
#include "relay_lib/schema/table_builders.h"

namespace relay_lib::schema::file_transfer {
namespace verifier = flatbuf::verifier;
namespace table_reader = flatbuf::table_reader;
namespace tb = table_builders;
namespace {

namespace tables = generated::tables;

// The largest chunk, 49,152 bytes, leaves 1,024 bytes of the 50,176-byte limit for the tables and
// fields around it; raising `kChunkBytes` alone eats into that room.
const verifier::FrameFormat kFormat{
    .identifier = "VLFT", .max_length = kMaxFrame, .options = {.max_depth = 4, .max_tables = 4, .max_apparent_size = kMaxFrame}};

// Bounds both numberings of a reason: 1 to 9 in a frame, 0 to 8 in a message.
constexpr std::uint8_t kReasons = 9;

// Carries the error alone, so one helper serves functions whose success types differ: a payload, a
// position, bytes or nothing.
std::unexpected<FrameError> fail(FrameError e) { return std::unexpected(e); }

// The limit counts UTF-8 bytes, not characters: 127 two-byte letters (254 bytes) fit, 128 (256
// bytes) do not. Characters are judged by code point, so text that does not decode is refused
// before that test.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxName) return false;
  auto chars = common::utf8::code_points(name);
  if (!chars) return false;
  return std::ranges::none_of(*chars, [](char32_t c) { return common::utf8::is_control(c) || is_format_char(c); });
}

// Splits at the first slash; a second one lands in the right-hand part, where `is_restricted_name`
// refuses it. So "image/svg+xml" passes, while "a/b/c", "/png" and "text/plain; charset=utf-8"
// fail. An empty media type fails too, for want of a slash; an absent one is the caller's case.
bool valid_media_type(std::string_view media) {
  if (media.size() > kMaxMediaType) return false;
  auto slash = media.find('/');
  if (slash == std::string_view::npos) return false;
  return is_restricted_name(media.substr(0, slash)) && is_restricted_name(media.substr(slash + 1));
}

// Undoes the frame's position + 1: a written 1 gives 0, a written 9 gives 8. The range test has to
// come first, since a written 0 would wrap to 255 in the narrowing cast.
std::optional<std::uint8_t> reason_position(std::uint8_t written) {
  if (written < 1 || written > kReasons) return std::nullopt;
  return static_cast<std::uint8_t>(written - 1);
}

bool valid_window(std::uint16_t window) { return window >= 1 && window <= kMaxWindow; }

// Gives the message bytes of its own, so it can outlive the frame.
std::vector<std::uint8_t> copy(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

// The payload, through the reader of the variant its type code names. The code comes first: the
// verifier checks the value of a known code only, so the value of any other code is never read.
// Beside a known code the verifier has seen the value, so the readers below find it.
common::Result<Payload, FrameError> read_payload(const tables::FileTransferMessage& m) {
  using Code = tables::TransferPayload;
  // The cast may give a value that names no enumerator; such a code falls to `default` and is
  // refused.
  switch (static_cast<Code>(m.payload_type())) {
    case Code::Offer: {
      auto t = m.payload_as_offer().value();
      // `Offer` has no field for the chunk size, so a different one would be lost unnoticed after
      // this point, and `chunk_count` is judged against `kChunkBytes`.
      if (t.chunk_bytes() != kChunkBytes) return fail(FrameError::InconsistentOffer);
      Offer o{.name = std::string(t.name()), .media_type = std::nullopt, .size = t.size(), .chunk_count = t.chunk_count()};
      if (auto media = t.media_type()) o.media_type = std::string(*media);
      if (auto ok = validate_offer(o.name, o.media_type, o.size, o.chunk_count); !ok) return std::unexpected(ok.error());
      return o;
    }
    case Code::OfferReceived: return OfferReceived{};
    case Code::Accept: {
      auto window = m.payload_as_accept().value().window_chunks();
      if (!valid_window(window)) return fail(FrameError::MalformedFrame);
      return Accept{.window = window};
    }
    case Code::Refuse: {
      auto reason = reason_position(m.payload_as_refuse().value().reason());
      if (!reason) return fail(FrameError::MalformedFrame);
      return Refuse{.reason = *reason};
    }
    case Code::Stop: {
      auto reason = reason_position(m.payload_as_stop().value().reason());
      if (!reason) return fail(FrameError::MalformedFrame);
      return Stop{.reason = *reason};
    }
    case Code::Chunk: {
      auto t = m.payload_as_chunk().value();
      auto data = t.data();
      // A short chunk is accepted at any index, and the index itself is not bounded: a Chunk frame
      // does not say how many chunks the file has.
      if (data.empty() || data.size() > kChunkBytes) return fail(FrameError::MalformedFrame);
      return Chunk{.index = t.index(), .data = copy(data)};
    }
    case Code::Ack: {
      auto t = m.payload_as_ack().value();
      // An absent vector and an empty one both read as empty. `encode` leaves an empty one out, so
      // it comes back unchanged.
      auto after = t.received_after().value_or(std::span<const std::uint8_t>());
      auto window = t.window_chunks();
      if (after.size() > kMaxReceivedAfter || !valid_window(window)) return fail(FrameError::MalformedFrame);
      return Ack{.next_index = t.next_index(), .received_after = copy(after), .window = window};
    }
    case Code::Finish: {
      auto digest = m.payload_as_finish().value().content_blake3();
      // The copy below does no bounds check of its own, so the length must match the 32-byte array
      // exactly.
      if (digest.size() != 32) return fail(FrameError::MalformedFrame);
      Finish f;
      std::ranges::copy(digest, f.content_blake3.begin());
      return f;
    }
    case Code::Verdict: {
      auto t = m.payload_as_verdict().value();
      bool committed = t.committed();
      std::uint8_t stop = t.stop();
      // The two fields must agree: a commit carries 0, a failure a reason from 1 to 9. Committed
      // with 3, or not committed with 0, is refused, which lets `Verdict` hold both as one
      // optional.
      if (committed) {
        if (stop != 0) return fail(FrameError::MalformedFrame);
        return Verdict{.reason = std::nullopt};
      }
      auto reason = reason_position(stop);
      if (!reason) return fail(FrameError::MalformedFrame);
      return Verdict{.reason = *reason};
    }
    default: return fail(FrameError::MalformedFrame);
  }
}

}  // namespace

std::string_view text(FrameError error) {
  switch (error) {
    case FrameError::NotFileTransferFrame: return "frame is not a file transfer frame";
    case FrameError::FrameTooLarge: return "file transfer frame exceeds its size limit";
    case FrameError::MalformedFrame: return "malformed file transfer frame";
    case FrameError::UnsupportedVersion: return "unsupported file transfer protocol version";
    case FrameError::InconsistentOffer: return "file transfer offer is inconsistent";
    case FrameError::InvalidOfferName: return "file transfer offer has an invalid name";
    case FrameError::OfferTooLarge: return "offered file exceeds the transfer size limit";
  }
  // Reached only by a value outside the enumerators, as each case above returns.
  return {};
}

// ZWNJ and ZWJ join letters in some scripts: a name may hold them.
bool is_format_char(char32_t c) { return c != 0x200C && c != 0x200D && common::unicode::is_format(c); }

// The ASCII ranges are spelt out, so the answer does not depend on the C locale and the bytes of a
// multi-byte character fail. Length is not bounded here; `valid_media_type` caps the whole text.
bool is_restricted_name(std::string_view text) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (text.empty() || !alnum(text.front())) return false;
  return std::ranges::all_of(text, [&](char c) { return alnum(c) || std::string_view("!#$&-^_.+").find(c) != std::string_view::npos; });
}

common::Result<void, FrameError> validate_offer(std::string_view name, std::optional<std::string_view> media_type,
                                               std::uint64_t size, std::uint32_t chunk_count) {
  if (size > kMaxFileSize) return fail(FrameError::OfferTooLarge);
  // Rounds up without adding to `size`: 100,000 bytes are 2 full chunks and a rest of 1,696, so 3;
  // exactly 49,152 bytes make 1, an empty file 0. The comparison is made in 64 bits, so the
  // expected count is not truncated.
  if (chunk_count != size / kChunkBytes + (size % kChunkBytes != 0 ? 1 : 0)) return fail(FrameError::InconsistentOffer);
  if (!valid_name(name)) return fail(FrameError::InvalidOfferName);
  if (media_type && !valid_media_type(*media_type)) return fail(FrameError::MalformedFrame);
  return {};
}

bool has_identifier(std::span<const std::uint8_t> bytes) { return verifier::has_identifier(bytes, "VLFT"); }

// Checks structure only: a position returned here says nothing yet about the version, the id
// length or the payload's values.
common::Result<std::size_t, FrameError> decode(std::span<const std::uint8_t> frame) {
  auto root = verifier::check_frame(frame, kFormat, tables::FileTransferMessage::kDescriptor);
  if (root) return *root;
  switch (root.error().kind) {
    case verifier::FrameError::Kind::Oversized: return fail(FrameError::FrameTooLarge);
    case verifier::FrameError::Kind::WrongIdentifier: return fail(FrameError::NotFileTransferFrame);
    case verifier::FrameError::Kind::Malformed: break;
  }
  return fail(FrameError::MalformedFrame);
}

common::Result<Message, FrameError> read(std::span<const std::uint8_t> frame) {
  auto root = decode(frame);
  if (!root) return std::unexpected(root.error());
  tables::FileTransferMessage t(table_reader::Table(frame, *root));
  // Tested before the other fields, so a frame of another version is reported as that and not as
  // malformed.
  if (t.version() != 1) return fail(FrameError::UnsupportedVersion);
  auto id = t.transfer_id();
  if (id.size() != 16) return fail(FrameError::MalformedFrame);
  auto decoded = read_payload(t);
  if (!decoded) return std::unexpected(decoded.error());
  Message out{.transfer_id = {}, .payload = std::move(*decoded)};
  std::ranges::copy(id, out.transfer_id.begin());
  return out;
}

// Looks at the payload type and the id length but not at the version or the offer's values, so an
// id from here does not mean that `read` accepts the frame.
std::optional<std::array<std::uint8_t, 16>> offer_transfer_id(std::span<const std::uint8_t> frame) {
  auto root = decode(frame);
  if (!root) return std::nullopt;
  tables::FileTransferMessage t(table_reader::Table(frame, *root));
  auto id = t.transfer_id();
  if (t.payload_type() != static_cast<std::uint8_t>(tables::TransferPayload::Offer) || id.size() != 16) return std::nullopt;
  std::array<std::uint8_t, 16> out;
  std::ranges::copy(id, out.begin());
  return out;
}

common::Result<std::vector<std::uint8_t>, FrameError> encode(flatbuffers::FlatBufferBuilder& fbb, const Message& m) {
  // The value rules first, so that nothing is written for a message the reader would refuse.
  bool ok = std::visit(
      [](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        // Types without a rule here reach the final `true`. Offer is one of them: it is checked
        // after the visit, because its failures have error kinds of their own.
        if constexpr (std::is_same_v<T, Accept>) return p.window <= kMaxWindow;
        if constexpr (std::is_same_v<T, Chunk>) return !p.data.empty() && p.data.size() <= kChunkBytes;
        if constexpr (std::is_same_v<T, Ack>) return p.received_after.size() <= kMaxReceivedAfter && p.window <= kMaxWindow;
        // Reasons are still positions at this point: 8 is the highest, and 9 would be written as
        // 10, which the reader refuses.
        if constexpr (std::is_same_v<T, Refuse> || std::is_same_v<T, Stop>) return p.reason < kReasons;
        if constexpr (std::is_same_v<T, Verdict>) return !p.reason || *p.reason < kReasons;
        return true;
      },
      m.payload);
  if (!ok) return fail(FrameError::MalformedFrame);
  if (const auto* o = std::get_if<Offer>(&m.payload)) {
    std::optional<std::string_view> media;
    if (o->media_type) media = *o->media_type;
    if (auto valid = validate_offer(o->name, media, o->size, o->chunk_count); !valid) return std::unexpected(valid.error());
  }

  namespace builder = flatbuf::builder;
  // Drops what an earlier message left but keeps the memory, so one builder can serve many calls.
  // The refusals above leave the builder untouched.
  fbb.Clear();
  auto id = builder::bytes(fbb, m.transfer_id);
  // FlatBuffers allows no string, vector or table to be started while a table is open, so each
  // branch finishes its strings and vectors before the table that refers to them.
  tb::TableRef payload = std::visit(
      [&](const auto& p) -> tb::TableRef {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, Offer>) {
          auto name = builder::string(fbb, p.name);
          std::optional<tb::StringRef> media;
          if (p.media_type) media = builder::string(fbb, *p.media_type);
          return tb::offer(fbb, {.name = name, .media_type = media, .size = p.size, .chunk_bytes = kChunkBytes, .chunk_count = p.chunk_count});
        } else if constexpr (std::is_same_v<T, OfferReceived>) {
          return tb::empty_table(fbb);
        } else if constexpr (std::is_same_v<T, Accept>) {
          return tb::TableRef(generated::CreateAccept(fbb, p.window).o);
        } else if constexpr (std::is_same_v<T, Refuse> || std::is_same_v<T, Stop>) {
          return tb::refuse_or_stop(fbb, static_cast<std::uint8_t>(p.reason + 1));
        } else if constexpr (std::is_same_v<T, Chunk>) {
          auto data = builder::bytes(fbb, p.data);
          return tb::chunk(fbb, {.index = p.index, .data = data});
        } else if constexpr (std::is_same_v<T, Ack>) {
          std::optional<tb::BytesRef> after;
          if (!p.received_after.empty()) after = builder::bytes(fbb, p.received_after);
          return tb::ack(fbb, {.next_index = p.next_index, .received_after = after, .window_chunks = p.window});
        } else if constexpr (std::is_same_v<T, Finish>) {
          return tb::finish(fbb, builder::bytes(fbb, p.content_blake3));
        } else {
          // A type added to `Payload` without a branch stops the build here instead of being
          // written as a verdict.
          static_assert(std::is_same_v<T, Verdict>);
          return p.reason ? tb::verdict(fbb, false, static_cast<std::uint8_t>(*p.reason + 1)) : tb::verdict(fbb, true, 0);
        }
      },
      m.payload);
  // Works only while the variant keeps the union's order: Accept has index 2 and code 3, Stop
  // index 8 and code 9. Reordering `Payload` would change the codes in the frame.
  auto type = static_cast<tb::TransferPayload>(m.payload.index() + 1);
  fbb.Finish(tb::file_transfer_message(fbb, {.version = 1, .transfer_id = id, .payload_type = type, .payload = payload}), "VLFT");
  // The size is known only once the frame is finished, so this refusal comes after the builder has
  // been filled.
  if (fbb.GetSize() > kMaxFrame) return fail(FrameError::FrameTooLarge);
  return builder::finished(fbb);
}

}  // namespace relay_lib::schema::file_transfer
