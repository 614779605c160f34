/*
 * Pins the numeric codes and texts that FileTransferError gives out, so that a renumbered or
 * reworded error fails here. One table covers the engine's own kinds, made with of(); the other
 * covers file failures, which from_io() sorts into categories by errno or by failure kind. Both
 * share one run of numbers: the file failures listed lie between 0 and 42, and the engine kinds
 * run from 43 to 52.
 */
#include "vantor_client_lib/file_transfer/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "vantor_client_lib/file_transfer/io.h"

namespace file_transfer_error_test {

namespace ft = vantor_client_lib::file_transfer;
using ft::FileTransferError;
using Kind = FileTransferError::Kind;
using Failure = ft::io::IoFailure;

TEST(FileTransferError, EngineErrorsHaveTheirCodesAndTexts) {
  struct Case {
    Kind kind;
    int code;
    const char* text;
  };
  // These codes start right after 42, the highest file failure code in the table further down, so
  // a code alone tells an engine error from a file error.
  const Case cases[] = {
      {Kind::UnknownPeer, 43, "peer is not in the current transfer peer set"},
      {Kind::PeerBusy, 44, "peer already has the maximum number of transfers"},
      {Kind::Capacity, 45, "file transfer capacity is exhausted"},
      {Kind::TooLarge, 46, "file exceeds the transfer size limit"},
      {Kind::InvalidName, 47, "file name or media type is not transferable"},
      {Kind::NotSeekable, 48, "file is not a seekable regular file"},
      {Kind::UnknownTransfer, 49, "transfer is unknown"},
      {Kind::InvalidState, 50, "transfer is not in a state that permits this operation"},
      {Kind::Stopped, 51, "file transfer engine has stopped"},
      {Kind::InvalidTimings, 52, "file transfer timings are inconsistent or out of range"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileTransferError::of(c.kind).code(), c.code) << c.text;
    EXPECT_EQ(FileTransferError::of(c.kind).text(), c.text);
  }
  EXPECT_EQ(FileTransferError{}.code(), 52);  // what a failed timing check gives
  // debug() gives the enumerator's name, where text() gives the sentence from the table.
  EXPECT_EQ(FileTransferError::of(Kind::Stopped).debug(), "Stopped");
}

// Several errnos can share one category: EACCES and EPERM both give 1, EMFILE and ENFILE both give
// 40. An errno outside the listed categories, such as ENOTBLK, falls to 42, and so does 0.
TEST(FileTransferError, IoTakesTheCategoryOfTheErrno) {
  struct Case {
    Failure failure;
    int code;
    const char* description;
  };
  // The last three rows are made from a kind alone, without an errno. InvalidInput still gets 20,
  // the same code as EINVAL.
  const Case cases[] = {
      {Failure{.kind = Failure::Kind::Os, .os_code = ENOENT}, 0, "entity not found"},
      {Failure{.kind = Failure::Kind::Os, .os_code = EACCES}, 1, "permission denied"},
      {Failure{.kind = Failure::Kind::Os, .os_code = EPERM}, 1, "permission denied"},
      {Failure{.kind = Failure::Kind::Os, .os_code = EEXIST}, 12, "entity already exists"},
      {Failure{.kind = Failure::Kind::Os, .os_code = ENOTDIR}, 14, "not a directory"},
      {Failure{.kind = Failure::Kind::Os, .os_code = EISDIR}, 15, "is a directory"},
      {Failure{.kind = Failure::Kind::Os, .os_code = EROFS}, 17, "read-only filesystem or storage medium"},
      {Failure{.kind = Failure::Kind::Os, .os_code = ELOOP}, 18, "filesystem loop or indirection limit (e.g. symlink loop)"},
      {Failure{.kind = Failure::Kind::Os, .os_code = EINVAL}, 20, "invalid input parameter"},
      {Failure{.kind = Failure::Kind::Os, .os_code = ENOSPC}, 24, "no storage space"},
      {Failure{.kind = Failure::Kind::Os, .os_code = ESPIPE}, 25, "seek on unseekable file"},
      {Failure{.kind = Failure::Kind::Os, .os_code = EDQUOT}, 26, "quota exceeded"},
      {Failure{.kind = Failure::Kind::Os, .os_code = EFBIG}, 27, "file too large"},
      {Failure{.kind = Failure::Kind::Os, .os_code = ENAMETOOLONG}, 33, "invalid filename"},
      {Failure{.kind = Failure::Kind::Os, .os_code = EINTR}, 35, "operation interrupted"},
      {Failure{.kind = Failure::Kind::Os, .os_code = EMFILE}, 40, "too many open files"},
      {Failure{.kind = Failure::Kind::Os, .os_code = ENFILE}, 40, "too many open files"},
      {Failure{.kind = Failure::Kind::Os, .os_code = ENOTBLK}, 42, "uncategorized error"},  // unlisted: never 41
      {Failure{.kind = Failure::Kind::Os, .os_code = 0}, 42, "uncategorized error"},
      {Failure::of(Failure::Kind::InvalidInput), 20, "invalid input parameter"},
      {Failure::of(Failure::Kind::UnexpectedEof), 37, "unexpected end of file"},
      {Failure::of(Failure::Kind::WriteZero), 23, "write zero"},
  };
  for (const Case& c : cases) {
    const auto error = FileTransferError::from_io(c.failure);
    EXPECT_EQ(error.code(), c.code) << c.description;
    // The text is a fixed prefix plus the category's description, so ENOENT reads "file access
    // failed: entity not found".
    EXPECT_EQ(error.text(), std::string("file access failed: ") + c.description);
  }
  // The debug form names the category inside Io(), not the errno itself.
  EXPECT_EQ(FileTransferError::from_io(Failure{.kind = Failure::Kind::Os, .os_code = EACCES}).debug(),
            "Io(PermissionDenied)");
}

}  // namespace file_transfer_error_test
