// The helper socket's peer check, against a real listener run by another user: a peer of the
// wrong uid is shut down before anything of it is read, the expected one is kept.
#include "platform/unix_stream.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace platform_unix_stream_test {

using platform::unix_stream::Failure;

constexpr uid_t kNobody = 65534;

// A listener of `uid` at `path` that accepts one connection, offers it a few bytes and reports
// through its exit status whether the connection then ended from our side (0) or not (1).
struct ForeignListener {
  pid_t pid = -1;
  ForeignListener(const std::string& path, uid_t uid) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
      int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, path.data(), path.size());
      if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0)
        ::_exit(3);
      (void)!::write(ready[1], "r", 1);
      int connection = ::accept(listener, nullptr, nullptr);
      (void)!::send(connection, "secret", 6, MSG_NOSIGNAL);
      // Our side shuts the connection down and closes it: the read sees the end, or, when the
      // close came first with the offered bytes still unread there, a reset.
      char byte;
      const auto n = ::read(connection, &byte, 1);
      ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 1);
    }
    ::close(ready[1]);
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1) << "the listener did not start";
    ::close(ready[0]);
  }
  // The child's exit status.
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST(UnixStreamPeer, APeerOfAnotherUidIsClosedUnreadAndTheExpectedOneIsKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the listener as another user";
  support::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string path = (dir.path() / "helper.sock").string();

  ForeignListener wrong(path, kNobody);
  auto refused = platform::unix_stream::connect_checked(path, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Failure::Kind::WrongPeer);
  EXPECT_EQ(refused.error().text(), "peer runs as uid 65534, not 0");
  EXPECT_EQ(wrong.wait(), 0) << "the connection was not shut down";

  ::unlink(path.c_str());
  ForeignListener right(path, kNobody);
  auto kept = platform::unix_stream::connect_checked(path, kNobody);
  ASSERT_TRUE(kept) << kept.error().text();
  char bytes[6];
  EXPECT_EQ(::read(kept->get(), bytes, sizeof bytes), 6);
  *kept = platform::unix_stream::Descriptor();
  EXPECT_EQ(right.wait(), 0);
}

TEST(UnixStreamPeer, NoListenerOrAnOverlongPathIsASystemFailure) {
  support::TempDir dir;
  auto missing = platform::unix_stream::connect_checked((dir.path() / "absent.sock").string(), 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Failure::Kind::System);
  EXPECT_EQ(missing.error().code, ENOENT);
  auto overlong = platform::unix_stream::connect_checked(std::string(200, 'a'), 0);
  ASSERT_FALSE(overlong);
  EXPECT_EQ(overlong.error().code, ENAMETOOLONG);
}

}  // namespace platform_unix_stream_test
