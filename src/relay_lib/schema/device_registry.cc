#include "relay_lib/schema/device_registry.h"

#include <algorithm>

#include "common/result.h"
#include "device_registry_generated.h"
#include "device_registry_tables.h"
#include "flatbuf/verifier.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/schema/display_name.h"

namespace relay_lib::schema {
namespace {

namespace gen = relay_lib::schema::generated;
namespace v = flatbuf::verifier;
namespace asymmetric = relay_lib::crypto::asymmetric;
using Error = DeviceRegistryError;
using FileTable = generated::tables::DeviceRegistryFile;
using DevicePayload = generated::tables::DeviceRegistryPayload;

const v::FrameFormat kFormat{
    .identifier = "VLDS",
    .max_length = DeviceRegistryFile::kMaxLength,
    .options = {.max_depth = 8, .max_tables = 132, .max_apparent_size = DeviceRegistryFile::kMaxLength}};

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

common::Result<std::array<std::uint8_t, 16>, Error> read_id(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 16 || all_zero(bytes)) return std::unexpected(Error::InvalidId);
  std::array<std::uint8_t, 16> id;
  std::ranges::copy(bytes, id.begin());
  return id;
}

}  // namespace

common::Result<std::array<std::uint8_t, 32>, DeviceRegistryError> DeviceRegistry::identity_bytes(std::string_view text) {
  auto key = asymmetric::parse_verifying_key(text);
  if (!key || asymmetric::encode_identity(*key) != text) return std::unexpected(Error::InvalidIdentity);
  return key->bytes();
}

common::Result<std::string, DeviceRegistryError> DeviceRegistry::identity_text(std::span<const std::uint8_t> bytes) {
  auto key = asymmetric::verifying_key_from_bytes(bytes);
  if (!key) return std::unexpected(Error::InvalidIdentity);
  return key->text();
}

common::Result<void, DeviceRegistryError> DeviceRegistry::validate() const {
  if (!identity_bytes(host_identity)) return std::unexpected(Error::InvalidIdentity);
  if (devices.size() > kMaxDevices) return std::unexpected(Error::TooManyDevices);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const RegisteredDevice& d = devices[i];
    if (all_zero(d.pairing_id) || all_zero(d.confirmation_request_id)) return std::unexpected(Error::InvalidId);
    if (!identity_bytes(d.client_identity)) return std::unexpected(Error::InvalidIdentity);
    if (!validate_display_name(d.display_name)) return std::unexpected(Error::InvalidDisplayName);
    for (std::size_t j = 0; j < i; ++j) {
      if (devices[j].client_identity == d.client_identity) return std::unexpected(Error::DuplicateClientIdentity);
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (devices[j].pairing_id == d.pairing_id) return std::unexpected(Error::DuplicatePairingId);
    }
  }
  return {};
}

common::Result<std::vector<std::uint8_t>, DeviceRegistryError> DeviceRegistryFile::build(const DeviceRegistry& registry) {
  if (auto ok = registry.validate(); !ok) return std::unexpected(ok.error());
  flatbuffers::FlatBufferBuilder b;
  auto host = DeviceRegistry::identity_bytes(registry.host_identity);
  auto host_vector = b.CreateVector(host->data(), host->size());
  std::vector<flatbuffers::Offset<gen::Device>> devices;
  devices.reserve(registry.devices.size());
  for (const RegisteredDevice& d : registry.devices) {
    auto client = DeviceRegistry::identity_bytes(d.client_identity);
    if (!client) return std::unexpected(client.error());
    auto pairing = b.CreateVector(d.pairing_id.data(), d.pairing_id.size());
    auto confirmation = b.CreateVector(d.confirmation_request_id.data(), d.confirmation_request_id.size());
    auto identity = b.CreateVector(client->data(), client->size());
    auto name = b.CreateString(d.display_name);
    devices.push_back(gen::CreateDevice(b, pairing, confirmation, identity, name, d.confirmed));
  }
  auto device_vector = b.CreateVector(devices);
  auto payload = gen::CreateHostDeviceRegistry(b, host_vector, device_vector);
  b.Finish(gen::CreateDeviceRegistryFile(b, 1, gen::DeviceRegistryPayload::HostDeviceRegistry, payload.Union()), "VLDS");
  if (b.GetSize() > kMaxLength) return std::unexpected(Error::TooLarge);
  return std::vector<std::uint8_t>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

common::Result<DeviceRegistry, DeviceRegistryError> DeviceRegistryFile::verify(std::span<const std::uint8_t> bytes) {
  auto root = v::check_frame(bytes, kFormat, FileTable::kDescriptor);
  if (!root) {
    switch (root.error().kind) {
      case v::FrameError::Kind::Oversized: return std::unexpected(Error::TooLarge);
      case v::FrameError::Kind::WrongIdentifier: return std::unexpected(Error::WrongIdentifier);
      case v::FrameError::Kind::Malformed: return std::unexpected(Error::Malformed);
    }
  }
  FileTable file(flatbuf::table_reader::Table(bytes, *root));
  if (file.version() != 1) return std::unexpected(Error::UnsupportedVersion);
  if (file.payload_type() != static_cast<std::uint8_t>(DevicePayload::HostDeviceRegistry)) {
    return std::unexpected(Error::UnsupportedPayload);
  }
  auto payload = file.payload_as_host_device_registry();
  if (!payload) return std::unexpected(Error::Malformed);
  auto devices = payload->devices();
  if (devices.size() > DeviceRegistry::kMaxDevices) return std::unexpected(Error::TooManyDevices);
  DeviceRegistry registry;
  registry.devices.reserve(devices.size());
  for (auto d : devices) {
    RegisteredDevice device;
    auto pairing = read_id(d.pairing_id());
    if (!pairing) return std::unexpected(pairing.error());
    auto confirmation = read_id(d.confirmation_request_id());
    if (!confirmation) return std::unexpected(confirmation.error());
    auto client = DeviceRegistry::identity_text(d.client_identity());
    if (!client) return std::unexpected(client.error());
    device.pairing_id = *pairing;
    device.confirmation_request_id = *confirmation;
    device.client_identity = std::move(*client);
    device.display_name = std::string(d.display_name());
    device.confirmed = d.confirmed();
    registry.devices.push_back(std::move(device));
  }
  auto host = DeviceRegistry::identity_text(payload->host_identity());
  if (!host) return std::unexpected(host.error());
  registry.host_identity = std::move(*host);
  if (auto ok = registry.validate(); !ok) return std::unexpected(ok.error());
  return registry;
}

}  // namespace relay_lib::schema
