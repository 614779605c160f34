/*
 * Builds connection IDs from raw bytes or from a reader, and derives their hex form and hash.
 */
#include "quic/core/connection_id.h"

#include <algorithm>
#include <string_view>

#include "common/hex.h"
#include "quic/core/assert.h"

namespace quic::core {

ConnectionId::ConnectionId(std::span<const std::uint8_t> bytes) {
  check(bytes.size() <= kMaxSize, "connection ID longer than 20 bytes");
  len_ = static_cast<std::uint8_t>(bytes.size());
  // Bytes past len_ stay zero, which the defaulted equality relies on because it compares the
  // whole array.
  std::ranges::copy(bytes, bytes_.begin());
}

ConnectionId ConnectionId::read(Reader& r, std::size_t n) {
  auto bytes = r.bytes(n);
  // Has to run before the dereference below, since a short read leaves no bytes to take.
  check(bytes.has_value() && n <= kMaxSize, "connection ID read beyond its bounds");
  return ConnectionId(*bytes);
}

std::string ConnectionId::hex() const { return common::hex::encode(span()); }

}  // namespace quic::core

std::size_t std::hash<quic::core::ConnectionId>::operator()(const quic::core::ConnectionId& cid) const noexcept {
  auto s = cid.span();
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}
