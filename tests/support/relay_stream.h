// What a relay finds on one of its unidirectional streams, read back through Debian's flatc as an
// outside reader would: one "VLSB" stream batch of 2 to 32 messages, or one relay envelope alone.
//
//   auto read = support::read_relay_stream(relay.connections()[0].streams[0].bytes);
//   EXPECT_TRUE(read.batch);  EXPECT_EQ(read.messages.size(), 3u);
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/flatc_json.h"

namespace support {

struct RelayStreamContent {
  bool batch = false;                               // framed as a stream batch
  std::vector<std::vector<std::uint8_t>> messages;  // the envelopes, in order
  std::string error;                                // flatc's complaint, when it could not read them
};

inline RelayStreamContent read_relay_stream(std::span<const std::uint8_t> bytes) {
  RelayStreamContent content;
  content.batch = bytes.size() >= 8 && std::string_view(reinterpret_cast<const char*>(bytes.data()) + 4, 4) == "VLSB";
  auto json = flatc_json(content.batch ? "stream_batch.fbs" : "relay_envelope.fbs", bytes);
  auto parsed = nlohmann::json::parse(json, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    content.error = json.empty() ? "flatc read nothing" : json;
    return content;
  }
  if (!content.batch) {
    content.messages.emplace_back(bytes.begin(), bytes.end());
    return content;
  }
  if (!parsed.contains("messages") || !parsed["messages"].is_array()) {  // flatc reads a torn frame as {}
    content.error = "stream batch without its required messages: " + json;
    return content;
  }
  for (const auto& message : parsed["messages"]) {
    content.messages.push_back(message.value("payload", std::vector<std::uint8_t>{}));
  }
  return content;
}

}  // namespace support
