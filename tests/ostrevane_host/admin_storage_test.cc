/*
 * Checks how administration settings pass between text, disk and Configuration. read and write
 * convert the text, prepare_directory makes the private directory, and load reads admin.toml from
 * it and applies the stricter rules on ports, hashes and file types. The last group of checks runs
 * configure_admin, which writes the same file from the path of the host's configuration. Each test
 * works in its own temporary directory.
 */
#include "ostrevane_host/admin_storage.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ostrevane_host/modes.h"
#include "support/temp_dir.h"

namespace ostrevane_host::admin_storage {
namespace ostrevane_host_admin_storage_test {

// A verifier in the encoded Argon2id form, which load accepts as a password hash; the bare word
// argon2id in a test below is refused.
constexpr const char* kVerifier = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g";

TEST(AdminSettings, ReadsTheThreeStatesAndWritesTheirLines) {
  auto pending = read("port = 58443\n");
  ASSERT_TRUE(pending);
  // A port alone means that no choice was made yet: there is no hash, and the missing flag reads
  // as false, which write then spells out.
  EXPECT_EQ(*pending, (Configuration{58443, std::nullopt, false}));
  EXPECT_EQ(write(*pending), "port = 58443\nlocal_without_password = false\n");

  Configuration passwordless{58443, std::nullopt, true};
  EXPECT_EQ(write(passwordless), "port = 58443\nlocal_without_password = true\n");
  Configuration password{58443, std::string(kVerifier), false};
  EXPECT_EQ(write(password), fmt::format("port = 58443\npassword_hash = \"{}\"\nlocal_without_password = false\n", kVerifier));
  for (const auto& c : {passwordless, password}) EXPECT_EQ(read(write(c)), c);
  // read converts without judging: the keys may come in another order, and port 8080, an empty
  // hash and a hash next to the passwordless flag pass here although load refuses them.
  EXPECT_EQ(read("local_without_password = true\npassword_hash = \"\"\nport = 8080\n"),
            (Configuration{8080, std::string(), true}));
}

TEST(AdminSettings, ReadErrors) {
  // The port is required and must be an integer from 0 to 65535, so 65536 and -1 fall just
  // outside. Key names are case-sensitive, unknown and repeated keys are errors, and the flag
  // takes no date.
  for (const char* text : {"local_without_password = true\n", "port = 65536\n", "port = -1\n", "port = \"58443\"\n",
                           "Port = 58443\n", "port = 58443\nextra = 1\n", "port = 58443\nport = 58443\n",
                           "port = 58443\nlocal_without_password = 1979-05-27T07:32:00Z\n"}) {
    EXPECT_FALSE(read(text)) << text;
  }
}

TEST(AdminSettings, StorageChecksInTheirOrder) {
  support::TempDir dir;
  auto admin = prepare_directory(dir.path() / "conf");
  ASSERT_TRUE(admin) << admin.error().full_text();
  struct stat st {};
  ASSERT_EQ(::stat(admin->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // With no admin.toml yet, load answers with a default Configuration instead of an error.
  EXPECT_EQ(*load(*admin), Configuration{});

  // The rows tell apart checks that could hide one another: 8080 fails the range check, while
  // 50000 lies within 49152–65535 and fails only because it is not the fixed port. In the
  // malformed row the value starts at column 8, after the seven characters before it, and the
  // three carets span the quoted x.
  const std::pair<std::string, std::string> refused[] = {
      {"port = 8080\n", "choose a browser administration port in the private range 49152–65535"},
      {fmt::format("port = 58443\npassword_hash = \"{}\"\nlocal_without_password = true\n", kVerifier),
       "passwordless local administration cannot also have a password"},
      {"port = 58443\npassword_hash = \"\"\n", "administration password hash is invalid"},
      {"port = 58443\npassword_hash = \"argon2id\"\n", "administration password hash is invalid"},
      {"port = 50000\n", "browser administration on this computer uses its fixed loopback port 58443"},
      {"port = \"x\"\n", "administration settings are malformed: " + (*admin / "admin.toml").string() +
                              ": TOML parse error at line 1, column 8\n  |\n1 | port = \"x\"\n  |        ^^^\n"
                              "invalid type: string \"x\", expected u16"},
  };
  for (const auto& [text, message] : refused) {
    support::write_file(*admin / "admin.toml", text);
    auto r = load(*admin);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().full_text(), message);
  }
  support::write_file(*admin / "admin.toml", fmt::format("port = 58443\npassword_hash = \"{}\"\n", kVerifier));
  EXPECT_EQ(load(*admin)->password_hash, kVerifier);

  // A left-over admin-password file takes admin.toml with it: the choice is made again.
  support::write_file(*admin / "admin-password", "old");
  // This call also deletes both files, which the next two checks rely on.
  EXPECT_EQ(*load(*admin), Configuration{});
  EXPECT_FALSE(std::filesystem::exists(*admin / "admin.toml"));
  EXPECT_FALSE(std::filesystem::exists(*admin / "admin-password"));
}

TEST(AdminSettings, LinkedDirectoriesAndFilesAreRefused) {
  support::TempDir dir;
  std::filesystem::create_directory(dir.path() / "real");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "conf");
  // The link leads to a real directory, so the link itself is the reason for the refusal.
  EXPECT_EQ(prepare_directory(dir.path() / "conf").error().full_text(),
            "administration storage must be a local directory without links");

  auto admin = prepare_directory(dir.path() / "other");
  ASSERT_TRUE(admin);
  support::write_file(dir.path() / "target.toml", "port = 58443\n");
  // The target holds valid settings, so a load that followed the link would succeed.
  std::filesystem::create_symlink(dir.path() / "target.toml", *admin / "admin.toml");
  EXPECT_EQ(load(*admin).error().full_text(), "administration files must be private regular files without links");
}

TEST(ConfigureAdmin, WritesPasswordlessLocalAdministration) {
  support::TempDir dir;
  auto config_path = dir.path() / "conf" / "ostrevane-host.toml";
  // The conf directory does not exist yet; configure_admin has to create it and the administration
  // directory below it.
  ASSERT_TRUE(modes::configure_admin(config_path));
  auto admin_toml = dir.path() / "conf" / "administration" / "admin.toml";
  EXPECT_EQ(support::read_text(admin_toml), "port = 58443\nlocal_without_password = true\n");
  struct stat st {};
  ASSERT_EQ(::stat(admin_toml.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A password verifier is dropped; nothing is left behind but admin.toml.
  support::write_file(admin_toml, fmt::format("port = 58443\npassword_hash = \"{}\"\n", kVerifier));
  ASSERT_TRUE(modes::configure_admin(config_path));
  EXPECT_EQ(support::read_text(admin_toml), "port = 58443\nlocal_without_password = true\n");
  std::size_t files = 0;
  // Counts directory entries, so a temporary file left by the write would make the total 2.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(admin_toml.parent_path())) ++files;
  EXPECT_EQ(files, 1u);
}

// admin.toml is read bounded and never waited on: a file one byte over the limit and a FIFO in
// its place are refused at once.
TEST(AdminSettings, OversizedFilesAndFifosAreRefusedWithoutWaiting) {
  support::TempDir dir;
  auto admin = prepare_directory(dir.path() / "conf");
  ASSERT_TRUE(admin);
  // The trailing # opens a TOML comment, so the padding keeps the file valid and size is all that
  // differs. The line has 14 characters: 4,081 fillers and a line break give 4,096, and one more
  // filler gives 4,097.
  const std::string line = "port = 58443\n#";
  support::write_file(*admin / "admin.toml", line + std::string(kSizeLimit - line.size() - 1, 'x') + "\n");
  EXPECT_TRUE(load(*admin)) << "exactly 4,096 bytes";
  support::write_file(*admin / "admin.toml", line + std::string(kSizeLimit - line.size(), 'x') + "\n");
  EXPECT_EQ(load(*admin).error().full_text(),
            (*admin / "admin.toml").string() + ": administration input exceeds its size limit");
  std::filesystem::remove(*admin / "admin.toml");
  // Opening a FIFO for reading normally blocks until a writer comes. None does here, so a plain
  // blocking open would hang the test.
  ASSERT_EQ(::mkfifo((*admin / "admin.toml").c_str(), 0600), 0);
  EXPECT_EQ(load(*admin).error().full_text(), "administration files must be private regular files without links");
}

}  // namespace ostrevane_host_admin_storage_test
}  // namespace ostrevane_host::admin_storage
