// Identity key files: exactly 32 raw bytes, the Ed25519 seed of the signing identity.
//
//   auto key = storage::identity::create_key_file(path);        // refuses to overwrite an existing file
//   auto again = storage::identity::from_key_bytes(path, bytes); // "identity must contain exactly 32 bytes"
//   auto mine = storage::identity::load_or_create(path);          // read, or create when missing
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "common/io_error.h"
#include "common/result.h"
#include "mesh_vpn/error.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"

namespace mesh_vpn::storage::identity {

using SigningKey = std::shared_ptr<const relay_lib::crypto::asymmetric::LocalSigningKey>;

common::Result<SigningKey, VpnError> from_key_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Creates the missing parent directories (mode 0700), draws a new identity and stores it with
// write_new_key_file. The failure keeps its system code, so EEXIST tells that another process won.
common::Result<SigningKey, common::IoError> create_key_file(const std::filesystem::path& path);

// Stores the 32 secret bytes in a new file, mode 0600, never replacing an existing one. The bytes
// go to a temporary file beside the target, which is synced and then linked to the final name:
// a reader never sees a short key file and an interrupted write leaves no file behind.
common::Result<void, common::IoError> write_new_key_file(const std::filesystem::path& path,
                                                        const relay_lib::crypto::asymmetric::LocalSigningKey& key);

VpnError key_file_failure(const std::filesystem::path& path, const common::IoError& failure);

// Reads a key file (never through a link, regular files only); failures are `Identity` errors
// with the path: the system error, or "identity must contain exactly 32 bytes".
common::Result<SigningKey, VpnError> read_key_file(const std::filesystem::path& path);
// Reads the key file, or creates it with a new identity when it does not exist. Of several
// callers racing on one path, one creates the file and the others read the winner's identity.
common::Result<SigningKey, VpnError> load_or_create(const std::filesystem::path& path);
// The 43-character public id text of the identity in a key file.
common::Result<std::string, VpnError> public_id_of_file(const std::filesystem::path& path);

}  // namespace mesh_vpn::storage::identity
