// The launcher key, the setup token, the launcher record of a host start, the first-run
// password rule and the setup user.
#include "ostrevane_host/launcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/hex.h"
#include "platform/key_store.h"
#include "support/temp_dir.h"
#include "support/windows_sysroot.h"

namespace ostrevane_host_launcher_test {

namespace fs = std::filesystem;
namespace launcher = ostrevane_host::launcher;
using namespace std::chrono_literals;

const std::string kTooLarge = "administration input exceeds its size limit";
const std::string kNotPrivate = "administration files must be private regular files without links";

std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

template <typename T>
std::string outcome(const common::Result<std::optional<T>, common::Error>& r) {
  if (!r) return r.error().full_text();
  return *r ? "value" : "none";
}

TEST(SetupPassword, TheRuleCountsBytesAfterTrailingLineEnds) {
  using R = launcher::PasswordRefusal;
  struct Case {
    std::string password;
    std::optional<R> refusal;
  } cases[] = {
      {"abcdefghijk\n", R::TooShort},
      {"abcdefghijkl\r\n\n", std::nullopt},
      {std::string(256, 'a'), std::nullopt},
      {std::string(257, 'a'), R::TooLong},
      {std::string(11, 'a') + "\xFF", R::NotText},
      {"\xC3\xA9\xC3\xA9" + std::string(8, 'a'), std::nullopt},  // ten characters, twelve bytes
  };
  for (const auto& c : cases) {
    auto checked = launcher::check_setup_password(c.password);
    if (c.refusal) {
      ASSERT_FALSE(checked) << c.password;
      EXPECT_EQ(checked.error(), *c.refusal) << c.password;
    } else {
      ASSERT_TRUE(checked) << c.password;
      EXPECT_EQ(*checked + (c.password.ends_with('\n') ? "\r\n\n" : ""), c.password);
    }
  }
}

TEST(SetupUser, OnlyWindowsSecurityIdentifiersPass) {
  for (const std::string sid : {"S-1-5-21-1-2-3-1001", "S-1-5-18", "S-1-22-1-1000", "S-1-0"}) {
    EXPECT_EQ(launcher::parse_setup_user_sid(sid).value_or("refused"), sid);
  }
  for (const std::string& sid : std::vector<std::string>{"S-1-5-", "S-1-A", "s-1-5-18", "S-1-", "S-1--5", "S-1-5 ", "S-2-5",
                                                          "S-1-" + std::string(181, '1')}) {
    auto parsed = launcher::parse_setup_user_sid(sid);
    EXPECT_EQ(parsed ? *parsed : parsed.error().full_text(), "the setup user must be a Windows security identifier") << sid;
  }
  EXPECT_TRUE(launcher::parse_setup_user_sid("S-1-" + std::string(180, '1')));
}

TEST(SetupIssuance, AcceptsOnlyTheKeptTokenBeforeItsExpiry) {
  const std::string token = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";
  const auto now = std::chrono::steady_clock::now();
  launcher::SetupIssuance issuance{launcher::SetupIssuance::State::Pending,
                                   common::Blake3::hash(std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size())),
                                   now + 900s};
  EXPECT_TRUE(issuance.accepts(token, now));
  EXPECT_FALSE(issuance.accepts(token, now + 900s));
  EXPECT_FALSE(issuance.accepts(token.substr(1) + "R", now));
  issuance.token_hash.reset();
  EXPECT_FALSE(issuance.accepts(token, now));
}

// A file as the host writes them: this account's, mode 0600.
void write_private(const fs::path& path, std::string_view bytes) {
  support::write_file(path, bytes);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// Readers over one administration directory.
struct LauncherFiles : ::testing::Test {
  support::TempDir dir;
  fs::path key() const { return dir.path() / "launcher-key"; }
  fs::path token() const { return dir.path() / "setup-token"; }
};

TEST_F(LauncherFiles, KeyAndTokenContentTables) {
  EXPECT_EQ(outcome(launcher::read_launcher_key(dir.path())), "none");
  struct KeyCase {
    std::size_t size;
    std::string expected;
  } keys[] = {{31, "the Ostrevane launcher key is damaged"}, {33, kTooLarge}, {32, "value"}, {0, "the Ostrevane launcher key is damaged"}};
  for (const auto& c : keys) {
    write_private(key(), std::string(c.size, 'k'));
    EXPECT_EQ(outcome(launcher::read_launcher_key(dir.path())), c.expected) << c.size;
  }

  EXPECT_EQ(outcome(launcher::read_setup_token(dir.path())), "none");
  std::vector<std::uint8_t> random(32, 0xA5);
  const std::string valid = common::base64::encode(random, common::base64::kUrlSafeNoPad);
  ASSERT_EQ(valid.size(), 43u);
  std::string trailing_bits = valid;
  trailing_bits.back() = 'B';  // the last symbol's two spare bits not zero
  struct TokenCase {
    std::string text;
    std::string expected;
  } tokens[] = {
      {valid, "value"},
      {valid + "A", kTooLarge},
      {valid.substr(0, 42) + "=", "the Ostrevane setup link is damaged"},
      {trailing_bits, "the Ostrevane setup link is damaged"},
      {valid.substr(0, 42), "the Ostrevane setup link is damaged"},
      {valid.substr(0, 41) + "+/", "the Ostrevane setup link is damaged"},
      {valid.substr(0, 42) + "\xFF", "the Ostrevane setup link is damaged: invalid utf-8 sequence of 1 bytes from index 42"},
  };
  for (const auto& c : tokens) {
    write_private(token(), c.text);
    EXPECT_EQ(outcome(launcher::read_setup_token(dir.path())), c.expected) << c.text;
  }
  write_private(token(), valid);
  EXPECT_EQ(launcher::read_setup_token(dir.path()).value().value(), valid);
}

TEST_F(LauncherFiles, AKeyOrTokenThatIsNotThisAccountsOwnFileIsNeverRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "a file of another account needs root";
  const fs::path foreign = dir.path() / "foreign";
  support::write_file(foreign, std::string(32, 'f'));
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  const fs::path own = dir.path() / "own";
  write_private(own, std::string(32, 'o'));
  for (const auto& file : {key(), token()}) {
    SCOPED_TRACE(file.filename().string());
    const auto read = [&] {
      return file == key() ? outcome(launcher::read_launcher_key(dir.path())) : outcome(launcher::read_setup_token(dir.path()));
    };
    fs::create_symlink(foreign, file);
    EXPECT_EQ(read(), kNotPrivate) << "a link";
    fs::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_EQ(read(), kNotPrivate) << "a FIFO (and no block on it)";
    fs::remove(file);
    fs::create_hard_link(own, file);
    EXPECT_EQ(read(), kNotPrivate) << "a second name";
    fs::remove(file);
    fs::copy_file(foreign, file);
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    EXPECT_EQ(read(), kNotPrivate) << "another account's";
    fs::remove(file);
    for (auto mode : {fs::perms(0644), fs::perms(0620)}) {
      write_private(file, std::string(file == key() ? 32 : 43, 'A'));
      fs::permissions(file, mode);
      EXPECT_EQ(read(), kNotPrivate) << "readable or writable by others";
      fs::remove(file);
    }
  }
  EXPECT_EQ(support::read_text(foreign), std::string(32, 'f'));
}

// The host start's record, with the real stand-in doing the permissions.
struct LauncherRecord : ::testing::Test {
  std::optional<support::WindowsSysroot> sysroot;
  fs::path admin;
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the key store is administrators-only: needs root";
    sysroot.emplace();
    sysroot->install_winshim();
    admin = sysroot->scratch() / "conf" / "administration";
    fs::create_directories(admin);
  }
};

TEST_F(LauncherRecord, EachStartRewritesTheSameKeyAndRemovesALeftoverToken) {
  auto first = launcher::prepare_launcher_key(admin, false, std::nullopt);
  ASSERT_TRUE(first) << first.error().full_text();
  const std::string key = support::read_text(admin / "launcher-key");
  ASSERT_EQ(key.size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat((admin / "launcher-key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ((*first)->issuance.state, launcher::SetupIssuance::State::Pending);
  EXPECT_FALSE((*first)->issuance.token_hash);
  // The proof key is BLAKE3's key derivation over the file with the fixed label.
  EXPECT_EQ(common::hex::encode((*first)->proof_key),
            command_output("b3sum --no-names --derive-key '" + std::string(launcher::kProofLabel) + "' " +
                           (admin / "launcher-key").string())
                .substr(0, 64));

  support::write_file(admin / "setup-token", "leftover");
  ASSERT_EQ(::stat((admin / "launcher-key").c_str(), &st), 0);
  const auto inode = st.st_ino;
  auto second = launcher::prepare_launcher_key(admin, true, "S-1-22-1-65534");
  ASSERT_TRUE(second) << second.error().full_text();
  EXPECT_EQ(support::read_text(admin / "launcher-key"), key);
  ASSERT_EQ(::stat((admin / "launcher-key").c_str(), &st), 0);
  EXPECT_NE(st.st_ino, inode) << "written again, not merely kept";
  EXPECT_FALSE(fs::exists(admin / "setup-token"));
  EXPECT_EQ((*second)->proof_key, (*first)->proof_key);
  EXPECT_EQ((*second)->issuance.state, launcher::SetupIssuance::State::Complete);
  EXPECT_EQ((*second)->setup_user, "S-1-22-1-65534");
  EXPECT_NE(command_output("getfacl -cpn " + (admin / "launcher-key").string()).find("user:65534:r--"), std::string::npos)
      << "the read grant renewed";
}

TEST_F(LauncherRecord, ADamagedOrForeignKeyFailsTheStartAndIsKept) {
  support::write_file(sysroot->scratch() / "other", std::string(32, 'o'));
  struct Case {
    std::string what;
    std::function<void()> make;
    std::string expected;
  } cases[] = {
      {"31 bytes", [&] { write_private(admin / "launcher-key", std::string(31, 'k')); },
       "the Ostrevane launcher key is damaged"},
      {"33 bytes", [&] { write_private(admin / "launcher-key", std::string(33, 'k')); }, kTooLarge},
      {"a link", [&] { fs::create_symlink(sysroot->scratch() / "other", admin / "launcher-key"); }, kNotPrivate},
      {"a hard link", [&] { fs::create_hard_link(sysroot->scratch() / "other", admin / "launcher-key"); }, kNotPrivate},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo((admin / "launcher-key").c_str(), 0600), 0); }, kNotPrivate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(admin / "launcher-key");
    c.make();
    const auto type = fs::symlink_status(admin / "launcher-key").type();
    const std::string content = type == fs::file_type::regular ? support::read_text(admin / "launcher-key") : "";
    auto prepared = launcher::prepare_launcher_key(admin, false, std::nullopt);
    EXPECT_EQ(prepared ? "prepared" : prepared.error().full_text(), c.expected);
    EXPECT_EQ(fs::symlink_status(admin / "launcher-key").type(), type) << "not replaced";
    if (type == fs::file_type::regular) {
      EXPECT_EQ(support::read_text(admin / "launcher-key"), content);
    }
  }
  EXPECT_EQ(support::read_text(sysroot->scratch() / "other"), std::string(32, 'o'));

  // A leftover token is removed by its name alone: a link goes, what it names stays.
  fs::remove(admin / "launcher-key");
  fs::create_symlink(sysroot->scratch() / "other", admin / "setup-token");
  ASSERT_TRUE(launcher::prepare_launcher_key(admin, false, std::nullopt));
  EXPECT_FALSE(fs::exists(fs::symlink_status(admin / "setup-token")));
  EXPECT_EQ(support::read_text(sysroot->scratch() / "other"), std::string(32, 'o'));

  // A token in the way that cannot be removed fails the start too.
  fs::remove(admin / "launcher-key");
  fs::create_directories(admin / "setup-token" / "inside");
  auto blocked = launcher::prepare_launcher_key(admin, false, std::nullopt);
  EXPECT_FALSE(blocked);
}

TEST_F(LauncherRecord, TheSetupUserComesFromTheKeyStore) {
  EXPECT_EQ(launcher::read_setup_user().value_or("failed"), std::nullopt);
  const auto write = [](std::string_view value) {
    auto written = platform::key_store::write_value(platform::key_store::state_root(), "HKLM", "SOFTWARE/Ostrevane/Host",
                                                    "SetupUser", value);
    ASSERT_TRUE(written) << written.error().text();
  };
  write("S-1-22-1-1000");
  EXPECT_EQ(launcher::read_setup_user().value_or("failed"), "S-1-22-1-1000");
  write("S-1-22-1-x");
  auto bad = launcher::read_setup_user();
  EXPECT_EQ(bad ? "read" : bad.error().full_text(), "the setup user must be a Windows security identifier");
}

}  // namespace ostrevane_host_launcher_test
