// Node announcement records: who joined, left or reconnected to the relay network, read from the
// data of a block the network manager has already checked. The event kind comes from the
// enclosing message.
//
//   auto a = node_announcement::decode(kind, block_data);
//   if (a && a->node_type == 1) add_relay(a->pub_key, a->address);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/result.h"

namespace relay_lib::schema::node_announcement {

struct Announcement {
  std::string pub_key;
  std::optional<std::string> address;
  std::optional<std::string> home_relay;
  std::uint8_t node_type = 0;  // 0 client, 1 relay
  std::uint8_t event_kind = 0;
  std::string event_id{};  // its bytes as text; empty when absent or not UTF-8
};

enum class Error : std::uint8_t { Malformed = 1, InvalidIdentity = 2, InvalidHomeRelay = 3 };

common::Result<Announcement, Error> decode(std::uint8_t event_kind, std::span<const std::uint8_t> bytes);

}  // namespace relay_lib::schema::node_announcement
