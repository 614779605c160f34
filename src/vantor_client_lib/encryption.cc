/*
 * Compares the plaintext length with a fixed limit before a send goes further.
 */
#include "vantor_client_lib/encryption.h"

namespace vantor_client_lib::encryption {

common::Result<void, relay_lib::crypto::errors::EncryptionError> check_plaintext_size(std::uint64_t length) {
  using relay_lib::crypto::errors::EncryptionError;
  // The limit itself fits: 524,288 passes and 524,289 is refused.
  if (length > kMaxPlaintext) return std::unexpected(EncryptionError{.kind = EncryptionError::Kind::PayloadTooLarge});
  return {};
}

}  // namespace vantor_client_lib::encryption
