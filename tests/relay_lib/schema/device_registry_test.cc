#include "relay_lib/schema/device_registry.h"

#include <gtest/gtest.h>

#include "common/result.h"
#include "device_registry_generated.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "support/flatc_json.h"

namespace relay_lib::schema {
namespace schema_device_registry_test {

namespace gen = relay_lib::schema::generated;
using Bytes = std::vector<std::uint8_t>;
using Error = DeviceRegistryError;

std::string new_identity() { return crypto::asymmetric::generate_signing_key().second.text(); }

RegisteredDevice device(std::uint8_t n) {
  RegisteredDevice d;
  d.pairing_id.fill(n);
  d.pairing_id[0] = 1;
  d.confirmation_request_id.fill(static_cast<std::uint8_t>(n + 1));
  d.client_identity = new_identity();
  d.display_name = "Phone " + std::to_string(n);
  d.confirmed = n % 2 == 0;
  return d;
}

DeviceRegistry registry(std::size_t devices) {
  DeviceRegistry r{new_identity(), {}};
  for (std::size_t i = 0; i < devices; ++i) r.devices.push_back(device(static_cast<std::uint8_t>(i)));
  return r;
}

// A VLDS file written directly with the generated builders: `count` copies of one device.
Bytes raw_file(std::size_t count, gen::DeviceRegistryPayload type = gen::DeviceRegistryPayload::HostDeviceRegistry) {
  flatbuffers::FlatBufferBuilder b;
  auto key = DeviceRegistry::identity_bytes(new_identity()).value();
  std::vector<flatbuffers::Offset<gen::Device>> devices;
  for (std::size_t i = 0; i < count; ++i) {
    std::array<std::uint8_t, 16> id{};
    id[0] = static_cast<std::uint8_t>(i + 1);
    auto client = DeviceRegistry::identity_bytes(new_identity()).value();
    devices.push_back(gen::CreateDevice(b, b.CreateVector(id.data(), 16), b.CreateVector(id.data(), 16),
                                        b.CreateVector(client.data(), 32), b.CreateString("Tablet")));
  }
  auto payload = gen::CreateHostDeviceRegistry(b, b.CreateVector(key.data(), 32), b.CreateVector(devices));
  b.Finish(gen::CreateDeviceRegistryFile(b, 1, type, payload.Union()), "VLDS");
  return Bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

std::string verdict(const common::Result<DeviceRegistry, Error>& r) {
  return r ? "valid" : std::to_string(static_cast<int>(r.error()));
}
std::string verdict(const common::Result<Bytes, Error>& r) {
  return r ? "valid" : std::to_string(static_cast<int>(r.error()));
}
std::string code(Error e) { return std::to_string(static_cast<int>(e)); }

TEST(DeviceRegistryFile, BuildsAndReadsBackInOrder) {
  for (std::size_t n : {std::size_t{0}, std::size_t{3}, std::size_t{128}}) {
    DeviceRegistry r = registry(n);
    auto bytes = DeviceRegistryFile::build(r);
    ASSERT_TRUE(bytes) << verdict(bytes);
    auto back = DeviceRegistryFile::verify(*bytes);
    ASSERT_TRUE(back) << verdict(back);
    EXPECT_EQ(*back, r);
  }
  DeviceRegistry r = registry(2);
  Bytes bytes = DeviceRegistryFile::build(r).value();
  std::string json = support::flatc_json("device_registry.fbs", bytes);
  EXPECT_NE(json.find("\"payload_type\": \"HostDeviceRegistry\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"display_name\": \"Phone 1\""), std::string::npos) << json;
  // Device 1 is not confirmed: its table has no `confirmed` field at all.
  EXPECT_EQ(json.find("\"confirmed\": false"), std::string::npos) << json;
  EXPECT_NE(json.find("\"confirmed\": true"), std::string::npos) << json;
}

TEST(DeviceRegistryFile, WriterRules) {
  auto with = [](auto change) {
    DeviceRegistry r = registry(3);
    change(r);
    return verdict(DeviceRegistryFile::build(r));
  };
  EXPECT_EQ(with([](auto& r) { r.devices.push_back(device(200)); r.devices.resize(129, device(201)); }),
            code(Error::TooManyDevices));
  EXPECT_EQ(with([](auto& r) { r.devices[1].pairing_id.fill(0); }), code(Error::InvalidId));
  EXPECT_EQ(with([](auto& r) { r.devices[1].confirmation_request_id.fill(0); }), code(Error::InvalidId));
  EXPECT_EQ(with([](auto& r) { r.devices[1].client_identity += "="; }), code(Error::InvalidIdentity));
  EXPECT_EQ(with([](auto& r) { r.host_identity.pop_back(); }), code(Error::InvalidIdentity));
  EXPECT_EQ(with([](auto& r) { r.devices[2].display_name = " Phone"; }), code(Error::InvalidDisplayName));
  EXPECT_EQ(with([](auto& r) { r.devices[2].client_identity = r.devices[0].client_identity; }),
            code(Error::DuplicateClientIdentity));
  EXPECT_EQ(with([](auto& r) { r.devices[2].pairing_id = r.devices[0].pairing_id; }), code(Error::DuplicatePairingId));
  EXPECT_EQ(with([](auto& r) { r.devices[2].confirmation_request_id = r.devices[0].confirmation_request_id; }), "valid");
}

TEST(DeviceRegistryFile, ReaderRules) {
  EXPECT_EQ(verdict(DeviceRegistryFile::verify(raw_file(129))), code(Error::TooManyDevices));
  EXPECT_EQ(verdict(DeviceRegistryFile::verify(raw_file(130))), code(Error::TooManyDevices));
  EXPECT_EQ(verdict(DeviceRegistryFile::verify(raw_file(131))), code(Error::Malformed));  // 133 tables
  EXPECT_EQ(verdict(DeviceRegistryFile::verify(raw_file(1, gen::DeviceRegistryPayload::RetiredRegistryPayload))),
            code(Error::UnsupportedPayload));
  EXPECT_EQ(verdict(DeviceRegistryFile::verify(raw_file(1))), "valid");

  Bytes valid = raw_file(1);
  EXPECT_EQ(verdict(DeviceRegistryFile::verify(Bytes(valid.begin(), valid.begin() + 7))), code(Error::WrongIdentifier));
  Bytes renamed = valid;
  renamed[7] = 'X';
  EXPECT_EQ(verdict(DeviceRegistryFile::verify(renamed)), code(Error::WrongIdentifier));
  Bytes oversized(DeviceRegistryFile::kMaxLength + 1, 0);
  EXPECT_EQ(verdict(DeviceRegistryFile::verify(oversized)), code(Error::TooLarge));

  flatbuffers::FlatBufferBuilder b;
  auto key = DeviceRegistry::identity_bytes(new_identity()).value();
  std::array<std::uint8_t, 16> zero{};
  auto client = DeviceRegistry::identity_bytes(new_identity()).value();
  auto d = gen::CreateDevice(b, b.CreateVector(zero.data(), 16), b.CreateVector(key.data(), 16),
                             b.CreateVector(client.data(), 32), b.CreateString("Tablet"));
  auto payload = gen::CreateHostDeviceRegistry(b, b.CreateVector(key.data(), 32), b.CreateVector(&d, 1));
  b.Finish(gen::CreateDeviceRegistryFile(b, 2, gen::DeviceRegistryPayload::HostDeviceRegistry, payload.Union()), "VLDS");
  Bytes version2(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
  EXPECT_EQ(verdict(DeviceRegistryFile::verify(version2)), code(Error::UnsupportedVersion));
  flatbuffers::FlatBufferBuilder c;
  auto d1 = gen::CreateDevice(c, c.CreateVector(zero.data(), 16), c.CreateVector(key.data(), 16),
                              c.CreateVector(client.data(), 32), c.CreateString("Tablet"));
  auto p1 = gen::CreateHostDeviceRegistry(c, c.CreateVector(key.data(), 32), c.CreateVector(&d1, 1));
  c.Finish(gen::CreateDeviceRegistryFile(c, 1, gen::DeviceRegistryPayload::HostDeviceRegistry, p1.Union()), "VLDS");
  EXPECT_EQ(verdict(DeviceRegistryFile::verify(Bytes(c.GetBufferPointer(), c.GetBufferPointer() + c.GetSize()))),
            code(Error::InvalidId));
}

}  // namespace schema_device_registry_test
}  // namespace relay_lib::schema
