// The file-transfer engine's error: one byte, its code. Codes 0 to 42 are `Io` with the category
// of an operating-system I/O error (the error itself is not kept), 43 to 52 the engine's own.
//
//   auto e = FileTransferError::from_io(failure);     // EACCES: code 1
//   e.text();                                          // "file access failed: permission denied"
//   e.debug();                                         // "Io(PermissionDenied)"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error_format.h"

namespace vantor_client_lib::file_transfer {

namespace io {
struct IoFailure;
}

// The categories of an I/O failure, numbered as the code of `Io`.
enum class IoCategory : std::uint8_t {
  NotFound, PermissionDenied, ConnectionRefused, ConnectionReset, HostUnreachable, NetworkUnreachable,
  ConnectionAborted, NotConnected, AddrInUse, AddrNotAvailable, NetworkDown, BrokenPipe, AlreadyExists,
  WouldBlock, NotADirectory, IsADirectory, DirectoryNotEmpty, ReadOnlyFilesystem, FilesystemLoop,
  StaleNetworkFileHandle, InvalidInput, InvalidData, TimedOut, WriteZero, StorageFull, NotSeekable,
  QuotaExceeded, FileTooLarge, ResourceBusy, ExecutableFileBusy, Deadlock, CrossesDevices, TooManyLinks,
  InvalidFilename, ArgumentListTooLong, Interrupted, Unsupported, UnexpectedEof, OutOfMemory, InProgress,
  TooManyOpenFiles, Other, Uncategorized,
};
inline constexpr std::size_t kIoCategories = 43;

// The category an errno value means; Uncategorized for one the table does not list.
IoCategory io_category(int os_code);
std::string_view description(IoCategory category);
std::string_view name(IoCategory category);

struct FileTransferError {
  enum class Kind : std::uint8_t {
    Io,
    UnknownPeer,
    PeerBusy,
    Capacity,
    TooLarge,
    InvalidName,
    NotSeekable,
    UnknownTransfer,
    InvalidState,
    Stopped,
    InvalidTimings,
  };
  Kind kind = Kind::InvalidTimings;
  IoCategory category = IoCategory::Uncategorized;  // Io only

  static FileTransferError of(Kind kind) { return {.kind = kind}; }
  static FileTransferError io(IoCategory category) { return {.kind = Kind::Io, .category = category}; }
  static FileTransferError from_io(const io::IoFailure& failure);

  // The result code: the category for Io, 43 (UnknownPeer) to 52 (InvalidTimings) for the others.
  std::uint8_t code() const;
  std::string text() const;
  // The variant's name; for Io with the category's name in parentheses.
  std::string debug() const;
  friend bool operator==(const FileTransferError&, const FileTransferError&) = default;
};

}  // namespace vantor_client_lib::file_transfer

template <>
inline constexpr bool common::kFormatsAsText<vantor_client_lib::file_transfer::FileTransferError> = true;
