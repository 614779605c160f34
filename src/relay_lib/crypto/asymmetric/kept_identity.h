// The key an identity text reads as, through the calling thread's last text read: the packets of
// a session come one after another from the same few senders, and a text reads as the same key
// every time, so the same text again costs no Base64 decode, point check or re-encoding.
//
//   const auto* kept = asymmetric::kept_verifying_key(sender);   // parse_verifying_key's reading
//   if (!kept || !kept->canonical) ...                          // not a key, or not its own text
//
// The answer is the calling thread's and stands until its next call; a text that is not a key is
// never kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "relay_lib/crypto/asymmetric/asymmetric.h"

namespace relay_lib::crypto::asymmetric {

struct KeptIdentity {
  IdentityKey key;
  bool canonical;  // the text is the key's own 43-character form, not a lenient reading of it
};

inline const KeptIdentity* kept_verifying_key(std::string_view text) {
  struct LastRead {
    std::string text;  // room kept: a text of another sender reuses it
    std::optional<KeptIdentity> kept;
  };
  thread_local LastRead last;
  if (last.kept && last.text == text) return &*last.kept;
  auto key = parse_verifying_key(text);
  if (!key) return nullptr;
  last.kept.reset();
  last.text.assign(text);
  last.kept.emplace(KeptIdentity{.key = *key, .canonical = IdentityText(*key) == text});
  return &*last.kept;
}

}  // namespace relay_lib::crypto::asymmetric
