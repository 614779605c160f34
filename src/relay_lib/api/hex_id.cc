#include "relay_lib/api/hex_id.h"

#include <algorithm>

#include "common/hex.h"

namespace relay_lib::api::hex_id {

std::string format(const Id& id) { return common::hex::encode(id); }

std::optional<Id> parse(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  auto bytes = common::hex::decode(text);
  if (!bytes) return std::nullopt;
  Id id{};
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

}  // namespace relay_lib::api::hex_id
