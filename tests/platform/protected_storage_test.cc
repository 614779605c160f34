/*
 * Tests the checks on owner, kind, links and write access of a path, and the function that opens a
 * chain of directories under those rules. Early tests pass handles of real files or hand-built
 * descriptors to the checks and compare the reasons. The ProtectedChain tests let
 * open_protected_directory create, accept, take over or refuse directories, then inspect owner,
 * mode and contents on disk. Tests that must give objects to another account are skipped without
 * root, except one that adapts to its user. Many messages are compared word for word, so rewording
 * them in the library breaks these tests.
 */
#include "platform/protected_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/result.h"
#include "support/temp_dir.h"

namespace platform_protected_storage_test {
namespace ps = platform::protected_storage;
using common::UniqueFd;
namespace fs = std::filesystem;

// Stands for an account that is neither root nor the host user; the same number serves as the
// group in the chown calls.
constexpr uid_t kOtherUser = 65534;  // nobody

bool is_root() { return ::geteuid() == 0; }

// With O_PATH, O_NOFOLLOW yields a handle to the link itself instead of failing with ELOOP, so the
// check gets to judge the link. O_PATH also needs no read permission on the object.
UniqueFd open_as_itself(const fs::path& path) { return UniqueFd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)); }

// Turns a result into one string that a table can hold. The "io: " mark keeps a system error from
// passing for the reason of a failed check.
std::string reason_of(const common::Result<void, ps::StorageError>& result) {
  if (result) return "ok";
  return result.error().is_check() ? result.error().reason() : "io: " + result.error().text();
}

// lstat does not follow links, so owner and mode belong to the name that was asked for.
struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(CheckProtectedHandle, KindModeAndLinksOfFilesAndDirectories) {
  support::TempDir dir;
  // The objects belong to the account running the test, and that account is also passed as the
  // host user. The owner rule is thus met with or without root, and a refusal must come from kind,
  // links or mode.
  const uid_t me = ::geteuid();
  auto file = dir.path() / "file";
  support::write_file(file, "x");
  ::chmod(file.c_str(), 0600);
  auto sub = dir.path() / "sub";
  fs::create_directory(sub);
  ::chmod(sub.c_str(), 0700);
  auto link = dir.path() / "link";
  fs::create_symlink(file, link);
  // 0620 differs from the accepted 0600 only by the group's write bit, and 0602 below only by the
  // write bit for others, so each row tests a single bit.
  auto group_writable = dir.path() / "gw";
  support::write_file(group_writable, "x");
  ::chmod(group_writable.c_str(), 0620);
  auto other_writable = dir.path() / "ow";
  support::write_file(other_writable, "x");
  ::chmod(other_writable.c_str(), 0602);
  auto linked_twice = dir.path() / "hard";
  support::write_file(linked_twice, "x");
  ::chmod(linked_twice.c_str(), 0600);
  // A second name raises the link count to 2. Kind and mode are still fine, so the count alone
  // causes the refusal, which shares its reason with symbolic links and wrong kinds.
  fs::create_hard_link(linked_twice, dir.path() / "hard2");

  struct Case {
    fs::path path;
    ps::ObjectKind kind;
    std::string_view reason;
  } cases[] = {
      {file, ps::ObjectKind::File, "ok"},
      {sub, ps::ObjectKind::Directory, "ok"},
      {file, ps::ObjectKind::Directory, ps::kLinkedOrWrongKind},
      {sub, ps::ObjectKind::File, ps::kLinkedOrWrongKind},
      {link, ps::ObjectKind::File, ps::kLinkedOrWrongKind},
      {linked_twice, ps::ObjectKind::File, ps::kLinkedOrWrongKind},
      {group_writable, ps::ObjectKind::File, ps::kUntrustedWrites},
      {other_writable, ps::ObjectKind::File, ps::kUntrustedWrites},
  };
  for (const auto& c : cases) {
    auto fd = open_as_itself(c.path);
    ASSERT_TRUE(fd) << c.path;
    EXPECT_EQ(reason_of(ps::check_protected_handle(fd.get(), c.kind, me)), c.reason) << c.path;
  }
}

TEST(CheckProtectedHandle, OwnerMustBeRootOrTheHostUser) {
  support::TempDir dir;
  auto file = dir.path() / "file";
  support::write_file(file, "x");
  ::chmod(file.c_str(), 0600);
  // A file owned by root would be accepted for whatever host user is passed, so root gives it away
  // first. Without root it already belongs to an ordinary account; in both cases "owner" below is
  // the file's actual owner.
  if (is_root()) {
    ASSERT_EQ(::chown(file.c_str(), kOtherUser, kOtherUser), 0);
  }
  const uid_t owner = is_root() ? kOtherUser : ::geteuid();
  auto fd = open_as_itself(file);
  // One file meets three host users: none, a wrong one (65535 when run as root) and its real
  // owner. Only the last is accepted.
  EXPECT_EQ(reason_of(ps::check_protected_handle(fd.get(), ps::ObjectKind::File, std::nullopt)), ps::kUntrustedOwner);
  EXPECT_EQ(reason_of(ps::check_protected_handle(fd.get(), ps::ObjectKind::File, owner + 1)), ps::kUntrustedOwner);
  EXPECT_EQ(reason_of(ps::check_protected_handle(fd.get(), ps::ObjectKind::File, owner)), "ok");
  // No open descriptor has the number -1, so the system call fails with EBADF. The text is the
  // system's own, without the wording of a failed check.
  EXPECT_EQ(ps::check_protected_handle(-1, ps::ObjectKind::File, owner).error().text(),
            "Bad file descriptor (os error 9)");
}

// The mode check stands for the access list: a named user's or group's entry is capped by the
// list's mask, which the group bits show.
TEST(CheckProtectedHandle, AccessListEntriesOwnersAndLinksAsTheHostReportsThem) {
  if (!is_root()) GTEST_SKIP() << "needs root to give files to another account";
  if (::system("command -v setfacl >/dev/null") != 0) GTEST_SKIP() << "setfacl is missing (scripts/setup installs acl)";
  support::TempDir dir;
  // The mode is set after writing, so the umask has no influence on it.
  auto fresh = [&](const char* name, mode_t mode) {
    auto path = dir.path() / name;
    support::write_file(path, "x");
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  };
  auto setfacl = [](const fs::path& path, const char* entries) {
    // The path is the test's own temporary file; the entries are fixed texts.
    return ::system(fmt::format("setfacl -m '{}' '{}'", entries, path.string()).c_str()) == 0;
  };
  auto owned_by_1000 = fresh("owned", 0600);
  ASSERT_EQ(::chown(owned_by_1000.c_str(), 1000, 1000), 0);
  auto owned_dir = dir.path() / "owned-dir";
  fs::create_directory(owned_dir);
  ASSERT_EQ(::chmod(owned_dir.c_str(), 0700), 0);
  ASSERT_EQ(::chown(owned_dir.c_str(), 1000, 1000), 0);
  auto user_write = fresh("user-write", 0600);
  auto user_read = fresh("user-read", 0600);
  auto masked_write = fresh("masked-write", 0600);
  // The first setfacl call doubles as a probe: when it fails the test is skipped, while later
  // failures count as errors. With no mask given, setfacl derives one from the entries; u:1000:w
  // gives a mask of w, the mode shows 0620, and the check sees a group write bit.
  if (!setfacl(user_write, "u:1000:w")) GTEST_SKIP() << "this file system keeps no access control lists";
  ASSERT_TRUE(setfacl(user_read, "u:1000:r"));
  // The entry asks for write, but the explicit mask r caps it. The group bits show the mask, so
  // the mode reads 0640 and the file is accepted.
  ASSERT_TRUE(setfacl(masked_write, "u:1000:w,m::r"));
  auto group_write = fresh("group-write", 0620);
  auto linked = fresh("linked", 0600);
  fs::create_hard_link(linked, dir.path() / "second-name");
  auto symlink = dir.path() / "symlink";
  // The target would pass by itself, so the refusal can only be due to the link.
  fs::create_symlink(fresh("target", 0600), symlink);

  // check_text() is this prefix followed by the reason, and text() puts "security validation
  // failed: " before both. The table compares the middle form, the expectation after the loop the
  // full one.
  const std::string prefix(ps::kCheckPrefix);
  struct Case {
    fs::path path;
    ps::ObjectKind kind;
    // With nullopt, root is the only owner accepted. The file of account 1000 appears twice to
    // show this: it passes with 1000 here and fails without.
    std::optional<uid_t> host_user;
    std::string expected;  // the security text, or "ok"
  } cases[] = {
      {owned_dir, ps::ObjectKind::Directory, std::nullopt, prefix + std::string(ps::kUntrustedOwner)},
      {owned_by_1000, ps::ObjectKind::File, 1000, "ok"},  // the host-user file check
      {owned_by_1000, ps::ObjectKind::File, std::nullopt, prefix + std::string(ps::kUntrustedOwner)},
      {group_write, ps::ObjectKind::File, std::nullopt, prefix + std::string(ps::kUntrustedWrites)},
      {user_write, ps::ObjectKind::File, std::nullopt, prefix + std::string(ps::kUntrustedWrites)},
      {user_read, ps::ObjectKind::File, std::nullopt, "ok"},
      {masked_write, ps::ObjectKind::File, std::nullopt, "ok"},
      {linked, ps::ObjectKind::File, std::nullopt, prefix + std::string(ps::kLinkedOrWrongKind)},
      {symlink, ps::ObjectKind::File, std::nullopt, prefix + std::string(ps::kLinkedOrWrongKind)},
  };
  for (const auto& c : cases) {
    auto fd = open_as_itself(c.path);
    ASSERT_TRUE(fd) << c.path;
    auto checked = ps::check_protected_handle(fd.get(), c.kind, c.host_user);
    EXPECT_EQ(checked ? "ok" : checked.error().check_text(), c.expected) << c.path.filename();
  }
  // The temporary UniqueFd lives until the end of the full expression, so the descriptor is still
  // open while the check runs.
  EXPECT_EQ(ps::check_protected_handle(open_as_itself(owned_dir).get(), ps::ObjectKind::Directory, std::nullopt).error().text(),
            "security validation failed: Windows admin-only storage check failed: protected path owner is not SYSTEM, "
            "Administrators or the host user");
}

// Descriptors that no Linux object has: a missing list, object grants, and entries the check skips.
TEST(CheckDescriptor, ListsOwnersAndEntryKinds) {
  using Type = ps::AccessEntry::Type;
  constexpr uid_t kHost = 1000;
  // A user of nullopt marks an entry that names no single account, as in the rows for users and
  // everyone.
  auto entry = [](Type type, bool write, std::optional<uid_t> user) { return ps::AccessEntry{type, write, user}; };
  // Plain and callback grants are refused only if they allow writing, and the host user's own
  // write passes only when that user is named in the call. Object grants are refused even for
  // reading by account 0, and entries of type Other are skipped whatever they say.
  struct Case {
    const char* what;
    // Holds the owner first, then the list. A missing list and an empty one are opposites: on
    // Windows the first gives everyone full access and is refused, the second grants nothing and
    // passes.
    ps::SecurityDescriptor descriptor;
    std::optional<uid_t> host_user;
    std::string_view reason;
  } cases[] = {
      {"no list", {0, std::nullopt}, std::nullopt, ps::kNoAccessList},
      {"an empty list", {0, std::vector<ps::AccessEntry>{}}, std::nullopt, "ok"},
      {"no owner", {std::nullopt, std::vector<ps::AccessEntry>{}}, std::nullopt, ps::kUntrustedOwner},
      {"an object grant, even of reading", {0, std::vector{entry(Type::ObjectAllow, false, 0)}}, std::nullopt, ps::kObjectGrant},
      {"an object callback grant", {0, std::vector{entry(Type::ObjectAllowCallback, false, 0)}}, std::nullopt, ps::kObjectGrant},
      {"a deny entry for everyone", {0, std::vector{entry(Type::Other, true, std::nullopt)}}, std::nullopt, "ok"},
      {"write for users", {0, std::vector{entry(Type::Allow, true, std::nullopt)}}, std::nullopt, ps::kUntrustedWrites},
      {"a callback write for users", {0, std::vector{entry(Type::AllowCallback, true, std::nullopt)}}, std::nullopt,
       ps::kUntrustedWrites},
      {"read for users", {0, std::vector{entry(Type::Allow, false, std::nullopt)}}, std::nullopt, "ok"},
      {"write for the host user, trusted", {kHost, std::vector{entry(Type::Allow, true, kHost)}}, kHost, "ok"},
      {"write for the host user, untrusted", {0, std::vector{entry(Type::Allow, true, kHost)}}, std::nullopt, ps::kUntrustedWrites},
      {"the first failing entry decides",
       {0, std::vector{entry(Type::Allow, true, std::nullopt), entry(Type::ObjectAllow, false, 0)}}, std::nullopt,
       ps::kUntrustedWrites},
  };
  for (const auto& c : cases) {
    auto checked = ps::check_descriptor(c.descriptor, c.host_user);
    EXPECT_EQ(checked ? std::string("ok") : checked.error().reason(), c.reason) << c.what;
  }
}

TEST(StorageError, DisplayTexts) {
  auto e = ps::StorageError::check("protected path has no access control list");
  EXPECT_EQ(e.check_text(), "Windows admin-only storage check failed: protected path has no access control list");
  EXPECT_EQ(e.text(),
            "security validation failed: Windows admin-only storage check failed: protected path has no access control list");
  EXPECT_EQ(fmt::format("{}", e), e.text());
  // An I/O failure carries neither of the two prefixes, just the system's text and number.
  EXPECT_EQ(fmt::format("{}", ps::StorageError::io(common::IoError(EACCES))), "Permission denied (os error 13)");
}

TEST(OpenProtectedDirectory, RefusesARelativeBaseOrNoComponents) {
  support::TempDir dir;
  std::vector<std::string> none;
  std::vector<std::string> one{"Ostrevane"};
  // A ".." would lead back out of the base directory, so it is refused like an empty list. Both
  // get the reason of the relative base, although their base is absolute.
  std::vector<std::string> dotdot{".."};
  struct Case {
    fs::path base;
    const std::vector<std::string>* components;
  } cases[] = {{dir.path(), &none}, {"relative", &one}, {dir.path(), &dotdot}};
  for (const auto& c : cases) {
    auto result = ps::open_protected_directory(c.base, *c.components);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().reason(), ps::kBaseNotAbsolute);
  }
  // The refusal must come before anything is created; otherwise the relative base would turn up in
  // the working directory.
  EXPECT_FALSE(fs::exists("relative"));
}

// Skipping in SetUp keeps the test body from running, so the bodies can call chown without testing
// for root again. GoogleTest builds a new fixture for each test, which gives every chain an empty
// base directory to start from.
class ProtectedChain : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!is_root()) GTEST_SKIP() << "needs root to own directories as root and as another account";
  }
  fs::path base() const { return dir_.path(); }
  // Ordered from the outermost directory inwards; the returned handles follow the same order.
  std::vector<std::string> components_{"Ostrevane", "host", "logs"};
  support::TempDir dir_;
};

TEST_F(ProtectedChain, FreshChainIsRootOwnedPrivateAndHeldOpen) {
  auto chain = ps::open_protected_directory(base(), components_);
  ASSERT_TRUE(chain) << chain.error().text();
  EXPECT_EQ(chain->path, base() / "Ostrevane" / "host" / "logs");
  ASSERT_EQ(chain->handles.size(), 3u);
  fs::path expected = base();
  for (std::size_t i = 0; i < 3; ++i) {
    expected /= components_[i];
    auto st = stat_of(expected);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Comparing inode numbers ties the held handle to the directory now standing under that name;
    // owner and mode alone would not tell two directories apart.
    struct stat held {};
    ASSERT_EQ(::fstat(chain->handles[i].get(), &held), 0);
    EXPECT_EQ(held.st_ino, st.st_ino) << "handle " << i << " is the component's directory";
  }
  // The held innermost handle serves *at() calls.
  UniqueFd file(::openat(chain->handles[2].get(), "probe", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  EXPECT_TRUE(file);
  EXPECT_TRUE(fs::exists(chain->path / "probe"));

  // The first chain is still held here, so its open handles must not hinder a second opening. The
  // existing directories now have to pass the check instead of being created.
  auto again = ps::open_protected_directory(base(), components_);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->handles.size(), 3u);
}

TEST_F(ProtectedChain, EmptyDirectoryOfAnotherAccountIsReclaimed) {
  auto taken = base() / "Ostrevane";
  fs::create_directory(taken);
  // Owner and mode both break the rules, but the directory is empty and can be taken over: owner
  // and group become 0, the mode 0700, and the chain continues below it.
  ASSERT_EQ(::chown(taken.c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(::chmod(taken.c_str(), 0777), 0);
  auto chain = ps::open_protected_directory(base(), components_);
  ASSERT_TRUE(chain) << chain.error().text();
  auto st = stat_of(taken);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(ProtectedChain, ReclaimedDirectoryWithAFileInsideFails) {
  auto taken = base() / "Ostrevane";
  fs::create_directory(taken);
  // The file keeps root as its owner, since the chown below changes only the directory. The
  // refusal therefore does not depend on the entry belonging to a foreign account.
  support::write_file(taken / "planted", "x");
  ASSERT_EQ(::chown(taken.c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(::chmod(taken.c_str(), 0777), 0);
  auto chain = ps::open_protected_directory(base(), components_);
  ASSERT_FALSE(chain);
  // The message holds the path, the failed check in the first brackets and the failed takeover in
  // the second, so both causes reach the reader.
  EXPECT_EQ(chain.error().reason(),
            taken.string() +
                " was created by another account (security validation failed: Windows admin-only storage check failed: "
                "protected path owner is not SYSTEM, Administrators or the host user) and could not be reclaimed "
                "(security validation failed: Windows admin-only storage check failed: the reclaimed directory holds "
                "entries created by another account); remove it as an administrator");
  // Owner and mode stay changed; the file is still there; nothing was made below.
  auto st = stat_of(taken);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::exists(taken / "planted"));
  EXPECT_FALSE(fs::exists(taken / "host"));
}

TEST_F(ProtectedChain, LinkOrFileInTheChainIsRefusedAndLeftAlone) {
  auto target = base() / "elsewhere";
  fs::create_directory(target);
  // A foreign owner and mode 0777 make the target a detector: a takeover that went through the
  // link would change them to 0 and 0700, which the checks below would notice.
  ASSERT_EQ(::chown(target.c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0777), 0);
  // The first component is made acceptable, so the chain gets past it and meets the link at the
  // second.
  fs::create_directory(base() / "Ostrevane");
  ::chmod((base() / "Ostrevane").c_str(), 0700);
  auto link = base() / "Ostrevane" / "host";
  fs::create_directory_symlink(target, link);

  auto chain = ps::open_protected_directory(base(), components_);
  ASSERT_FALSE(chain);
  EXPECT_EQ(chain.error().reason(),
            link.string() +
                " was created by another account (security validation failed: Windows admin-only storage check failed: "
                "protected path is linked, redirected or of the wrong kind) and could not be reclaimed (security "
                "validation failed: Windows admin-only storage check failed: protected path is linked or not a "
                "directory); remove it as an administrator");
  EXPECT_TRUE(fs::is_symlink(link));
  auto st = stat_of(target);
  EXPECT_EQ(st.st_uid, kOtherUser);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  EXPECT_FALSE(fs::exists(target / "logs"));

  // fs::remove deletes the link and not its target. A plain file then takes the same name, which
  // tests the wrong kind without any link.
  fs::remove(link);
  support::write_file(link, "not a directory");
  ASSERT_EQ(::chown(link.c_str(), kOtherUser, kOtherUser), 0);
  chain = ps::open_protected_directory(base(), components_);
  ASSERT_FALSE(chain);
  EXPECT_NE(chain.error().reason().find(std::string(ps::kLinkedOrNotDirectory)), std::string::npos);
  // An unchanged owner shows that the kind is settled before ownership is touched.
  EXPECT_EQ(stat_of(link).st_uid, kOtherUser);
}

TEST_F(ProtectedChain, DirectoryGroupCanWriteIsReclaimedNotAccepted) {
  auto taken = base() / "Ostrevane";
  fs::create_directory(taken);
  // Root already owns this directory, so only the group write bit in 0770 fails the check. That is
  // enough to trigger a takeover, which succeeds because the directory is empty.
  ASSERT_EQ(::chmod(taken.c_str(), 0770), 0);
  auto chain = ps::open_protected_directory(base(), components_);
  ASSERT_TRUE(chain) << chain.error().text();
  EXPECT_EQ(stat_of(taken).st_mode & 07777, 0700u);
}

}  // namespace platform_protected_storage_test
