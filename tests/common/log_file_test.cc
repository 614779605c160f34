/*
 * Tests a size-limited log file that moves older contents to numbered copies, using real files in
 * a temporary directory. A write that would pass the limit rotates first, then goes into a fresh
 * active file. The later tests cover oversized events, gaps among the copies, keeping none, and
 * rotations that can't be completed.
 */
#include "common/log_file.h"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace common_log_file_test {
namespace log_file = common::log_file;
namespace fs = std::filesystem;

// A missing file counts as 0 bytes, because fs::file_size would throw and end the test instead of
// failing one expectation.
std::uintmax_t size_of(const fs::path& p) { return fs::exists(p) ? fs::file_size(p) : 0; }

TEST(RotatedFileName, NameDotNumber) {
  EXPECT_EQ(log_file::rotated_file_name("", 1), ".1");
  EXPECT_EQ(log_file::rotated_file_name("ostrevane-host.log", 3), "ostrevane-host.log.3");
}

TEST(RotatingLogFile, RotatesOnlyPastTheLimit) {
  support::TempDir dir;
  auto active = dir.path() / "ostrevane-host.log";
  // With 1'048'000 bytes present, 576 more makes exactly 1'048'576, the limit, while 600 makes
  // 1'048'600 and must rotate.
  for (std::size_t event : {576u, 600u}) {
    fs::remove_all(dir.path());
    fs::create_directory(dir.path());
    support::write_file(active, std::string(1'048'000, 'a'));
    auto file = log_file::RotatingLogFile::open(dir.path(), "ostrevane-host.log", 1'048'576, 3);
    ASSERT_TRUE(file);
    // The count starts at the size found on disk, so contents from before the opening count
    // towards the limit.
    EXPECT_EQ((*file)->written(), 1'048'000u);
    auto taken = (*file)->write(std::string(event, 'b'));
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, event);
    if (event == 576) {
      EXPECT_EQ(size_of(active), 1'048'576u) << "exactly at the limit is not past it";
      EXPECT_FALSE(fs::exists(dir.path() / "ostrevane-host.log.1"));
    } else {
      EXPECT_EQ(size_of(active), 600u);
      EXPECT_EQ(size_of(dir.path() / "ostrevane-host.log.1"), 1'048'000u);
    }
  }
}

TEST(RotatingLogFile, KeepsAtMostThreeOlderFilesNewestFirst) {
  support::TempDir dir;
  // The limit equals one write, so each write after the first rotates. Six writes make five
  // rotations, and "aaaa" and "bbbb" drop off the end.
  auto file = log_file::RotatingLogFile::open(dir.path(), "x.log", 4, 3);
  ASSERT_TRUE(file);
  for (char c : std::string("abcdef")) ASSERT_TRUE((*file)->write(std::string(4, c)));
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  // Directory iteration has no defined order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"x.log", "x.log.1", "x.log.2", "x.log.3"}));
  EXPECT_EQ(support::read_text(dir.path() / "x.log"), "ffff");
  EXPECT_EQ(support::read_text(dir.path() / "x.log.1"), "eeee");
  EXPECT_EQ(support::read_text(dir.path() / "x.log.3"), "cccc");
}

TEST(RotatingLogFile, EdgesOfRotation) {
  support::TempDir dir;
  // An empty file takes an event larger than the limit, cut to the limit.
  auto file = log_file::RotatingLogFile::open(dir.path(), "x.log", 8, 3);
  // The returned size is that of the event passed in, 10, although 8 bytes are stored.
  ASSERT_EQ((*file)->write("0123456789").value_or(0), 10u);
  EXPECT_EQ(support::read_text(dir.path() / "x.log"), "01234567");
  EXPECT_FALSE(fs::exists(dir.path() / "x.log.1"));
  // A missing copy 1 is skipped: copy 2 moves to 3, the active file to 1.
  support::write_file(dir.path() / "x.log.2", "two");
  ASSERT_TRUE((*file)->write("next"));
  EXPECT_EQ(support::read_text(dir.path() / "x.log.3"), "two");
  EXPECT_EQ(support::read_text(dir.path() / "x.log.1"), "01234567");
  EXPECT_FALSE(fs::exists(dir.path() / "x.log.2"));
  // keep = 0 deletes the active file at rotation.
  auto none = log_file::RotatingLogFile::open(dir.path(), "y.log", 4, 0);
  ASSERT_TRUE((*none)->write("aaaa"));
  // The file is full at 4 bytes, so these 2 force the rotation.
  ASSERT_TRUE((*none)->write("bb"));
  EXPECT_EQ(support::read_text(dir.path() / "y.log"), "bb");
  EXPECT_FALSE(fs::exists(dir.path() / "y.log.1"));
}

// Files of a rotation set: the active file and copies 1 to 3 with the given texts.
void write_set(const fs::path& dir, const std::string& active) {
  support::write_file(dir / "ostrevane-host.log", active);
  support::write_file(dir / "ostrevane-host.log.1", "one");
  support::write_file(dir / "ostrevane-host.log.2", "two");
  support::write_file(dir / "ostrevane-host.log.3", "three");
}

TEST(RotatingLogFile, AFailedRotationIsNotRepeatedAndHandsNoCopyOn) {
  support::TempDir dir;
  const auto active = dir.path() / "ostrevane-host.log";
  const std::string full(1'048'000, 'a');

  // The active file removed behind the writer's back: no copy moves, the lines are stored.
  write_set(dir.path(), full);
  auto file = log_file::RotatingLogFile::open(dir.path(), "ostrevane-host.log", 1'048'576, 3);
  ASSERT_TRUE(file);
  fs::remove(active);
  // The writer still counts 1'048'000 bytes, so the first 600 take it past the limit although the
  // file is gone. The three lines must all land in a new active file: 3 * 600 = 1800.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*file)->write(std::string(600, 'b')));
  EXPECT_EQ(size_of(active), 1800u);
  EXPECT_EQ(support::read_text(dir.path() / "ostrevane-host.log.1"), "one");
  EXPECT_EQ(support::read_text(dir.path() / "ostrevane-host.log.2"), "two");
  EXPECT_EQ(support::read_text(dir.path() / "ostrevane-host.log.3"), "three");

  // A rotation that fails half-way (copy 3 cannot be replaced): the next write opens the active
  // file again and stores its line instead of rotating again.
  fs::remove_all(dir.path());
  fs::create_directory(dir.path());
  write_set(dir.path(), full);
  fs::remove(dir.path() / "ostrevane-host.log.3");
  // A directory that isn't empty stands where copy 3 belongs, so a file can't be renamed over it.
  fs::create_directories(dir.path() / "ostrevane-host.log.3" / "blocked");
  file = log_file::RotatingLogFile::open(dir.path(), "ostrevane-host.log", 1'048'576, 3);
  ASSERT_TRUE(file);
  // This write reports the failure and its line isn't stored, as the size checked below shows.
  EXPECT_FALSE((*file)->write(std::string(600, 'b')));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE((*file)->write(std::string(600, 'c')));
  // The active file keeps its old contents and grows by 2 * 600 to 1'049'200 bytes, past the
  // limit.
  EXPECT_EQ(size_of(active), 1'048'000u + 1200u);
  // The count restarted at 0 when the file was opened again, so it holds just the new bytes and
  // differs from the size on disk. That's why the next writes don't try to rotate again.
  EXPECT_EQ((*file)->written(), 1200u);
  EXPECT_EQ(support::read_text(dir.path() / "ostrevane-host.log.1"), "one");
  EXPECT_EQ(support::read_text(dir.path() / "ostrevane-host.log.2"), "two");
}

}  // namespace common_log_file_test
