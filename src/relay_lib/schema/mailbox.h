// Mailbox deliveries: the error of the relay library's mailbox, the reader of a delivered mailbox
// message and the writer of its acknowledgement.
//
//   auto message = mailbox::decode_message(bytes);        // id and payload, borrowed
//   if (message) send(mailbox::encode_ack(message->message_id));
//   else log(message.error().text());                  // "corrupt mailbox metadata: mailbox message id"
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error_format.h"
#include "common/result.h"
#include "flatbuf/verifier.h"

namespace relay_lib::schema::mailbox {

struct MailboxError {
  enum class Kind : std::uint8_t {
    Database,
    Transaction,
    InvalidFlatBuffer,
    InvalidIdentityPublicKey,
    InvalidLimits,
    InvalidRetention,
    QuotaExceeded,
    IdentityNotRegistered,
    CorruptMetadata,
    ClockBeforeEpoch,
  };
  Kind kind;
  std::string detail{};  // Database, Transaction: the inner error's text; CorruptMetadata: the detail
  std::optional<flatbuf::verifier::Failure> failure{};  // InvalidFlatBuffer
  std::uint64_t size = 0, quota = 0;                    // QuotaExceeded
  std::string text() const;
};

struct Message {
  std::array<std::uint8_t, 32> message_id{};
  std::span<const std::uint8_t> payload;
};
// InvalidFlatBuffer, or CorruptMetadata "mailbox message id" / "mailbox delivery payload".
common::Result<Message, MailboxError> decode_message(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> encode_ack(const std::array<std::uint8_t, 32>& message_id);

}  // namespace relay_lib::schema::mailbox

template <>
inline constexpr bool common::kFormatsAsText<relay_lib::schema::mailbox::MailboxError> = true;
