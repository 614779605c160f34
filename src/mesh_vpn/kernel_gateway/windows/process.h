// The one way the VPN runtime runs a Windows network-management script and reads its answer:
// the started child, the collection of its output and exit, and the runner over both.
//
//   process::NetworkScriptRunner runner;                       // 30 s deadlines, 65,536-byte limits
//   auto answer = co_await runner.run(script);                 // the child's standard output
//   auto taken = co_await runner.run_with_input(script, encoded_cleanup_command);
//
// A child's standard output and error always go to pipes, which the collection reads at once
// with the wait for its exit, so that neither pipe can fill while the other is read. A child
// started to be killed on drop is contained (platform/contained_process.h): dropping it ends it
// and everything it started. Every pipe is close-on-exec and the child keeps no other descriptor
// of the host, so a second child never holds a first child's pipes open.
//
// The host ignores SIGPIPE (a write to a child that has gone fails with EPIPE); a process that
// uses the input delivery must do the same.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "common/error_format.h"
#include "common/io_error.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "mesh_vpn/error.h"
#include "platform/contained_process.h"

namespace mesh_vpn::kernel_gateway::windows::process {

inline constexpr std::size_t kOutputLimit = 65'536;
inline constexpr std::size_t kInputLimit = 65'536;
inline constexpr std::chrono::seconds kCollectionDeadline{30};
inline constexpr std::chrono::seconds kInputDeadline{30};
inline constexpr std::chrono::seconds kRefusalGrace{5};

// A started child and the pipe ends the host holds: each can be taken once.
class Child {
 public:
  Child(platform::contained_process::ContainedProcess process, bool kill_on_drop, common::UniqueFd input,
        common::UniqueFd output, common::UniqueFd errors);
  Child(Child&&) noexcept = default;
  Child& operator=(Child&&) = delete;
  // With kill_on_drop the child and what it started end here (unless they have already ended);
  // without it the child is left running.
  ~Child();

  common::UniqueFd take_input() { return std::move(input_); }
  common::UniqueFd take_output() { return std::move(output_); }
  // The standard-output pipe the handle holds (-1 once taken), for a read before the collection.
  int output_fd() const { return output_.get(); }
  common::UniqueFd take_errors() { return std::move(errors_); }
  // Closes the standard-input pipe if the handle still holds it.
  void close_input() { input_.reset(); }
  // Readable once the child (and, when contained, everything it started) has ended.
  int exit_fd() const { return process_.exit_fd(); }
  // Ends the child if it runs and collects it: its waitpid() status (the same on later calls).
  int end() { return process_.end(); }
  bool kill_on_drop() const { return kill_on_drop_; }

 private:
  platform::contained_process::ContainedProcess process_;
  bool kill_on_drop_;
  common::UniqueFd input_, output_, errors_;
};

// Why a collection ended without the child's streams and exit, told apart by kind; each caller
// gives it its own text (network_failure: the network runner's).
struct Failure {
  enum class Kind : std::uint8_t {
    NoOutputStream,  // the child's standard output was already taken
    NoErrorStream,   // its standard error was
    TimedOut,        // the deadline passed first
    Read,            // reading a stream failed: `io`
    OverLimit,       // a stream went past its limit
    Wait,            // waiting for the exit failed: `io`
  };
  Kind kind;
  std::optional<common::IoError> io = std::nullopt;
  std::string text() const;  // the network runner's text
};

struct Limits {
  std::size_t output = kOutputLimit;  // per stream; one byte more is never read
  std::chrono::steady_clock::duration deadline = kCollectionDeadline;
};

// Both streams read to their end and the child's waitpid() status.
struct Collection {
  int status = 0;
  std::string output;
  std::string errors;
  // The exit code; a death by a signal is a non-zero code (128 + the signal).
  int exit_code() const;
};

// Reads one stream to its end, never more than limit + 1 bytes: `OverLimit` when there were
// more than `limit`, `Read` on a read error (an abort or a close of the stream included).
boost::asio::awaitable<common::Result<std::string, Failure>> read_output(
    boost::asio::posix::stream_descriptor& stream, std::size_t limit);

// Takes the child's standard output and error (it keeps the child) and reads both and waits for
// its exit at once, under one deadline from now; the first failure ends all three at once. The
// wait first closes the child's standard input if the child still holds it. After a failure the
// child is its owner's to end (dropping a kill-on-drop child does).
boost::asio::awaitable<common::Result<Collection, Failure>> collect(Child& child, Limits limits = {});

// collect as the network runner answers: exit code 0 gives the standard output; another gives
// the error whose message is the standard error, decoded lossily and trimmed (maybe empty); a
// failure gives its text. All are `KernelForwarding` Windows errors.
boost::asio::awaitable<common::Result<std::string, VpnError>> collect_output(Child& child, Limits limits = {});

// A collection failure as the network runner's error.
VpnError network_failure(const Failure& failure);

// Runs scripts through powershell::command. Holds no state but its limits; any number of runs
// may proceed at once.
class NetworkScriptRunner {
 public:
  struct Options {
    Limits collection = {};
    std::chrono::steady_clock::duration input_deadline = kInputDeadline;
    // How long a child whose input could not be written is given to exit with its reason.
    std::chrono::steady_clock::duration refusal_grace = kRefusalGrace;
  };
  NetworkScriptRunner() = default;
  explicit NetworkScriptRunner(Options options) : options_(options) {}

  // The script's standard output; the child is dropped (and so ended) whatever happens.
  boost::asio::awaitable<common::Result<std::string, VpnError>> run(std::string script) const;
  // The same with `input` (at most 65,536 bytes, checked before anything starts) written to the
  // child's standard input within the input deadline and then closed. A child that does not
  // take it in time, or closes its input, is ended and waited for: "Windows management input
  // could not be delivered", unless it exits within the refusal grace with a non-zero code and a
  // reason on its error stream, which is then the error (a script that refuses before reading).
  boost::asio::awaitable<common::Result<std::string, VpnError>> run_with_input(std::string script,
                                                                              std::string input) const;

 private:
  Options options_;
};

}  // namespace mesh_vpn::kernel_gateway::windows::process

template <>
inline constexpr bool common::kFormatsAsText<mesh_vpn::kernel_gateway::windows::process::Failure> = true;
