// The errors of encryption and of session establishment, which travel beyond the crypto code in
// the peer-session errors: a kind plus what its variants carry.
//
//   crypto::errors::SessionEstablishmentError e{.kind = Kind::Cipher, .cipher = {{.kind = ...NonceExhausted}}};
//   e.text();   // "Encryption nonce sequence exhausted"
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error_format.h"

namespace relay_lib::crypto::errors {

struct EncryptionError {
  enum class Kind : std::uint8_t {
    InvalidRecipient,
    NonContributoryKey,
    KeyDerivationFailed,
    NonceExhausted,
    PayloadTooLarge,
    AllocationFailed,
    MalformedPayload,
    WrongSender,
    EncryptionFailed,
    AuthenticationFailed,
  };
  Kind kind;
  std::string detail{};  // InvalidRecipient
  std::string text() const;
  std::string debug() const;
};

struct SessionEstablishmentError {
  enum class Kind : std::uint8_t {
    MalformedEstablishment,
    EstablishmentTooLarge,
    BindingMismatch,
    InvalidCertificate,
    AuthenticationFailed,
    Expired,
    InvalidLifetime,
    SequenceExhausted,
    Replay,
    ReplayStateUnavailable,
    Retired,
    Cipher,
  };
  Kind kind;
  std::optional<EncryptionError> cipher{};  // Cipher
  std::string text() const;
  std::string debug() const;
};

}  // namespace relay_lib::crypto::errors

template <>
inline constexpr bool common::kFormatsAsText<relay_lib::crypto::errors::EncryptionError> = true;
template <>
inline constexpr bool common::kFormatsAsText<relay_lib::crypto::errors::SessionEstablishmentError> = true;
