#include "flatbuf/table_reader.h"

#include <bit>

namespace flatbuf::table_reader {
namespace {

static_assert(std::endian::native == std::endian::little);

std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t pos) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + pos, 4);
  return v;
}

std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t pos) {
  std::uint16_t v;
  std::memcpy(&v, b.data() + pos, 2);
  return v;
}

// The start and length of the vector or string that the offset at `at` refers to.
std::pair<std::size_t, std::size_t> vector_at(std::span<const std::uint8_t> b, std::size_t at) {
  std::size_t start = at + u32_at(b, at);
  return {start + 4, u32_at(b, start)};
}

}  // namespace

Table TableVector::at(std::size_t i) const {
  std::size_t element = first_ + 4 * i;
  return Table(buf_, element + u32_at(buf_, element));
}

std::optional<std::size_t> Table::field(std::uint16_t slot) const {
  auto soffset = static_cast<std::int32_t>(u32_at(buf_, pos_));
  std::size_t vtable = static_cast<std::size_t>(static_cast<std::int64_t>(pos_) - soffset);
  std::uint16_t vtable_len = u16_at(buf_, vtable);
  if (slot >= vtable_len) return std::nullopt;
  std::uint16_t entry = u16_at(buf_, vtable + slot);
  if (entry == 0) return std::nullopt;
  return pos_ + entry;
}

std::optional<std::span<const std::uint8_t>> Table::bytes(std::uint16_t slot) const {
  auto at = field(slot);
  if (!at) return std::nullopt;
  auto [start, len] = vector_at(buf_, *at);
  return buf_.subspan(start, len);
}

std::optional<std::string_view> Table::string(std::uint16_t slot) const {
  auto b = bytes(slot);
  if (!b) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
}

std::optional<Table> Table::table(std::uint16_t slot) const {
  auto at = field(slot);
  if (!at) return std::nullopt;
  return Table(buf_, *at + u32_at(buf_, *at));
}

std::optional<TableVector> Table::tables(std::uint16_t slot) const {
  auto at = field(slot);
  if (!at) return std::nullopt;
  auto [start, len] = vector_at(buf_, *at);
  return TableVector(buf_, start, len);
}

}  // namespace flatbuf::table_reader
