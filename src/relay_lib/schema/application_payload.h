// The payloads the relay client carries for its applications: the data packet (data, media, call
// signals, stream data), the message payload that wraps a chat message or its acknowledgement,
// the chat message table's verifier and the call signal's JSON form.
//
//   auto packet = application_payload::decode_data_packet(bytes);
//   if (auto* signal = std::get_if<application_payload::CallSignal>(&*packet)) notify("SIGNAL:" + to_json(*signal));
//   auto ack = application_payload::encode_payload_messages(std::nullopt, false, token);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "flatbuf/table_reader.h"
#include "flatbuf/verifier.h"

namespace relay_lib::schema::application_payload {

using Bytes = std::vector<std::uint8_t>;

struct CallSignal {
  enum class Kind : std::uint8_t { Request, Accept, Reject, End };
  Kind kind = Kind::Request;
  bool video = false;  // Request only
  friend bool operator==(const CallSignal&, const CallSignal&) = default;
};
// {"Request":{"video":true}}, "Accept", "Reject", "End"
std::string to_json(const CallSignal& signal);

struct Data {
  Bytes bytes;
  friend bool operator==(const Data&, const Data&) = default;
};
struct Media {
  std::uint8_t kind = 0;  // the media type, 0 or 1
  Bytes bytes;
  friend bool operator==(const Media&, const Media&) = default;
};
struct StreamData {
  Bytes bytes;
  friend bool operator==(const StreamData&, const StreamData&) = default;
};
using DataPacket = std::variant<Data, Media, CallSignal, StreamData>;

// "FlatBuffer DataPacket error: ...", "Unknown packet type", "Unknown media type",
// "Unknown signal type".
common::Result<DataPacket, std::string> decode_data_packet(std::span<const std::uint8_t> bytes);

// A verified MessagePayload.
struct MessagePayloadView {
  std::optional<std::span<const std::uint8_t>> msg;
  bool rack = false;
  std::optional<std::string_view> ack;
};
// The verifier's failure unchanged.
common::Result<MessagePayloadView, flatbuf::verifier::Failure> verify_ack_table(std::span<const std::uint8_t> bytes);
// `rack` written only when true.
Bytes encode_payload_messages(std::optional<std::span<const std::uint8_t>> message, bool request_ack,
                              std::optional<std::string_view> ack_token);

// The ChatMessage table as its readers verify it.
const flatbuf::verifier::TableDescriptor& chat_message_descriptor();

}  // namespace relay_lib::schema::application_payload
