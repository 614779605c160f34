/*
 * Derives tokens by truncating a keyed MAC over the connection ID, so the same key and ID give the
 * same token again.
 */
#include "quic/core/reset_token.h"

#include <algorithm>

#include "quic/core/connection_id.h"
#include "quic/core/crypto/keys.h"
#include "quic/core/mac_key.h"

namespace quic::core {

// The copy below reads kSize bytes from the tag.
static_assert(MacKey::kTagSize >= ResetToken::kSize, "a reset key's MAC must cover a token");

ResetToken ResetToken::make(const MacKey& key, const ConnectionId& cid) {
  const MacKey::Tag tag = key.sign(cid.span());
  ResetToken token;
  std::copy_n(tag.begin(), kSize, token.bytes.begin());
  return token;
}

bool operator==(const ResetToken& a, const ResetToken& b) { return crypto::constant_time_eq(a.bytes, b.bytes); }

}  // namespace quic::core
