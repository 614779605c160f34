/*
 * Runs the two removal functions against real directories and checks both the result they return
 * and what is left on disk. Each test builds its own temporary directory with a sibling called
 * outside, whose keep file is the witness: if a removal ever went through a symbolic link, that
 * file would be gone. The steps within a test share this directory and build on each other, so
 * their order matters.
 */
#include "platform/tree_removal.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace platform_tree_removal_test {

namespace fs = std::filesystem;
using platform::tree_removal::remove_tree;
using platform::tree_removal::remove_tree_below;

TEST(TreeRemoval, RemovesNestedTreesAndLinksWithoutFollowingThem) {
  support::TempDir dir;
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside / "inner");
  support::write_file(outside / "inner" / "keep", "keep");
  // The written forms a caller may pass: plain, with a trailing slash, with a dot component.
  for (const std::string& spelling : {std::string("tree"), std::string("tree/"), std::string("./tree")}) {
    const fs::path tree = dir.path() / "tree";
    // Built anew on each pass, because the previous spelling's removal took the whole tree away.
    fs::create_directories(tree / "a" / "b");
    support::write_file(tree / "a" / "b" / "file", "x");
    fs::create_directory_symlink(outside, tree / "a" / "to-outside");
    fs::create_symlink(outside / "inner" / "keep", tree / "to-file");
    fs::create_symlink(dir.path() / "nowhere", tree / "dangling");
    ASSERT_TRUE(remove_tree(dir.path() / spelling)) << spelling;
    // symlink_status looks at the entry itself, so even a dangling link left in the tree's place
    // would count as still existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree))) << spelling;
    EXPECT_EQ(support::read_text(outside / "inner" / "keep"), "keep");
  }
  // A link in the tree's place goes, its target stays.
  fs::create_directory_symlink(outside, dir.path() / "link");
  ASSERT_TRUE(remove_tree(dir.path() / "link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "link")));
  EXPECT_TRUE(fs::exists(outside / "inner" / "keep"));
  // Nothing there, or not even its parent: success.
  EXPECT_TRUE(remove_tree(dir.path() / "missing"));
  EXPECT_TRUE(remove_tree(dir.path() / "missing" / "deeper"));
  // A parent that is not a directory names the path asked for.
  support::write_file(dir.path() / "file", "x");
  auto failed = remove_tree(dir.path() / "file" / "tree");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().path, dir.path() / "file" / "tree");
  EXPECT_EQ(failed.error().code, ENOTDIR);
  EXPECT_EQ(fmt::format("{}", failed.error()),
            (dir.path() / "file" / "tree").string() + ": Not a directory (os error 20)");
}

TEST(TreeRemoval, BelowABaseNoLevelIsFollowed) {
  support::TempDir dir;
  const fs::path base = dir.path() / "base";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside / "host");
  support::write_file(outside / "host" / "keep", "keep");
  fs::create_directories(base);
  // The link is a middle level of the path, not its end: followed, it would lead to a real host
  // directory holding keep.
  fs::create_directory_symlink(outside, base / "Ostrevane");
  auto refused = remove_tree_below(base, "Ostrevane/host");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ELOOP);
  EXPECT_EQ(refused.error().path, base / "Ostrevane/host");
  EXPECT_EQ(support::read_text(outside / "host" / "keep"), "keep");

  // Removes only the link. Were it left, create_directories would build logs inside outside/host.
  fs::remove(base / "Ostrevane");
  fs::create_directories(base / "Ostrevane" / "host" / "logs");
  support::write_file(base / "Ostrevane" / "host" / "logs" / "ostrevane-host.log", "x");
  ASSERT_TRUE(remove_tree_below(base, "Ostrevane/host"));
  EXPECT_FALSE(fs::exists(base / "Ostrevane" / "host"));
  // Only the last level goes; its parent stays, though now empty.
  EXPECT_TRUE(fs::exists(base / "Ostrevane"));
  EXPECT_TRUE(remove_tree_below(base, "Ostrevane/host"));   // already gone
  EXPECT_TRUE(remove_tree_below(base, "missing/host"));     // a missing level
  // Joined to base, these would name the outside directory, the temporary directory itself and
  // base itself.
  for (const char* bad : {"../outside", "Ostrevane/../..", "."}) {
    auto r = remove_tree_below(base, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code, EINVAL) << bad;
  }
  EXPECT_EQ(support::read_text(outside / "host" / "keep"), "keep");
}

}  // namespace platform_tree_removal_test
