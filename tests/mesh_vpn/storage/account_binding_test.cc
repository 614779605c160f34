#include "mesh_vpn/storage/account_binding.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <functional>

#include <gtest/gtest.h>

#include "account_binding_generated.h"
#include "mesh_vpn/storage/identity.h"
#include "support/temp_dir.h"

namespace mesh_vpn::storage::account_binding {
namespace mesh_vpn_account_binding_test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

class AccountBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    key = storage::identity::create_key_file(dir.path() / "host.key").value();
    config.mode = config::VpnMode::Gateway;
    config.whitelist_enabled = true;
    config.identity_path = dir.path() / "host.key";
    config.interface_name = "vantorlink";
    config.mtu = 1400;
    bound = config;
    bound.ostrevane = config::OstrevaneHostConfig{.host_id = {0x1b, 0x4e, 0x28, 0xba, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
                                                  .display_name = "Living room"};
    ASSERT_TRUE(bound.validate()) << bound.validate().error().text();
  }
  fs::path file() const { return dir.path() / kFileName; }
  std::string read_outcome(config::AppConfig& c) {
    auto r = read(dir.path(), c);
    return r ? "ok" : r.error().text();
  }
  // A binding file written directly, with any content.
  void write_raw(std::optional<Bytes> host_id, std::optional<Bytes> host_identity, std::optional<std::string> name) {
    flatbuffers::FlatBufferBuilder b;
    auto i = host_id ? b.CreateVector(*host_id) : flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>>();
    auto k = host_identity ? b.CreateVector(*host_identity) : flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>>();
    auto n = name ? b.CreateString(*name) : flatbuffers::Offset<flatbuffers::String>();
    // By hand rather than through the generated builder, which insists on the required fields.
    auto start = b.StartTable();
    if (name) b.AddOffset(generated::AccountBinding::VT_DISPLAY_NAME, n);
    if (host_identity) b.AddOffset(generated::AccountBinding::VT_HOST_IDENTITY, k);
    if (host_id) b.AddOffset(generated::AccountBinding::VT_HOST_ID, i);
    b.Finish(flatbuffers::Offset<generated::AccountBinding>(b.EndTable(start)), "VLHA");
    support::write_file(file(), std::string_view(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize()));
  }
  Bytes own_key() const {
    const auto& k = key->identity().bytes();
    return {k.begin(), k.end()};
  }

  support::TempDir dir;
  storage::identity::SigningKey key;
  config::AppConfig config, bound;
};

TEST_F(AccountBinding, WriteThenReadRestoresTheSection) {
  ASSERT_TRUE(write(dir.path(), bound));
  auto c = config;
  EXPECT_EQ(read_outcome(c), "ok");
  EXPECT_EQ(c.ostrevane, bound.ostrevane);
  EXPECT_EQ((fs::status(file()).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  Bytes bytes = support::read_file(file());
  EXPECT_EQ(std::string(bytes.begin() + 4, bytes.begin() + 8), "VLHA");
}

TEST_F(AccountBinding, MissingFileLeavesTheConfigurationAsItWas) {
  auto c = bound;
  EXPECT_EQ(read_outcome(c), "ok");
  EXPECT_EQ(c, bound);
}

TEST_F(AccountBinding, RefusedContents) {
  std::string id16 = "0123456789abcdef";
  Bytes host_id(id16.begin(), id16.end());
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string expected;
  };
  Bytes other(32, 7);
  std::vector<Case> cases = {
      {"2,049 bytes", [&] { support::write_file(file(), std::string(2'049, 'x')); },
       "service state error: account binding must be a bounded private file"},
      {"7 bytes", [&] { support::write_file(file(), "1234VLH"); }, "service state error: invalid account binding"},
      {"other identifier", [&] { support::write_file(file(), std::string("\x08\0\0\0VLHC\0\0\0\0", 12)); },
       "service state error: invalid account binding"},
      {"no display name", [&] { write_raw(host_id, own_key(), std::nullopt); }, "service state error: invalid account binding"},
      {"another host", [&] { write_raw(host_id, other, "x"); }, "service state error: account binding belongs to another host"},
      {"31-byte key", [&] {
         Bytes short_key = own_key();
         short_key.pop_back();
         write_raw(host_id, short_key, "x");
       },
       "service state error: account binding belongs to another host"},
      {"15-byte host id", [&] { write_raw(Bytes(15, 1), own_key(), "x"); }, "service state error: invalid bound host identifier"},
      {"17-byte host id", [&] { write_raw(Bytes(17, 1), own_key(), "x"); }, "service state error: invalid bound host identifier"},
      {"host id checked after the key", [&] { write_raw(Bytes(15, 1), other, "x"); },
       "service state error: account binding belongs to another host"},
  };
  for (const auto& c : cases) {
    fs::remove_all(file());
    c.make();
    auto copy = bound;
    EXPECT_EQ(read_outcome(copy), c.expected) << c.what;
    EXPECT_EQ(copy, bound) << c.what;
  }
  // Applied, then refused by the configuration's own check (the name rule).
  fs::remove_all(file());
  write_raw(host_id, own_key(), " padded ");
  auto copy = config;
  EXPECT_EQ(read_outcome(copy), "configuration error: Ostrevane display name is invalid");
}

TEST_F(AccountBinding, LinksDirectoriesAndFifosAreRefused) {
  ASSERT_TRUE(write(dir.path(), bound));
  fs::rename(file(), dir.path() / "real.fb");
  fs::create_symlink(dir.path() / "real.fb", file());
  auto c = config;
  EXPECT_EQ(read_outcome(c), "service state error: account binding must be a bounded private file");
  fs::remove(file());
  fs::create_directory(file());
  EXPECT_EQ(read_outcome(c), "service state error: account binding must be a bounded private file");
  fs::remove(file());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(read_outcome(c), "service state error: account binding must not be a reparse point");
  EXPECT_FALSE(c.ostrevane);
}

TEST_F(AccountBinding, KeyFileErrorsPassThrough) {
  ASSERT_TRUE(write(dir.path(), bound));
  auto c = config;
  c.identity_path = dir.path() / "missing.key";
  auto expected = storage::identity::read_key_file(c.identity_path).error().text();
  EXPECT_EQ(read_outcome(c), expected);
  c.ostrevane = bound.ostrevane;
  EXPECT_EQ(write(dir.path(), c).error().text(), expected);
}

TEST_F(AccountBinding, WriteWithoutBindingOrFailingLeavesTheOldFile) {
  ASSERT_TRUE(write(dir.path(), bound));
  Bytes before = support::read_file(file());
  EXPECT_EQ(write(dir.path(), config).error().text(), "service state error: account binding unavailable");
  EXPECT_EQ(support::read_file(file()), before);
  // Writing the new content fails half-way (a file-size limit of 16 bytes, which binds root too):
  // the old file stays as it was.
  auto changed = bound;
  changed.ostrevane->display_name = "Kitchen";
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failed = write(dir.path(), changed);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(failed);
  EXPECT_EQ(support::read_file(file()), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);  // key and binding only
}

}  // namespace mesh_vpn_account_binding_test
}  // namespace mesh_vpn::storage::account_binding
