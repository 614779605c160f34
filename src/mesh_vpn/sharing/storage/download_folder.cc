#include "mesh_vpn/sharing/storage/download_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

#include "mesh_vpn/sharing/storage/storage.h"
#include "platform/known_folders.h"

namespace mesh_vpn::sharing::storage::download_folder {

namespace {

constexpr std::size_t kHexDigits = 32;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Closes a descriptor when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The names of the folder's entries that look like partial files. Listed through a duplicate of
// the folder's descriptor, so the listing and the removals see the same folder. An error listing
// the folder gives none; an entry the listing cannot read is skipped by readdir itself.
std::optional<std::vector<std::string>> partial_names(int folder_fd) {
  const int listing_fd = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0) return std::nullopt;
  DIR* dir = ::fdopendir(listing_fd);
  if (dir == nullptr) {
    ::close(listing_fd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    if (is_partial_name(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return names;
}

// Removes one partial file when no writer holds it. The entry is opened for writing (an exclusive
// record lock needs that; nothing is written), without following a link and without blocking on
// a FIFO; anything but a regular file with one link is left, so that a hard link to a file
// elsewhere never loses its data through us. The lock is held across the removal: a writer that
// opened the file meanwhile cannot take it, and once the name is gone nobody new can open it.
void remove_if_unused(int folder_fd, const std::filesystem::path& folder, const std::string& name) {
  Descriptor file(::openat(folder_fd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) return;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) return;
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  whole.l_start = 0;
  whole.l_len = 0;  // to the end of the file, however long it grows
  if (::fcntl(file.get(), F_OFD_SETLK, &whole) != 0) return;  // a transfer is still writing it
  remove_unfinished_download(folder_fd, folder, name);
}

}  // namespace

bool is_partial_name(std::string_view name) {
  if (name.size() != 1 + kHexDigits + kPartSuffix.size()) return false;
  if (name.front() != '.' || !name.ends_with(kPartSuffix)) return false;
  for (char c : name.substr(1, kHexDigits)) {
    if (!is_hex(c)) return false;
  }
  return true;
}

std::optional<std::filesystem::path> resolve(const std::optional<std::filesystem::path>& configured) {
  std::filesystem::path folder;
  if (configured) {
    folder = *configured;
  } else if (auto downloads = platform::known_folders::downloads()) {
    folder = *downloads;
  } else if (auto profile = platform::known_folders::user_profile()) {
    folder = *profile / "Downloads";
  } else {
    return std::nullopt;
  }
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::nullopt;
  return folder;
}

void remove_unfinished(const std::optional<std::filesystem::path>& configured) {
  if (auto folder = resolve(configured)) sweep(*folder);
}

void sweep(const std::filesystem::path& folder, const std::function<void()>& listed) {
  // The folder itself may be a link the user made (to another disk); its entries are not.
  Descriptor folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder_fd) return;
  auto names = partial_names(folder_fd.get());
  if (!names) return;
  if (listed) listed();
  for (const auto& name : *names) remove_if_unused(folder_fd.get(), folder, name);
}

}  // namespace mesh_vpn::sharing::storage::download_folder
