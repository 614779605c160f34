// Rewrites a union in a well-formed FlatBuffers frame so that its type field holds a code that
// names no variant and its value's vtable entry points far past the frame. The verifier checks
// the value of a known code only, so the frame still verifies; a decoder that reads the value
// before it checks the code reads up to 64 KiB past the end.
//
//   auto frame = encode(message);
//   support::set_undefined_union(frame, support::root_table(frame), {Message::kPayloadType, Message::kPayload}, 0);
//   support::with_guarded(frame, [](auto bytes) { EXPECT_FALSE(decode(bytes)); });
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>

namespace support {

struct UnionSlots {
  std::uint16_t type;   // vtable byte offset of the type field
  std::uint16_t value;  // vtable byte offset of the value field
};

// The position of the root table of the buffer that starts at `start` (a size-prefixed frame:
// at its size prefix). Positions count from the start of `bytes`.
inline std::size_t root_table(std::span<const std::uint8_t> bytes, std::size_t start = 0, bool size_prefixed = false) {
  std::size_t at = start + (size_prefixed ? 4 : 0);
  std::uint32_t offset;
  std::memcpy(&offset, bytes.data() + at, 4);
  return at + offset;
}

// `table` is the position of the table that holds the union; both of its fields must be written.
inline void set_undefined_union(std::span<std::uint8_t> bytes, std::size_t table, UnionSlots slots, std::uint8_t code,
                                std::uint16_t value_entry = 0xFFFC) {
  std::int32_t soffset;
  std::memcpy(&soffset, bytes.data() + table, 4);
  std::size_t vtable = static_cast<std::size_t>(static_cast<std::int64_t>(table) - soffset);
  std::uint16_t vtable_len, type_entry;
  std::memcpy(&vtable_len, bytes.data() + vtable, 2);
  if (slots.type >= vtable_len || slots.value >= vtable_len) throw std::invalid_argument("union fields not written");
  std::memcpy(&type_entry, bytes.data() + vtable + slots.type, 2);
  if (type_entry == 0) throw std::invalid_argument("union type field not written");
  bytes[table + type_entry] = code;
  std::memcpy(bytes.data() + vtable + slots.value, &value_entry, 2);
}

}  // namespace support
