/*
 * Tests the files that hold settings, keys and configuration against a real file system, where
 * modes, links, pipes and races show their effect. Loads are given wrong file types, sizes and
 * contents and must answer with an exact text; stores must leave a private file and no temporary
 * one. An atomic write goes to a temporary name beside the target and is then moved over it, so
 * tests count directory entries afterwards to catch leftovers. ScopedEnv controls the environment
 * variables from which the application directory is derived.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "common/blake3.h"
#include "common/hex.h"
#include "mesh_vpn/config/app_config.h"
#include "mesh_vpn/secret_store.h"
#include "mesh_vpn/storage/home_settings.h"
#include "mesh_vpn/storage/identity.h"
#include "platform/private_file.h"
#include "support/temp_dir.h"

namespace mesh_vpn {
namespace mesh_vpn_private_files_test {
namespace fs = std::filesystem;
namespace home_settings = storage::home_settings;
namespace identity = storage::identity;

mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied because a later setenv or unsetenv can invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Holds no value when the variable was not set before, which the destructor answers with
  // unsetenv; a variable set to an empty string is restored as such.
  std::optional<std::string> old_;
};

TEST(HomeSettings, StoredFilesOnARealFileSystem) {
  support::TempDir dir;
  auto sharing = dir.path() / "home-file-sharing.toml";
  EXPECT_TRUE(home_settings::load_file_sharing(dir.path()).value());  // absent: on
  EXPECT_FALSE(home_settings::load_access_password(dir.path()).value());

  std::string line = "enabled = false\n";
  // The first line is 16 bytes; with the hash sign, 238 fill characters and the final newline the
  // file is 256. The next write has one more fill character, and its 257 bytes are refused.
  support::write_file(sharing, line + "#" + std::string(256 - line.size() - 2, 'x') + "\n");
  EXPECT_FALSE(home_settings::load_file_sharing(dir.path()).value());  // exactly 256 bytes
  support::write_file(sharing, line + "#" + std::string(256 - line.size() - 1, 'x') + "\n");
  EXPECT_EQ(home_settings::load_file_sharing(dir.path()).error().text(),
            "configuration error: " + sharing.string() + " exceeds its size limit");

  // An empty file is malformed although an absent one means on. The others are a string where a
  // boolean belongs, an unknown key and a byte that is not valid UTF-8.
  for (std::string bad : {"", "enabled = \"true\"\n", "enabled = true\nother = 1\n", "enabled = \xff\n"}) {
    support::write_file(sharing, bad);
    EXPECT_EQ(home_settings::load_file_sharing(dir.path()).error().text(),
              "configuration error: " + sharing.string() + " is malformed")
        << bad;
  }

  fs::remove(sharing);
  // The target holds a valid setting, so the error can come only from the link.
  support::write_file(dir.path() / "target.toml", "enabled = false\n");
  fs::create_symlink(dir.path() / "target.toml", sharing);
  EXPECT_EQ(home_settings::load_file_sharing(dir.path()).error().text(),
            "configuration error: " + sharing.string() + " must be a private regular file");

  fs::remove(sharing);
  ASSERT_EQ(::mkfifo(sharing.c_str(), 0600), 0);  // must not block waiting for a writer
  EXPECT_EQ(home_settings::load_file_sharing(dir.path()).error().text(),
            "configuration error: " + sharing.string() + " must be a private regular file");
  EXPECT_EQ(VpnError::from_private_read(platform::private_file::read("/dev/null", 16).error(), "x").text(),
            "configuration error: /dev/null must be a private regular file");

  fs::remove(sharing);
  fs::create_directory(sharing);
  EXPECT_EQ(home_settings::load_file_sharing(dir.path()).error().text(),
            "configuration error: cannot access Home file sharing setting " + sharing.string() +
                ": Is a directory (os error 21)");
  fs::remove(sharing);

  ASSERT_TRUE(home_settings::store_file_sharing(dir.path(), false));
  ASSERT_TRUE(home_settings::store_file_sharing(dir.path(), true));
  EXPECT_EQ(support::read_text(sharing), "enabled = true\n");
  EXPECT_EQ(mode_of(sharing), 0600u);
  EXPECT_TRUE(home_settings::load_file_sharing(dir.path()).value());

  ASSERT_TRUE(home_settings::store_access_password(dir.path(), "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA"));
  EXPECT_EQ(support::read_text(dir.path() / "home-access-password.toml"),
            "password_hash = \"$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA\"\n");
  EXPECT_EQ(home_settings::load_access_password(dir.path()).value().value(), "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA");
  // Storing no password deletes the file, and a repeat with nothing to delete succeeds too.
  ASSERT_TRUE(home_settings::store_access_password(dir.path(), std::nullopt));
  ASSERT_TRUE(home_settings::store_access_password(dir.path(), std::nullopt));  // already absent
  EXPECT_FALSE(home_settings::load_access_password(dir.path()).value());
  EXPECT_EQ(entries(dir.path()), 2u);  // target.toml and home-file-sharing.toml: no temporary file left
}

TEST(SecretStore, AtomicWriteNamesAndFailures) {
  support::TempDir dir;
  // The extension, if there is one, gives way to .tmp- and a suffix, which is 36 characters long
  // in the size check below. The names mesh-vpn.toml and identity both yield a prefix of 8 + 5 =
  // 13 characters.
  EXPECT_EQ(platform::private_file::temporary_path(dir.path() / "identity").filename().string().substr(0, 13), "identity.tmp-");
  auto temp = platform::private_file::temporary_path(dir.path() / "mesh-vpn.toml").filename().string();
  EXPECT_EQ(temp.substr(0, 13), "mesh-vpn.tmp-");
  EXPECT_EQ(temp.size(), 13u + 36u);

  // Parent directories are not created here, so the temporary file cannot be written. The third
  // argument supplies the words that name the file in the error.
  auto missing = secret_store::write_atomically(dir.path() / "no" / "file.toml", "x", "VPN configuration");
  ASSERT_FALSE(missing);
  // Searching with rfind from position 0 matches only at the start. This prefix test leaves out
  // the part of the temporary name that the test cannot know.
  EXPECT_EQ(missing.error().text().rfind("configuration error: cannot write VPN configuration " +
                                                  (dir.path() / "no" / "file.tmp-").string(),
                                              0),
            0u);
  EXPECT_NE(missing.error().text().find(": No such file or directory (os error 2)"), std::string::npos);

  // The move over a non-empty directory fails: nothing changes and no temporary file stays.
  auto target = dir.path() / "busy";
  fs::create_directory(target);
  support::write_file(target / "inside", "kept");
  // This time the temporary file can be written and the move is what fails, hence cannot install
  // instead of cannot write.
  auto install = secret_store::write_atomically(target, "new", "Home file sharing setting");
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error().text().rfind("configuration error: cannot install Home file sharing setting " +
                                                  target.string() + ": ",
                                              0),
            0u);
  EXPECT_EQ(support::read_text(target / "inside"), "kept");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(SecretStore, LegacySavedPasswordAndApplicationDirectory) {
  support::TempDir dir;
  {
    // Without LOCALAPPDATA the XDG data home stands in, then ~/.local/share; with none of them
    // there is no application directory.
    ScopedEnv unset("LOCALAPPDATA", nullptr);
    {
      ScopedEnv xdg("XDG_DATA_HOME", "/srv/xdg");
      EXPECT_EQ(secret_store::vpn_config_path(), fs::path("/srv/xdg/Vantorlink/mesh-vpn/mesh-vpn.toml"));
    }
    ScopedEnv no_xdg("XDG_DATA_HOME", nullptr);
    {
      ScopedEnv home("HOME", "/home/owner");
      EXPECT_EQ(*secret_store::user_app_directory(), fs::path("/home/owner/.local/share/Vantorlink/mesh-vpn"));
    }
    ScopedEnv no_home("HOME", nullptr);
    // The two functions part ways when no directory is found: the configuration path falls back to
    // a bare file name, relative to the working directory, while the directory lookup returns an
    // error.
    EXPECT_EQ(secret_store::vpn_config_path(), fs::path("mesh-vpn.toml"));
    EXPECT_EQ(secret_store::user_app_directory().error().text(),
              "configuration error: cannot locate the current user's application directory");
  }
  ScopedEnv local("LOCALAPPDATA", dir.path().c_str());
  auto app = dir.path() / "Vantorlink" / "mesh-vpn";
  EXPECT_EQ(secret_store::vpn_config_path(), app / "mesh-vpn.toml");
  // Passing a password is refused, while passing none deletes the legacy file and succeeds when
  // there is none to delete.
  EXPECT_EQ(secret_store::remove_saved_password("x.toml", "pw").error().text(),
            "configuration error: Password storage is no longer supported");
  EXPECT_TRUE(secret_store::remove_saved_password("x.toml", std::nullopt));  // nothing to remove

  // A relative path and its absolute form name the same legacy file.
  fs::path absolute = fs::current_path() / "x.toml";
  // The legacy name comes from the absolute path: its BLAKE3 digest in hex, cut to 24 digits,
  // which is 12 bytes of the digest. Hashing the path as typed would give x.toml and its absolute
  // form different files.
  auto digest = common::Blake3().update(absolute.native()).finalize();
  auto legacy = app / ("password-" + common::hex::encode(digest).substr(0, 24) + ".toml");
  fs::create_directories(app);
  support::write_file(legacy, "old");
  EXPECT_TRUE(secret_store::remove_saved_password("x.toml", std::nullopt));
  EXPECT_FALSE(fs::exists(legacy));
  support::write_file(legacy, "old");
  EXPECT_TRUE(secret_store::remove_saved_password(absolute, std::nullopt));
  EXPECT_FALSE(fs::exists(legacy));
}

TEST(SecretStore, ConfigurationSaveWritesAPrivateFileThatLoadsBack) {
  support::TempDir dir;
  ScopedEnv local("LOCALAPPDATA", dir.path().c_str());
  config::AppConfig c = config::AppConfig::default_config();
  c.gateway_identity = relay_lib::crypto::asymmetric::generate_signing_key().second.text();
  c.home_client = config::HomeClientProfile{};
  auto path = dir.path() / "host" / "conf" / "ostrevane-host.toml";
  ASSERT_TRUE(c.save(path));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  auto back = config::AppConfig::load(path);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, c);

  // 1000 is below the minimum of 1280, and the refused save leaves the file alone, so the 1500
  // saved earlier is what loads afterwards.
  c.mtu = 1000;
  EXPECT_EQ(c.save(path).error().text(), "configuration error: MTU must be 1280-1500");
  EXPECT_EQ(config::AppConfig::load(path)->mtu, 1500);  // left as it was

  // A directory that cannot be made is named.
  c.mtu = 1500;
  // Here path is a regular file, so a directory conf below it cannot be made. The MTU was put back
  // first, otherwise its error could answer instead.
  auto under_file = path / "conf" / "ostrevane-host.toml";
  auto failed = c.save(under_file);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), (path / "conf").string() + ": Not a directory (os error 20)");
}

TEST(IdentityFiles, ReadCreateAndRace) {
  support::TempDir dir;
  auto path = dir.path() / "keys" / "mesh-vpn.key";
  // Sized before the threads start: no slot moves, and each thread writes only its own, so no lock
  // is needed.
  std::vector<identity::SigningKey> keys(16);
  std::vector<std::thread> threads;
  for (auto& slot : keys) {
    threads.emplace_back([&path, &slot] {
      auto key = identity::load_or_create(path);
      ASSERT_TRUE(key.has_value()) << key.error().text();
      slot = *key;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& k : keys) {
    ASSERT_TRUE(k);
    // All sixteen callers must end with one identity, including those that lost the race to create
    // the file.
    EXPECT_EQ(k->identity(), keys[0]->identity());
  }
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(entries(path.parent_path()), 1u);
  EXPECT_EQ(identity::public_id_of_file(path).value(), keys[0]->identity().text());

  auto short_key = dir.path() / "short.key";
  support::write_file(short_key, std::string(31, 'k'));
  // A wrong length is an error even for load_or_create, which does not put a new key in its place.
  EXPECT_EQ(identity::load_or_create(short_key).error().text(),
            "identity error at " + short_key.string() + ": identity must contain exactly 32 bytes");
  support::write_file(short_key, std::string(33, 'k'));
  EXPECT_EQ(identity::read_key_file(short_key).error().text(),
            "identity error at " + short_key.string() + ": identity must contain exactly 32 bytes");

  auto link = dir.path() / "link.key";
  fs::create_symlink(path, link);
  // The link leads to a valid key but is not followed: the error is ELOOP, number 40 on Linux.
  EXPECT_EQ(identity::read_key_file(link).error().text(),
            "identity error at " + link.string() + ": Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(identity::read_key_file(dir.path() / "none.key").error().text(),
            "identity error at " + (dir.path() / "none.key").string() + ": No such file or directory (os error 2)");
}

}  // namespace mesh_vpn_private_files_test
}  // namespace mesh_vpn
