// The Home device registry format ("VLDS"): the host's identity and its paired devices in
// registry order, with the rules that the writer and the reader both enforce.
//
//   auto bytes = DeviceRegistryFile::build(registry);     // DeviceRegistryError::TooManyDevices, ...
//   auto again = DeviceRegistryFile::verify(*bytes);      // the same registry back
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace relay_lib::schema {

enum class DeviceRegistryError : std::uint8_t {
  TooLarge,
  Malformed,
  WrongIdentifier,
  UnsupportedVersion,
  UnsupportedPayload,
  InvalidId,
  InvalidIdentity,
  InvalidDisplayName,
  TooManyDevices,
  DuplicateClientIdentity,
  DuplicatePairingId,
};

struct RegisteredDevice {
  std::array<std::uint8_t, 16> pairing_id{};
  std::array<std::uint8_t, 16> confirmation_request_id{};
  std::string client_identity;  // identity text
  std::string display_name;
  bool confirmed = false;
  friend bool operator==(const RegisteredDevice&, const RegisteredDevice&) = default;
};

struct DeviceRegistry {
  static constexpr std::size_t kMaxDevices = 128;

  std::string host_identity;  // identity text
  std::vector<RegisteredDevice> devices;

  common::Result<void, DeviceRegistryError> validate() const;
  // The key bytes of a canonical identity text of a valid key.
  static common::Result<std::array<std::uint8_t, 32>, DeviceRegistryError> identity_bytes(std::string_view text);
  // The identity text of 32 bytes that are a valid key.
  static common::Result<std::string, DeviceRegistryError> identity_text(std::span<const std::uint8_t> bytes);
  friend bool operator==(const DeviceRegistry&, const DeviceRegistry&) = default;
};

struct DeviceRegistryFile {
  static constexpr std::size_t kMaxLength = 65536;
  static common::Result<std::vector<std::uint8_t>, DeviceRegistryError> build(const DeviceRegistry& registry);
  static common::Result<DeviceRegistry, DeviceRegistryError> verify(std::span<const std::uint8_t> bytes);
};

}  // namespace relay_lib::schema
