#include "vantor_client_lib/file_transfer/error.h"

#include <cerrno>
#include <utility>

#include "vantor_client_lib/file_transfer/io.h"

namespace vantor_client_lib::file_transfer {
namespace {

struct Category {
  std::string_view name, description;
};
constexpr Category kCategories[kIoCategories] = {
    {"NotFound", "entity not found"},
    {"PermissionDenied", "permission denied"},
    {"ConnectionRefused", "connection refused"},
    {"ConnectionReset", "connection reset"},
    {"HostUnreachable", "host unreachable"},
    {"NetworkUnreachable", "network unreachable"},
    {"ConnectionAborted", "connection aborted"},
    {"NotConnected", "not connected"},
    {"AddrInUse", "address in use"},
    {"AddrNotAvailable", "address not available"},
    {"NetworkDown", "network down"},
    {"BrokenPipe", "broken pipe"},
    {"AlreadyExists", "entity already exists"},
    {"WouldBlock", "operation would block"},
    {"NotADirectory", "not a directory"},
    {"IsADirectory", "is a directory"},
    {"DirectoryNotEmpty", "directory not empty"},
    {"ReadOnlyFilesystem", "read-only filesystem or storage medium"},
    {"FilesystemLoop", "filesystem loop or indirection limit (e.g. symlink loop)"},
    {"StaleNetworkFileHandle", "stale network file handle"},
    {"InvalidInput", "invalid input parameter"},
    {"InvalidData", "invalid data"},
    {"TimedOut", "timed out"},
    {"WriteZero", "write zero"},
    {"StorageFull", "no storage space"},
    {"NotSeekable", "seek on unseekable file"},
    {"QuotaExceeded", "quota exceeded"},
    {"FileTooLarge", "file too large"},
    {"ResourceBusy", "resource busy"},
    {"ExecutableFileBusy", "executable file busy"},
    {"Deadlock", "deadlock"},
    {"CrossesDevices", "cross-device link or rename"},
    {"TooManyLinks", "too many links"},
    {"InvalidFilename", "invalid filename"},
    {"ArgumentListTooLong", "argument list too long"},
    {"Interrupted", "operation interrupted"},
    {"Unsupported", "unsupported"},
    {"UnexpectedEof", "unexpected end of file"},
    {"OutOfMemory", "out of memory"},
    {"InProgress", "in progress"},
    {"TooManyOpenFiles", "too many open files"},
    {"Other", "other error"},
    {"Uncategorized", "uncategorized error"},
};

// Every errno that has a category of its own; the rest are uncategorized (never Other, which no
// errno means).
constexpr std::pair<int, IoCategory> kErrnos[] = {
    {ENOENT, IoCategory::NotFound},
    {EACCES, IoCategory::PermissionDenied},
    {EPERM, IoCategory::PermissionDenied},
    {ECONNREFUSED, IoCategory::ConnectionRefused},
    {ECONNRESET, IoCategory::ConnectionReset},
    {EHOSTUNREACH, IoCategory::HostUnreachable},
    {ENETUNREACH, IoCategory::NetworkUnreachable},
    {ECONNABORTED, IoCategory::ConnectionAborted},
    {ENOTCONN, IoCategory::NotConnected},
    {EADDRINUSE, IoCategory::AddrInUse},
    {EADDRNOTAVAIL, IoCategory::AddrNotAvailable},
    {ENETDOWN, IoCategory::NetworkDown},
    {EPIPE, IoCategory::BrokenPipe},
    {EEXIST, IoCategory::AlreadyExists},
    {EAGAIN, IoCategory::WouldBlock},  // EWOULDBLOCK is the same value
    {ENOTDIR, IoCategory::NotADirectory},
    {EISDIR, IoCategory::IsADirectory},
    {ENOTEMPTY, IoCategory::DirectoryNotEmpty},
    {EROFS, IoCategory::ReadOnlyFilesystem},
    {ELOOP, IoCategory::FilesystemLoop},
    {ESTALE, IoCategory::StaleNetworkFileHandle},
    {EINVAL, IoCategory::InvalidInput},
    {ETIMEDOUT, IoCategory::TimedOut},
    {ENOSPC, IoCategory::StorageFull},
    {ESPIPE, IoCategory::NotSeekable},
    {EDQUOT, IoCategory::QuotaExceeded},
    {EFBIG, IoCategory::FileTooLarge},
    {EBUSY, IoCategory::ResourceBusy},
    {ETXTBSY, IoCategory::ExecutableFileBusy},
    {EDEADLK, IoCategory::Deadlock},
    {EXDEV, IoCategory::CrossesDevices},
    {EMLINK, IoCategory::TooManyLinks},
    {ENAMETOOLONG, IoCategory::InvalidFilename},
    {E2BIG, IoCategory::ArgumentListTooLong},
    {EINTR, IoCategory::Interrupted},
    {ENOSYS, IoCategory::Unsupported},
    {EOPNOTSUPP, IoCategory::Unsupported},  // ENOTSUP is the same value
    {ENOMEM, IoCategory::OutOfMemory},
    {EINPROGRESS, IoCategory::InProgress},
    {EMFILE, IoCategory::TooManyOpenFiles},
    {ENFILE, IoCategory::TooManyOpenFiles},
};

constexpr std::string_view kKindNames[] = {"Io",          "UnknownPeer",     "PeerBusy",     "Capacity",
                                           "TooLarge",    "InvalidName",     "NotSeekable",  "UnknownTransfer",
                                           "InvalidState", "Stopped",        "InvalidTimings"};
constexpr std::string_view kKindTexts[] = {
    "",
    "peer is not in the current transfer peer set",
    "peer already has the maximum number of transfers",
    "file transfer capacity is exhausted",
    "file exceeds the transfer size limit",
    "file name or media type is not transferable",
    "file is not a seekable regular file",
    "transfer is unknown",
    "transfer is not in a state that permits this operation",
    "file transfer engine has stopped",
    "file transfer timings are inconsistent or out of range",
};

}  // namespace

IoCategory io_category(int os_code) {
  for (const auto& [code, category] : kErrnos)
    if (code == os_code) return category;
  return IoCategory::Uncategorized;
}

std::string_view description(IoCategory category) { return kCategories[static_cast<std::size_t>(category)].description; }
std::string_view name(IoCategory category) { return kCategories[static_cast<std::size_t>(category)].name; }

FileTransferError FileTransferError::from_io(const io::IoFailure& failure) {
  using K = io::IoFailure::Kind;
  switch (failure.kind) {
    case K::InvalidInput: return io(IoCategory::InvalidInput);
    case K::UnexpectedEof: return io(IoCategory::UnexpectedEof);
    case K::WriteZero: return io(IoCategory::WriteZero);
    case K::Os: return io(io_category(failure.os_code));
  }
  return io(IoCategory::Uncategorized);
}

std::uint8_t FileTransferError::code() const {
  if (kind == Kind::Io) return static_cast<std::uint8_t>(category);
  return static_cast<std::uint8_t>(kIoCategories - 1 + static_cast<std::size_t>(kind));
}

std::string FileTransferError::text() const {
  if (kind == Kind::Io) return "file access failed: " + std::string(description(category));
  return std::string(kKindTexts[static_cast<std::size_t>(kind)]);
}

std::string FileTransferError::debug() const {
  std::string out(kKindNames[static_cast<std::size_t>(kind)]);
  if (kind == Kind::Io) {
    out += '(';
    out += name(category);
    out += ')';
  }
  return out;
}

}  // namespace vantor_client_lib::file_transfer
