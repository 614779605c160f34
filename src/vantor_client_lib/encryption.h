// The size check that every end-to-end sealed send makes first: a plaintext larger than a sealed
// payload may carry is refused before anything is encrypted, reserved or routed for it.
//
//   if (auto fits = encryption::check_plaintext_size(payload.size()); !fits) return fail(fits.error());
#pragma once

#include <cstdint>

#include "common/result.h"
#include "relay_lib/crypto/errors.h"

namespace vantor_client_lib::encryption {

inline constexpr std::uint64_t kMaxPlaintext = 524'288;

// PayloadTooLarge ("Encrypted payload exceeds the supported size") above kMaxPlaintext bytes.
common::Result<void, relay_lib::crypto::errors::EncryptionError> check_plaintext_size(std::uint64_t length);

}  // namespace vantor_client_lib::encryption
