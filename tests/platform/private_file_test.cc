/*
 * Reads, replaces, creates and restricts files and directories through platform::private_file,
 * using real objects in a temporary directory that each test makes for itself. Results are checked
 * from two sides: the returned value or failure, with its kind, errno code and path, and what the
 * file system shows afterwards. Whole directory listings are compared after writes, so a leftover
 * temporary file makes a test fail. The tests share no state, but the steps inside one test build
 * on each other and depend on their order.
 */
#include "platform/private_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace platform_private_file_test {

namespace fs = std::filesystem;
namespace pf = platform::private_file;
using pf::FailureKind;

// lstat reports a link as itself, not its target. The mask keeps the permission bits plus
// set-user-ID, set-group-ID and sticky and drops the file type: st_mode 041777 gives 01777.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Directory iteration has no defined order, so the names are sorted; the lists they are compared
// with must be written in byte order.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PrivateFileRead, WhatStandsAtThePathDecidesTheKind) {
  support::TempDir dir;
  support::write_file(dir.path() / "eight", "12345678");
  fs::create_symlink(dir.path() / "eight", dir.path() / "link");
  fs::create_directory(dir.path() / "dir");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);  // must not block waiting for a writer
  support::write_file(dir.path() / "file", "x");

  struct Case {
    fs::path path;
    FailureKind kind;
    // The errno value expected beside the kind. Two failures to reach a file stay apart: an absent
    // name is NotFound with ENOENT, a path below a regular file is Open with ENOTDIR.
    int code;
  } cases[] = {
      {dir.path() / "missing", FailureKind::NotFound, ENOENT},
      {dir.path() / "link", FailureKind::Link, ELOOP},  // a link to a good file is still a link
      {dir.path() / "dir", FailureKind::Directory, EISDIR},
      {dir.path() / "fifo", FailureKind::NotRegular, EINVAL},
      {"/dev/null", FailureKind::NotRegular, EINVAL},
      {dir.path() / "file" / "below", FailureKind::Open, ENOTDIR},
      {dir.path() / "eight", FailureKind::TooLarge, EFBIG},
  };
  for (const auto& c : cases) {
    // A limit of 7 is one byte short for "eight". The link leads to the same eight bytes and must
    // still report Link, so what stands at the path outranks its size.
    auto read = pf::read(c.path, 7);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error().kind, c.kind) << c.path;
    EXPECT_EQ(read.error().error.code(), c.code) << c.path;
    EXPECT_EQ(read.error().path, c.path);
  }
  EXPECT_EQ(fmt::format("{}", pf::read(dir.path() / "dir", 7).error()),
            (dir.path() / "dir").string() + ": Is a directory (os error 21)");

  // The limit is inclusive: eight bytes pass a limit of 8, and an empty file passes a limit of 0.
  EXPECT_EQ(pf::read(dir.path() / "eight", 8).value(), (std::vector<std::uint8_t>{'1', '2', '3', '4', '5', '6', '7', '8'}));
  support::write_file(dir.path() / "empty", "");
  EXPECT_TRUE(pf::read(dir.path() / "empty", 0).value().empty());
}

TEST(PrivateFileRead, UnboundedAndTextReads) {
  support::TempDir dir;
  std::string big(300'000, 'a');
  support::write_file(dir.path() / "big", big);
  EXPECT_EQ(pf::read(dir.path() / "big", pf::kNoLimit).value().size(), big.size());
  EXPECT_EQ(pf::read_text(dir.path() / "big", big.size()).value(), big);
  // One byte under the size, 299,999, must fail as a whole; a shortened result is not acceptable.
  EXPECT_EQ(pf::read(dir.path() / "big", big.size() - 1).error().kind, FailureKind::TooLarge);

  // Each text is ill-formed in another way: a byte UTF-8 does not use, a sequence cut short, an
  // overlong form and an encoded surrogate. The valid "ok " in front means that checking only the
  // start would miss them.
  for (std::string bad : {"\xff", "caf\xc3", "\xc0\xaf", "\xed\xa0\x80"}) {
    support::write_file(dir.path() / "text", "ok " + bad);
    auto text = pf::read_text(dir.path() / "text", 64);
    ASSERT_FALSE(text) << bad;
    EXPECT_EQ(text.error().kind, FailureKind::NotUtf8);
  }
  support::write_file(dir.path() / "text", "caf\xc3\xa9 \xf0\x9f\x8f\xa0");
  EXPECT_EQ(pf::read_text(dir.path() / "text", 64).value(), "caf\xc3\xa9 \xf0\x9f\x8f\xa0");
}

TEST(PrivateFileWrite, ReplaceIsWholeAndPrivateAndLeavesNoTemporary) {
  support::TempDir dir;
  const auto target = dir.path() / "mesh-vpn.toml";
  // The temporary file has to share the target's directory, because a rename works only within one
  // file system.
  EXPECT_EQ(pf::temporary_path(target).parent_path(), dir.path());
  EXPECT_EQ(pf::temporary_path(target).filename().string().substr(0, 13), "mesh-vpn.tmp-");
  // "mesh-vpn" has 8 characters and ".tmp-" 5, which makes 13 before the 36 of the suffix. The
  // extension is dropped; "identity" has none and is kept whole.
  EXPECT_EQ(pf::temporary_path(target).filename().string().size(), 13u + 36u);
  EXPECT_NE(pf::temporary_path(target), pf::temporary_path(target));
  EXPECT_EQ(pf::temporary_path(dir.path() / "identity").filename().string().substr(0, 13), "identity.tmp-");
  auto prefixed = pf::temporary_path(dir.path() / "dns.toml", ".dns-").filename().string();
  // A prefix passed by the caller replaces both the stem and ".tmp-", and only lower-case hex
  // digits may follow it.
  EXPECT_EQ(prefixed.substr(0, 5), ".dns-");
  EXPECT_EQ(prefixed.find_first_not_of("0123456789abcdef", 5), std::string::npos);

  ASSERT_TRUE(pf::replace(target, "first"));
  ASSERT_TRUE(pf::replace(target, "second", ".cfg-"));
  EXPECT_EQ(support::read_text(target), "second");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"mesh-vpn.toml"});

  // A link at the target is replaced itself; the file it pointed to keeps its content.
  support::write_file(dir.path() / "elsewhere", "theirs");
  fs::remove(target);
  fs::create_symlink(dir.path() / "elsewhere", target);
  ASSERT_TRUE(pf::replace(target, "ours"));
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(support::read_text(target), "ours");
  EXPECT_EQ(support::read_text(dir.path() / "elsewhere"), "theirs");

  // The move over a non-empty directory fails: nothing changes and no temporary file stays.
  const auto busy = dir.path() / "busy";
  fs::create_directory(busy);
  support::write_file(busy / "inside", "kept");
  auto install = pf::replace(busy, "new");
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error().kind, FailureKind::Install);
  EXPECT_EQ(install.error().path, busy);
  EXPECT_EQ(support::read_text(busy / "inside"), "kept");
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"busy", "elsewhere", "mesh-vpn.toml"}));

  // Without its directory the temporary file cannot be made; the failure names it.
  auto missing = pf::replace(dir.path() / "no" / "file.toml", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, FailureKind::CreateTemporary);
  // The temporary name differs from call to call, so only its parent can be compared.
  EXPECT_EQ(missing.error().path.parent_path(), dir.path() / "no");
  EXPECT_TRUE(missing.error().error.not_found());
}

TEST(PrivateFileWrite, CreateNewNeverReplaces) {
  support::TempDir dir;
  const auto key = dir.path() / "host.key";
  // Different fill bytes let the content show which call wrote the file.
  const std::vector<std::uint8_t> first(32, 1), second(32, 2);
  ASSERT_TRUE(pf::create_new(key, first));
  auto again = pf::create_new(key, second);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, FailureKind::Install);
  EXPECT_TRUE(again.error().error.already_exists());
  EXPECT_EQ(support::read_file(key), first);
  EXPECT_EQ(mode_of(key), 0600u);
  // A dangling link holds the name too: nothing is written through it.
  fs::create_symlink(dir.path() / "target", dir.path() / "link.key");
  EXPECT_TRUE(pf::create_new(dir.path() / "link.key", second).error().error.already_exists());
  EXPECT_FALSE(fs::exists(dir.path() / "target"));
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"host.key", "link.key"}));
}

TEST(PrivateDirectories, OnlyCreatedDirectoriesAreMadePrivate) {
  support::TempDir dir;
  const auto existing = dir.path() / "shared";
  fs::create_directory(existing);
  // Set with chmod because the umask cuts down the mode given at creation. The sticky,
  // world-writable mode must survive the next call, which returns false as it creates nothing.
  ASSERT_EQ(::chmod(existing.c_str(), 01777), 0);
  EXPECT_FALSE(pf::create_private_directories(existing).value());
  EXPECT_EQ(mode_of(existing), 01777u);

  const auto deep = existing / "a" / "b";
  // Two levels are missing, and both must end up 0700, not just the innermost. Repeating the call
  // finds them present and returns false.
  EXPECT_TRUE(pf::create_private_directories(deep).value());
  EXPECT_EQ(mode_of(existing / "a"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);
  EXPECT_FALSE(pf::create_private_directories(deep).value());

  support::write_file(dir.path() / "file", "x");
  auto blocked = pf::create_private_directories(dir.path() / "file" / "sub");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, FailureKind::CreateDirectory);
  EXPECT_EQ(blocked.error().error.code(), ENOTDIR);

  // Unlike creation, this call does change a directory that already exists: 01777 becomes 0700,
  // sticky bit included.
  ASSERT_TRUE(pf::restrict_directory(existing));
  EXPECT_EQ(mode_of(existing), 0700u);
  fs::create_directory_symlink(existing, dir.path() / "link");
  // The link leads to a real directory and is refused all the same, with the kind a plain file
  // gets.
  for (const auto& refused : {dir.path() / "link", dir.path() / "file"}) {
    auto r = pf::restrict_directory(refused);
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error().kind, FailureKind::NotDirectory) << refused;
  }
  EXPECT_EQ(pf::restrict_directory(dir.path() / "missing").error().kind, FailureKind::Open);
}

}  // namespace platform_private_file_test
