/*
 * Runs a script in a child process and turns its streams and exit into one result. A run starts
 * the child through powershell::command, writes its input through deliver if there is any, then
 * hands it to collect, which moves the work onto a strand of its own. There two readers and one
 * exit wait run side by side and report into a shared Collecting, while collect_on waits for all
 * three, the first failure or the deadline. Input must be delivered before collection, because
 * collect closes whatever input pipe the child still holds.
 */
#include "mesh_vpn/kernel_gateway/windows/process.h"

#include <fcntl.h>
#include <sys/wait.h>

#include <algorithm>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/rt/deadline.h"
#include "common/rt/notify.h"
#include "common/rt/race.h"
#include "common/utf8.h"
#include "mesh_vpn/kernel_gateway/windows/powershell.h"
#include "mesh_vpn/kernel_gateway/windows/windows.h"

namespace mesh_vpn::kernel_gateway::windows::process {
namespace {

namespace asio = boost::asio;
using Stream = asio::posix::stream_descriptor;

common::IoError io_of(const boost::system::error_code& ec) { return common::IoError(ec.value()); }

// What the three parts of one collection share; they all run on one strand.
struct Collecting {
  // Each descriptor is released into its stream, which from then on is its one owner and closes
  // it.
  Collecting(const asio::any_io_executor& strand, common::UniqueFd out, common::UniqueFd err, common::UniqueFd exit,
             std::size_t limit)
      : output(strand, out.release()), errors(strand, err.release()), exit(strand, exit.release()), limit(limit) {}
  Stream output, errors, exit;
  std::size_t limit;
  std::string output_bytes, error_bytes;
  std::optional<Failure> failure;
  // One for each part that collect_on spawns: two readers and the exit wait. The two must stay
  // equal, or the drain loop there ends too early or waits for good.
  int running = 3;
  common::rt::Notify changed;

  // Called once by each part as its last act. The first failure wins: when one part fails and
  // stop() closes the streams, the errors that the other parts then report do not replace the real
  // cause.
  void finished(std::optional<Failure> failed) {
    if (failed && !failure) failure = std::move(failed);
    --running;
    changed.notify_waiters();
  }
  // Closed, not only cancelled: a part that resumes from a read that had already completed
  // then fails its next read at once instead of waiting on the child.
  void stop() {
    boost::system::error_code ignored;
    output.close(ignored);
    errors.close(ignored);
    exit.close(ignored);
  }
};

// `stream` and `into` are members of *c, so the shared pointer held in this frame keeps both
// references valid. On failure the partial bytes are dropped and `into` stays empty.
asio::awaitable<void> read_part(std::shared_ptr<Collecting> c, Stream& stream, std::string& into) {
  auto read = co_await read_output(stream, c->limit);
  if (read) into = std::move(*read);
  c->finished(read ? std::nullopt : std::optional<Failure>(read.error()));
}

asio::awaitable<void> wait_part(std::shared_ptr<Collecting> c) {
  boost::system::error_code ec;
  // Waits for readability only and reads nothing: the descriptor turning readable is itself the
  // sign that the child has ended.
  co_await c->exit.async_wait(Stream::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  c->finished(ec ? std::optional<Failure>(Failure{Failure::Kind::Wait, io_of(ec)}) : std::nullopt);
}

// Stops the parts when the collection's frame goes, however it goes (an abort of the caller's
// included), so that none of them outlives it waiting on a child that never ends.
struct StopOnExit {
  std::shared_ptr<Collecting> c;
  ~StopOnExit() {
    if (c->running > 0) c->stop();
  }
};

asio::awaitable<common::Result<Collection, Failure>> collect_on(Child& child, std::shared_ptr<Collecting> c,
                                                                 std::chrono::steady_clock::time_point deadline) {
  auto strand = co_await asio::this_coro::executor;
  StopOnExit guard{c};
  asio::co_spawn(strand, read_part(c, c->output, c->output_bytes), asio::detached);
  asio::co_spawn(strand, read_part(c, c->errors, c->error_bytes), asio::detached);
  asio::co_spawn(strand, wait_part(c), asio::detached);
  for (;;) {
    // The waiter is taken before the state is tested, so a part that finishes after the test finds
    // a waiter already there. The loop is needed because one part ending well is no reason to
    // stop.
    auto waiter = c->changed.waiter();
    if (c->failure || c->running == 0) break;
    auto woken = co_await common::rt::with_timer(common::rt::arm::notified(waiter), common::rt::arm::sleep_until(deadline));
    if (!woken) {
      // The timer can fire when a part has already failed; that failure is then kept as the more
      // exact answer.
      if (!c->failure) c->failure = Failure{Failure::Kind::TimedOut};
      break;
    }
  }
  // Reading and waiting stop at once; the parts end before the collection does.
  if (c->running > 0) c->stop();
  // No deadline is needed here, since closing the streams makes their pending operations complete
  // with an error. The strings may be moved out only once no part can still write to them.
  while (c->running > 0) {
    auto waiter = c->changed.waiter();
    if (c->running == 0) break;
    co_await waiter.wait();
  }
  if (c->failure) co_return std::unexpected(*c->failure);
  Collection done;
  // Reached only when all three parts succeeded, so the child has already ended and end() just
  // gives its status. After a failure the child is left untouched for its owner.
  done.status = child.end();
  done.output = std::move(c->output_bytes);
  done.errors = std::move(c->error_bytes);
  co_return done;
}

enum class Delivery : std::uint8_t { Written, Refused, TimedOut };

// Writes all of `input` within `timeout`: Refused on a write error (the child closed its input).
asio::awaitable<Delivery> deliver(common::UniqueFd pipe, std::string_view input, std::chrono::steady_clock::duration timeout) {
  auto executor = co_await asio::this_coro::executor;
  // The stream takes over the pipe, so the write end closes when this frame goes, whatever the
  // outcome, and the child then sees the end of its input.
  Stream stream(executor, pipe.release());
  // A coroutine lambda reads its captures from the closure object, not from its own frame, so the
  // closure is a local that lives until the awaited write is over.
  auto write = [&stream, input]() -> asio::awaitable<bool> {
    boost::system::error_code ec;
    co_await asio::async_write(stream, asio::buffer(input.data(), input.size()), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  };
  auto written = co_await common::rt::with_deadline(write(), timeout);
  // Two levels: an empty outer result means the deadline passed, while an inner false means the
  // write itself failed.
  if (!written) co_return Delivery::TimedOut;
  co_return *written ? Delivery::Written : Delivery::Refused;
}

}  // namespace

Child::Child(platform::contained_process::ContainedProcess process, bool kill_on_drop, common::UniqueFd input,
             common::UniqueFd output, common::UniqueFd errors)
    : process_(std::move(process)),
      kill_on_drop_(kill_on_drop),
      input_(std::move(input)),
      output_(std::move(output)),
      errors_(std::move(errors)) {}

Child::~Child() {
  if (kill_on_drop_) (void)process_.end();
}

std::string Failure::text() const {
  switch (kind) {
    case Kind::NoOutputStream:
      return "network command has no output stream";
    case Kind::NoErrorStream:
      return "network command has no error stream";
    case Kind::TimedOut:
      return "Windows network management timed out";
    case Kind::Read:
      return "cannot read network command output: " + (io ? io->text() : std::string());
    case Kind::OverLimit:
      return "Windows network management output exceeded its limit";
    case Kind::Wait:
      return "network command failed: " + (io ? io->text() : std::string());
  }
  return {};
}

// Exit code 3 gives 3, and a death by SIGKILL (9) gives 128 + 9 = 137, so a killed child is never
// taken for a success. A status that is neither an exit nor a signal death gives -1.
int Collection::exit_code() const {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

VpnError network_failure(const Failure& failure) { return windows_unavailable(failure.text()); }

asio::awaitable<common::Result<std::string, Failure>> read_output(Stream& stream, std::size_t limit) {
  std::string bytes;
  for (;;) {
    const std::size_t had = bytes.size();
    // Asks for one byte past the limit to tell a full stream from an overlong one. With a limit of
    // 65,536, four full reads of 16,384 leave room for 1 byte: if it arrives the stream is over
    // the limit, if the end arrives the 65,536 bytes are returned. `had` never exceeds the limit
    // here, so the room is never zero.
    const std::size_t room = std::min<std::size_t>(limit + 1 - had, 16'384);
    bytes.resize(had + room);
    boost::system::error_code ec;
    const std::size_t n = co_await stream.async_read_some(asio::buffer(bytes.data() + had, room),
                                                          asio::redirect_error(asio::use_awaitable, ec));
    // Cuts the buffer back to what arrived, which is nothing at the end of the stream. The size is
    // tested before the error code, so going over the limit takes precedence.
    bytes.resize(had + n);
    if (bytes.size() > limit) co_return std::unexpected(Failure{Failure::Kind::OverLimit});
    if (ec == asio::error::eof) co_return bytes;
    if (ec) co_return std::unexpected(Failure{Failure::Kind::Read, io_of(ec)});
  }
}

asio::awaitable<common::Result<Collection, Failure>> collect(Child& child, Limits limits) {
  common::UniqueFd output = child.take_output();
  if (!output) co_return std::unexpected(Failure{Failure::Kind::NoOutputStream});
  common::UniqueFd errors = child.take_errors();
  if (!errors) co_return std::unexpected(Failure{Failure::Kind::NoErrorStream});
  // Fixed before the parts are spawned, so the time taken to set them up counts against the limit
  // too.
  const auto deadline = std::chrono::steady_clock::now() + limits.deadline;
  child.close_input();
  // The child keeps its own exit descriptor and the stream gets a duplicate, because stop() closes
  // the stream's copy while child.end() may still be needed afterwards.
  common::UniqueFd exit(::fcntl(child.exit_fd(), F_DUPFD_CLOEXEC, 0));
  if (!exit) co_return std::unexpected(Failure{Failure::Kind::Wait, common::IoError::last()});
  // The strand runs the parts one at a time even on an executor with several threads, which is why
  // Collecting needs no lock.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto shared = std::make_shared<Collecting>(strand, std::move(output), std::move(errors), std::move(exit), limits.output);
  // The child is passed by reference, so it must stay alive until this await returns.
  co_return co_await asio::co_spawn(strand, collect_on(child, std::move(shared), deadline), asio::use_awaitable);
}

asio::awaitable<common::Result<std::string, VpnError>> collect_output(Child& child, Limits limits) {
  auto collected = co_await collect(child, limits);
  if (!collected) co_return std::unexpected(network_failure(collected.error()));
  if (collected->exit_code() == 0) co_return std::move(collected->output);
  co_return std::unexpected(windows_unavailable(std::string(common::utf8::trim_white_space(common::utf8::lossy(collected->errors)))));
}

asio::awaitable<common::Result<std::string, VpnError>> NetworkScriptRunner::run(std::string script) const {
  // The script is complete in itself, so the child gets no input pipe.
  auto child = powershell::command(script, true, false);
  if (!child) co_return std::unexpected(child.error());
  co_return co_await collect_output(*child, options_.collection);
}

asio::awaitable<common::Result<std::string, VpnError>> NetworkScriptRunner::run_with_input(std::string script,
                                                                                          std::string input) const {
  // Exactly 65,536 bytes still pass; 65,537 are refused before a child exists.
  if (input.size() > kInputLimit) co_return std::unexpected(windows_unavailable("Windows management input exceeded its limit"));
  auto child = powershell::command(script, true, true);
  if (!child) co_return std::unexpected(child.error());
  common::UniqueFd pipe = child->take_input();
  if (!pipe) co_return std::unexpected(windows_unavailable("network command has no input channel"));
  // Closed once written, so that a script reading its input to the end goes on.
  const Delivery delivered = co_await deliver(std::move(pipe), input, options_.input_deadline);
  if (delivered == Delivery::Refused) {
    // A script that refuses before it reads its input says why on its error stream and exits:
    // that line is the answer. One that gives no reason, or does not exit within the grace, is
    // ended, and the input is what failed.
    auto refused = co_await collect(*child, {.output = options_.collection.output, .deadline = options_.refusal_grace});
    // A timeout of the grace, exit code 0 or a blank error stream gives no usable reason and falls
    // through to the general delivery error below.
    if (refused && refused->exit_code() != 0) {
      std::string reason(common::utf8::trim_white_space(common::utf8::lossy(refused->errors)));
      if (!reason.empty()) co_return std::unexpected(windows_unavailable(std::move(reason)));
    }
  }
  // A delivery that timed out comes straight here without the grace. A refused child that has
  // already exited is not harmed by end(), which then only returns its status again.
  if (delivered != Delivery::Written) {
    (void)child->end();
    co_return std::unexpected(windows_unavailable("Windows management input could not be delivered"));
  }
  co_return co_await collect_output(*child, options_.collection);
}

}  // namespace mesh_vpn::kernel_gateway::windows::process
