#include "mesh_vpn/sharing/storage/download_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace mesh_vpn_download_folder_test {

namespace fs = std::filesystem;
namespace download_folder = mesh_vpn::sharing::storage::download_folder;
using support::TempDir;
using support::write_file;

const std::string kDigits = "0123456789abcdefABCDEF0123456789";  // 32, both cases

std::string part_name(const std::string& digits) { return "." + digits + ".ostrevane-part"; }

bool present(const fs::path& path) { return fs::symlink_status(path).type() != fs::file_type::not_found; }

// Another process holding the lock that a writer of partial files takes, until it is let go.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& file) {
    int ready[2];
    int release[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(release, O_CLOEXEC), 0);
    const std::string name = file.string();
    child_ = ::fork();
    if (child_ == 0) {
      // Only async-signal-safe calls between fork and exit. The child keeps only its own ends, so
      // the parent's close is seen as the end of the release pipe.
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
      struct flock whole {};
      whole.l_type = F_WRLCK;
      whole.l_whence = SEEK_SET;
      const char held = (fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &whole) == 0) ? 'y' : 'n';
      (void)!::write(ready[1], &held, 1);
      char ignored;
      (void)!::read(release[0], &ignored, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char held = 'n';
    EXPECT_EQ(::read(ready[0], &held, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(held, 'y') << "the helper could not lock " << name;
  }
  ~LockHolder() { let_go(); }
  void let_go() {
    if (child_ <= 0) return;
    ::close(release_);
    int status = 0;
    ::waitpid(child_, &status, 0);
    child_ = -1;
  }

 private:
  pid_t child_ = -1;
  int release_ = -1;
};

TEST(DownloadFolderSweep, RemovesExactlyThePartialFilesDirectlyInTheFolder) {
  TempDir dir;
  struct Case {
    std::string name;
    bool removed;
  };
  const std::vector<Case> cases = {
      {part_name(kDigits), true},
      {part_name("00000000000000000000000000000000"), true},
      {part_name(kDigits.substr(1)), false},                   // 31 digits
      {part_name(kDigits + "0"), false},                       // 33 digits
      {part_name("0123456789abcdefABCDEF012345678g"), false},  // a non-hexadecimal character
      {part_name("0123456789abcdef ABCDEF012345678"), false},
      {kDigits + ".ostrevane-part", false},                    // no leading "."
      {"x" + kDigits + ".ostrevane-part", false},
      {part_name(kDigits) + ".txt", false},
      {"." + kDigits + ".ostrevane-par", false},
      {"." + kDigits + ".OSTREVANE-PART", false},
      {"report.pdf", false},
  };
  for (const auto& c : cases) write_file(dir.path() / c.name, "partial");
  // A sub-folder with a matching name, holding a matching file: neither is entered nor removed.
  const fs::path folder = dir.path() / part_name("ffffffffffffffffffffffffffffffff");
  fs::create_directory(folder);
  write_file(folder / part_name(kDigits), "inside");

  download_folder::sweep(dir.path());

  for (const auto& c : cases) EXPECT_EQ(!present(dir.path() / c.name), c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(present(folder / part_name(kDigits)));
}

TEST(DownloadFolderSweep, LeavesAFileAnotherProcessIsWriting) {
  TempDir dir;
  const fs::path held = dir.path() / part_name(kDigits);
  write_file(held, "being written");
  LockHolder writer(held);
  download_folder::sweep(dir.path());
  EXPECT_TRUE(present(held));
  writer.let_go();
  download_folder::sweep(dir.path());
  EXPECT_FALSE(present(held));
}

// The sweep runs as root in a folder its user controls: what the user puts under a matching name
// must neither stall it nor lead it to data outside.
TEST(DownloadFolderSweep, ResistsWhatAUserPlantsUnderAMatchingName) {
  TempDir dir;
  const fs::path downloads = dir.path() / "Downloads";
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directory(downloads);
  fs::create_directory(elsewhere);
  const fs::path fifo = downloads / part_name("11111111111111111111111111111111");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path target = elsewhere / part_name("22222222222222222222222222222222");
  write_file(target, "a file of someone else");
  const fs::path symlink = downloads / part_name("33333333333333333333333333333333");
  fs::create_symlink(target, symlink);
  const fs::path hard_target = elsewhere / "precious";
  write_file(hard_target, "kept");
  const fs::path hard_link = downloads / part_name("44444444444444444444444444444444");
  fs::create_hard_link(hard_target, hard_link);
  const fs::path genuine = downloads / part_name(kDigits);
  write_file(genuine, "left by a stopped transfer");

  download_folder::sweep(downloads);  // returns: the FIFO does not block it

  EXPECT_TRUE(present(fifo));
  EXPECT_TRUE(present(symlink));
  EXPECT_TRUE(present(target));
  EXPECT_TRUE(present(hard_link));
  EXPECT_EQ(support::read_text(hard_target), "kept");
  EXPECT_FALSE(present(genuine));
}

TEST(DownloadFolderSweep, AFolderSwappedForALinkMidSweepLeadsNowhere) {
  TempDir dir;
  const fs::path downloads = dir.path() / "Downloads";
  const fs::path moved = dir.path() / "moved";
  const fs::path other = dir.path() / "other";
  fs::create_directory(downloads);
  fs::create_directory(other);
  const std::string name = part_name(kDigits);
  write_file(downloads / name, "stopped transfer");
  write_file(other / name, "not ours");

  download_folder::sweep(downloads, [&] {
    fs::rename(downloads, moved);
    fs::create_directory_symlink(other, downloads);
  });

  EXPECT_EQ(support::read_text(other / name), "not ours");
  EXPECT_FALSE(present(moved / name));  // the folder that was listed is the one swept
}


TEST(DownloadFolderSweep, FindsAndCreatesTheFolder) {
  TempDir dir;
  support::ScopedEnvironment environment({"HOME", "XDG_CONFIG_HOME"});
  EXPECT_EQ(download_folder::resolve(std::nullopt), std::nullopt);  // no profile known

  // Without a configured folder or a Downloads folder of the desktop: the profile's "Downloads".
  const fs::path home = dir.path() / "home";
  ::setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(download_folder::resolve(std::nullopt), home / "Downloads");
  EXPECT_TRUE(fs::is_directory(home / "Downloads"));
  write_file(home / "Downloads" / part_name(kDigits), "partial");
  download_folder::remove_unfinished(std::nullopt);
  EXPECT_FALSE(present(home / "Downloads" / part_name(kDigits)));

  // The desktop's Downloads folder.
  fs::create_directories(home / ".config");
  write_file(home / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Received files\"\n");
  EXPECT_EQ(download_folder::resolve(std::nullopt), home / "Received files");
  EXPECT_TRUE(fs::is_directory(home / "Received files"));

  // The configured folder, with its missing parents.
  const fs::path configured = dir.path() / "a" / "b" / "c";
  EXPECT_EQ(download_folder::resolve(configured), configured);
  EXPECT_TRUE(fs::is_directory(configured));

  // A folder that cannot be created: none, and the sweep does nothing.
  write_file(dir.path() / "file", "");
  EXPECT_EQ(download_folder::resolve(dir.path() / "file" / "sub"), std::nullopt);
  download_folder::remove_unfinished(dir.path() / "file" / "sub");
}

}  // namespace mesh_vpn_download_folder_test
