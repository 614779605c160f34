#include "mesh_vpn/storage/device_registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/result.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "support/temp_dir.h"

namespace mesh_vpn::storage::device_registry {
namespace mesh_vpn_device_registry_test {

namespace fs = std::filesystem;

std::string new_identity() { return relay_lib::crypto::asymmetric::generate_signing_key().second.text(); }

std::vector<RegisteredDevice> devices(std::size_t n) {
  std::vector<RegisteredDevice> out;
  for (std::size_t i = 0; i < n; ++i) {
    RegisteredDevice d;
    d.pairing_id.fill(static_cast<std::uint8_t>(i + 1));
    d.confirmation_request_id.fill(7);
    d.client_identity = new_identity();
    d.display_name = "Laptop " + std::to_string(i);
    d.confirmed = i == 0;
    out.push_back(std::move(d));
  }
  return out;
}

std::string error_of(const common::Result<std::optional<DeviceRegistry>, VpnError>& r) {
  if (!r) return r.error().text();
  return *r ? "registry" : "none";
}

const std::string kCheck = "security validation failed: Windows admin-only storage check failed: ";

class DeviceRegistryFiles : public ::testing::Test {
 protected:
  support::TempDir dir;
  fs::path file = dir.path() / "state" / "ostrevane-devices.fb";
  std::string host = new_identity();
};

TEST_F(DeviceRegistryFiles, EncodeThenDecodeKeepsOrder) {
  EXPECT_EQ(error_of(decode(file)), "none");
  auto list = devices(5);
  std::swap(list[0], list[3]);
  ASSERT_TRUE(encode(file, host, list, "Ostrevane device registry"));  // creates the state directory
  auto back = decode(file);
  ASSERT_TRUE(back && *back) << error_of(back);
  EXPECT_EQ((*back)->host_identity, host);
  EXPECT_EQ((*back)->devices, list);

  ASSERT_TRUE(encode(file, host, {}, "Ostrevane device registry"));
  EXPECT_TRUE(decode(file).value()->devices.empty());
}

TEST_F(DeviceRegistryFiles, RefusedContentKeepsTheOldFile) {
  ASSERT_TRUE(encode(file, host, devices(2), "Ostrevane device registry"));
  auto before = support::read_file(file);
  for (auto bad : {devices(129), [] {
         auto twins = devices(2);
         twins[1].client_identity = twins[0].client_identity;
         return twins;
       }()}) {
    auto r = encode(file, host, bad, "Ostrevane device registry");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "security validation failed: Ostrevane device registry is invalid");
    EXPECT_EQ(support::read_file(file), before);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(DeviceRegistryFiles, PrivateFileChecks) {
  ASSERT_TRUE(encode(file, host, devices(1), "Ostrevane device registry"));
  fs::path link = dir.path() / "state" / "linked.fb";
  ASSERT_EQ(::link(file.c_str(), link.c_str()), 0);
  EXPECT_EQ(error_of(decode(file)), kCheck + "protected path is linked, redirected or of the wrong kind");
  ASSERT_EQ(::unlink(link.c_str()), 0);
  EXPECT_EQ(error_of(decode(file)), "registry");

  ASSERT_EQ(::chmod(file.c_str(), 0620), 0);
  EXPECT_EQ(error_of(decode(file)), kCheck + "protected path permits writes from an untrusted principal");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);

  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(file.c_str(), 12345, 12345), 0);
    EXPECT_EQ(error_of(decode(file)), kCheck + "protected path owner is not SYSTEM, Administrators or the host user");
    ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
  }

  fs::path symlink = dir.path() / "state" / "ostrevane-device-replacements.fb";
  fs::create_symlink(file, symlink);
  EXPECT_EQ(error_of(decode(symlink)), "security validation failed: device registry must be a bounded private file");
}

TEST_F(DeviceRegistryFiles, SizeIdentifierAndKind) {
  fs::create_directories(file.parent_path());
  support::write_file(file, std::string(65537, 'x'));
  EXPECT_EQ(error_of(decode(file)), "security validation failed: device registry must be a bounded private file");
  support::write_file(file, std::string(65536, 'x'));
  ::chmod(file.c_str(), 0600);
  EXPECT_EQ(error_of(decode(file)), "security validation failed: Ostrevane device registry is invalid");
  support::write_file(file, "1234VLD");
  EXPECT_EQ(error_of(decode(file)), "security validation failed: Ostrevane device registry is invalid");
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(error_of(decode(file)), "configuration error: device registry cannot be read: Is a directory (os error 21)");
  EXPECT_EQ(error_of(decode(dir.path() / "missing" / "ostrevane-devices.fb")), "none");
}

TEST(DeviceRegistryList, ApprovedIdentitiesInKeyOrder) {
  std::vector<ApprovalEntry> entries{{"a", true}, {"b", false}, {"c", true}};
  EXPECT_EQ(approved_identities(entries), (std::vector<std::string>{"a", "c"}));
}

}  // namespace mesh_vpn_device_registry_test
}  // namespace mesh_vpn::storage::device_registry
