/*
 * Carries out two fixed icacls command lines as changes to Linux ownership, mode bits and POSIX
 * ACLs. run compares the arguments word for word, gets the account through grant_user and
 * uid_of_sid, and calls restrict for a directory or grant_read for a file. Both work on open
 * descriptors, so the checks and the changes hit the same object. An ACL is edited by reading its
 * named users, changing that list and writing the whole attribute again with write_access.
 */
#include "ostrevane_winshim/icacls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace ostrevane_winshim::icacls {
namespace {

namespace fs = std::filesystem;

// The kernel's POSIX ACL extended attribute (linux/posix_acl_xattr.h): a version word, then
// entries of tag, permissions and identifier, ordered by tag and then identifier.
constexpr char kAccess[] = "system.posix_acl_access";
constexpr char kDefault[] = "system.posix_acl_default";
constexpr std::uint32_t kVersion = 2;
constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20;
constexpr std::uint32_t kUndefinedId = 0xFFFFFFFFu;
constexpr std::uint16_t kRead = 4, kSearch = 1;

// Mirrors one 8-byte entry of the attribute: 2 bytes of tag, 2 of permissions, 4 of identifier.
// The fields are copied one by one at offsets 0, 2 and 4.
struct Entry {
  std::uint16_t tag;
  std::uint16_t perm;
  std::uint32_t id;
};

Outcome failed(std::string message) { return Outcome{.exit_code = 1, .output = {}, .errors = message + "\n"}; }
// Reads errno, so it has to be called before another system call can change it.
Outcome failed_errno(std::string_view what, const std::string& path) {
  return failed(std::string(what) + " " + path + ": " + std::strerror(errno));
}

// The named-user entries of the access ACL (the rest follows from the mode).
std::vector<Entry> named_users(int fd) {
  std::vector<std::uint8_t> bytes(4 + 8 * 64);
  const ssize_t n = ::fgetxattr(fd, kAccess, bytes.data(), bytes.size());
  std::vector<Entry> out;
  // A file without an ACL ends here, because the call then returns -1, and counts as having no
  // named users.
  if (n < 4) return out;
  for (std::size_t at = 4; at + 8 <= static_cast<std::size_t>(n); at += 8) {
    Entry e{};
    std::memcpy(&e.tag, &bytes[at], 2);
    std::memcpy(&e.perm, &bytes[at + 2], 2);
    std::memcpy(&e.id, &bytes[at + 4], 4);
    if (e.tag == kUser) out.push_back(e);
  }
  return out;
}

// Writes the access ACL of the mode with `users` as named entries (none: the ACL removed).
bool write_access(int fd, mode_t mode, std::vector<Entry> users) {
  // An attribute that was not there to remove counts as success.
  if (users.empty()) return ::fremovexattr(fd, kAccess) == 0 || errno == ENODATA;
  std::sort(users.begin(), users.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
  const auto group = static_cast<std::uint16_t>((mode >> 3) & 7);
  // The mask caps what named users and the group really get, so it must hold the union of their
  // bits. With group 0 and users holding 1 and 4 it becomes 5; a smaller mask would silently cut a
  // grant.
  std::uint16_t mask = group;
  for (const auto& u : users) mask |= u.perm;
  std::vector<Entry> entries = {{kUserObj, static_cast<std::uint16_t>((mode >> 6) & 7), kUndefinedId}};
  entries.insert(entries.end(), users.begin(), users.end());
  entries.push_back({kGroupObj, group, kUndefinedId});
  entries.push_back({kMask, mask, kUndefinedId});
  entries.push_back({kOther, static_cast<std::uint16_t>(mode & 7), kUndefinedId});
  std::vector<std::uint8_t> bytes(4 + 8 * entries.size());
  std::memcpy(bytes.data(), &kVersion, 4);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::memcpy(&bytes[4 + 8 * i], &entries[i].tag, 2);
    std::memcpy(&bytes[4 + 8 * i + 2], &entries[i].perm, 2);
    std::memcpy(&bytes[4 + 8 * i + 4], &entries[i].id, 4);
  }
  return ::fsetxattr(fd, kAccess, bytes.data(), bytes.size(), 0) == 0;
}

// Adds `perm` to the named entry of `uid` (made when missing).
bool add_named(int fd, const struct stat& st, std::uint32_t uid, std::uint16_t perm) {
  // write_access replaces the whole attribute, so the present entries are read first and written
  // again with the new one.
  auto users = named_users(fd);
  auto it = std::find_if(users.begin(), users.end(), [uid](const Entry& e) { return e.id == uid; });
  if (it == users.end()) {
    users.push_back({kUser, perm, uid});
  } else {
    // Adds to the rights already there: an entry with search (1) that is given read (4) ends with
    // 5.
    it->perm |= perm;
  }
  return write_access(fd, st.st_mode & 07777, std::move(users));
}

bool can_search(int fd, const struct stat& st, std::uint32_t uid) {
  // The kernel judges an owner by the owner bits alone, so nothing else is looked at for the
  // owner.
  if (st.st_uid == uid) return (st.st_mode & S_IXUSR) != 0;
  if ((st.st_mode & S_IXOTH) != 0) return true;
  for (const auto& e : named_users(fd)) {
    if (e.id == uid && (e.perm & kSearch) != 0) return true;
  }
  return false;
}

std::optional<std::uint32_t> grant_user(std::string_view grant, std::string_view suffix) {
  if (!grant.starts_with('*') || !grant.ends_with(suffix)) return std::nullopt;
  // Cuts the star and the suffix: "*S-1-22-1-1000:(R)" leaves "S-1-22-1-1000", which gives 1000.
  return uid_of_sid(grant.substr(1, grant.size() - 1 - suffix.size()));
}

// The steps form one else-if chain, so the first that fails sets the outcome and the later ones
// are not tried. The descriptor is closed on either way out.
Outcome restrict(const std::string& path, std::uint32_t uid) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failed_errno("cannot open the directory", path);
  struct stat st {};
  Outcome outcome;
  if (::fstat(fd, &st) != 0) {
    outcome = failed_errno("cannot inspect", path);
  } else if (st.st_uid != uid && ::fchown(fd, uid, static_cast<gid_t>(-1)) != 0) {
    outcome = failed_errno("cannot give the directory to its account:", path);
  } else if (::fchmod(fd, 0700) != 0) {
    outcome = failed_errno("cannot restrict", path);
  } else if (::fremovexattr(fd, kDefault) != 0 && errno != ENODATA) {
    outcome = failed_errno("cannot remove the inherited entries of", path);
  } else {
    auto users = named_users(fd);
    // Only an entry with exactly search stays; one with read and search (5) goes.
    std::erase_if(users, [](const Entry& e) { return e.perm != kSearch; });
    if (!write_access(fd, 0700, std::move(users))) outcome = failed_errno("cannot restrict the entries of", path);
  }
  ::close(fd);
  return outcome;
}

Outcome grant_read(const std::string& path, std::uint32_t uid) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, which the regular-file test then refuses.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return failed_errno("cannot open the file", path);
  struct stat st {};
  Outcome outcome;
  if (::fstat(fd, &st) != 0) {
    outcome = failed_errno("cannot inspect", path);
  } else if (!S_ISREG(st.st_mode)) {
    outcome = failed("not a regular file: " + path);
  } else if (uid != 0 && st.st_uid != uid && !add_named(fd, st, uid, kRead)) {
    outcome = failed_errno("cannot grant read access to", path);
  }
  ::close(fd);
  if (outcome.exit_code != 0 || uid == 0 || st.st_uid == uid) return outcome;
  // Climbs until a directory is its own parent, which is "/". For /srv/a/key it visits /srv/a,
  // /srv and /.
  for (fs::path dir = fs::path(path).parent_path();; dir = dir.parent_path()) {
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return failed_errno("cannot open the directory", dir.string());
    struct stat ds {};
    // A directory the account can already search is left unchanged.
    const bool ok = ::fstat(dfd, &ds) == 0 && (can_search(dfd, ds, uid) || add_named(dfd, ds, uid, kSearch));
    ::close(dfd);
    if (!ok) return failed_errno("cannot open a way to", path);
    if (dir == dir.parent_path()) break;
  }
  return outcome;
}

}  // namespace

std::optional<std::uint32_t> uid_of_sid(std::string_view sid) {
  if (sid == "S-1-5-18" || sid == "S-1-5-32-544") return 0;
  constexpr std::string_view kUnix = "S-1-22-1-";
  // At most 10 digits are accepted, enough for 4294967295, so the 64-bit sum below cannot
  // overflow.
  if (!sid.starts_with(kUnix) || sid.size() == kUnix.size() || sid.size() > kUnix.size() + 10) return std::nullopt;
  std::uint64_t uid = 0;
  for (char c : sid.substr(kUnix.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    uid = uid * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // 4294967295 is refused because it marks an entry without an identifier, and as an argument to
  // fchown it would mean no change.
  if (uid >= kUndefinedId) return std::nullopt;
  return static_cast<std::uint32_t>(uid);
}

// Undoes uid_of_sid for ordinary accounts. Both root identifiers map to 0, so S-1-5-32-544 comes
// back as S-1-5-18.
std::string sid_of_uid(std::uint32_t uid) { return uid == 0 ? "S-1-5-18" : "S-1-22-1-" + std::to_string(uid); }

// Number, order and spelling of the arguments must all match. A grant whose identifier is not
// understood falls through to the refusal at the end.
Outcome run(const std::vector<std::string>& arguments) {
  if (arguments.size() == 7 && arguments[1] == "/inheritance:r" && arguments[2] == "/grant:r" &&
      arguments[4] == "*S-1-5-18:(OI)(CI)F" && arguments[5] == "*S-1-5-32-544:(OI)(CI)F" && arguments[6] == "/Q") {
    if (auto uid = grant_user(arguments[3], ":(OI)(CI)F")) return restrict(arguments[0], *uid);
  }
  if (arguments.size() == 4 && arguments[1] == "/grant" && arguments[3] == "/Q") {
    if (auto uid = grant_user(arguments[2], ":(R)")) return grant_read(arguments[0], *uid);
  }
  return failed("icacls: unexpected command line");
}

}  // namespace ostrevane_winshim::icacls
